// The library's configuration: which backend serves each device type, the
// simulated devices and the network modules. Read from an INI file:
//
//   [Drivers]
//   Folder=/opt/velkor/lib        ; where driver libraries are loaded from
//
//   [Type14]                      ; a network module family
//   Backend=knet
//   Library=libKnetE622.so
//   Family=E622
//
//   [Module14.67]                 ; the module at device number 67 of type 14
//   Address=127.0.0.1
//   Port=5000
//   Index=0                       ; the driver's device index, default number - 67
//
//   [Sim8.0]                      ; a simulated local device, type 8 number 0
//   Name=SIM16
//   Serial=4242
//   Channels=16
//   ...                           ; see SimDeviceConfig
//
// Types 14 (E622 family) and 19 (E611 family) are network module families
// unless the file says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velkor::kadc {

inline constexpr int kTypes = 50;
inline constexpr int kNumbers = 137;
inline constexpr int kFirstNetworkNumber = 67;

struct SimDeviceConfig {
    std::string Name = "SIM";
    std::int32_t Serial = 1;
    int Connection = 1;
    int Channels = 8;  // ADC channels, 0 for a DAC-only device
    int Bits = 16;     // 16 or 32
    std::vector<double> Frequencies{1000, 2000, 5000, 10000, 20000, 50000, 100000};
    double Frequency = 1000;
    std::uint32_t ChannelMask = 0xFFFFFFFF;  // cut to the channel count
    double Resolution = 10.0 / 32768;        // volts per count at gain 1
    std::vector<double> Gains{1, 2, 4, 8};
    std::vector<double> PreGains{1, 10};
    bool Icp = false;
    double SignalHz = 10;          // channel c carries a sine of SignalHz x (c + 1)
    double SignalAmplitude = 0.5;  // volts at the input
    int DigitalLines = 0;
    bool DigitalMode = false;  // a digital-port module
    std::uint32_t DigitalInput = 0;
    int DacChannels = 0;
    std::vector<double> DacFrequencies{1000, 10000, 100000};
    double DacFrequency = 10000;
    double DacResolution = 10.0 / 32768;
    int DacLoopback = -1;  // ADC channel that reads back the DAC output
    std::uint32_t RingWords = 1 << 16;
    std::uint32_t DacRingWords = 1 << 14;
    bool Ethernet = false;
    bool Ptp = false;
};

struct NetModuleConfig {
    std::string Address;
    int Port = 0;
    int Index = -1;
    int ConnectTimeout = 10000;
    int ReplyTimeout = 10000;
    std::int32_t Serial = -1;  // -1: taken from the module's block
};

struct TypeConfig {
    enum class Backend { None, Sim, Knet };
    Backend Kind = Backend::None;
    std::string Library;
    std::string Family;
    std::vector<double> Frequencies;
    std::vector<double> DacFrequencies;
    std::vector<double> Gains;
};

struct Config {
    std::string DriverFolder;
    std::map<int, TypeConfig> Types;
    std::map<std::pair<int, int>, SimDeviceConfig> Sims;
    std::map<std::pair<int, int>, NetModuleConfig> Modules;
};

// The file in use: $VELKOR_KADC_CONFIG, else $XDG_CONFIG_HOME/velkor/kadc.ini,
// else ~/.config/velkor/kadc.ini.
std::string ConfigPath();

// Built-in defaults (the two network module families, no devices).
Config DefaultConfig();

// Reads `path` over the defaults. A missing file gives the defaults; an
// unreadable or malformed one gives the defaults and `error`.
Config LoadConfig(const std::string& path, std::string* error = nullptr);

}  // namespace velkor::kadc
