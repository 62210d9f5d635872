// The sensor-profile list of a standalone recorder without a toolkit: the 15
// profiles (three groups of five) as the list shows them, the choice of the
// profile per group and of the active group kept in the recorder's settings
// block, the sensors a profile can be filled from, and the writes back.
//
// What was never known is never written: a row that could not be read and was
// not filled from a sensor keeps the recorder's own profile, and a settings
// block that could not be read is not replaced by a block of zeros.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velkor/devicemanager/recorder/exchanges.h"
#include "velkor/devicemanager/recorder/profile/sensor_profile.h"
#include "velkor/devicemanager/sensors.h"

namespace velkor::recorder {

inline constexpr int kProfileRows = kProfileGroups * kProfilesPerGroup;
inline constexpr int kProfileColumns = 9;
// The column that is shown but not kept anywhere on the recorder.
inline constexpr int kResponseColumn = 6;
inline constexpr const char* kUnknownCell = "---";

// Context-menu commands: choose the row's profile for its group; the same and
// make the group active; fill the row from sensor k (kFillFromSensor + k).
inline constexpr int kCmdChooseProfile = 20000;
inline constexpr int kCmdChooseAndActivate = 20001;
inline constexpr int kCmdFillFromSensor = 20002;
inline constexpr int kCmdLast = 21000;

// Byte offsets of the 16-bit words of the settings block this list uses: the
// profile chosen in group 0, 1, 2 and the active group.
inline constexpr std::array<std::size_t, 3> kChosenProfileAt{52, 54, 56};
inline constexpr std::size_t kActiveGroupAt = 58;

enum class row_colour { white, light_green, green };

struct rgb {
    int red, green, blue;
};
inline constexpr rgb kChosenColour{180, 255, 180};
inline constexpr rgb kActiveColour{30, 255, 30};
inline constexpr rgb kPlainColour{255, 255, 255};
rgb ColourOf(row_colour c);

enum class settings_write { written, failed, not_read };

struct save_result {
    int written = 0;
    std::vector<int> skipped;  // rows never read nor filled: left as they are
    std::vector<int> failed;   // rows the recorder did not take
    settings_write settings = settings_write::not_read;
    bool complete() const { return failed.empty() && settings != settings_write::failed; }
};

enum class command_result {
    ignored,            // not a command, no such sensor or no row
    filled,             // the row shows the sensor; written on Save
    settings_written,   // the choice went to the recorder
    settings_failed,    // the recorder did not take the block
    settings_not_read,  // the choice changed here only: the block was never read
    refused,            // the sensor does not fit the profile record: the row stays
};

// Why a sensor did not fill a row: the list column of the value the profile
// record cannot hold (a number beyond or below a float, a name or unit longer
// than its field or with a character CP1251 lacks).
struct fill_refusal {
    int column = 0;
};

class profile_list {
public:
    // `sensor_word` starts the name placeholder of each row ("Sensor 1").
    explicit profile_list(std::string sensor_word = "Sensor");

    // Every row back to its placeholders.
    void Reset();

    const std::string& Cell(int row, int column) const;
    // Read from the recorder or filled from a sensor.
    bool Known(int row) const;
    int UnknownCount() const;

    // Reads the 15 profiles, pausing 10 ms after each exchange; answers how
    // many were read. A row that cannot be read keeps its placeholders.
    int ReadProfiles(IRecorderExchanges& exchanges);
    // Reads the settings block; a failed read leaves the copy zeroed.
    bool ReadSettings(IRecorderExchanges& exchanges);
    bool SettingsRead() const { return settingsRead_; }
    const settings_bytes& Settings() const { return settings_; }
    std::uint16_t Word(std::size_t at) const;

    // Loads the sensor database; a missing or damaged file leaves it empty.
    // False when the file is there but cannot be read: SensorsProblem() says
    // why, and RefreshSensors() reads it again once it has changed (true
    // when it did).
    bool LoadSensors(const std::string& path);
    bool RefreshSensors() { return sensors_.refresh(); }
    const std::string& SensorsProblem() const { return sensors_.problem(); }
    const sensors::database& Sensors() const { return sensors_.records(); }

    row_colour Colour(int row) const;

    // The menu opens only over exactly one selected row.
    static bool MenuAllowed(int selected_rows) { return selected_rows == 1; }

    // Runs menu command `id` for `row`, the first selected row.
    command_result Command(int id, int row, IRecorderExchanges& exchanges);

    // The record Save writes for a row: as the recorder gave it, byte for
    // byte, or as filled from a sensor; the texts shown are never read back.
    SensorProfile RowProfile(int row) const;
    // What the last refused fill could not hold.
    const fill_refusal& Refusal() const { return refusal_; }

    // Writes every known row as its profile (10 ms after each), then the
    // settings block when it was read. `on_failed` runs for each refused row.
    save_result Save(IRecorderExchanges& exchanges,
                     const std::function<void(int row)>& on_failed = {});

private:
    void ShowProfile(int row, const SensorProfile& p);
    bool ShowSensor(int row, const sensors::_sensor& s);
    void SetWord(std::size_t at, std::uint16_t value);

    std::string sensorWord_;
    std::array<std::array<std::string, kProfileColumns>, kProfileRows> cells_;
    std::array<bool, kProfileRows> known_{};
    std::array<profile_bytes, kProfileRows> records_{};  // what Save writes of each row
    fill_refusal refusal_;
    settings_bytes settings_{};
    bool settingsRead_ = false;
    sensors::listing sensors_;
};

// Cell texts as the list shows numbers, whatever the process's locale:
// "%f", "%7.2f", "%7.1f" and "%d".
std::string FormatFixed(double value, int precision, int width = 0);
// What "%f" takes from a cell: the number after any leading blanks; 0 when
// there is none.
float ParseFloat(const std::string& text);

}  // namespace velkor::recorder
