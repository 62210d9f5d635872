/*
 * Turns wanted settings into current ones and lists the window actions each change needs.
 * ApplySettings starts from the current settings, takes only the differing fields, and refuses
 * over-long paths with a message. SettingsForCommand maps a menu command to the settings it asks
 * for without checking them. EnabledConnectionTypes lists the switched-on connection types. The
 * kSwitches table ties each switch field to its command and device type, so all three functions
 * share one mapping and one order.
 */
#include "serviceapp/settings/ServiceSettings.h"

#include "buscore/records/DeviceIdentity.h"
#include "velkor/platform/text.h"

const char* DefaultUpdatePath() {
    return "/mnt/kiv/firmware/";
}

// No server is built in: the maker's update server is named in the settings file.
const char* DefaultUpdateServerUrl() {
    return "";
}

// Only the two path defaults are set; every other field keeps what default construction gives it.
ServiceSettings DefaultServiceSettings() {
    ServiceSettings s;
    s.UpdatePath = DefaultUpdatePath();
    s.UpdateServerUrl = DefaultUpdateServerUrl();
    return s;
}

// Counts UTF-8 characters, not bytes, so a path of exactly kSettingsPathLimit characters passes.
// Gives the Russian refusal naming the field and value, or none when the path fits.
std::optional<std::string> CheckSettingsPath(const char* field, const std::string& value) {
    if (velkor::platform::Utf8Length(value) <= kSettingsPathLimit)
        return std::nullopt;
    return std::string("Путь длиннее ") + std::to_string(kSettingsPathLimit) +
           " символов не принят (" + field + "): " + value;
}

namespace {

// One connection switch: the member it reads, the menu command that toggles it, and the device
// type it adds or removes.
struct Switch {
    std::uint8_t ServiceSettings::*field;
    int command;
    std::int32_t type;
};

// In the order the window registers the connection types.
constexpr Switch kSwitches[] = {
    {&ServiceSettings::UsbRs485Work, SettingsCommands::UsbRs485Work, DeviceTypes::UsbRs485},
    {&ServiceSettings::UsbCanWork, SettingsCommands::UsbCanWork, DeviceTypes::UsbCan},
    {&ServiceSettings::EthernetRs485Work, SettingsCommands::EthernetRs485Work,
     DeviceTypes::EthernetRs485},
    {&ServiceSettings::EthernetCanWork, SettingsCommands::EthernetCanWork,
     DeviceTypes::EthernetCan},
    {&ServiceSettings::ComPortWork, SettingsCommands::ComPortWork, DeviceTypes::SerialPort},
};

// Takes a path field when it differs and fits; true when it was taken.
bool TakePath(std::string& held, const std::string& wanted, const char* field,
              std::vector<SettingsAction>& actions) {
    // An unchanged value is never checked, so an equal over-long path gives no refusal.
    if (held == wanted)
        return false;
    if (auto refusal = CheckSettingsPath(field, wanted)) {
        actions.push_back({.kind = SettingsAction::Refused, .message = *refusal});
        // A refused path leaves the held value as it was.
        return false;
    }
    held = wanted;
    return true;
}

}  // namespace

AppliedSettings ApplySettings(const ServiceSettings& current, const ServiceSettings& wanted) {
    // A copy of current, so a refused or unchanged field keeps its old value and only differences
    // produce actions.
    AppliedSettings out{current, {}};
    ServiceSettings& s = out.settings;
    auto& actions = out.actions;

    // A new update path shows the update source, then rebuilds the device tree.
    if (TakePath(s.UpdatePath, wanted.UpdatePath, "UpdatePath", actions)) {
        actions.push_back({.kind = SettingsAction::ShowUpdateSource});
        actions.push_back({.kind = SettingsAction::RebuildDeviceTree});
    }
    TakePath(s.OpcConfiguration, wanted.OpcConfiguration, "OpcConfiguration", actions);
    if (s.HiddenProtocolBaudRate != wanted.HiddenProtocolBaudRate) {
        s.HiddenProtocolBaudRate = wanted.HiddenProtocolBaudRate;
        // Only 19200 checks the 19200 item; any other rate checks the 57600 item.
        actions.push_back({.kind = SettingsAction::RadioCheck,
                           .id = s.HiddenProtocolBaudRate == 19200 ? SettingsCommands::Baud19200
                                                                   : SettingsCommands::Baud57600});
    }
    for (const Switch& sw : kSwitches) {
        const std::uint8_t want = wanted.*sw.field;
        if (s.*sw.field == want)
            continue;
        s.*sw.field = want;
        // Switches are compared raw, and any non-zero value counts as on. Each change gives two
        // actions: the menu check, then adding or removing that connection type.
        actions.push_back(
            {.kind = SettingsAction::SetMenuCheck, .id = sw.command, .on = want != 0});
        actions.push_back({.kind = want != 0 ? SettingsAction::AddWork : SettingsAction::RemoveWork,
                           .type = sw.type});
    }
    if (s.StartAsOpcServer != wanted.StartAsOpcServer) {
        s.StartAsOpcServer = wanted.StartAsOpcServer;
        actions.push_back({.kind = SettingsAction::SetMenuCheck,
                           .id = SettingsCommands::StartAsOpcServer,
                           .on = s.StartAsOpcServer != 0});
    }
    // The server is not on a menu; it changes only through the file.
    s.UpdateServerUrl = wanted.UpdateServerUrl;
    return out;
}

std::optional<ServiceSettings> SettingsForCommand(const ServiceSettings& current, int id) {
    ServiceSettings s = current;
    // Any non-zero value becomes 0 and zero becomes 1; for example, 2 becomes 0.
    auto toggle = [](std::uint8_t& v) { v = v != 0 ? 0 : 1; };
    switch (id) {
        case SettingsCommands::Baud19200:
            s.HiddenProtocolBaudRate = 19200;
            return s;
        case SettingsCommands::Baud57600:
            s.HiddenProtocolBaudRate = 57600;
            return s;
        // Resets only the update path and clears the OPC configuration; the baud rate, switches
        // and server URL stay as they are.
        case SettingsCommands::RestoreDefaults:
            s.UpdatePath = DefaultUpdatePath();
            s.OpcConfiguration.clear();
            return s;
        case SettingsCommands::StartAsOpcServer:
            toggle(s.StartAsOpcServer);
            return s;
        default:
            // Any other id is looked up in kSwitches; an id matching none gives nullopt, marking
            // it as no settings command.
            for (const Switch& sw : kSwitches) {
                if (sw.command == id) {
                    toggle(s.*sw.field);
                    return s;
                }
            }
            return std::nullopt;
    }
}

std::vector<std::int32_t> EnabledConnectionTypes(const ServiceSettings& settings) {
    std::vector<std::int32_t> types;
    // Types come out in kSwitches order, one for each non-zero switch.
    for (const Switch& sw : kSwitches)
        if (settings.*sw.field != 0)
            types.push_back(sw.type);
    return types;
}
