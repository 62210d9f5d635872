// The rules of the properties dialog without a toolkit: which pages an object
// gets and where each is inserted, the tab records (modified marks and
// titles) that move with their tabs, the dialog's busy and OK state, which
// configuration pages of a bus sensor become tabs, and the result of a page's
// apply. The Qt dialog (CPropertiesDlg, CTabs) keeps its state here.
#pragma once

#include <array>
#include <climits>
#include <string>
#include <vector>

namespace velkor::properties {

// Every page the dialog knows, fixed or built from a bus sensor's answer.
enum class page_kind {
    common,
    frequency,
    standalone_recorder,
    dig_port,
    ip_address,
    sync,
    channel,
    n104,
    nxxx,         // one per configuration page of a bus sensor
    calibration,  // at most one, a configuration page of type 273
};

// A position past the last tab appends.
inline constexpr int kAppend = INT_MAX;

// The page's dialog id (its tab title is the string of that id) and where
// CTabs inserts it.
struct page_place {
    int dialog_id = 0;
    int position = kAppend;
};
page_place place_of(page_kind kind);

// The modified mark a page's tab gets when inserted for an object of
// `object_kind` (velkor::object kinds).
bool modified_at_insertion(page_kind kind, int object_kind);

// Configuration and calibration pages learn their tab index when inserted.
bool receives_tab_index(page_kind kind);

// The fixed pages in the order OK applies and Cancel reverts them.
const std::array<page_kind, 8>& apply_order();

// What a standard device's hardware answered to the probes of its pages.
struct device_features {
    bool standalone_recorder = false;
    bool digital_port = false;
    bool ethernet = false;
    bool sync = false;
};

// The pages of an object in the order its builder inserts them (a bus sensor:
// only the common page, the rest arrive with its configuration). Any other
// kind gets none.
std::vector<page_kind> pages_to_insert(int object_kind, const device_features& features);

// The kinds as the tabs show them after inserting `pages` at their positions.
std::vector<page_kind> tab_order(const std::vector<page_kind>& pages);

// A sensor named "Kiv M25 ..." or "KivM25 ..." shows only the configuration
// pages of types 273, 396 and 554; the blank belongs to the prefix.
bool is_m25_name(const std::string& name);

// One tab to build from a configuration page.
struct config_tab {
    std::size_t page = 0;  // index into the configuration's pages
    page_kind kind = page_kind::nxxx;
};
// `types` are the pages' type codes in order (masked with 0x3FF here).
std::vector<config_tab> config_tabs(const std::vector<int>& types, const std::string& name);

// "%s*" for a tab the user changed something on, else the title.
std::string shown_title(const std::string& title, bool changed);

// The records of a tab control: one per tab, moving with it when tabs are
// inserted before it or removed. A tab's `modified` mark is what OK follows
// (set at insertion: device pages enable OK from the start); its `changed`
// mark, the "*" of its title, is only what the user changed on it, as the
// page reports it.
class tab_records {
public:
    struct record {
        bool modified = false;
        bool changed = false;
        std::string title;
    };

    // Inserts at `position` (past the end appends); the tab's index. The first
    // tab becomes the current one.
    int insert(int position, bool modified, std::string title);
    void remove(int index);
    void clear();
    int count() const { return static_cast<int>(records_.size()); }
    const record& at(int index) const { return records_.at(static_cast<std::size_t>(index)); }
    std::string shown(int index) const;

    int current() const { return current_; }
    // The previous current index.
    int select(int index);

    // What SetPageModified must do next.
    struct modified_effect {
        bool report_to_dialog = false;  // the tab is the current one
        bool changed = false;           // title and redraw
    };
    // The mark OK follows; the title stays as it is.
    modified_effect set_modified(int index, bool modified);
    // A page's report of the user's changes (unsaved edits, or none left):
    // both marks, so the title shows it.
    modified_effect report_changes(int index, bool changed);
    // False when the index is out of range.
    bool set_title(int index, std::string title);

    bool allow_change() const { return allowChange_; }
    void set_allow_change(bool allow) { allowChange_ = allow; }

private:
    std::vector<record> records_;
    int current_ = -1;
    bool allowChange_ = true;
};

// The dialog's buttons as the messages leave them.
struct dialog_state {
    bool busy = false;  // a configuration request is outstanding
    bool ok_enabled = true;
    bool cancel_enabled = true;
    bool close_enabled = true;  // the window's Close

    // WM_TAB_MODIFIED reaching the dialog.
    void on_modified(bool modified) { ok_enabled = modified; }
    // WM_TAB_BUSY reaching the dialog.
    void on_page_busy(bool page_busy) {
        ok_enabled = cancel_enabled = !page_busy;
        close_enabled = !page_busy;
    }
};

// What a page's apply could not write: one entry per setting, each with the
// setting's name and the reason. Empty when everything was taken.
struct apply_result {
    struct failure {
        std::string setting;
        std::string reason;
    };
    std::vector<failure> failed;

    bool ok() const { return failed.empty(); }
    void fail(std::string setting, std::string reason) {
        failed.push_back({std::move(setting), std::move(reason)});
    }
    void merge(const apply_result& other) {
        failed.insert(failed.end(), other.failed.begin(), other.failed.end());
    }
    // One line per failure: "setting: reason".
    std::string lines() const;
};

// A setting that Cancel could not put back on the device: the string id of
// its name and why (the data server did not answer, it or the device refused
// with `code`, or the device runs at the rate `kept` instead).
struct unrestored_setting {
    enum class why { no_answer, refused, other_rate, gone };
    int name_id = 0;
    why reason = why::no_answer;
    int code = 0;
    float kept = 0.0f;
};
using revert_result = std::vector<unrestored_setting>;

// The settings as the dialog names them, in the current language; each
// setting once.
apply_result unrestored_lines(const revert_result& failed);

// Why a request to a device did not take, from the data server's or the
// driver library's code, in the current language, naming who failed: the
// data server that did not answer (-2) or cannot be reached (-1, -101), a
// device it no longer has (-4), another program holding the device's
// commands (17), the device itself (13, a value it does not have, no
// answer), and so on in the words of velkor::strings::driver_code_words, the
// driver's code kept in brackets for support ("(code 17)"). 0 is a refusal
// that came without a code. `module_here`: the code came from KADC in this
// program for a network module, whose driver reaches it through the data
// server's process, so a time-out is that server's.
std::string refusal_text(int code, bool module_here = false);

}  // namespace velkor::properties
