/*
 * Keeps each profile row twice: as the texts the list shows and as the exact record bytes Save
 * writes, with known_ deciding whether a row may be written at all. Beside the rows it holds a
 * copy of the settings block whose little-endian words pick a profile per group and the active
 * group. ReadProfiles and ReadSettings fill this state from the recorder; Command either fills a
 * row from the sensor database or changes the choice words and sends the block; Save writes every
 * known row and then the block, only when it was read. A row's group and index are row /
 * kProfilesPerGroup and row % kProfilesPerGroup.
 */
#include "velkor/devicemanager/recorder/profile/profile_list.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace velkor::recorder {

namespace {

// The pause after each profile exchange, in milliseconds.
constexpr double kPauseMs = 10;

int GroupOf(int row) {
    return row / kProfilesPerGroup;
}

int IndexOf(int row) {
    return row % kProfilesPerGroup;
}

bool ValidRow(int row) {
    return row >= 0 && row < kProfileRows;
}

}  // namespace

rgb ColourOf(row_colour c) {
    switch (c) {
        case row_colour::light_green:
            return kChosenColour;
        case row_colour::green:
            return kActiveColour;
        case row_colour::white:
            break;
    }
    return kPlainColour;
}

// FormatFixed(3.14159, 2, 7) gives "3.14" padded on the left to "   3.14"; to_chars ignores the
// locale, so the point is always '.'. A longer text is never cut to the width.
std::string FormatFixed(double value, int precision, int width) {
    char buffer[400];  // the widest double in fixed notation fits
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    // A conversion that fails shows "0".
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("0");
    if (std::isnan(value))
        text = std::signbit(value) ? "-nan" : "nan";
    if (static_cast<int>(text.size()) < width)
        text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
    return text;
}

// from_chars takes no leading '+', hence it is removed; parsing stops at the first character that
// is not part of the number, so " 12.5 V" gives 12.5, and a text with no number or an out-of-range
// one gives 0.
float ParseFloat(const std::string& text) {
    const std::string_view t = platform::TrimBlanks(text);
    std::string_view number = t;
    if (!number.empty() && number.front() == '+')
        number.remove_prefix(1);
    float value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    return ec == std::errc() ? value : 0.0f;
}

profile_list::profile_list(std::string sensor_word) : sensorWord_(std::move(sensor_word)) {
    Reset();
}

// Row 7 with five per group gets "3" in column 0, "---" in columns 1 to 7 and "Sensor 3" in column
// 8, and becomes unknown.
void profile_list::Reset() {
    for (int row = 0; row < kProfileRows; ++row) {
        auto& cells = cells_[static_cast<std::size_t>(row)];
        const std::string number = std::to_string(IndexOf(row) + 1);
        cells[0] = number;
        for (int c = 1; c <= 7; ++c)
            cells[static_cast<std::size_t>(c)] = kUnknownCell;
        cells[8] = sensorWord_ + " " + number;
        known_[static_cast<std::size_t>(row)] = false;
    }
}

