/*
 * Holds the rules of the recorder's write-settings dialog without any widgets: it reads the stored
 * settings, fills a state for the view and checks the user's entries before writing them back.
 * Device type 12 keeps its settings in a binary block that is read and written through
 * setup.exchanges; every other type uses a settings file handled by read_config_file and
 * write_config_file. init must run first. After it, the on_* handlers change the state and the set
 * of shown parts, and save checks everything on a copy and adopts that copy only after a
 * successful write. Values the model filled itself are remembered (remember, opened_), so entries
 * left as shown store their original values instead of their rounded display.
 */
#include "velkor/devicemanager/recorder/write_prop_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

#include "velkor/devicemanager/recorder/recorder_kinds.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"

namespace velkor::recorder {

namespace sid = velkor::strings::id;

namespace {

std::string text_of(const char* buf, int n, std::size_t size) {
    // snprintf returns the length it wanted, so a cut text is kept only up to the byte before the
    // terminator; for example, n = 400 in a 352-byte buffer keeps 351 characters. A negative n
    // gives an empty text.
    return n < 0 ? std::string() : std::string(buf, std::min<std::size_t>(n, size - 1));
}

// The dialog's number formats ("%f", "%.2f", "%7.2f", "%d").
std::string f6(double v) {
    // The buffer is wide enough for "%f" of the largest double, which prints more than 300 digits
    // before the point.
    char buf[352];
    return text_of(buf, std::snprintf(buf, sizeof buf, "%f", v), sizeof buf);
}
std::string f2(double v) {
    char buf[352];
    return text_of(buf, std::snprintf(buf, sizeof buf, "%.2f", v), sizeof buf);
}
std::string f72(double v) {
    char buf[352];
    return text_of(buf, std::snprintf(buf, sizeof buf, "%7.2f", v), sizeof buf);
}
std::string d(int v) {
    return std::to_string(v);
}

// "%g" keeps the float bounds short in range messages, for example 3.40282e+38.
std::string g(double v) {
    char buf[64];
    return text_of(buf, std::snprintf(buf, sizeof buf, "%g", v), sizeof buf);
}

// The whole text as a finite number: blanks around it and a leading '+'
// allowed, the desktop's decimal separator read as the point; nothing else
// ("12abc", "1e40" in a float, "nan" are no numbers here).
std::optional<double> whole_number(const std::string& text, const std::string& point) {
    std::string s = text;
    // An empty text, or one of blanks only, is no number.
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
    // from_chars accepts no '+', so one is removed here; "+-5" is still refused instead of being
    // read as -5.
    if (s.front() == '+') {
        s.erase(0, 1);
        if (s.empty() || s.front() == '-')
            return std::nullopt;
    }
    // Only the first separator is replaced: with point ",", "1,5" reads as 1.5, and "1,5,0" keeps
    // a ',' and fails the whole-text check. A '.' typed by the user is still read as the point.
    if (!point.empty() && point != ".")
        if (const auto at = s.find(point); at != std::string::npos)
            s.replace(at, point.size(), ".");
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // ptr must reach the end, so trailing characters refuse the text; "inf" and "nan" parse but
    // are not finite.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// `format` with its "%s" places filled in order.
std::string filled(std::string format, std::initializer_list<std::string> args) {
    // from moves past each inserted argument, so a "%s" inside an argument is never filled. Extra
    // arguments are dropped and places without an argument stay "%s": filled("%s of %s", {"a"})
    // gives "a of %s".
    std::size_t from = 0;
    for (const std::string& a : args) {
        const auto at = format.find("%s", from);
        if (at == std::string::npos)
            break;
        format.replace(at, 2, a);
        from = at + a.size();
    }
    return format;
}

// A check box left as it was shown keeps the stored value: any non-zero
// "on" and any stored "off" go back as they were read.
template <typename T>
T box_value(bool now, bool opened, T stored, T on, T off) {
    // Example: gps stored 3, shown checked and still checked gives 3; shown unchecked and now
    // checked gives on (1); shown checked and now unchecked gives off (-1 for gps).
    return now == opened ? stored : (now ? on : off);
}

// A list's selection to store: one the user made, not the one shown at
// opening (which may be a stand-in for a value outside the list).
bool chosen(int now, int opened) {
    // Example: opened 2, now 2 gives false and the stored value is kept; now 0 gives true; now -1
    // (an empty list) gives false.
    return now >= 0 && now != opened;
}

int limited(int v, int count) {
    // Unlike selection_of, a stored value outside the list is pulled to its nearest end:
    // limited(7, 3) is 2, limited(-4, 3) is 0, and limited(1, 0) is -1 for an empty list.
    return count <= 0 ? -1 : std::clamp(v, 0, count - 1);
}

// A stored selection: shown only when the list has that item.
int selection_of(int v, const list_control& list) {
    // Example: 5 in a list of 3 gives -1, so the box shows no item instead of a wrong one.
    return v >= 0 && v < static_cast<int>(list.items.size()) ? v : -1;
}

std::string stamp(const std::tm& tm) {
    char buf[96];
    // tm_mon counts from 0 and tm_year from 1900, so both are adjusted; the text ends with a dot.
    const int n = std::snprintf(buf, sizeof buf, "%02d.%02d.%04d - %02d:%02d:%02d.", tm.tm_mday,
                                tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text_of(buf, n, sizeof buf);
}

// The rule line that frames the information list.
const std::string kUnderscores(49, '_');

}  // namespace

data_prop_values data_values_from_flags(std::uint16_t flags) {
    // Later bits win: with both copy bits set, copy reads 2, and with both split bits set, split
    // reads 2. A mode without a set bit keeps the default of data_prop_values.
    data_prop_values v;
    if (flags & data_flag::copy_usb)
        v.copy = 1;
    if (flags & data_flag::copy_ethernet)
        v.copy = 2;
    if (flags & data_flag::split_days)
        v.split = 1;
    if (flags & data_flag::split_hours)
        v.split = 2;
    v.replace = (flags & data_flag::replace_old) ? 1 : 0;
    v.continuous = (flags & data_flag::continuous) ? 1 : 0;
    return v;
}

std::uint16_t flags_with_data_values(std::uint16_t flags, const data_prop_values& v) {
    auto set = [&](std::uint16_t bit, bool on) {
        // The cast keeps the result in 16 bits after the int promotion that ~bit causes.
        flags = static_cast<std::uint16_t>(on ? (flags | bit) : (flags & ~bit));
    };
    // A mode the dialog does not know, or one left as the flags showed it,
    // leaves its bits as they were (both copy bits, or both split bits, show
    // as the second mode and stay both set).
    const data_prop_values shown = data_values_from_flags(flags);
    // Example: flags with copy_usb and v.copy 2 clear copy_usb and set copy_ethernet; v.copy 5, or
    // 1 when the flags already show 1, leaves both bits as they are.
    if (v.copy >= 0 && v.copy <= 2 && v.copy != shown.copy) {
        set(data_flag::copy_usb, v.copy == 1);
        set(data_flag::copy_ethernet, v.copy == 2);
    }
    if (v.split >= 0 && v.split <= 2 && v.split != shown.split) {
        set(data_flag::split_days, v.split == 1);
        set(data_flag::split_hours, v.split == 2);
    }
    set(data_flag::replace_old, v.replace != 0);
    set(data_flag::continuous, v.continuous != 0);
    return flags;
}

write_prop_model::write_prop_model(write_prop_setup setup, write_prop_view& view)
    : setup_(std::move(setup)), view_(view) {}

std::string write_prop_model::text(int id) const {
    // An id without a string gives an empty text.
    const auto t = velkor::strings::find(id);
    return t ? std::string(*t) : std::string();
}

const recorder_channel* write_prop_model::channel(int index) const {
    // Negative or too-large indices give nullptr, and callers treat that as a channel with no unit
    // and range 0.
    if (index < 0 || index >= static_cast<int>(setup_.channels.size()))
        return nullptr;
    return &setup_.channels[static_cast<std::size_t>(index)];
}

bool write_prop_model::visible(unsigned p) const {
    // Parts of the generator and monitoring groups follow their group: a device that hides the
    // group hides the parts too, even when their own bits are not hidden.
    const unsigned hidden = hidden_groups(setup_.device_type);
    if ((p & part::generator_values) && (hidden & group::generator))
        return false;
    if ((p & part::monitoring_rows) && (hidden & group::monitoring))
        return false;
    // p may combine several bits: every one of them must be shown and none hidden by the device.
    return (shown_ & p) == p && (hidden & p) == 0;
}

void write_prop_model::set_shown(unsigned parts, bool on) {
    shown_ = on ? (shown_ | parts) : (shown_ & ~parts);
}

void write_prop_model::init() {
    // Everything is reset, so init starts from an empty state.
    state = {};
    opened_ = {};
    maxTime_ = 0;
    config_ = {};
    block_ = {};
    // Without a clock, the start time begins at 0.
    const std::int64_t now = setup_.now ? setup_.now() : 0;
    state.start_time = now;
    // While opening_ is set, on_monitoring records its selections as the ones shown at opening.
    opening_ = true;
    // Device type 12 reads its binary block through exchanges; every other type reads the settings
    // file.
    if (setup_.device_type != 12) {
        const auto read = read_config_file(setup_.settings_file, config_);
        // A short file is a read; a missing or unreadable one is not.
        state.can_save = read == config_read::ok || read == config_read::short_file;
        show_config();
    } else {
        state.can_save =
            setup_.exchanges != nullptr && setup_.exchanges->ReadSettings(block_.bytes);
        // A failed read leaves a zeroed block instead of partly read bytes.
        if (!state.can_save)
            block_ = {};
        show_block();
    }
    opening_ = false;
    // Taken after show_config or show_block, so opened_ holds what the user first sees.
    remember_opened();
    // build_info may replace the duration for continuous recording, and it calls remember for the
    // new value itself.
    build_info();
    // The warning comes after the state is complete, so the dialog can still show everything it
    // read.
    if (!state.can_save)
        view_.warn(text(sid::rec_set_not_read), text(sid::rec_set_error));
}

// Records the values first shown; box_value, chosen and save_block compare against them to tell
// user changes from fields left alone. A successful save calls this again, so the next save
// compares with what was just written.
void write_prop_model::remember_opened() {
    opened_.start_by_event = state.start_by_event;
    opened_.multiple = state.multiple;
    opened_.gps = state.gps;
    opened_.generator = state.generator;
    opened_.monitoring = state.monitoring;
    opened_.primary = state.primary;
    opened_.secondary = state.secondary;
    opened_.start_time = state.start_time;
    opened_.monitor_channel = state.monitor_channel.selection;
    opened_.monitor_direction = state.monitor_direction.selection;
    opened_.monitor_bit = state.monitor_bit.selection;
    opened_.monitor_level = state.monitor_level.selection;
}

// Example: 7200 s shows "2.000000" hours (unit 2), 90 s shows "1.500000" minutes (unit 1), and 60
// s or less shows whole seconds, so 45.7 shows "45".
void write_prop_model::show_duration(double seconds) {
    if (seconds > 3600) {
        state.duration_text = f6(seconds / 3600);
        state.duration_unit = 2;
    } else if (seconds > 60) {
        state.duration_text = f6(seconds / 60);
        state.duration_unit = 1;
    } else {
        state.duration_text = d(static_cast<int>(seconds));
        state.duration_unit = 0;
    }
    // The exact seconds are remembered, so an untouched duration saves them and not the value
    // rounded for display.
    remember(duration_, state.duration_text, state.duration_unit, seconds);
}

void write_prop_model::remember(shown_number& shown, const std::string& text, int key,
                                double value) {
    // set records that the model filled this edit itself.
    shown = {text, key, value, true};
}

// key is the unit index or the selected channel, so changing the key makes the field touched even
// when its text is the same; "1.00" kept while the channel changes from 0 to 1 counts as typed.
bool write_prop_model::untouched(const shown_number& shown, const std::string& text,
                                 int key) const {
    // An edit the model never filled is untouched while it stays empty.
    return shown.set ? shown.text == text && shown.key == key : text.empty();
}

// When the text is no whole number, the user is warned with the field's name and nothing is
// returned; callers then refuse the save.
std::optional<double> write_prop_model::number(const std::string& text, int field_id) {
    if (const auto v = whole_number(text, setup_.decimal_point))
        return v;
    view_.warn(filled(this->text(sid::rec_set_not_a_number), {this->text(field_id)}),
               this->text(sid::rec_set_incorrect));
    return std::nullopt;
}

save_outcome write_prop_model::refuse_range(int field_id, const std::string& low,
                                            const std::string& high) {
    // The message's "%s" places get the field's name, then the low and high bounds.
    view_.warn(filled(text(sid::rec_set_out_of_range), {text(field_id), low, high}),
               text(sid::rec_set_incorrect));
    return save_outcome::refused;
}

void write_prop_model::show_config() {
    show_duration(config_.duration());
    state.delay_text.clear();
    // A source radio is checked only when start by event is on; an unknown source leaves none
    // checked.
    state.start_by_event = config_.start_by_event() != 0;
    if (state.start_by_event) {
        switch (config_.start_source()) {
            case 0:
                state.digital = true;
                break;
            case 1:
                state.analog = true;
                break;
            case 2:
                state.timer = true;
                break;
            default:
                break;
        }
    }
    // The handlers run as if the user had clicked, so lists and shown parts match the loaded
    // values.
    on_start_by_event();
    state.multiple = config_.multiple() != 0;
    // gps stores -1 for off; any other value shows the box checked.
    state.gps = config_.gps() != -1;
    state.generator = config_.generator() != 0;
    state.generator_frequency = f6(static_cast<double>(config_.generator_frequency()));
    state.generator_level = f6(static_cast<double>(config_.generator_level()));
    state.generator_offset = f6(static_cast<double>(config_.generator_offset()));
    // The stored floats are remembered with key 0, because no unit goes with them, so untouched
    // values are saved exactly as read.
    remember(generator_[0], state.generator_frequency, 0, config_.generator_frequency());
    remember(generator_[1], state.generator_level, 0, config_.generator_level());
    remember(generator_[2], state.generator_offset, 0, config_.generator_offset());
    on_generator();
    state.monitoring = config_.monitoring() != 0;
    on_monitoring();
}

void write_prop_model::show_block() {
    show_duration(block_.duration());
    // The stored delay is shown as a whole number, cut toward zero.
    state.delay_text = d(static_cast<int>(block_.delay()));
    remember(delay_, state.delay_text, 0, block_.delay());
    state.start_by_event = block_.start_by_event() != 0;
    if (state.start_by_event) {
        // Only the analog start is offered for this type, so a start by event checks analog and
        // marks the block's analog start.
        state.analog = true;
        block_.set_analog_start(1);
    }
    on_start_by_event();
    // Any non-zero recorded_parameters shows as secondary; save_block keeps it unless the user
    // picks the other box.
    state.secondary = block_.recorded_parameters() != 0;
    state.primary = !state.secondary;
    // This type has neither generator nor monitoring, so both show off and their parts stay
    // hidden.
    state.generator = false;
    on_generator();
    state.monitoring = false;
    on_monitoring();
}

void write_prop_model::on_start_by_event() {
    using namespace part;
    // The current source's handler runs again to refill its lists; with no source checked, only
    // the radios show.
    if (state.start_by_event) {
        set_shown(group::digital_radio | analog_radio | group::timer_radio, true);
        if (state.digital)
            on_digital();
        else if (state.analog)
            on_analog();
        else if (state.timer)
            on_timer();
    } else {
        // Turning start by event off hides the rows and the start time together with the radios.
        set_shown(group::digital_radio | analog_radio | group::timer_radio | input_row | edge_row |
                      threshold_row | group::start_time_row,
                  false);
    }
}

void write_prop_model::on_digital() {
    state.digital = true;
    state.analog = state.timer = false;
    set_shown(part::threshold_row | group::start_time_row, false);
    set_shown(part::input_row | part::edge_row, true);
    state.input_is_channel = false;
    state.input.items.clear();
    // Example: 4 digital bits give items "1" to "4"; a stored start_input of 0 selects "1", and
    // one outside the list selects nothing.
    for (int n = 1; n <= setup_.digital_bits; ++n)
        state.input.items.push_back(d(n));
    // The edge texts are not localized.
    state.edge.items = {"0->1", "1->0"};
    state.input.selection = selection_of(config_.start_input(), state.input);
    state.edge.selection = selection_of(config_.start_edge(), state.edge);
}

void write_prop_model::on_analog() {
    state.analog = true;
    state.digital = state.timer = false;
    set_shown(group::start_time_row, false);
    set_shown(part::input_row | part::edge_row | part::threshold_row, true);
    state.input_is_channel = true;
    state.input.items.clear();
    for (const auto& c : setup_.channels)
        state.input.items.push_back(c.name);
    state.edge.items = {text(sid::rec_set_above), text(sid::rec_set_below)};
    // Device type 12 keeps the start channel and edge in the block; other types keep them in the
    // settings file.
    int input = 0;
    if (setup_.device_type == 12) {
        input = block_.start_channel();
        state.edge.selection = selection_of(block_.start_edge(), state.edge);
    } else {
        input = config_.start_input();
        state.edge.selection = selection_of(config_.start_edge(), state.edge);
    }
    state.input.selection = selection_of(input, state.input);
    // An input outside the channel list gives no unit and range 0.
    const recorder_channel* c = channel(input);
    state.threshold_unit = c ? c->unit : std::string();
    const double range = c ? c->range : 0.0;
    const std::int32_t stored =
        setup_.device_type == 12 ? block_.start_threshold() : config_.start_threshold();
    // Device type 12 stores the threshold as a fraction of the channel's range; other types store
    // ADC steps of the step size for that range and device type.
    const double value = setup_.device_type == 12
                             ? range_fraction_value(range, stored)
                             : start_threshold_value(stored, adc_step(range, setup_.device_type));
    state.threshold_text = f2(value);
    // The key is the selected input, so picking another channel counts as a change when saving.
    remember(threshold_, state.threshold_text, state.input.selection, stored);
}

void write_prop_model::on_timer() {
    state.timer = true;
    state.digital = state.analog = false;
    set_shown(group::start_time_row, true);
    set_shown(part::input_row | part::edge_row | part::threshold_row, false);
    // A stored time of 0 keeps the present time shown; save_config stores a time only if it
    // differs from the one shown at opening.
    if (config_.start_time() != 0)
        state.start_time = config_.start_time();
}

void write_prop_model::on_primary() {
    // The model keeps these two exclusive; the view just shows the result.
    state.primary = true;
    state.secondary = false;
}

void write_prop_model::on_secondary() {
    state.secondary = true;
    state.primary = false;
}

void write_prop_model::on_generator() {
    // The frequency, level and offset rows follow the generator box.
    set_shown(part::generator_values, state.generator);
}

void write_prop_model::on_monitoring() {
    if (!state.monitoring) {
        set_shown(part::monitoring_rows, false);
        return;
    }
    set_shown(part::monitoring_rows, true);
    const int count = static_cast<int>(setup_.channels.size());
    state.monitor_channel.items.clear();
    for (const auto& c : setup_.channels)
        state.monitor_channel.items.push_back(c.name);
    // The channel selection is pulled into the list; when this runs during init, chosen() then
    // refuses to store that selection unless the user picks another.
    state.monitor_channel.selection = limited(config_.monitor_channel(), count);
    // The unit and range come from the stored channel, not from the pulled selection, so a stored
    // index outside the list gives no unit and range 0.
    const recorder_channel* c = channel(config_.monitor_channel());
    state.monitor_unit = c ? c->unit : std::string();
    state.monitor_direction.items = {text(sid::rec_set_above), text(sid::rec_set_below)};
    state.monitor_direction.selection = limited(config_.monitor_direction(), 2);
    state.monitor_threshold_text =
        f6(range_fraction_value(c ? c->range : 0.0, config_.monitor_threshold()));
    remember(monitor_, state.monitor_threshold_text, state.monitor_channel.selection,
             config_.monitor_threshold());
    state.monitor_bit.items.clear();
    state.monitor_bits.clear();
    // Only output-enabled bits are offered: with 4 digital bits and mask 0b1010, the items are "2"
    // and "4" and monitor_bits holds 1 and 3.
    for (int n = 0; n < setup_.digital_bits && n < 32; ++n) {
        if (static_cast<unsigned>(setup_.output_mask) & (1u << n)) {
            state.monitor_bit.items.push_back(d(n + 1));
            state.monitor_bits.push_back(n);
        }
    }
    const auto it =
        std::find(state.monitor_bits.begin(), state.monitor_bits.end(), config_.monitor_bit());
    // A stored bit that is not among the listed ones shows the first listed bit, or nothing when
    // no bit is enabled.
    state.monitor_bit.selection = it != state.monitor_bits.end()
                                      ? static_cast<int>(it - state.monitor_bits.begin())
                                      : (state.monitor_bits.empty() ? -1 : 0);
    state.monitor_level.items = {text(sid::rec_set_zero_volt), text(sid::rec_set_three_volt)};
    state.monitor_level.selection = limited(config_.monitor_active_level(), 2);
    // Lists the user brought up again show what will be stored.
    opened_.monitor_channel = opening_ ? state.monitor_channel.selection : kNotShown;
    opened_.monitor_direction = opening_ ? state.monitor_direction.selection : kNotShown;
    opened_.monitor_bit = opening_ ? state.monitor_bit.selection : kNotShown;
    opened_.monitor_level = opening_ ? state.monitor_level.selection : kNotShown;
}

void write_prop_model::on_add_start_time() {
    const std::time_t t = static_cast<std::time_t>(state.start_time);
    std::tm tm{};
    // This method only appends a line with the picked local time to info.
    localtime_r(&t, &tm);
    state.info.push_back(text(sid::rec_set_time_added) + ": " + stamp(tm));
}

void write_prop_model::on_clear_start_times() {
    const std::string added = text(sid::rec_set_time_added);
    const std::string cleared = text(sid::rec_set_times_cleared);
    // Lines are matched by their localized texts, so every added-time line and every earlier
    // cleared note is removed; then one cleared note is appended.
    std::erase_if(state.info, [&](const std::string& line) {
        return line.find(added) != std::string::npos || line.find(cleared) != std::string::npos;
    });
    state.info.push_back(cleared);
}

data_prop_values write_prop_model::data_values() const {
    return data_values_from_flags(config_.data_flags());
}

void write_prop_model::set_data_values(const data_prop_values& v) {
    // Only the data bits change; the record is written when the user saves.
    config_.set_data_flags(flags_with_data_values(config_.data_flags(), v));
}

void write_prop_model::build_info() {
    // limits_for may return no limits, in which case no frequency warning is given.
    const auto limits = limits_for(setup_.device_type);
    const std::string khz = text(sid::rec_set_khz);
    const auto channels = setup_.channels.size();
    float f = 0;
    bool one_exceeded = false;
    if (const recorder_channel* first = channel(0)) {
        // Only the first channel's frequency is used, divided by 1000 for the kHz texts; the total
        // and the time estimate assume every channel samples at it.
        f = first->frequency / 1000.0f;
        state.info.push_back(text(sid::rec_set_each_frequency) + ": " +
                             f72(static_cast<double>(f)) + " " + khz + "\n\n");
        one_exceeded = limits && f > limits->one_channel_khz;
        // Device type 19 is warned at exactly 2.5 kHz; the information is still built.
        if (setup_.device_type == 19 && f == 2.5f)
            view_.warn(text(sid::rec_set_2500_refused), text(sid::rec_set_incorrect));
    }
    for (const auto& c : setup_.channels)
        state.info.push_back(text(sid::rec_set_channel) + " " + d(c.number_on_device + 1) + ": " +
                             c.name + " - " + text(sid::rec_set_max_level) + ": " +
                             f6(static_cast<double>(c.range)) + " " + c.unit + "\n");
    if (one_exceeded)
        view_.warn(text(sid::rec_set_freq_exceeded) +
                       f6(static_cast<double>(limits->one_channel_khz)) +
                       text(sid::rec_set_freq_exceeded_end),
                   text(sid::rec_set_exceeded));
    state.info.push_back("\n" + kUnderscores + "\n");
    // Example: 4 channels at 10 kHz give a total of 40 kHz.
    const double total = static_cast<double>(channels) * f;
    if (limits && total > limits->all_channels_khz)
        view_.warn(text(sid::rec_set_total_exceeded) + ": " +
                       f6(static_cast<double>(limits->all_channels_khz)) + " " + khz + ".",
                   text(sid::rec_set_exceeded));
    state.info.push_back(text(sid::rec_set_total_frequency) + ": " + f72(total) + " " + khz + "\n");
    state.info.push_back("\n" + text(sid::rec_set_max_time) + ": ");
    // Without a channel or a sampling frequency there is no estimate: said
    // once, and no upper limit applies to the duration.
    if (channels == 0 || !(f > 0) || !std::isfinite(f)) {
        state.info.push_back(text(sid::rec_set_no_frequency) + "\n");
        view_.warn(text(sid::rec_set_no_frequency), text(sid::rec_set_incorrect));
    } else if (setup_.free_kb < 0) {
        // A card without a known size has no estimate either; 0 s would be
        // a claim about it.
        state.info.push_back(text(sid::rec_set_no_free_space) + "\n");
    } else {
        // Example: 1,000,000 KB free, 10 kHz and 4 channels give 1000000 / 10 / 4 * 0.5 = 12500 s,
        // so the minutes and hours lines show 208.33 and 3.47.
        const double t =
            setup_.free_kb / static_cast<double>(f) / static_cast<double>(channels) * 0.5;
        maxTime_ = t;
        state.info.push_back(text(sid::rec_set_in_seconds) + ": " + f72(t) + " " +
                             text(sid::rec_set_sec) + "\n");
        if (t > 60)
            state.info.push_back(text(sid::rec_set_in_minutes) + ": " + f72(t / 60) + " " +
                                 text(sid::rec_set_min) + "\n");
        if (t > 3600)
            state.info.push_back(text(sid::rec_set_in_hours) + ": " + f72(t / 3600) + " " +
                                 text(sid::rec_set_hour) + "\n");
    }
    // With continuous recording the duration is the estimated maximum in hours, and it cannot be
    // edited.
    if (setup_.device_type != 12 && (config_.data_flags() & data_flag::continuous)) {
        if (maxTime_ > 0) {
            state.duration_text = f6(maxTime_ / 3600);
            state.duration_unit = 2;
            // The whole seconds are remembered, so an untouched duration saves the maximum cut
            // toward zero.
            remember(duration_, state.duration_text, state.duration_unit, std::trunc(maxTime_));
        }
        state.duration_enabled = false;
    }
    state.info.push_back(kUnderscores + "\n\n");
}

save_outcome write_prop_model::refuse(int id) {
    view_.warn(text(id), text(sid::rec_set_incorrect));
    return save_outcome::refused;
}

std::optional<std::int32_t> write_prop_model::duration_value(int negative_id, int too_long_id) {
    // Left as shown: the stored seconds go back as they were, not the six
    // decimals of the hours shown cut toward zero.
    if (untouched(duration_, state.duration_text, state.duration_unit))
        return static_cast<std::int32_t>(duration_.value);
    const auto typed = number(state.duration_text, sid::rec_set_duration);
    if (!typed)
        return std::nullopt;
    double v = *typed;
    // Example: "1.5" with unit 2 gives 5400 s.
    if (state.duration_unit == 1)
        v *= 60;
    else if (state.duration_unit == 2)
        v *= 3600;
    // The nearest whole second: 1.001944 h is the 3607 s it stands for.
    v = std::round(v);
    // A negative value becomes 0 with a warning instead of a refusal. Beyond the estimated
    // maximum, the value is cut to the maximum's whole seconds, also with a warning. Without an
    // estimate (maxTime_ 0), there is no upper cut.
    if (v < 0) {
        view_.warn(text(negative_id), text(sid::rec_set_incorrect));
        v = 0;
    } else if (maxTime_ > 0 && v > maxTime_) {
        v = std::trunc(maxTime_);
        view_.warn(text(too_long_id), text(sid::rec_set_incorrect));
    }
    // Seconds beyond the int32 range are refused, because the result is an int32.
    if (v > 2147483647.0) {
        refuse_range(sid::rec_set_duration, "0", d(2147483647) + " " + text(sid::rec_set_sec));
        return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
}

save_outcome write_prop_model::save() {
    if (!state.can_save) {
        view_.warn(text(sid::rec_set_not_read), text(sid::rec_set_error));
        return save_outcome::refused;
    }
    // Each path checks and writes on a copy, so a refused or failed save leaves the model's record
    // as it was.
    return setup_.device_type == 12 ? save_block() : save_config();
}

save_outcome write_prop_model::save_config() {
    // Everything is checked on a copy; only a whole, consistent result is written.
    config_record r = config_;
    const auto seconds = duration_value(sid::rec_set_negative_time, sid::rec_set_too_long);
    if (!seconds)
        return save_outcome::refused;
    r.set_duration(*seconds);
    // Start by event is written through box_value, so a box left as shown keeps any non-zero
    // stored value.
    r.set_start_by_event(box_value<std::int16_t>(state.start_by_event, opened_.start_by_event,
                                                 r.start_by_event(), 1, 0));
    // A source is written only when a radio is checked; with none checked, the stored source
    // stays.
    if (state.digital)
        r.set_start_source(0);
    else if (state.analog)
        r.set_start_source(1);
    else if (state.timer)
        r.set_start_source(2);
    // A hidden list, or one without a selection, keeps the stored value.
    if (visible(part::input_row) && state.input.selection >= 0)
        r.set_start_input(static_cast<std::int16_t>(state.input.selection));
    if (visible(part::edge_row) && state.edge.selection >= 0)
        r.set_start_edge(static_cast<std::int16_t>(state.edge.selection));

    const std::int64_t now = setup_.now ? setup_.now() : 0;
    // A timer start in the past only warns; the save goes on.
    if (state.start_time <= now && state.timer)
        view_.warn(text(sid::rec_set_wrong_start), text(sid::rec_set_incorrect));
    // The pickers show the present time when none is stored: left so, none
    // stays stored.
    if (state.start_time != opened_.start_time)
        r.set_start_time(state.start_time);

    // The range comes from the input as it will be stored, which is the earlier one when the input
    // list was hidden.
    const recorder_channel* start = channel(r.start_input());
    const double range = start ? start->range : 0.0;
    // A threshold left as shown, or not shown at all, keeps its stored steps.
    if (visible(part::threshold_row) &&
        !untouched(threshold_, state.threshold_text, state.input.selection)) {
        const auto typed = number(state.threshold_text, sid::rec_set_threshold);
        if (!typed)
            return save_outcome::refused;
        const auto steps =
            start_threshold_steps(*typed, range, adc_step(range, setup_.device_type));
        // Without steps the threshold is kept as stored; only an analog start refuses the save.
        if (steps)
            r.set_start_threshold(*steps);
        else if (state.start_by_event && state.analog)
            return refuse(sid::rec_set_no_range);  // the analog start needs the channel's range
    }

    r.set_multiple(box_value<std::int16_t>(state.multiple, opened_.multiple, r.multiple(), 1, 0));
    if (visible(group::gps_box))
        r.set_gps(box_value<std::int16_t>(state.gps, opened_.gps, r.gps(), 1, -1));

    // Any frequency is taken: the table clamps it to what the DAC can play
    // (at least F / 6000, so 0 never divides).
    // Each value is a float of the file: one beyond a float is refused, not
    // stored as infinity. Values left as shown keep their stored float.
    {
        const std::string* texts[3] = {&state.generator_frequency, &state.generator_level,
                                       &state.generator_offset};
        const int names[3] = {sid::rec_set_gen_frequency, sid::rec_set_gen_level,
                              sid::rec_set_gen_offset};
        // The copies start from the stored floats, so values left as shown are written back
        // unchanged.
        float values[3] = {r.generator_frequency(), r.generator_level(), r.generator_offset()};
        for (int i = 0; i < 3; ++i) {
            // Key 0 matches how show_config remembered these values.
            if (untouched(generator_[i], *texts[i], 0))
                continue;
            // Hidden with the generator off: a text that is no number keeps
            // the stored value.
            if (!state.generator && !whole_number(*texts[i], setup_.decimal_point))
                continue;
            const auto typed = number(*texts[i], names[i]);
            if (!typed)
                return save_outcome::refused;
            constexpr double most = std::numeric_limits<float>::max();
            if (std::fabs(*typed) > most)
                return refuse_range(names[i], g(-most), g(most));
            values[i] = static_cast<float>(*typed);
        }
        r.set_generator_frequency(values[0]);
        r.set_generator_level(values[1]);
        r.set_generator_offset(values[2]);
    }
    r.set_generator(
        box_value<std::int16_t>(state.generator, opened_.generator, r.generator(), 1, 0));
    std::optional<generator_table> table;
    // With the generator on, the DAC parameters must be read and a table made before anything is
    // written; any failure refuses the save.
    if (state.generator) {
        dac_params dac;
        if (!setup_.read_dac || !setup_.read_dac(dac) || !(table = make_generator_table(r, dac)))
            return refuse(sid::rec_set_dac_not_read);
    }

    r.set_monitoring(
        box_value<std::int16_t>(state.monitoring, opened_.monitoring, r.monitoring(), 1, 0));
    if (state.monitoring) {
        const int k = state.monitor_bit.selection;
        // k is an index into the listed bits; the record stores the bit number it stands for.
        if (chosen(k, opened_.monitor_bit) && k < static_cast<int>(state.monitor_bits.size()))
            r.set_monitor_bit(
                static_cast<std::int16_t>(state.monitor_bits[static_cast<std::size_t>(k)]));
        if (chosen(state.monitor_channel.selection, opened_.monitor_channel))
            r.set_monitor_channel(static_cast<std::int16_t>(state.monitor_channel.selection));
        if (chosen(state.monitor_direction.selection, opened_.monitor_direction))
            r.set_monitor_direction(static_cast<std::int16_t>(state.monitor_direction.selection));
        // The channel is taken from the record after the new selection is applied, so the
        // threshold is checked against the range of the channel that will be stored.
        const recorder_channel* c = channel(r.monitor_channel());
        if (!untouched(monitor_, state.monitor_threshold_text, state.monitor_channel.selection)) {
            const auto typed = number(state.monitor_threshold_text, sid::rec_set_trace);
            if (!typed)
                return save_outcome::refused;
            const double monitor_range = c ? c->range : 0.0;
            // range_fraction_stored gives nothing for a value outside the range, and nothing
            // without a usable range; the two cases get different messages.
            const auto stored = range_fraction_stored(*typed, monitor_range);
            if (!stored && monitor_range > 0 && std::isfinite(monitor_range))
                return refuse_range(sid::rec_set_trace, f2(-monitor_range), f2(monitor_range));
            if (!stored)
                return refuse(sid::rec_set_no_range);
            r.set_monitor_threshold(*stored);
        }
        if (chosen(state.monitor_level.selection, opened_.monitor_level))
            r.set_monitor_active_level(static_cast<std::int16_t>(state.monitor_level.selection));
    }

    // The generator file is written before the settings file; if the settings file then fails, the
    // generator file stays written and config_ stays unchanged.
    if (table && !write_generator_file(setup_.generator_file, *table)) {
        view_.warn(text(sid::rec_set_dac_write_failed), text(sid::rec_set_error));
        return save_outcome::failed;
    }
    if (!write_config_file(setup_.settings_file, r)) {
        view_.warn(text(sid::rec_set_write_failed), text(sid::rec_set_error));
        return save_outcome::failed;
    }
    // Only after both writes does the model take the record and record the opened values again.
    config_ = r;
    remember_opened();
    return save_outcome::saved;
}

save_outcome write_prop_model::save_block() {
    settings_block b = block_;
    const auto seconds =
        duration_value(sid::rec_set_negative_time_block, sid::rec_set_too_long_block);
    if (!seconds)
        return save_outcome::refused;
    b.set_duration(*seconds);
    // The block holds 16 bits of whole seconds: 70000 s is refused, not
    // wrapped into 4464.
    if (!untouched(delay_, state.delay_text, 0)) {
        const auto typed = number(state.delay_text, sid::rec_set_delay);
        if (!typed)
            return save_outcome::refused;
        if (*typed < 0 || *typed > 32767 || *typed != std::trunc(*typed))
            return refuse_range(sid::rec_set_delay, "0", "32767");
        b.set_delay(static_cast<std::int16_t>(*typed));
    }
    // This type starts by event only through an analog channel, so a digital or timer choice
    // stores no start by event.
    const bool analog_start = state.analog && state.start_by_event;
    b.set_start_by_event(analog_start ? 1 : 0);
    b.set_analog_start(analog_start ? 1 : 0);
    // A hidden list, or one without a selection, keeps the stored channel and edge.
    if (visible(part::input_row) && state.input.selection >= 0)
        b.set_start_channel(static_cast<std::int16_t>(state.input.selection));
    if (visible(part::edge_row) && state.edge.selection >= 0)
        b.set_start_edge(static_cast<std::int16_t>(state.edge.selection));
    const recorder_channel* c = channel(b.start_channel());
    if (visible(part::threshold_row) &&
        !untouched(threshold_, state.threshold_text, state.input.selection)) {
        const auto typed = number(state.threshold_text, sid::rec_set_threshold);
        if (!typed)
            return save_outcome::refused;
        const double range = c ? c->range : 0.0;
        const auto stored = range_fraction_stored(*typed, range);
        // Beyond the range 16 bits hold nothing: refused, never wrapped.
        if (!stored && range > 0 && std::isfinite(range))
            return refuse_range(sid::rec_set_threshold, f2(-range), f2(range));
        if (stored)
            b.set_start_threshold(*stored);
        else if (analog_start)
            return refuse(sid::rec_set_no_range);
    }
    // Left as shown, any stored "secondary" goes back as it was.
    if (state.primary != opened_.primary || state.secondary != opened_.secondary) {
        if (state.primary)
            b.set_recorded_parameters(0);
        else if (state.secondary)
            b.set_recorded_parameters(1);
    }
    // Without an exchanges object the write counts as failed.
    if (!setup_.exchanges || !setup_.exchanges->WriteSettings(b.bytes)) {
        view_.warn(text(sid::rec_set_write_failed), text(sid::rec_set_error));
        return save_outcome::failed;
    }
    // The block is taken only after a successful write, as in save_config.
    block_ = b;
    remember_opened();
    return save_outcome::saved;
}

}  // namespace velkor::recorder
