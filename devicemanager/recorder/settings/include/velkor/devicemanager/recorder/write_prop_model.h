// The registration-settings dialog without a toolkit: what its controls hold
// and show, what each control does, the information list, and Save. The Qt
// dialog copies its controls into `state` before an action and shows `state`
// afterwards; tests drive the model directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velkor/devicemanager/recorder/config_record.h"
#include "velkor/devicemanager/recorder/exchanges.h"
#include "velkor/devicemanager/recorder/generator_table.h"
#include "velkor/devicemanager/recorder/recorder_kinds.h"

namespace velkor::recorder {

// One data-server channel of the recorder, in channel order.
struct recorder_channel {
    std::string name;          // dispatch id 9
    std::string unit;          // dispatch id 10
    float range = 0;           // dispatch id 11
    float frequency = 0;       // dispatch id 4, Hz
    int number_on_device = 0;  // dispatch id 26
};

// Messages with OK and Cancel whose answer is not used.
class write_prop_view {
public:
    virtual ~write_prop_view() = default;
    virtual void warn(const std::string& text, const std::string& caption) = 0;
};

struct write_prop_setup {
    int device_type = 0;
    int dsp_number = 0;
    std::filesystem::path settings_file;   // every type but 12
    std::filesystem::path generator_file;  // DAC.DAT, written with the generator on
    int free_kb = 0;                       // below 0: unknown
    std::vector<recorder_channel> channels;
    int digital_bits = 0;                       // N, the recorder's digital port lines
    int output_mask = 0;                        // digital outputs that may be driven
    IRecorderExchanges* exchanges = nullptr;    // type 12
    std::function<bool(dac_params&)> read_dac;  // the DAC's values, for the table
    std::function<std::int64_t()> now;          // seconds since 1970 UTC
    std::string decimal_point = ".";            // the desktop's, taken besides the point
};

struct list_control {
    std::vector<std::string> items;
    int selection = -1;
};

// Parts of the dialog that are shown or hidden; the per-kind groups are
// those of recorder_kinds.h, the rest follow.
namespace part {
inline constexpr unsigned analog_radio = 1u << 9;
inline constexpr unsigned input_row = 1u << 10;
inline constexpr unsigned edge_row = 1u << 11;
inline constexpr unsigned threshold_row = 1u << 12;
inline constexpr unsigned generator_values = 1u << 13;
inline constexpr unsigned monitoring_rows = 1u << 14;
}  // namespace part

struct write_prop_state {
    std::string duration_text;
    int duration_unit = 0;  // 0 seconds, 1 minutes, 2 hours
    bool duration_enabled = true;
    std::string delay_text;
    bool start_by_event = false;
    bool digital = false, analog = false, timer = false;
    bool input_is_channel = false;  // the input row's label says "Channel"
    list_control input, edge;
    std::string threshold_text, threshold_unit;
    std::int64_t start_time = 0;  // the pickers, seconds since 1970 UTC
    bool primary = false, secondary = false;
    bool multiple = false, gps = false;
    bool generator = false;
    std::string generator_frequency, generator_level, generator_offset;
    bool monitoring = false;
    list_control monitor_channel, monitor_direction, monitor_bit, monitor_level;
    std::vector<int> monitor_bits;  // the bit number of each monitor_bit item
    std::string monitor_threshold_text, monitor_unit;
    std::vector<std::string> info;  // the information list
    bool can_save = true;           // false when the settings were never read
};

// The data-handling dialog's values and their flag bits.
struct data_prop_values {
    int copy = 0;   // 0 off, 1 USB, 2 Ethernet
    int split = 0;  // 0 none, 1 days, 2 hours
    int replace = 0;
    int continuous = 0;
};
data_prop_values data_values_from_flags(std::uint16_t flags);
std::uint16_t flags_with_data_values(std::uint16_t flags, const data_prop_values& v);

enum class save_outcome {
    saved,    // stored; the dialog ends
    refused,  // an entry was refused with a message; the dialog stays
    failed,   // writing failed and was reported; the dialog ends, nothing to upload
};

// What the dialog tells its caller.
enum class write_prop_result { cancelled, saved, save_failed };

class write_prop_model {
public:
    write_prop_model(write_prop_setup setup, write_prop_view& view);

    // Reads the settings, shows them, builds the information list.
    void init();

    write_prop_state state;
    bool visible(unsigned part) const;
    // 0 until the information list has a maximum recording time.
    double max_recording_time() const { return maxTime_; }

    void on_start_by_event();
    void on_digital();
    void on_analog();
    void on_timer();
    void on_primary();
    void on_secondary();
    void on_generator();
    void on_monitoring();
    void on_add_start_time();
    void on_clear_start_times();
    data_prop_values data_values() const;
    void set_data_values(const data_prop_values& v);

    save_outcome save();

    const config_record& record() const { return config_; }
    const settings_block& block() const { return block_; }

private:
    std::string text(int id) const;
    const recorder_channel* channel(int index) const;
    void show_config();
    void show_block();
    void show_duration(double seconds);
    void build_info();
    void set_shown(unsigned parts, bool on);
    // A number edit as the model showed it, and the stored value behind it:
    // an edit left as shown writes that value back exactly.
    struct shown_number {
        std::string text;
        int key = 0;  // what else the text depends on: a unit, a channel
        double value = 0;
        bool set = false;
    };
    void remember(shown_number& shown, const std::string& text, int key, double value);
    bool untouched(const shown_number& shown, const std::string& text, int key) const;
    // The whole text as a finite number; refused (with the field's name and
    // nothing saved) otherwise.
    std::optional<double> number(const std::string& text, int field_id);
    save_outcome refuse_range(int field_id, const std::string& low, const std::string& high);
    std::optional<std::int32_t> duration_value(int negative_id, int too_long_id);
    std::optional<double> threshold_typed(const shown_number& shown, const std::string& text,
                                          int channel, int field_id, double range);
    save_outcome save_config();
    save_outcome save_block();
    save_outcome refuse(int id);

    write_prop_setup setup_;
    write_prop_view& view_;
    config_record config_;
    settings_block block_;
    unsigned shown_ = ~0u;
    double maxTime_ = 0;
    shown_number duration_, delay_, threshold_, monitor_;
    shown_number generator_[3];  // frequency, level, offset
    // What the check boxes, the monitoring lists and the pickers showed when
    // the dialog opened (or last saved): left so, the stored value goes back
    // as it was read, also where the page shows it as "on" or within its
    // list's bounds.
    static constexpr int kNotShown = -2;
    struct opened_controls {
        bool start_by_event = false, multiple = false, gps = false, generator = false;
        bool monitoring = false, primary = false, secondary = false;
        int monitor_channel = kNotShown, monitor_direction = kNotShown;
        int monitor_bit = kNotShown, monitor_level = kNotShown;
        std::int64_t start_time = 0;
    } opened_;
    bool opening_ = false;  // init is showing what was read
    void remember_opened();
};

}  // namespace velkor::recorder
