// The user settings of KivNxxxServiceWork and the changes that applying new
// settings asks of the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The longest path a settings field holds, in characters (the Windows program
// kept 260 with the terminating zero).
inline constexpr std::size_t kSettingsPathLimit = 259;

struct ServiceSettings {
    // The firmware folder configured by the user (ends with '/'); the update
    // source may use another folder while it downloads from the web server.
    std::string UpdatePath;
    std::uint32_t HiddenProtocolBaudRate = 19200;
    std::uint8_t UsbRs485Work = 1;
    std::uint8_t UsbCanWork = 1;
    std::uint8_t EthernetRs485Work = 1;
    std::uint8_t EthernetCanWork = 1;
    std::uint8_t ComPortWork = 1;
    std::string OpcConfiguration;
    std::uint8_t StartAsOpcServer = 0;
    // Base URL of the update web server (ends with '/'; empty: none); "firmware/..." is
    // requested below it.
    std::string UpdateServerUrl;

    friend bool operator==(const ServiceSettings&, const ServiceSettings&) = default;
};

// The built-in defaults.
ServiceSettings DefaultServiceSettings();
const char* DefaultUpdatePath();
const char* DefaultUpdateServerUrl();

// Menu commands of the settings popup and the file menu.
namespace SettingsCommands {
inline constexpr int Baud19200 = 30000;
inline constexpr int Baud57600 = 30001;
inline constexpr int RestoreDefaults = 30100;
inline constexpr int UsbRs485Work = 30200;
inline constexpr int UsbCanWork = 30201;
inline constexpr int EthernetRs485Work = 30202;
inline constexpr int EthernetCanWork = 30203;
inline constexpr int ComPortWork = 30204;
inline constexpr int StartAsOpcServer = 30700;
}  // namespace SettingsCommands

// One thing the window does after new settings were taken.
struct SettingsAction {
    enum Kind {
        ShowUpdateSource,   // the update path changed
        RebuildDeviceTree,  // the notes depend on the update path
        RadioCheck,         // menu radio group 30000-30001 on `id`
        SetMenuCheck,       // check mark of `id` = `on`
        AddWork,            // CModbusWork::AddWork(`type`)
        RemoveWork,         // CModbusWork::RemoveWork(`type`)
        Refused,            // a value was not taken; `message` says why
    };
    Kind kind = ShowUpdateSource;
    int id = 0;
    bool on = false;
    std::int32_t type = 0;
    std::string message = {};

    friend bool operator==(const SettingsAction&, const SettingsAction&) = default;
};

struct AppliedSettings {
    ServiceSettings settings;  // what the window holds from now on
    std::vector<SettingsAction> actions;
};

// What differs between `current` and `wanted`, field by field: the settings to
// hold and the actions to take, in order. Equal fields give nothing; a path
// longer than the limit is not taken and gives a Refused action.
AppliedSettings ApplySettings(const ServiceSettings& current, const ServiceSettings& wanted);

// The settings a menu command asks for (a changed copy of `current`), or none
// for another id.
std::optional<ServiceSettings> SettingsForCommand(const ServiceSettings& current, int id);

// The connection types switched on, in the order the window adds them
// (8, 6, 46, 25, 1000).
std::vector<std::int32_t> EnabledConnectionTypes(const ServiceSettings& settings);

// The message for a path that is too long, or none when it fits.
std::optional<std::string> CheckSettingsPath(const char* field, const std::string& value);
