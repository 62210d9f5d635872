/*
 * Turns registry objects into the rows that the device tree and list show: each record carries the
 * object's id, its parent's id (empty under the root), its name or column texts, icon, sort key
 * and draw flags. Channel rows get formatted values, while device rows get the column captions and
 * so head the channels below them. Rows are ordered by rebuilding the indent tree and sorting each
 * sibling list, in which only standard channels of one parent compare, by channel index.
 * column_fitter widens columns to fit measured texts and scales the widths to a client width.
 */
#include "velkor/devicemanager/views/rows.h"

#include <charconv>
#include <cmath>

#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/devicemanager/object.h"
#include "velkor/devicemanager/ui/dpi_cache.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace velkor::views {

namespace {

::std::string text_of(int id) {
    // A missing string id yields an empty text rather than failing.
    const auto text = strings::find(id);
    return text ? ::std::string(*text) : ::std::string();
}

bool is_channel_row(int kind) {
    return kind == object::kind_std_channel || kind == object::kind_nxxx_channel;
}

bool is_device_row(int kind) {
    return kind == object::kind_std_device || kind == object::kind_nxxx_device;
}

}  // namespace

::std::string format_g(double value) {
    char buf[64];
    // Six significant digits in the shortest form, as printf's %g: 1234567.0 gives "1.23457e+06"
    // and 0.5 gives "0.5". If the conversion fails, the text is empty.
    const auto res = ::std::to_chars(buf, buf + sizeof buf, value, ::std::chars_format::general, 6);
    if (res.ec != ::std::errc())
        return {};
    return ::std::string(buf, res.ptr);
}

::std::array<::std::string, column_count> list_texts(object& obj) {
    ::std::array<::std::string, column_count> t;
    // Column 0 is the shown name for every kind; columns 1 to 7 stay empty for kinds other than
    // channels and devices.
    t[0] = velkor::std::shown_name(obj);
    if (is_channel_row(obj.kind())) {
        auto* ch = velkor::std::channel_of(&obj);
        // A channel-kind object without a channel payload keeps only its name.
        if (!ch)
            return t;
        // A placeholder knows no value of its own: nothing is shown for what
        // it never got (an empty text also ends the row).
        const auto value = [&](double v) {
            // Only a placeholder's unread marker is blanked; any other value, and every value of a
            // real channel, is formatted.
            return ch->placeholder() && v == velkor::std::channel::unread ? ::std::string()
                                                                          : format_g(v);
        };
        t[1] = value(ch->sense(true));
        t[2] = ch->unit(true);
        // Range skips the placeholder check, so it is always shown.
        t[3] = format_g(ch->range());
        // Mode 0 shows the "no" text, and any other mode shows the icp text, which is also what
        // the device row uses as this column's caption.
        t[4] = text_of(ch->mode() != 0 ? strings::id::icp : strings::id::no);
        t[5] = value(ch->amplify(true));
        // The payload already shows a negative reference as 0; kept here too,
        // so that the list never shows a negative one whatever the payload does.
        const double ref = ch->reference(true);
        t[6] = value(ref < 0.0 ? 0.0 : ref);
        t[7] = value(ch->shift(true));
    } else if (is_device_row(obj.kind())) {
        // A device row carries the captions of the channel columns, in the same order as the
        // channel values above.
        t[1] = text_of(strings::id::sense_caption);
        t[2] = text_of(strings::id::unit_caption);
        t[3] = text_of(strings::id::range_caption);
        t[4] = text_of(strings::id::icp);
        t[5] = text_of(strings::id::amplify_caption);
        t[6] = text_of(strings::id::reference_caption);
        t[7] = text_of(strings::id::shift_caption);
    }
    return t;
}

draw_state draw_state_of(const object& obj) {
    draw_state s;
    // A standard channel sets only its enabled flag; active and live keep draw_state's defaults.
    if (obj.kind() == object::kind_std_channel) {
        if (auto* ch = velkor::std::channel_of(&obj))
            s.enabled = ch->enabled();
        return s;
    }
    // A bus-sensor channel shows its sensor's flags; a sensor its own.
    const nxxx::device* sensor = nullptr;
    // A bus-sensor channel under a parent that is not a bus sensor gets default flags, as does
    // every other kind.
    if (obj.kind() == object::kind_nxxx_channel && obj.parent() &&
        obj.parent()->kind() == object::kind_nxxx_device)
        sensor = obj.parent()->nxxx_device();
    else if (obj.kind() == object::kind_nxxx_device)
        sensor = obj.nxxx_device();
    if (sensor) {
        s.enabled = sensor->enabled();
        s.active = sensor->active();
        s.live = sensor->is_model_with_flags();
    }
    return s;
}

sort_key sort_key_of(const object& obj) {
    sort_key k;
    // Only standard channels get a channel index; the others keep the default, which compare
    // ignores.
    k.kind = obj.kind();
    if (obj.parent())
        k.parent_id = obj.parent()->id();
    if (obj.kind() == object::kind_std_channel) {
        if (auto* ch = velkor::std::channel_of(&obj))
            k.channel_index = ch->index;
    }
    return k;
}

namespace {

// "" for the root, so that a record never names the root as a parent.
::std::string parent_id_of(const object& obj) {
    const object* p = obj.parent();
    return p && p->kind() != object::kind_root ? p->id() : ::std::string();
}

}  // namespace

tree_record make_tree_record(object& obj) {
    tree_record r;
    r.id = obj.id();
    r.parent_id = parent_id_of(obj);
    r.name = velkor::std::shown_name(obj);
    r.icon = obj.image_index();
    r.key = sort_key_of(obj);
    r.state = draw_state_of(obj);
    return r;
}

