// The rules of a standard device's sampling-frequency, digital-port, Ethernet
// and synchronisation pages without a toolkit: how rates are shown and which
// one is selected, where the line boxes of the port go and what the group
// boxes show, the Ethernet timeout in minutes and the seconds it becomes,
// which controls of the synchronisation page are hidden or moved, and the
// device time text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::properties {

// ---- sampling frequency ----

// A rate as the combo lists it: the general format, 9 significant digits
// (25000 -> "25000", 0.1 -> "0.100000001").
::std::string rate_text(float hz);
// The entry equal to `current` exactly, or -1.
int rate_selection(const ::std::vector<float>& rates, float current);

// ---- digital port ----

// The page and the device settings record hold 14 lines; a wider port shows
// its first 14.
inline constexpr int kMaxPortLines = 14;
int shown_port_lines(int width);

// Pixels at 96 DPI, before scaling.
struct box_rect {
    int left = 0, top = 0, right = 0, bottom = 0;
};
// Line `i` of a group whose first row spans top..bottom: ten lines a row,
// rows 30 pixels apart.
box_rect line_box_rect(int line, int top, int bottom);

// The caption box of a group: all ticked (no lines counts as all),
// some (indeterminate) or none.
enum class group_check { none, some, all };
group_check group_state(int ticked, int lines);
// What clicking the caption sets every line to.
inline bool group_click_value(group_check state) {
    return state == group_check::none;
}
// The input level an output line shows: low only when driven low.
inline bool input_level(bool output, bool enable) {
    return !(enable && !output);
}

// Which box the control id `id` (1..3n) is, for a port of `n` lines.
struct line_box {
    enum group_t { input, output, enable, none } group = none;
    int line = -1;
};
line_box line_box_of(int id, int n);

// ---- Ethernet ----

// Whole minutes of a timeout in seconds.
inline int timeout_minutes(::std::uint16_t seconds) {
    return seconds / 60;
}
// The seconds that `minutes` are; empty when they do not fit the device's
// 16-bit seconds (or are negative): such a timeout is refused, not wrapped.
::std::optional<::std::uint16_t> timeout_seconds(long long minutes);
// "%02X-%02X-%02X-%02X-%02X-%02X".
::std::string mac_text(const ::std::uint8_t mac[6]);
// An address as dotted octets, and back: empty unless four numbers 0..255.
::std::string address_text(const ::std::uint8_t a[4]);
bool parse_address(const ::std::string& text, ::std::uint8_t out[4]);

// ---- synchronisation ----

struct sync_sections {
    bool digital_port = false;
    bool gps = false;
    bool ptp = false;
};
// What the page does to one control: hide it, or move it up by `up` pixels
// (at 96 DPI). Controls not listed stay as they are.
struct control_move {
    bool hidden = false;
    int up = 0;
};
::std::map<int, control_move> sync_arrangement(const sync_sections& sections);

// The device time (seconds since 1970, UTC) in local time as
// "2015-Nov-24 10:00:01"; "not-a-date-time" when out of range.
::std::string device_time_text(::std::uint64_t seconds);

// An emptied number edit of the synchronisation page shows "0".
inline ::std::string number_edit_text(const ::std::string& text) {
    return text.empty() ? "0" : text;
}
// A number edit's value as a byte; empty unless digits worth 0..255.
::std::optional<::std::uint8_t> byte_value(const ::std::string& text);

}  // namespace velkor::properties
