/*
 * Decides which property pages an object gets, where their tabs go and in which order the pages
 * apply, and keeps the tab bar's records. pages_to_insert picks page kinds from the object kind
 * and the device's features. tab_order places those pages by the positions from place_of, and
 * config_tabs adds one tab per configuration page of an nxxx device. tab_records holds each tab's
 * title with its modified and changed flags, and keeps the current index on the same record across
 * inserts and removals. unrestored_lines and refusal_text turn failed settings and result codes
 * into string-table lines, which apply_result::lines joins for display.
 */
#include "velkor/devicemanager/properties/tab_model.h"

#include <algorithm>
#include <utility>

#include "velkor/devicemanager/object.h"
#include "velkor/devicemanager/properties/device_pages.h"
#include "velkor/devicemanager/ui/driver_codes.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/kadc/kadc.h"

namespace velkor::properties {

page_place place_of(page_kind kind) {
    // The second value of each pair is the tab position that tab_order uses; a kind outside these
    // cases gets an empty place.
    switch (kind) {
        case page_kind::common:
            return {2000, 0};
        case page_kind::frequency:
            return {3000, 1};
        case page_kind::standalone_recorder:
            return {16000, 1};
        case page_kind::dig_port:
            return {4000, 2};
        case page_kind::ip_address:
            return {5000, 3};
        case page_kind::sync:
            return {6000, 4};
        case page_kind::channel:
            return {7000, 0};
        case page_kind::n104:
            return {9000, 1};
        case page_kind::nxxx:
            return {8000, kAppend};
        case page_kind::calibration:
            return {15000, kAppend};
    }
    return {};
}

bool modified_at_insertion(page_kind kind, int object_kind) {
    // nxxx pages start unmodified. The common page starts modified except on nxxx devices and
    // channels, and every other kind starts modified.
    if (kind == page_kind::nxxx)
        return false;
    if (kind == page_kind::common)
        return object_kind != object::kind_nxxx_device && object_kind != object::kind_nxxx_channel;
    return true;
}

bool receives_tab_index(page_kind kind) {
    return kind == page_kind::nxxx || kind == page_kind::calibration;
}

const std::array<page_kind, 8>& apply_order() {
    // The order in which pages are applied; nxxx and calibration pages are not among these eight
    // kinds.
    static const std::array<page_kind, 8> order{
        page_kind::common,   page_kind::frequency,
        page_kind::dig_port, page_kind::ip_address,
        page_kind::sync,     page_kind::channel,
        page_kind::n104,     page_kind::standalone_recorder,
    };
    return order;
}

std::vector<page_kind> pages_to_insert(int object_kind, const device_features& features) {
    switch (object_kind) {
        case object::kind_std_device: {
            // A standard device always gets common and frequency pages; the others are added per
            // feature, and tab_order settles their final places.
            std::vector<page_kind> pages{page_kind::common, page_kind::frequency};
            if (features.standalone_recorder)
                pages.push_back(page_kind::standalone_recorder);
            if (features.digital_port)
                pages.push_back(page_kind::dig_port);
            if (features.ethernet)
                pages.push_back(page_kind::ip_address);
            if (features.sync)
                pages.push_back(page_kind::sync);
            return pages;
        }
        case object::kind_std_channel:
            return {page_kind::channel};
        case object::kind_nxxx_device:
        case object::kind_nxxx_channel:
            return {page_kind::common};
        case object::kind_n104:
            return {page_kind::common, page_kind::n104};
        default:
            return {};
    }
}

std::vector<page_kind> tab_order(const std::vector<page_kind>& pages) {
    std::vector<page_kind> tabs;
    for (const page_kind kind : pages) {
        // Each page is inserted at its position, clamped to the number of tabs placed so far, so a
        // later page with the same position goes before an earlier one. Common, frequency,
        // standalone_recorder and dig_port end up as common, standalone_recorder, dig_port,
        // frequency.
        const int position = place_of(kind).position;
        const auto at = std::min<std::size_t>(static_cast<std::size_t>(position), tabs.size());
        tabs.insert(tabs.begin() + static_cast<std::ptrdiff_t>(at), kind);
    }
    return tabs;
}

bool is_m25_name(const std::string& name) {
    // rfind from position 0 can only match at the start, so this tests either spelling as a
    // prefix.
    return name.rfind("Kiv M25 ", 0) == 0 || name.rfind("KivM25 ", 0) == 0;
}

std::vector<config_tab> config_tabs(const std::vector<int>& types, const std::string& name) {
    const bool m25 = is_m25_name(name);
    std::vector<config_tab> tabs;
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Only the low ten bits of each type are compared. Each tab keeps i, the index of its
        // configuration page. Type 273 always gets a calibration tab, while on an M25 name only
        // types 396 and 554 get a configuration tab and every other type gets none.
        const int type = types[i] & 0x3FF;
        if (type == 273)
            tabs.push_back({i, page_kind::calibration});
        else if (!m25 || type == 396 || type == 554)
            tabs.push_back({i, page_kind::nxxx});
    }
    return tabs;
}

std::string shown_title(const std::string& title, bool changed) {
    return changed ? title + "*" : title;
}