const std::string& profile_list::Cell(int row, int column) const {
    // Out-of-range requests get a static empty string so a reference can always be returned.
    static const std::string none;
    if (!ValidRow(row) || column < 0 || column >= kProfileColumns)
        return none;
    return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

bool profile_list::Known(int row) const {
    return ValidRow(row) && known_[static_cast<std::size_t>(row)];
}

int profile_list::UnknownCount() const {
    int n = 0;
    for (bool k : known_)
        n += k ? 0 : 1;
    return n;
}

// The response column always shows "0". records_ takes the re-encoded profile here; ReadProfiles
// then replaces it with the bytes exactly as read.
void profile_list::ShowProfile(int row, const SensorProfile& p) {
    auto& cells = cells_[static_cast<std::size_t>(row)];
    cells[1] = FormatFixed(p.sensitivity, 6);
    cells[2] = p.unit;
    cells[3] = FormatFixed(p.gain, 2, 7);
    // The list counts the preamplifier as its gain: a stored 1 reads 2.
    cells[4] = std::to_string(p.preamplifier == 1 ? 2 : p.preamplifier);
    cells[5] = FormatFixed(p.reference, 6);
    cells[6] = "0";
    cells[7] = FormatFixed(p.zero_offset, 1, 7);
    cells[8] = p.name;
    known_[static_cast<std::size_t>(row)] = true;
    records_[static_cast<std::size_t>(row)] = EncodeProfile(p);
}

namespace {

// A sensor's value as the record's float: nothing when the float cannot
// hold it (beyond its range, or so small it would read 0).
std::optional<float> record_float(double v) {
    // 1e40 exceeds float's maximum and is refused; 1e-50 would round to 0 and is refused; 0 itself
    // passes as 0.
    if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max())
        return std::nullopt;
    const float f = static_cast<float>(v);
    if (v != 0.0 && f == 0.0f)
        return std::nullopt;
    return f;
}

// A text the record's CP1251 field holds whole, its end mark included.
bool record_text(const std::string& utf8, std::size_t width) {
    // Unmappable characters become NUL, so any NUL marks a character CP1251 lacks; size < width
    // keeps room for the end mark, so a 16-byte unit is refused and 15 bytes fit, and the round
    // trip rejects any text that would not come back unchanged.
    const std::string ansi = platform::Utf8ToCp1251(utf8, '\0');
    return ansi.size() < width && ansi.find('\0') == std::string::npos &&
           platform::Cp1251ToUtf8(ansi) == utf8;
}

}  // namespace

bool profile_list::ShowSensor(int row, const sensors::_sensor& s) {
    // Checked first: a value the record cannot hold leaves the row as it was.
    const double numbers[4] = {s.sense, s.amplify, s.reference, s.shift};
    // Each number maps to the column that shows it, so a refusal names the column the user sees.
    const int columns[4] = {1, 3, 5, 7};
    float values[4] = {};
    for (int i = 0; i < 4; ++i) {
        const auto f = record_float(numbers[i]);
        if (!f) {
            refusal_ = {columns[i]};
            return false;
        }
        values[i] = *f;
    }
    if (!record_text(s.unit, SensorProfile::kUnitBytes)) {
        refusal_ = {2};
        return false;
    }
    if (!record_text(s.name, SensorProfile::kNameBytes)) {
        refusal_ = {8};
        return false;
    }
    SensorProfile p;
    p.sensitivity = values[0];
    p.gain = values[1];
    p.reference = values[2];
    p.zero_offset = values[3];
    // Sensors carry any preamplifier number; only 1 (DP) and 2 (ICP) mean on.
    p.preamplifier = s.preamplifier == 1 || s.preamplifier == 2 ? 1 : 0;
    p.unit = s.unit;
    p.name = s.name;
    records_[static_cast<std::size_t>(row)] = EncodeProfile(p);
    auto& cells = cells_[static_cast<std::size_t>(row)];
    // The cells show the sensor's own doubles and preamplifier number, not the floats and flag
    // that Save writes.
    cells[1] = FormatFixed(s.sense, 6);
    cells[2] = s.unit;
    cells[3] = FormatFixed(s.amplify, 2, 7);
    cells[4] = std::to_string(s.preamplifier);
    cells[5] = FormatFixed(s.reference, 6);
    cells[6] = "0";
    cells[7] = FormatFixed(s.shift, 1, 7);
    cells[8] = s.name;
    known_[static_cast<std::size_t>(row)] = true;
    return true;
}

int profile_list::ReadProfiles(IRecorderExchanges& exchanges) {
    int read = 0;
    for (int row = 0; row < kProfileRows; ++row) {
        // A fresh zeroed buffer per row so a failed read carries nothing from the previous row.
        profile_bytes bytes{};
        if (exchanges.ReadProfile(GroupOf(row), IndexOf(row), bytes)) {
            ShowProfile(row, DecodeProfile(bytes));
            // Written back as it came: the six decimals shown are no value.
            records_[static_cast<std::size_t>(row)] = bytes;
            ++read;
        }
        // The pause follows every exchange, including failed reads and the last one.
        platform::SleepMs(kPauseMs);
    }
    return read;
}

