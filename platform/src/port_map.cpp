/*
 * Builds the list of serial ports, each with a COM number and a device path, from two sources. One
 * is symbolic links named COMn in a ports folder; the other is tty devices found through udev
 * whose kernel names map to numbers. MergePorts joins them, with the folder taking precedence both
 * by number and by device. PathOfPort looks a number up in a fresh listing on each call.
 */
#include "velkor/platform/port_map.h"

#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

namespace velkor::platform {
namespace {

// Digits only, no sign, no leading zero: one spelling per number, so two links
// can never claim the same port.
std::optional<std::uint32_t> ParseCanonicalNumber(std::string_view digits) {
    // More than 10 digits can never fit 32 bits, and "0" is allowed but "07" is not.
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars still refuses 10-digit values above 4294967295, such as 9999999999.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::string EnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool SortByNumber(const PortEntry& a, const PortEntry& b) {
    return a.number < b.number;
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

}  // namespace

std::string PortsFolder() {
    // Order is VELKOR_PORTS_DIR, then XDG_CONFIG_HOME if absolute, then HOME. With none set the
    // folder is empty and ListFolderPorts finds nothing.
    if (std::string dir = EnvOrEmpty("VELKOR_PORTS_DIR"); !dir.empty()) {
        return dir;
    }
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    if (std::string xdg = EnvOrEmpty("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') {
        return xdg + "/velkor/ports";
    }
    if (std::string home = EnvOrEmpty("HOME"); !home.empty()) {
        return home + "/.config/velkor/ports";
    }
    return {};
}

std::optional<std::uint32_t> ParsePortName(std::string_view name) {
    if (!name.starts_with("COM")) {
        return std::nullopt;
    }
    const auto number = ParseCanonicalNumber(name.substr(3));
    // COM0 is refused, so numbers start at 1, and "COM01" fails the canonical test.
    if (!number || *number == 0) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::uint32_t> UdevPortNumber(std::string_view kernelName) {
    struct Family {
        std::string_view prefix;
        std::uint32_t first;
    };
    // The rest must be digits, so "ttyS" never claims "ttyUSB0".
    static constexpr std::array<Family, 4> kFamilies{{
        {"ttyS", 1},
        {"ttyUSB", 101},
        {"ttyACM", 201},
        {"ttyAMA", 301},
    }};
    for (const auto& family : kFamilies) {
        if (!kernelName.starts_with(family.prefix)) {
            continue;
        }
        const auto index = ParseCanonicalNumber(kernelName.substr(family.prefix.size()));
        // Indexes are capped at 99 so the families never overlap: ttyS0 is 1, ttyS99 is 100,
        // ttyUSB0 is 101 and ttyUSB3 is 104.
        if (index && *index < 100) {
            return family.first + *index;
        }
    }
    return std::nullopt;
}

std::vector<PortEntry> ListFolderPorts(const std::string& folder) {
    std::vector<PortEntry> ports;
    if (folder.empty()) {
        return ports;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return ports;
    }
    for (const auto& entry : it) {
        const auto number = ParsePortName(entry.path().filename().native());
        // is_symlink looks at the entry itself, so a regular file or device node named COMn is
        // skipped; only links count.
        if (!number || !entry.is_symlink(ec)) {
            continue;
        }
        // Dangling links and links to anything but a character device are no ports.
        struct stat target {};
        if (::stat(entry.path().c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) {
            continue;
        }
        ports.push_back({*number, entry.path().string(), PortSource::Folder});
    }
    std::sort(ports.begin(), ports.end(), SortByNumber);
    return ports;
}

std::vector<PortEntry> ListUdevPorts() {
    std::vector<PortEntry> ports;
    // Declared before the enumerator, so the udev context is released last.
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) {
        return ports;
    }
    std::unique_ptr<udev_enumerate, UdevDeleter> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return ports;
    }
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumerate.get())) {
        // Each device handle is released at the end of its own iteration.
        std::unique_ptr<udev_device, UdevDeleter> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)));
        if (!device) {
            continue;
        }
        // Virtual terminals and ptys have no parent device.
        if (udev_device_get_parent(device.get()) == nullptr) {
            continue;
        }
        // Serial-core reserves ttyS slots without hardware; their UART type is 0.
        const char* uartType = udev_device_get_sysattr_value(device.get(), "type");
        if (uartType != nullptr && std::string_view(uartType) == "0") {
            continue;
        }
        const char* sysname = udev_device_get_sysname(device.get());
        const char* node = udev_device_get_devnode(device.get());
        if (sysname == nullptr || node == nullptr) {
            continue;
        }
        // Names outside the four families, or with an index of 100 or more, give no port.
        if (const auto number = UdevPortNumber(sysname)) {
            ports.push_back({*number, node, PortSource::Udev});
        }
    }
    std::sort(ports.begin(), ports.end(), SortByNumber);
    return ports;
}

std::vector<PortEntry> MergePorts(std::vector<PortEntry> folder, std::vector<PortEntry> udev) {
    std::set<std::uint32_t> taken;
    std::set<dev_t> linkedDevices;
    // Remembers each device a folder link reaches, by its st_rdev.
    for (const auto& port : folder) {
        taken.insert(port.number);
        struct stat target {};
        if (::stat(port.path.c_str(), &target) == 0 && S_ISCHR(target.st_mode)) {
            linkedDevices.insert(target.st_rdev);
        }
    }
    std::vector<PortEntry> merged = std::move(folder);
    for (auto& port : udev) {
        if (taken.contains(port.number)) {
            continue;
        }
        struct stat target {};
        // A udev port drops out when its number is taken or when its node is the same device a
        // folder link points at. For example, a link COM5 to /dev/ttyUSB0 hides udev port 101.
        if (::stat(port.path.c_str(), &target) == 0 && linkedDevices.contains(target.st_rdev)) {
            continue;
        }
        taken.insert(port.number);
        merged.push_back(std::move(port));
    }
    // Numbers are unique by now: folder names give one number each, and udev ports with a taken
    // number were skipped.
    std::stable_sort(merged.begin(), merged.end(), SortByNumber);
    return merged;
}

std::vector<PortEntry> ListPorts(const std::string& folder) {
    return MergePorts(ListFolderPorts(folder), ListUdevPorts());
}

std::vector<PortEntry> ListPorts() {
    return ListPorts(PortsFolder());
}

std::optional<std::string> PathOfPort(std::uint32_t number, const std::string& folder) {
    // Each lookup rescans the folder and udev rather than using a stored list.
    for (auto& port : ListPorts(folder)) {
        if (port.number == number) {
            return std::move(port.path);
        }
    }
    return std::nullopt;
}

std::optional<std::string> PathOfPort(std::uint32_t number) {
    return PathOfPort(number, PortsFolder());
}

}  // namespace velkor::platform