int tab_records::insert(int position, bool modified, std::string title) {
    // Positions outside 0 to count are clamped, so one that is too large appends. The first record
    // becomes current, and an insert at or before the current index shifts it: with current 2, an
    // insert at 1 makes it 3.
    const int at = std::clamp(position, 0, count());
    records_.insert(records_.begin() + at, record{modified, false, std::move(title)});
    if (current_ < 0)
        current_ = 0;
    else if (at <= current_)
        ++current_;  // the current tab moved right with its record
    return at;
}

void tab_records::remove(int index) {
    if (index < 0 || index >= count())
        return;
    records_.erase(records_.begin() + index);
    // Removing the only record leaves no current tab. Removing one before the current tab shifts
    // the index left. Removing the current one keeps its index, which now points at the next
    // record, unless it was the last: with three records and current 2, removing 2 leaves current
    // 1.
    if (records_.empty())
        current_ = -1;
    else if (index < current_ || current_ >= count())
        --current_;
}

void tab_records::clear() {
    records_.clear();
    current_ = -1;
}

std::string tab_records::shown(int index) const {
    const auto& r = at(index);
    return shown_title(r.title, r.changed);
}

int tab_records::select(int index) {
    // An out-of-range index leaves the selection as it was; the previous index is returned either
    // way.
    const int previous = current_;
    if (index >= 0 && index < count())
        current_ = index;
    return previous;
}

tab_records::modified_effect tab_records::set_modified(int index, bool modified) {
    modified_effect effect;
    if (index < 0 || index >= count())
        return effect;
    // Only a change on the current tab is passed on to the dialog.
    effect.report_to_dialog = index == current_;
    records_[static_cast<std::size_t>(index)].modified = modified;
    return effect;
}

tab_records::modified_effect tab_records::report_changes(int index, bool changed) {
    // This also stores changed as the modified flag. effect.changed is true only when the changed
    // flag flips, which is the only time the shown title gains or loses its star.
    modified_effect effect = set_modified(index, changed);
    if (index < 0 || index >= count())
        return effect;
    auto& r = records_[static_cast<std::size_t>(index)];
    effect.changed = r.changed != changed;
    r.changed = changed;
    return effect;
}

bool tab_records::set_title(int index, std::string title) {
    if (index < 0 || index >= count())
        return false;
    records_[static_cast<std::size_t>(index)].title = std::move(title);
    return true;
}

apply_result unrestored_lines(const revert_result& failed) {
    namespace sid = strings::id;
    apply_result out;
    std::vector<int> named;
    for (const unrestored_setting& f : failed) {
        // Two pages of one device may both have found it not put back.
        if (std::find(named.begin(), named.end(), f.name_id) != named.end())
            continue;
        named.push_back(f.name_id);
        std::string reason;
        // A refusal is worded by refusal_text from the setting's code, and a kept rate names the
        // rate the device kept; every other reason is a fixed string.
        switch (f.reason) {
            case unrestored_setting::why::no_answer:
                reason = strings::format(sid::server_no_answer);
                break;
            case unrestored_setting::why::refused:
                reason = refusal_text(f.code);
                break;
            case unrestored_setting::why::other_rate:
                reason = strings::format(sid::device_kept_rate, {rate_text(f.kept)});
                break;
            case unrestored_setting::why::gone:
                reason = strings::format(sid::device_gone);
                break;
        }
        out.fail(strings::format(f.name_id), reason);
    }
    return out;
}

std::string refusal_text(int code, bool module_here) {
    namespace sid = strings::id;
    // The data-server control's own codes: no answer in time (-2), no server
    // (-1) or no control (-101), a device it no longer has (-4).
    switch (code) {
        case -2:
            return strings::format(sid::server_no_answer);
        case -1:
        case -101:
            return strings::format(sid::server_unreachable);
        case -4:
            return strings::format(sid::device_gone);
        case 0:
            // Refused without a code (a rate answered as 0).
            return strings::format(sid::device_did_not_take);
        default:
            break;
    }
    // The driver library's codes: as the server's status, or negated where
    // the control answers a reading with them.
    const int rc = code < 0 && code != INT_MIN ? -code : code;
    const std::string number = strings::driver_code_number(rc);
    if (rc == KADC_E_TIMEOUT)
        // A module's driver in this program reaches it through the data
        // server's process: its time-out is that process's silence.
        return module_here ? strings::format(sid::server_no_answer)
                           : strings::format(sid::device_no_answer, {number});
    const std::string words = strings::driver_code_words(rc);
    // A code without words of its own falls back to driver_code_text, before the locked case is
    // checked.
    if (words.empty())
        return strings::driver_code_text(rc);
    if (rc == KADC_E_LOCKED)
        return strings::format(sid::held_by_another_program, {words, number});
    return strings::format(sid::reason_with_code, {words, number});
}

std::string apply_result::lines() const {
    std::string out;
    // One line per failed setting, joined by newlines with none at the end; a setting without a
    // reason shows only its name.
    for (const auto& f : failed) {
        if (!out.empty())
            out += '\n';
        out += f.setting;
        if (!f.reason.empty())
            out += ": " + f.reason;
    }
    return out;
}

}  // namespace velkor::properties
