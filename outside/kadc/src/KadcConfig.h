// The library's configuration: which backend serves each device type, the
// simulated devices and the network modules. Read from an INI file (a
// comment is a line of its own that starts with ";" or "#"):
//
//   [Drivers]
//   ; where driver libraries are loaded from
//   Folder=/opt/velkor/lib
//
//   ; a network module family
//   [Type14]
//   Backend=knet
//   Library=libKnetE622.so
//   Family=E622
//
//   ; the module at device number 67 of type 14; Index is the driver's
//   ; device index, by default the number - 67
//   [Module14.67]
//   Address=127.0.0.1
//   Port=5000
//   Index=0
//
//   ; a simulated local device, type 8 number 0 (its keys: SimDeviceConfig)
//   [Sim8.0]
//   Name=SIM16
//   Serial=4242
//   Channels=16
//
//   ; a simulated standalone recorder: its card folder, relative to this
//   ; file's folder, and the recorder's other keys and faults
//   ; (velkor/sim/standalone_recorder.h, README)
//   [Sim16.0]
//   Recorder=1
//   Card=card16
//   Sectors=4194304
//
// Types 14 (E622 family) and 19 (E611 family) are network module families
// unless the file says otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velkor/sim/standalone_recorder.h"

namespace velkor::kadc {

inline constexpr int kTypes = 50;
inline constexpr int kNumbers = 137;
inline constexpr int kFirstNetworkNumber = 67;
// A configuration of every module and simulated device fits many times over.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;
// The highest sampling rate a configuration may give (Hz): beyond what any
// of the suite's devices runs, and what a simulated device can count.
inline constexpr double kMaxRate = 10'000'000;

struct SimDeviceConfig {
    std::string Name = "SIM";
    std::int32_t Serial = 1;  // in a file: the device number + 1 unless given
    int Connection = 1;
    int Channels = 8;  // ADC channels, 0 for a DAC-only device
    int Bits = 16;     // 16 or 32
    std::vector<double> Frequencies{1000, 2000, 5000, 10000, 20000, 50000, 100000};
    double Frequency = 1000;
    std::uint32_t ChannelMask = 0xFFFFFFFF;  // cut to the channel count
    double Resolution = 10.0 / 32768;        // volts per count at gain 1 (+-10 V of Bits)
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
    // Ethernet settings, kept by the device when Ethernet is 1.
    bool Ethernet = false;
    std::array<std::uint8_t, 4> Ip{192, 168, 0, 10};
    std::array<std::uint8_t, 4> Mask{255, 255, 255, 0};
    std::array<std::uint8_t, 4> Gateway{192, 168, 0, 1};
    std::uint16_t IpPort = 5000;
    std::array<std::uint8_t, 6> Mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::uint16_t IpTimeout = 60;  // seconds
    bool FullDuplex = true;
    bool Speed100 = true;
    std::int32_t EthernetExtra = 0;
    // PTP settings, kept when Ptp is 1.
    bool Ptp = false;
    bool PtpMaster = false;
    bool PtpSlave = true;
    std::uint8_t PtpDomain = 0;
    std::uint8_t PtpPriority1 = 128;
    std::uint8_t PtpPriority2 = 128;
    // GPS state in the block (feature bit 0x200) when Gps is 1: the device
    // time is the wall clock plus GpsOffset seconds; the PPS byte toggles
    // every second while GpsPps is 1.
    bool Gps = false;
    std::int32_t GpsOffset = 0;
    bool GpsSynchronized = true;
    std::uint8_t GpsSatellites = 7;
    bool GpsPps = true;
    // Writes the device refuses (KADC_E_DEVICE), to try how callers report it.
    std::uint32_t Refuse = 0;  // RefuseBits
    // The command channel: the clock commands for every device, the whole
    // standalone-recorder set (and feature bit 0x08) when Recorder.Recorder.
    ::sim::recorder::RecorderConfig Recorder = [] {
        ::sim::recorder::RecorderConfig r;
        r.Recorder = false;
        return r;
    }();
    // How long KReceiveCommand waits for a reply that is owed but late.
    int ReplyWaitMs = 2000;
};

// What a simulated device can be told to refuse, by name in "Refuse=".
enum RefuseBits : std::uint32_t {
    kRefuseEthernet = 1u << 0,   // KSaveSettingsEthernet
    kRefusePtp = 1u << 1,        // KSaveSettingsPTP
    kRefuseFrequency = 1u << 2,  // a new ADC or DAC rate
    kRefuseDigital = 1u << 3,    // digital outputs and output enables
    kRefuseSync = 1u << 4,       // synchronisation role, external clock and start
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

// This process's own file: $VELKOR_KADC_CONFIG, else
// $XDG_CONFIG_HOME/velkor/kadc.ini, else ~/.config/velkor/kadc.ini. A client
// of a running data server uses the server's configuration instead
// (ConfigPublication.h).
std::string ConfigPath();

// Built-in defaults (the two network module families, no devices).
Config DefaultConfig();

// A configuration file's text as it was read.
struct ConfigText {
    std::string Path;      // the file; relative card folders are taken from its folder
    std::string Bytes;     // its text, at most kMaxConfigBytes; empty when there is none
    std::string Error;     // why it could not be read ("<path>: <why>"); empty when read or missing
    bool Missing = false;  // there is no such file
};

// Reads `path`: a missing file (or no name) gives no text and no error; one
// that cannot be read, or is not a regular file of at most 1 MiB (a FIFO is
// refused without waiting), gives the reason.
ConfigText ReadConfigText(const std::string& path);

// The configuration a text gives over the defaults. What of the text is not
// used goes to `problems`, one line each naming the file, the line, its text
// and why ("…/kadc.ini, line 5: \"[Sim9.0\": …"): a line that is no section
// header, key or comment, a section or key KADC does not know or that is
// given twice, a value it cannot take (the setting then keeps its default).
// Every other line is used: one bad line costs its own setting, and a bad
// section header the lines up to the next header, never the whole file. A
// text that could not be read gives the defaults and the reason.
Config ParseConfig(const ConfigText& text, std::vector<std::string>* problems = nullptr);

// ReadConfigText, then ParseConfig.
Config LoadConfig(const std::string& path, std::vector<std::string>* problems = nullptr);

}  // namespace velkor::kadc
