/*
 * Free helpers for the device property pages, with no state shared between them. They give text
 * for rates, MAC and IPv4 addresses and device time, parse typed addresses and byte values, and
 * place and number the digital-line boxes. sync_arrangement builds the hide and move list for the
 * sync page's sections, and the Cancel part turns a device's restore result into what the page
 * reports. Parsers report failure through their result and leave their output alone.
 */
#include "velkor/devicemanager/properties/device_pages.h"

#include <cstdio>
#include <ctime>

#include "velkor/devicemanager/ui/string_ids.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/properties/device_revert.h"

namespace velkor::properties {

::std::string rate_text(float hz) {
    // "%.9g" gives nine significant digits, enough for any float to read back as the same value.
    char buf[64];
    ::std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(hz));
    return buf;
}

int rate_selection(const ::std::vector<float>& rates, float current) {
    // Exact comparison: the first equal rate wins, and -1 means the current rate is not in the
    // list.
    for (::std::size_t i = 0; i < rates.size(); ++i)
        if (rates[i] == current)
            return static_cast<int>(i);
    return -1;
}

int shown_port_lines(int width) {
    if (width < 1)
        return 0;
    // Widths below 1 show no lines; larger widths stop at kMaxPortLines.
    return width > kMaxPortLines ? kMaxPortLines : width;
}

box_rect line_box_rect(int line, int top, int bottom) {
    const int row = line / 10;
    const int column = line % 10;
    return {column * 40 + 17, top + row * 30, column * 40 + 47, bottom + row * 30};
}

group_check group_state(int ticked, int lines) {
    // With lines of 0 or fewer, any count reads as all ticked.
    if (ticked >= lines)
        return group_check::all;
    return ticked > 0 ? group_check::some : group_check::none;
}

line_box line_box_of(int id, int n) {
    if (n < 1 || id < 1 || id > 3 * n)
        return {};
    if (id <= n)
        return {line_box::input, id - 1};
    if (id <= 2 * n)
        return {line_box::output, id - n - 1};
    return {line_box::enable, id - 2 * n - 1};
}

::std::optional<::std::uint16_t> timeout_seconds(long long minutes) {
    // 65535 / 60 is 1092 minutes, the most whose seconds (65520) fit in 16 bits; negative minutes
    // are refused too.
    if (minutes < 0 || minutes > 65535 / 60)
        return ::std::nullopt;
    return static_cast<::std::uint16_t>(minutes * 60);
}

::std::string mac_text(const ::std::uint8_t mac[6]) {
    char buf[32];
    ::std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                    mac[3], mac[4], mac[5]);
    return buf;
}

::std::string address_text(const ::std::uint8_t a[4]) {
    char buf[32];
    ::std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

bool parse_address(const ::std::string& text, ::std::uint8_t out[4]) {
    ::std::uint8_t parsed[4] = {};
    ::std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        int value = 0;
        ::std::size_t digits = 0;
        // At most four digits are taken, so value stays below 10000 and a run like "1234" is
        // refused below rather than split.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        parsed[part] = static_cast<::std::uint8_t>(value);
    }
    // Trailing text, as in "1.2.3.4.5", is refused; out is written only after all four parts
    // parse, so a failed parse leaves it as it was.
    if (pos != text.size())
        return false;
    for (int i = 0; i < 4; ++i)
        out[i] = parsed[i];
    return true;
}

::std::map<int, control_move> sync_arrangement(const sync_sections& s) {
    ::std::map<int, control_move> moves;
    static const int kPtp[] = {6007, 6008, 6012, 6013, 6014, 6015, 6016, 6009, 6010, 6011};
    // Moves add up over the checks: with neither digital port nor GPS the controls hidden with PTP
    // rise 52 + 51 = 103, and with neither GPS nor PTP the digital-port controls rise 39.
    if (!s.gps && !s.ptp) {
        for (int id : {6004, 6005, 6006})
            moves[id].hidden = true;
        for (int id : {6001, 6002, 6003})
            moves[id].up += 39;
    }
    if (!s.digital_port) {
        for (int id : {6001, 6002, 6003})
            moves[id].hidden = true;
        for (int id = 6017; id <= 6021; ++id)
            moves[id].up += 52;
        for (int id : kPtp)
            moves[id].up += 52;
    }
    if (!s.gps) {
        for (int id = 6017; id <= 6021; ++id)
            moves[id].hidden = true;
        for (int id : kPtp)
            moves[id].up += 51;
    }
    if (!s.ptp)
        for (int id : kPtp)
            moves[id].hidden = true;
    return moves;
}

::std::string device_time_text(::std::uint64_t seconds) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Years past 9999 have no text of this form.
    if (seconds > 253402300799ULL)
        return "not-a-date-time";
    const ::std::time_t t = static_cast<::std::time_t>(seconds);
    ::std::tm local{};
    // The month check keeps the index inside kMonths.
    if (localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11)
        return "not-a-date-time";
    // Year, three-letter month, day, then 24-hour time, all in local time.
    char buf[64];
    ::std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                    kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec);
    return buf;
}

::std::optional<::std::uint8_t> byte_value(const ::std::string& text) {
    // At most three characters, so value reaches 999 at most before the range check: "007" gives
    // 7, "256" and "-1" are refused.
    if (text.empty() || text.size() > 3)
        return ::std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return ::std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255)
        return ::std::nullopt;
    return static_cast<::std::uint8_t>(value);
}

// ---- Cancel ----

revert_result unrestored_of(const ::velkor::std::device::restore_result& result) {
    using setting = ::velkor::std::device::setting;
    using why = ::velkor::std::device::unrestored::why;
    revert_result out;
    // One entry per unrestored setting, in the device's order; each enum is mapped case by case,
    // and code and kept are copied over.
    for (const auto& u : result) {
        unrestored_setting s;
        switch (u.what) {
            case setting::adc_frequency:
                s.name_id = strings::id::setting_adc_rate;
                break;
            case setting::dac_frequency:
                s.name_id = strings::id::setting_dac_rate;
                break;
            case setting::digital_outputs:
                s.name_id = strings::id::setting_outputs;
                break;
            case setting::digital_output_enables:
                s.name_id = strings::id::setting_output_enables;
                break;
        }
        switch (u.reason) {
            case why::no_answer:
                s.reason = unrestored_setting::why::no_answer;
                break;
            case why::refused:
                s.reason = unrestored_setting::why::refused;
                break;
            case why::other_rate:
                s.reason = unrestored_setting::why::other_rate;
                break;
            case why::gone:
                s.reason = unrestored_setting::why::gone;
                break;
        }
        s.code = u.code;
        s.kept = u.kept;
        out.push_back(s);
    }
    return out;
}

::std::function<revert_result()> revert_step(
    ::std::shared_ptr<::velkor::memento<::velkor::std::device>> saved) {
    // The lambda holds the shared snapshot, so it lives as long as the step; each call reverts
    // again and reports what could not be restored.
    return [saved = ::std::move(saved)] { return unrestored_of(saved->revert()); };
}

}  // namespace velkor::properties
