// The description of a simulated line: an XML file or command-line options,
// and the step that turns it into a SimLine.
//
//   <line com="21" baud="19200" parity="odd">
//     <faults late="0"/>                                   (optional, whole line)
//     <device address="5" type="11" serial="0x1a2b" registers="200" channels="2"
//             name="Насос 1" version="2.1" board="N109-B" delay="1" inputs="16">
//       <faults corrupt-crc="1" remaining="3">             (optional, this device)
//         <exception function="3" code="2"/>
//       </faults>
//     </device>
//     <device address="7" addresses="7,8" type="12" serial="77" image="n7.dat"
//             descriptors="n7-desc.dat" discovery-answers="5,40,90">
//       <live channel="1" kind="float-sine" period-ms="20000" amplitude="50"/>
//       <live register="60" kind="counter" words="2" period-ms="1000"/>
//     </device>
//   </line>
//
// Devices get a realistic image from ImageBuilder (identification with their
// address, RS-485 settings of the line, name, channels, status, padded to
// `registers` words) and its descriptors, unless `image` names a ".dat" file
// (paths relative to the XML file); such a device has descriptors only from its
// own `descriptors` file. A built image needs a nonzero type and serial.
// Addresses are 1..63, the ones a search asks. A device whose image has a name
// structure is given the address behind its last one by the master, so no
// other device may answer there (BuildLine refuses such a line); the device
// answers register reads there (its named channels), nothing else. `live`
// registers move with the clock when read: at `register`, or at the value of
// channel N (1-based, its two float registers); kinds counter (words 1, 2 or 4,
// one step per period), sine (one signed register), float-sine (two registers)
// and unix-time (two registers). `discovery-answers` lists the moments, in ms
// after an address-assignment discovery, at which the device answers it. `com` 0 or
// none takes the first free number. Device operations: `errors` (error-log
// records in flash, 0..2048), `restart-ms` (silence after a restart command,
// 2000 by default) and `power-cycle` (silent after a restart until the power
// is cycled). Fault attributes: silent, corrupt-crc, split, split-gap,
// trailing, garbage, late, after, remaining. Unknown attributes and elements
// are errors; messages name the valid values, and XML syntax errors their line
// and column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/nxxx/SimDevice.h"
#include "sim/nxxx/SimLine.h"

namespace velkor::sim {

struct DeviceDescription {
    std::vector<std::uint8_t> addresses;  // main address first
    std::int32_t type = 0;
    std::uint64_t serial = 0;
    std::uint16_t registers = 0;  // minimum image length in words; 0: as built
    std::uint16_t channels = 1;
    std::string name;   // UTF-8; empty: no name structure
    std::string board;  // UTF-8; empty: the model name of the type
    std::uint16_t versionMajor = 1;
    std::uint16_t versionMinor = 0;
    std::int32_t buildTime = 1'700'000'000;
    std::uint16_t inputs = 16;  // input registers (function 4)
    double delayMs = 1.0;
    std::string imagePath;        // ".dat" configuration image instead of a built one
    std::string descriptorsPath;  // ".dat" descriptor image
    DeviceFaults faults;
    // Device operations: error-log records in flash (entries 1..N), and the
    // silence after a restart command, for restartMs or until a power cycle.
    std::uint16_t errors = 0;
    double restartMs = 2000;
    bool powerCycle = false;
    // Registers that move with the clock; `channel` (1-based) puts one on the
    // value of that channel structure instead of at `live.reg`.
    struct Live {
        LiveRegisters live;
        std::uint16_t channel = 0;
    };
    std::vector<Live> live;
    std::vector<double> discoveryAnswersMs;  // empty: the simulator draws them
};

struct LineDescription {
    unsigned com = 0;  // 0: the first free number
    LineSettings settings;
    DeviceFaults faults;
    std::vector<DeviceDescription> devices;
};

// 0; -1 when the file cannot be read (only a regular file is read; anything
// else is an error, never an exception); -2 for a mistake in the description.
// `error` names the file, element and attribute at fault.
int LoadLineDescription(const std::string& path, LineDescription& description, std::string& error);
// The same from XML text; relative file names are taken from `baseDir`.
int ParseLineDescription(std::string_view xml, const std::string& baseDir,
                         LineDescription& description, std::string& error);

// "addr:type:serial[:registers]"; numbers in decimal or 0x-hexadecimal,
// address 1..63.
int ParseDeviceOption(std::string_view text, DeviceDescription& device, std::string& error);
// A fault given on the command line, TARGET:NAME[=VALUE]: TARGET is "line" or
// the address of a device already in `description`; NAME is one of the XML fault
// attributes (value 1 when left out) or "exception" with FUNCTION/CODE, e.g.
// "line:late=30", "5:corrupt-crc", "5:exception=3/2".
int ApplyFaultOption(std::string_view text, LineDescription& description, std::string& error);
// "none", "odd", "even" -> 0, 1, 2.
std::optional<std::uint8_t> ParseParity(std::string_view text);
// Decimal or 0x-hexadecimal, the whole text, within [0, max].
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max);

// The simulated device of a description, images built or loaded.
std::optional<SimDevice> BuildDevice(const DeviceDescription& description, const LineSettings& line,
                                     std::string& error);
// Adds every described device and the line faults to `line`; -1 when two
// devices would share an address, named channels' included.
int BuildLine(const LineDescription& description, SimLine& line, std::string& error);

}  // namespace velkor::sim