bool profile_list::ReadSettings(IRecorderExchanges& exchanges) {
    // Zeroed before and after, so a read that fails partway leaves no partial bytes.
    settings_.fill(0);
    settingsRead_ = exchanges.ReadSettings(settings_);
    if (!settingsRead_)
        settings_.fill(0);
    return settingsRead_;
}

std::uint16_t profile_list::Word(std::size_t at) const {
    // Out-of-range offsets read 0; bytes 0x02, 0x00 give 2.
    if (at + 1 >= settings_.size())
        return 0;
    return static_cast<std::uint16_t>(settings_[at] | (settings_[at + 1] << 8));
}

void profile_list::SetWord(std::size_t at, std::uint16_t value) {
    settings_[at] = static_cast<std::uint8_t>(value);
    settings_[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

bool profile_list::LoadSensors(const std::string& path) {
    sensors_.load(path);
    return sensors_.problem().empty();
}

row_colour profile_list::Colour(int row) const {
    if (!ValidRow(row))
        return row_colour::white;
    const int group = GroupOf(row);
    // A word beyond the group's five profiles chooses nothing.
    if (Word(kChosenProfileAt[static_cast<std::size_t>(group)]) != IndexOf(row))
        return row_colour::white;
    return Word(kActiveGroupAt) == group ? row_colour::green : row_colour::light_green;
}

command_result profile_list::Command(int id, int row, IRecorderExchanges& exchanges) {
    if (!ValidRow(row) || id < kCmdChooseProfile || id > kCmdLast)
        return command_result::ignored;
    if (id >= kCmdFillFromSensor) {
        // A command id past the sensor list or a null entry is ignored.
        const auto k = static_cast<std::size_t>(id - kCmdFillFromSensor);
        const sensors::database& list = sensors_.records();
        if (k >= list.size() || !list[k])
            return command_result::ignored;
        return ShowSensor(row, *list[k]) ? command_result::filled : command_result::refused;
    }
    // Row 12 is group 2, index 2, so the word at 56 becomes 2; the copy changes before the read
    // check so the colours follow even when the block cannot be sent.
    const int group = GroupOf(row);
    SetWord(kChosenProfileAt[static_cast<std::size_t>(group)],
            static_cast<std::uint16_t>(IndexOf(row)));
    if (id == kCmdChooseAndActivate)
        SetWord(kActiveGroupAt, static_cast<std::uint16_t>(group));
    // A block that was never read holds zeros where the recorder keeps its
    // registration settings; sending it would wipe them.
    if (!settingsRead_)
        return command_result::settings_not_read;
    return exchanges.WriteSettings(settings_) ? command_result::settings_written
                                              : command_result::settings_failed;
}

SensorProfile profile_list::RowProfile(int row) const {
    if (!Known(row))
        return {};
    return DecodeProfile(records_[static_cast<std::size_t>(row)]);
}

save_result profile_list::Save(IRecorderExchanges& exchanges,
                               const std::function<void(int row)>& on_failed) {
    save_result result;
    for (int row = 0; row < kProfileRows; ++row) {
        // Unknown rows keep whatever the recorder holds and are only reported as skipped.
        if (!Known(row)) {
            result.skipped.push_back(row);
            continue;
        }
        if (exchanges.WriteProfile(GroupOf(row), IndexOf(row),
                                   records_[static_cast<std::size_t>(row)])) {
            ++result.written;
        } else {
            result.failed.push_back(row);
            if (on_failed)
                on_failed(row);
        }
        // The pause follows each attempted write, but not a skipped row.
        platform::SleepMs(kPauseMs);
    }
    // When the block was never read, result.settings stays not_read.
    if (settingsRead_)
        result.settings =
            exchanges.WriteSettings(settings_) ? settings_write::written : settings_write::failed;
    return result;
}

}  // namespace velkor::recorder
