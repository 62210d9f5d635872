// The COM port map: port number n ("COMn") <-> device path. The number is what
// the suite shows and stores (a serial-port master's serial is its port
// number), so it must stay stable for a given device.
//
// Two sources, merged:
//  1. The ports folder (PortsFolder()): symbolic links named exactly COM<n>
//     (decimal, n >= 1, no leading zeros) pointing at a character device.
//     Users link their devices there; the line simulator publishes its pty
//     there. Other names, non-links and dangling links are skipped.
//  2. The machine's serial hardware, listed through udev (subsystem "tty" with
//     a parent device; serial-core ports whose UART type is 0, i.e. no UART,
//     are skipped). Numbers come from the kernel name by a fixed rule, one
//     block of 100 numbers per driver family, so they never collide:
//        ttyS<k>   -> COM<1 + k>     (COM1..COM100)
//        ttyUSB<k> -> COM<101 + k>   (COM101..COM200)
//        ttyACM<k> -> COM<201 + k>   (COM201..COM300)
//        ttyAMA<k> -> COM<301 + k>   (COM301..COM400)
//     with k in 0..99. Other devices get no number; link them in the folder.
// A folder link wins over a udev number on collision, and a udev device that
// a folder link already points at is not listed a second time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform {

enum class PortSource { Folder, Udev };

struct PortEntry {
    std::uint32_t number = 0;
    std::string path;  // the link in the folder, or the udev device node
    PortSource source = PortSource::Folder;
};

// $VELKOR_PORTS_DIR if set, else $XDG_CONFIG_HOME/velkor/ports, else
// $HOME/.config/velkor/ports; empty when none of these is known.
std::string PortsFolder();

// All ports, sorted by number: the given folder merged with udev.
std::vector<PortEntry> ListPorts();
std::vector<PortEntry> ListPorts(const std::string& folder);
std::optional<std::string> PathOfPort(std::uint32_t number);
std::optional<std::string> PathOfPort(std::uint32_t number, const std::string& folder);

// The parts of the map, for callers and tests that want one source.
std::vector<PortEntry> ListFolderPorts(const std::string& folder);
std::vector<PortEntry> ListUdevPorts();
// The number the rule above gives a kernel device name ("ttyUSB0" -> 101).
std::optional<std::uint32_t> UdevPortNumber(std::string_view kernelName);
// "COM7" -> 7; nullopt for anything else, COM0 and numbers beyond 32 bits.
std::optional<std::uint32_t> ParsePortName(std::string_view name);
// Folder entries first on collision; udev entries naming the same device as a
// folder entry are dropped. Result sorted by number.
std::vector<PortEntry> MergePorts(std::vector<PortEntry> folder, std::vector<PortEntry> udev);

}  // namespace velkor::platform