// Same fields as a tree record, except that all column texts take the place of the single shown
// name.
list_record make_list_record(object& obj) {
    list_record r;
    r.id = obj.id();
    r.parent_id = parent_id_of(obj);
    r.texts = list_texts(obj);
    r.icon = obj.image_index();
    r.key = sort_key_of(obj);
    r.state = draw_state_of(obj);
    return r;
}

int compare(const sort_key& a, const sort_key& b) {
    // Keys compare equal unless both are standard channels of one parent. Example: indices 3 and 1
    // under the same parent give 1, so index 1 is placed first.
    if (a.kind != object::kind_std_channel || b.kind != object::kind_std_channel ||
        a.parent_id != b.parent_id)
        return 0;
    return a.channel_index > b.channel_index ? 1 : a.channel_index < b.channel_index ? -1 : 0;
}

int compare(const object* a, const object* b) {
    // A null pointer on either side compares equal.
    if (!a || !b)
        return 0;
    return compare(sort_key_of(*a), sort_key_of(*b));
}

::std::vector<int> sorted_row_order(const ::std::vector<int>& indents,
                                    const ::std::vector<sort_key>& keys) {
    const int n = static_cast<int>(indents.size());
    // A row's subtree: itself and the rows behind it with a larger indent.
    struct node {
        int row;
        ::std::vector<node> children;
    };
    ::std::vector<node> top;
    ::std::vector<::std::pair<int, ::std::vector<node>*>> stack;  // indent, sibling list
    for (int i = 0; i < n; ++i) {
        // Pops every open row whose indent is not smaller, so the top is the nearest earlier row
        // with a smaller indent: the parent. Example: indents 0,1,2,1 put rows 1 and 3 under row 0
        // and row 2 under row 1.
        while (!stack.empty() && stack.back().first >= indents[i])
            stack.pop_back();
        auto& siblings = stack.empty() ? top : *stack.back().second;
        siblings.push_back(node{i, {}});
        stack.emplace_back(indents[i], &siblings.back().children);
        // The pointer above stays valid: a list only grows while it is the
        // innermost one on the stack, and deeper lists are popped first.
    }
    ::std::vector<int> order;
    order.reserve(n);
    const auto key_of = [&](const node& x) -> const sort_key& {
        static const sort_key none;
        // Rows past the end of keys share one default key.
        return x.row < static_cast<int>(keys.size()) ? keys[x.row] : none;
    };
    // Each level is sorted before its rows are emitted, and each row is followed at once by its
    // own sorted subtree, so the result is a preorder of row indices.
    const ::std::function<void(::std::vector<node>&)> walk = [&](::std::vector<node>& level) {
        sort_siblings(level, key_of);
        for (auto& x : level) {
            order.push_back(x.row);
            walk(x.children);
        }
    };
    walk(top);
    return order;
}

column_fitter::column_fitter(measure_function measure, DpiCache& dpi)
    : measure_(::std::move(measure)), dpi_(dpi) {}

int column_fitter::AddColumn(::std::string_view text) {
    const int column = columns();
    // A new column starts at its text's width plus the margin scaled for the x DPI.
    widths_[column] = measure_(text) + dpi_.ScaleX(margin);
    return column;
}

int column_fitter::FitColumn(int column, ::std::string_view text) {
    // A return of 0 means the text did not fit; empty texts and texts measuring too_wide or more
    // leave the width as it is.
    if (text.empty())
        return 0;
    const int w = measure_(text);
    if (w >= too_wide)
        return 0;
    const int fitted = w + dpi_.ScaleX(margin);
    auto& known = widths_[column];
    // Widths only grow. The return is the text's own fitted width, not the column's.
    if (fitted > known)
        known = fitted;
    return fitted;
}

::std::vector<::std::string> column_fitter::FillRow(bool has_parent,
                                                    const ::std::vector<::std::string>& texts) {
    ::std::vector<::std::string> shown;
    if (texts.empty())
        return shown;
    // Column 0 is always shown and fitted.
    FitColumn(0, texts[0]);
    shown.push_back(texts[0]);
    for (::std::size_t i = 1; i < texts.size(); ++i) {
        // Under a parent, the first later text that does not fit ends the row and drops every text
        // after it; without a parent, no later column is fitted and every text is shown.
        if (has_parent && FitColumn(static_cast<int>(i), texts[i]) == 0)
            break;
        shown.push_back(texts[i]);
    }
    return shown;
}

::std::vector<int> column_fitter::ProportionalColumns(int client_width) const {
    ::std::vector<int> out;
    // A long long keeps the sum of many widths from overflowing int.
    long long sum = 0;
    for (const auto& [column, w] : widths_)
        sum += w;
    // No columns, or a zero total, gives an empty list instead of a division by zero.
    if (sum <= 0)
        return out;
    // One factor scales every width, and the result is truncated, so the widths may sum to
    // slightly less than client_width. Example: widths 100 and 300 in 200 pixels give a factor of
    // 0.5, so 50 and 150.
    const double factor = static_cast<double>(client_width) / static_cast<double>(sum);
    for (const auto& [column, w] : widths_)
        out.push_back(static_cast<int>(w * factor));
    return out;
}

int column_fitter::width(int column) const {
    const auto it = widths_.find(column);
    // A column that was never added or fitted reports 0.
    return it == widths_.end() ? 0 : it->second;
}

}  // namespace velkor::views
