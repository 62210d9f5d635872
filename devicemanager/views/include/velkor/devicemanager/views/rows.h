// What the device tree and the detailed list show of a registry object, made
// without a toolkit: the records the registry's slots post to the views, the
// object order, the column-width rules of the list and the draw state.
//
// Records name objects by id, never by pointer. A slot runs on the crawler
// thread and the record is taken on the UI thread later; a purge in between
// frees the object, so a pointer in the record could dangle. The views keep
// ids in their items too, and whoever needs the object again (an update, the
// 1 s state refresh, the main window's commands) looks the id up in the
// registry under its lock.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class DpiCache;

namespace velkor {

class object;

namespace views {

inline constexpr int column_count = 8;
inline constexpr int icon_count = 10;
inline constexpr int icon_blink_on = 7;
inline constexpr int icon_blink_off = 8;

// How an object is painted: gray when not enabled or not active, marked
// (bold or glow) when enabled but not active; `live` objects (bus sensors of
// a type with an active flag) are looked at again about once a second.
struct draw_state {
    bool enabled = true;
    bool active = true;
    bool live = false;

    bool gray() const { return !enabled || !active; }
    // The item state bit 0x10.
    bool marked() const { return enabled && !active; }
    bool operator==(const draw_state&) const = default;
};

// What the object order needs, taken from the object under the lock so that
// sorting does not touch the registry.
struct sort_key {
    int kind = 0;
    ::std::string parent_id;
    int channel_index = -1;
};

struct tree_record {
    ::std::string id;
    ::std::string parent_id;  // "" = below the root
    ::std::string name;
    int icon = -1;
    sort_key key;
    draw_state state;
};

struct list_record {
    ::std::string id;
    ::std::string parent_id;  // "" = below the root
    ::std::array<::std::string, column_count> texts;
    int icon = -1;
    sort_key key;
    draw_state state;
};

// All of these read the object and its payloads: the caller holds the
// registry's lock.
tree_record make_tree_record(object& obj);
list_record make_list_record(object& obj);
::std::array<::std::string, column_count> list_texts(object& obj);
draw_state draw_state_of(const object& obj);
sort_key sort_key_of(const object& obj);

// "%g", whatever the C locale's decimal point.
::std::string format_g(double value);

// The order of both views: two std channels of one parent by channel index
// (positive: a after b, negative: a before b); anything else 0, no order.
int compare(const sort_key& a, const sort_key& b);
int compare(const object* a, const object* b);
// Sorts siblings stably with `compare` (elements that compare 0 keep their
// places relative to each other).
template <class T, class Key>
void sort_siblings(::std::vector<T>& items, Key key_of);

// A flat list whose rows are indented like a tree (a row's children follow it
// with a larger indent), put in object order: siblings sorted, each row
// moved together with its children. Returns the new order as indexes into
// the old one.
::std::vector<int> sorted_row_order(const ::std::vector<int>& indents,
                                    const ::std::vector<sort_key>& keys);

// The widths of the list's columns, over an injected text measure.
class column_fitter {
public:
    using measure_function = ::std::function<int(::std::string_view)>;

    static constexpr int margin = 16;      // at 96 DPI
    static constexpr int too_wide = 1001;  // a text this wide is refused

    column_fitter(measure_function measure, DpiCache& dpi);

    // A new column at the end: its width is the text's width plus the margin.
    int AddColumn(::std::string_view text);
    // The text's width plus the margin; 0 (refused) for an empty text or one
    // of 1001 pixels or more. Remembered for the column when wider.
    int FitColumn(int column, ::std::string_view text);
    // The texts a new row shows: column 0 is fitted to the first text and
    // always shown; a row with a parent stops at the first text FitColumn
    // refuses, a row without one shows all texts unfitted.
    ::std::vector<::std::string> FillRow(bool has_parent,
                                         const ::std::vector<::std::string>& texts);
    // Every remembered width times client width / sum of the widths, truncated.
    ::std::vector<int> ProportionalColumns(int client_width) const;

    int columns() const { return static_cast<int>(widths_.size()); }
    int width(int column) const;

private:
    measure_function measure_;
    DpiCache& dpi_;
    ::std::map<int, int> widths_;
};

template <class T, class Key>
void sort_siblings(::std::vector<T>& items, Key key_of) {
    // Insertion sort: stable and correct for an order that is only partial
    // (compare gives 0 across kinds and parents); sibling groups are small.
    for (::std::size_t i = 1; i < items.size(); ++i) {
        for (::std::size_t j = i; j > 0 && compare(key_of(items[j - 1]), key_of(items[j])) > 0; --j)
            ::std::swap(items[j - 1], items[j]);
    }
}

}  // namespace views
}  // namespace velkor
