// The per-row context menu of the device tree and the line settings its
// commands and the operations write into configuration images. Toolkit-free
// rules; the main window runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "buscore/config/ConfigurationImage.h"

namespace DeviceCommands {
inline constexpr int Connect = 32768;
inline constexpr int Disconnect = 32769;
inline constexpr int RestartConverter = 32770;
inline constexpr int RestartLine = 32771;
inline constexpr int RestartLineWithoutMaster = 32772;
inline constexpr int RestartDevice = 32773;
inline constexpr int RaiseBaudRate = 32774;
inline constexpr int LowerBaudRate = 32775;
inline constexpr int Mark = 32776;
inline constexpr int Unmark = 32777;
inline constexpr int RestoreConfiguration = 32778;
inline constexpr int AddressTable = 32779;
inline constexpr int Nothing = 32780;
}  // namespace DeviceCommands

struct MenuItem {
    int id = 0;
    std::string text;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The row a menu is built for.
struct MenuRow {
    std::int32_t type = 0;
    bool isMaster = false;  // a master of the masters map
    bool active = false;    // masters: connected
    bool marked = false;    // devices: marked
    // RS-485 converters: whether their line work has a higher or a lower rate
    // than the present one to step to.
    bool canRaiseRate = false;
    bool canLowerRate = false;
};

// RS-485 device and line types (the serial port among them); not the CAN
// converters.
bool IsRs485Master(std::int32_t type);

// The items, in order; none while an operation runs.
std::vector<MenuItem> BuildDeviceMenu(const MenuRow& row, bool operationRunning);

// The rate a baud-rate command moves to, from the line work's next entry:
// none when that is no rate (0 or below) or the current one (end of the table).
std::optional<std::uint32_t> SteppedBaudRate(std::int32_t current, std::int32_t next);

// Whether a converter's line settings may be written into its devices: a rate
// that was not read (0) or a parity that is not determined (255) may not.
bool LineSettingsKnown(std::int32_t baud, std::uint8_t parity);

// Writes into the image's first RS-485 interface structure (type 122) the
// rate as words 4 and 5 and, when given, the parity as words 6 and 7 (low word
// first). false, the image unchanged, when it has no such structure holding
// those words, or the rate is 0.
bool WriteLineSettings(ConfigurationImage& image, std::uint32_t baud,
                       std::optional<std::uint32_t> parity = std::nullopt);
