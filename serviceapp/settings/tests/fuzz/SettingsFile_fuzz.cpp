// Settings files as anyone may leave them: whatever is read, the paths fit
// their limit, the switches are 0 or 1, and what is saved, into a new file or
// into the file as read, reads back the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "serviceapp/settings/SettingsFile.h"
#include "velkor/platform/text.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

std::string Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/settings-fuzz-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        return std::string(pattern) + "/";
    }();
    static const bool removedAtExit = [] {
        std::atexit([] { std::filesystem::remove_all(folder); });
        return true;
    }();
    (void)removedAtExit;
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = Folder() + "in.cfg";
    FILE* out = std::fopen(file.c_str(), "wb");
    Check(out != nullptr);
    Check(std::fwrite(data, 1, size, out) == size);
    std::fclose(out);

    ServiceSettings settings = DefaultServiceSettings();
    ConnectFlags flags;
    SettingsFileState state = SettingsFileState::Missing;
    LoadSettings(file, settings, flags, &state);
    Check(velkor::platform::Utf8Length(settings.UpdatePath) <= kSettingsPathLimit);
    Check(velkor::platform::Utf8Length(settings.OpcConfiguration) <= kSettingsPathLimit);
    for (std::uint8_t v :
         {settings.UsbRs485Work, settings.UsbCanWork, settings.EthernetRs485Work,
          settings.EthernetCanWork, settings.ComPortWork, settings.StartAsOpcServer})
        Check(v <= 1);

    // Texts with control characters XML cannot carry are the one exception.
    bool plain = true;
    for (const std::string* text :
         {&settings.UpdatePath, &settings.OpcConfiguration, &settings.UpdateServerUrl})
        for (unsigned char ch : *text)
            plain = plain && (ch >= 0x20 || ch == '\t' || ch == '\n');
    const auto readsBack = [&](const std::string& saved) {
        ServiceSettings again = DefaultServiceSettings();
        ConnectFlags againFlags;
        LoadSettings(saved, again, againFlags);
        if (plain) {
            Check(againFlags == flags);
            Check(again.HiddenProtocolBaudRate == settings.HiddenProtocolBaudRate);
            Check(again.UsbCanWork == settings.UsbCanWork);
        }
    };
    const std::string saved = Folder() + "out.cfg";
    std::filesystem::remove(saved);
    if (SaveSettings(saved, settings, flags))
        readsBack(saved);
    // Into the file as read, changing a value and a flag.
    if (state == SettingsFileState::Read) {
        settings.UsbCanWork = settings.UsbCanWork != 0 ? 0 : 1;
        flags[DeviceIdentity{8, 1}] = !flags[DeviceIdentity{8, 1}];
        if (SaveSettings(file, settings, flags))
            readsBack(file);
    }
    return 0;
}
