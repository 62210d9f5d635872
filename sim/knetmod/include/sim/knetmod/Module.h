// A simulated Ethernet data-acquisition module of the E611 or E622 family on
// 127.0.0.1: three TCP ports (commands at P, ADC stream and DAC stream at the
// family's offsets), a greeting on each, 1024-byte command blocks answered
// with the descriptor layout, ADC blocks of int16 samples with a 64-bit block
// counter, DAC block requests. It is written from the module's side of the
// protocol and shares no code with the driver, so it checks the driver
// rather than mirroring it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkor/sim/standalone_recorder.h"

namespace sim::knetmod {

enum class Family { E611, E622 };

struct Faults {
    bool oversizedGreeting = false;  // announces a 4096-byte greeting
    int statusCode = -1;             // command code whose replies carry status 1 (-1: none)
    int silentAfterCommands = -1;    // stop answering after this many commands (-1: never)
    long dropAdcAfterBlocks = -1;    // close the ADC connection once after this many blocks
    long counterJumpAtBlock = -1;    // from this block on the counter is off by counterJump
    std::uint64_t counterJump = 1000;
    std::uint32_t replyLength = 0;  // pass-through replies announce this length (0: asked)
    int commandReplyDelayMs = 0;    // command-block replies come this late; nothing read meanwhile
    bool refuseSettings = false;    // writes of the network and PTP settings get status 1
    bool quietAdc = false;          // the ADC stream starts and stops but sends no block
};

// The module's network settings, kept for its life (command blocks 0x150 to
// read and 0x151 to write; the layout is in Module.cpp).
struct EthernetSettings {
    std::array<std::uint8_t, 4> ip{192, 168, 1, 50};
    std::array<std::uint8_t, 4> mask{255, 255, 255, 0};
    std::array<std::uint8_t, 4> gateway{192, 168, 1, 1};
    std::uint16_t port = 0;  // 0: the command port the module serves on
    std::array<std::uint8_t, 6> mac{0x02, 0x4B, 0x4E, 0x00, 0x00, 0x01};
    bool fullDuplex = true;
    bool speed100 = true;
    std::uint16_t timeout = 300;  // seconds
    std::int32_t extra = 0;
};

// Its PTP settings (0x152 to read, 0x153 to write).
struct PtpSettings {
    bool master = false;
    bool slave = true;
    std::uint8_t domain = 0;
    std::uint8_t priority1 = 128;
    std::uint8_t priority2 = 128;
};

struct ModuleConfig {
    Family family = Family::E611;
    std::uint16_t deviceType = 0;  // 0: the family's own (19 / 3); another family's to test
    std::uint16_t adcChannels = 8;
    std::string name = "SIM-M11";
    std::uint16_t descriptorVersion = 2;
    // The module's serial number (the descriptor's identity word that the
    // driver library reports as the serial). None: the command port it
    // serves on, so that modules side by side differ and one started again
    // on its port is the same module.
    std::optional<std::uint32_t> serial;
    std::uint16_t features = 0;
    double blocksPerSecond = 2000;  // ADC pace; 0 streams as fast as the socket takes
    // Pace the ADC stream by the rate the module is labelled with instead:
    // each channel's frequency (the family's, see LabelledFrequency) times the
    // enabled channels and words per sample, over the words of a block.
    bool paceByFrequency = false;
    std::uint64_t firstCounter = 0;
    std::uint32_t digitalInput = 0xA5;
    bool settings = true;  // answers the settings commands; false: echoes them like others
    EthernetSettings ethernet;
    PtpSettings ptp;
    Faults faults;
    // A standalone recorder: feature bit 0x08 in the descriptor, and the
    // recorder's command blocks (its codes, and polls while a format runs)
    // answered by the recorder model; every other block as before. The
    // driver keeps only so many unread replies and the protocol has no flow
    // control, so long reply streams (downloads, listings) go out
    // `recorderWindow` replies at a time, `recorderPaceUs` apart.
    std::optional<sim::recorder::RecorderConfig> recorder;
    int recorderWindow = 16;
    int recorderPaceUs = 2000;
};

class Module {
public:
    explicit Module(ModuleConfig config);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Binds the three ports on 127.0.0.1 (P chosen by the system so that
    // P + offsets are free too) and starts serving. False when no port set
    // could be bound.
    bool Start(std::uint16_t port = 0);
    // After a failed Start: the port that could not be bound and the
    // system's reason ("port 5000: Address already in use").
    std::string StartProblem() const;
    void Stop();
    std::uint16_t Port() const;
    // The serial its descriptor reports (after Start when it is the port's).
    std::uint32_t Serial() const;
    std::uint16_t AdcPortOffset() const;
    std::uint16_t DacPortOffset() const;

    // Closes every open connection now (a module that reboots).
    void DropConnections();

    // The recorder model of a module declared a recorder (faults on request),
    // else null.
    sim::recorder::StandaloneRecorder* Recorder();

    // What the module has seen and done.
    struct Stats {
        int commandConnections = 0;
        int adcConnections = 0;
        int dacConnections = 0;
        std::uint64_t commands = 0;
        std::uint64_t adcBlocksSent = 0;
        std::uint64_t dacBlocksReceived = 0;
        std::uint64_t protocolErrors = 0;  // blocks the module could not make sense of
        bool adcRunning = false;
        // The ADC stream as the module's own clock saw it: seconds from its
        // start to the last blocks sent, and the pace it keeps.
        double adcSeconds = 0;
        double adcBlocksPerSecond = 0;
        std::uint32_t adcSamplesPerBlock = 0;  // 16-bit words per block
        bool dacRunning = false;
        std::uint32_t lastChannelWire = 0;  // mask of the last configuration, as sent
        std::uint32_t digitalOutput = 0;
        std::uint32_t digitalOutEnable = 0;
        std::vector<std::uint16_t> codes;      // command codes in order (last 256)
        std::vector<std::int16_t> dacSamples;  // first samples of every DAC block (last 64 Ki)
        EthernetSettings ethernet;             // as last written
        PtpSettings ptp;
    };
    Stats GetStats() const;

    // Each channel's sample rate, in Hz, that the driver library labels a
    // module of this configuration with.
    static double LabelledFrequency(const ModuleConfig& config);

    // The value of sample i of the ADC block with counter c.
    static std::int16_t Sample(std::uint64_t counter, std::uint32_t i);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Family ParseFamily(const std::string& text, bool* ok);

}  // namespace sim::knetmod
