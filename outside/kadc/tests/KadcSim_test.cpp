/*
 * Exercises the simulated KADC devices that a configuration's [SimT.N] sections describe: what an
 * open device reports, which bad arguments get which error codes, how its ring fills with a
 * synthetic signal or a DAC loopback as a manual virtual clock advances, and how digital lines,
 * clock commands, network and PTP settings and refused writes behave. Each device lives in a
 * shared memory object named after it, so later tests fork other processes (a raw fork or
 * OtherUser) that open the same device. They then spoil, cut short, replace or abandon that object
 * to check that the library checks it, makes it anew, or names why it cannot take it.
 */
#include <fcntl.h>
#include <knet/AdcInfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "../src/SimDevice.h"
#include "KadcFixture.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/platform/clock.h"

namespace velkor::kadc {
namespace {

using knet::AdcInfo;
using namespace std::chrono_literals;

// Three devices: 8.0 is an ADC-only device with four channels, a 4000-word ring and 8 digital
// lines; 8.1 has only a DAC plus Ethernet and PTP settings; 9.0 loops its DAC back into an ADC
// channel at 32 bits, with its own signal amplitude set to zero. The tests below read these values
// back, so changing a number here changes what they expect.
constexpr const char* kDevices = R"(
[Sim8.0]
Name=SIM4
Serial=777
Channels=4
Frequencies=1000,2000,5000
Frequency=1000
Gains=1,2,4,8
PreGains=1,10
SignalHz=10
SignalAmplitude=0.5
Resolution=0.0001
Icp=1
DigitalLines=8
DigitalInput=0x81
RingWords=4000

[Sim8.1]
Name=DACONLY
Channels=0
DacChannels=1
DacFrequencies=1000,10000
DacFrequency=1000
Ethernet=1
Ptp=1

[Sim9.0]
Name=LOOP
Channels=2
Frequencies=1000
DacChannels=1
DacFrequencies=1000
DacFrequency=1000
DacResolution=0.001
Resolution=0.001
DacLoopback=1
SignalAmplitude=0
Bits=32
)";

// Every test starts from kDevices; a test that needs other devices calls UseConfig again before
// its first open.
class KadcSimTest : public KadcTest {
protected:
    void SetUp() override {
        KadcTest::SetUp();
        UseConfig(kDevices);
    }
};

// Checks that the block of an open device mirrors its section: Channels=4 gives a channel mask of
// 0xF, RingWords=4000 gives SizeBufferADC 4000, and Bits is 16 when the section gives none.
TEST_F(KadcSimTest, OpensConfiguredDevicesAndReportsWhatTheyAre) {
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    char dsp[64], drv[64], lib[64];
    ASSERT_EQ(AdcGetVersion(8, 0, dsp, drv, lib), KADC_OK);
    EXPECT_NE(std::string(dsp), "");
    EXPECT_NE(std::string(lib), "");
    int32_t value = -1;
    EXPECT_EQ(AdcGetEnableAdc(8, 0, &value), KADC_OK);
    EXPECT_EQ(value, 1);
    // Device 8.0 has no DacChannels, so asking about its DAC is unsupported rather than answered
    // with 0.
    EXPECT_EQ(AdcGetEnableDac(8, 0, &value), KADC_E_UNSUPPORTED);
    EXPECT_EQ(KGetSerialNumberDSP(8, 0, &value), KADC_OK);
    EXPECT_EQ(value, 777);
    char name[200];
    EXPECT_EQ(KGetNameDevice(8, 0, name, sizeof name), KADC_OK);
    EXPECT_STREQ(name, "SIM4");
    AdcInfo info{};
    ASSERT_EQ(KGetDataExt(8, 0, &info), KADC_OK);
    EXPECT_EQ(info.QuantityChannelADC, 4);
    EXPECT_EQ(info.QuantityChannelADCWork, 4);
    EXPECT_EQ(info.Channel, 0xFu);
    EXPECT_EQ(info.FreqADC, 1000);
    EXPECT_EQ(info.BitsADC, 16);
    EXPECT_EQ(info.SizeBufferADC, 4000u);
    EXPECT_STREQ(info.Name, "SIM4");
    EXPECT_EQ(KnetGetReady(8, 0), KADC_E_NO_TYPE);  // not a network module type

    // Device 8.1 is the mirror case: Channels=0 makes its ADC unsupported while its DAC answers.
    ASSERT_EQ(KOpen(8, 1), KADC_OK);
    EXPECT_EQ(AdcGetEnableAdc(8, 1, &value), KADC_E_UNSUPPORTED);
    EXPECT_EQ(AdcGetEnableDac(8, 1, &value), KADC_OK);

    // Opens are counted: the second close ends the use.
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    // The device was opened twice, so this first close leaves it open and its block still
    // readable.
    EXPECT_EQ(KClose(8, 0), KADC_OK);
    EXPECT_EQ(KGetDataExt(8, 0, &info), KADC_OK);
    EXPECT_EQ(KClose(8, 0), KADC_OK);
    // After the count reaches zero the device is closed, and a further close is refused instead of
    // going negative.
    EXPECT_EQ(KGetDataExt(8, 0, &info), KADC_E_NOT_OPEN);
    EXPECT_EQ(KClose(8, 0), KADC_E_NOT_OPEN);
    EXPECT_EQ(AdcClose(8, 1), KADC_OK);
}

// Each call is made once while the vector is built; a braced list runs its elements in order, so
// the calls happen top to bottom on the one open device 8.0.
TEST_F(KadcSimTest, BadArgumentsGetCodesNotCrashes) {
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    AdcInfo info{};
    double d = 0;
    int32_t v = 0;
    char text[64];
    void* ring = nullptr;
    uint32_t size = 100;
    uint8_t block[512] = {};
    // Ranges come from kDevices: channels 0 to 3 (mask up to 0xF), gain codes 0 to 3 for four
    // gains, three list frequencies, 8 digital lines (mask up to 0xFF). The last case first clears
    // the channel mask with the comma operator, so AdcStart finds nothing enabled. A PTP domain of
    // 300 is refused here but 4 is kept later on device 8.1.
    const std::vector<std::tuple<const char*, int32_t, int32_t>> cases = {
        {"unknown device", KOpen(8, 5), KADC_E_NO_DEVICE},
        {"negative type", KOpen(-1, 0), KADC_E_NO_DEVICE},
        {"type 50", KOpen(50, 0), KADC_E_NO_DEVICE},
        {"number 137", KOpen(8, 137), KADC_E_NO_DEVICE},
        {"not opened", KGetDataExt(8, 1, &info), KADC_E_NOT_OPEN},
        {"null block", KGetDataExt(8, 0, nullptr), KADC_E_ARGUMENT},
        {"null put", AdcPutInfo(8, 0, nullptr), KADC_E_ARGUMENT},
        {"null version", AdcGetVersion(8, 0, nullptr, text, text), KADC_E_ARGUMENT},
        {"null name", KGetNameDevice(8, 0, nullptr, 10), KADC_E_ARGUMENT},
        {"zero name size", KGetNameDevice(8, 0, text, 0), KADC_E_ARGUMENT},
        {"null ring", KGetBufferADC(8, 0, nullptr, &v), KADC_E_ARGUMENT},
        {"no DAC ring", KGetBufferDAC(8, 0, &ring, &v), KADC_E_UNSUPPORTED},
        {"channel -1", KGetAmplifyADC(8, 0, -1, &d), KADC_E_ARGUMENT},
        {"channel 4", KSetInputADC(8, 0, 4, 0), KADC_E_ARGUMENT},
        {"channel 32", KGetInputDiffADC(8, 0, 32, &v), KADC_E_ARGUMENT},
        {"gain code", KSetInputADC(8, 0, 0, 4), KADC_E_RANGE},
        {"mask beyond channels", KSetChannelADC(8, 0, 0x10), KADC_E_RANGE},
        {"frequency NaN", KSetFreqADC(8, 0, std::nan(""), &d), KADC_E_ARGUMENT},
        {"frequency 0", KSetFreqADC(8, 0, 0, &d), KADC_E_ARGUMENT},
        {"frequency no DAC", KSetFreqDAC(8, 0, 1000, &d), KADC_E_UNSUPPORTED},
        {"list index", KGetListFreqADC(8, 0, 3, &d), KADC_E_ARGUMENT},
        {"list negative", KGetListFreqADC(8, 0, -1, &d), KADC_E_ARGUMENT},
        {"gain step 2", KSetNextAmplifyADC(8, 0, 0, 2, &d), KADC_E_ARGUMENT},
        {"digital bit 32", KSetBitDigOutput(8, 0, 32), KADC_E_ARGUMENT},
        {"digital mask", KSetDigOutput(8, 0, 0x100), KADC_E_RANGE},
        {"DAC output channel", KSetOutputDAC(8, 0, 0, 1), KADC_E_ARGUMENT},
        {"small command", KSendCommand(8, 0, block, &size), KADC_E_BUFFER},
        {"null command", KSendCommand(8, 0, nullptr, &size), KADC_E_ARGUMENT},
        {"PTP domain", KSaveSettingsPTP(8, 0, 1, 0, 300, 1, 1), KADC_E_ARGUMENT},
        {"no Ethernet",
         KSaveSettingsEthernet(8, 0, block, 1, block, block, block, block, block, 1, 0),
         KADC_E_UNSUPPORTED},
        {"start nothing enabled", (KSetChannelADC(8, 0, 0), AdcStart(8, 0)), KADC_E_RUNNING},
    };
    // Only the codes are compared here; what was written is checked below.
    for (const auto& [what, got, want] : cases)
        EXPECT_EQ(got, want) << what;
    EXPECT_EQ(d, 0.0);  // the list left nothing behind for a bad index
}

// The manual virtual clock moves only when Advance is called, so the number of frames made is
// exact instead of depending on how fast the test runs.
TEST_F(KadcSimTest, TheRingFillsWithTheSignalAsTimePassesInWholeFrames) {
    platform::VirtualClock clock(platform::VirtualClock::Mode::Manual);
    platform::ScopedClock use(clock);
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    // Two channels enabled means each frame is two 16-bit words, channel 0 then channel 2.
    ASSERT_EQ(KSetChannelADC(8, 0, 0b0101), KADC_OK);  // channels 0 and 2
    void* ringAddress = nullptr;
    int32_t ringSize = 0;
    ASSERT_EQ(KGetBufferADC(8, 0, &ringAddress, &ringSize), KADC_OK);
    EXPECT_EQ(ringSize, 4000);
    const auto* ring = static_cast<const int16_t*>(ringAddress);

    ASSERT_EQ(AdcStart(8, 0), KADC_OK);
    // A second start while running is refused with KADC_E_RUNNING, the same code as starting with
    // no channel enabled.
    EXPECT_EQ(AdcStart(8, 0), KADC_E_RUNNING);
    int32_t running = 0;
    EXPECT_EQ(AdcGetStart(8, 0, &running), KADC_OK);
    EXPECT_EQ(running, 1);
    clock.Advance(25ms);
    AdcInfo info{};
    ASSERT_EQ(KGetDataExt(8, 0, &info), KADC_OK);
    // 25 ms at 1000 Hz is 25 frames; with two enabled channels that is 50 words.
    EXPECT_EQ(info.Pointer, 50u);  // 25 frames of 2 words
    EXPECT_EQ(info.BufferADC64, reinterpret_cast<uint64_t>(ringAddress));
    // Each channel carries a sine of SignalHz times its number plus one (10 Hz on channel 0, 30 Hz
    // on channel 2) at amplitude 0.5, in counts of Resolution 0.0001, so the peak is 5000 counts;
    // frame 0 is 0 on both.
    for (int f = 0; f < 25; ++f) {
        const double t = f / 1000.0;
        EXPECT_EQ(ring[2 * f], std::lround(0.5 * std::sin(2 * M_PI * 10 * t) / 0.0001)) << f;
        EXPECT_EQ(ring[2 * f + 1], std::lround(0.5 * std::sin(2 * M_PI * 30 * t) / 0.0001)) << f;
    }

    // A gain of 2 doubles the counts; the channel's own block says so.
    double gain = 0;
    // Channel 0 starts at the first gain in Gains=1,2,4,8; one step up gives 2.
    ASSERT_EQ(KSetNextAmplifyADC(8, 0, 0, +1, &gain), KADC_OK);
    EXPECT_EQ(gain, 2.0);

    // Three seconds unread: only the latest ring's worth survives, the
    // position stays a whole number of frames.
    clock.Advance(3s);
    ASSERT_EQ(KGetDataExt(8, 0, &info), KADC_OK);
    EXPECT_EQ(info.Pointer % 2, 0u);
    EXPECT_LT(info.Pointer, 4000u);
    ASSERT_EQ(AdcStop(8, 0), KADC_OK);
    ASSERT_EQ(KGetDataExt(8, 0, &info), KADC_OK);
    // After the stop the position no longer moves however far the clock goes.
    EXPECT_EQ(info.StartADC, 0);
    const uint32_t stopped = info.Pointer;
    clock.Advance(1s);
    ASSERT_EQ(KGetDataExt(8, 0, &info), KADC_OK);
    EXPECT_EQ(info.Pointer, stopped);
}

// AdcGetModify gives a counter that rises on each change to the device's block; it is read first
// so later reads can be compared to it.
TEST_F(KadcSimTest, FrequenciesInputsAndGainsChangeTheBlockAndItsChangeCounter) {
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    int32_t modify0 = 0, modify = 0;
    ASSERT_EQ(AdcGetModify(8, 0, &modify0), KADC_OK);

    std::vector<double> list;
    double f = 0;
    // The list is walked until the first index that fails, which gives its length without a
    // separate call.
    for (int i = 0; KGetListFreqADC(8, 0, i, &f) == KADC_OK; ++i)
        list.push_back(f);
    EXPECT_EQ(list, (std::vector<double>{1000, 2000, 5000}));
    ASSERT_EQ(KSetFreqADC(8, 0, 4000, &f), KADC_OK);
    // 4000 Hz is 1000 from 5000 and 2000 from 2000, so the nearest listed rate is taken.
    EXPECT_EQ(f, 5000);  // the nearest the device has
    ASSERT_EQ(KGetFreqADC(8, 0, &f), KADC_OK);
    EXPECT_EQ(f, 5000);
    ASSERT_EQ(AdcGetModify(8, 0, &modify), KADC_OK);
    EXPECT_GT(modify, modify0);

    int32_t v = -1;
    // Gain code 2 indexes Gains=1,2,4,8, so channel 3 reads a gain of 4; two steps up go past 8,
    // the last entry.
    ASSERT_EQ(KSetInputADC(8, 0, 3, 2), KADC_OK);
    ASSERT_EQ(KGetInputADC(8, 0, 3, &v), KADC_OK);
    EXPECT_EQ(v, 2);
    double gain = 0;
    ASSERT_EQ(KGetAmplifyADC(8, 0, 3, &gain), KADC_OK);
    EXPECT_EQ(gain, 4.0);
    ASSERT_EQ(KSetNextAmplifyADC(8, 0, 3, +1, &gain), KADC_OK);
    EXPECT_EQ(gain, 8.0);
    EXPECT_EQ(KSetNextAmplifyADC(8, 0, 3, +1, &gain), KADC_E_RANGE);  // the top
    // Pre-gains are a separate list, PreGains=1,10; one step from 1 gives 10.
    ASSERT_EQ(KSetNextPreAmplifyADC(8, 0, 3, +1, &gain), KADC_OK);
    EXPECT_EQ(gain, 10.0);
    ASSERT_EQ(KGetPreAmplifyADC(8, 0, 3, &gain), KADC_OK);
    EXPECT_EQ(gain, 10.0);

    ASSERT_EQ(KSetInputDiffADC(8, 0, 1, 1), KADC_OK);
    ASSERT_EQ(KGetInputDiffADC(8, 0, 1, &v), KADC_OK);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(KSetHCPADC(8, 0, 2, 1), KADC_OK);
    ASSERT_EQ(KGetHCPADC(8, 0, 2, &v), KADC_OK);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(KFindHCPADC(8, 0, &v), KADC_OK);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(KGetNumberInputADC(8, 0, &v), KADC_OK);
    EXPECT_EQ(v, 4);

    // A block written back unchanged is no change.
    AdcInfo info{};
    // The block read and written back unchanged must leave the counter where it was; only a real
    // change counts.
    ASSERT_EQ(AdcGetInfo(8, 0, &info), KADC_OK);
    ASSERT_EQ(AdcGetModify(8, 0, &modify0), KADC_OK);
    ASSERT_EQ(AdcPutInfo(8, 0, &info), KADC_OK);
    ASSERT_EQ(AdcGetModify(8, 0, &modify), KADC_OK);
    EXPECT_EQ(modify, modify0);
}

// DigitalInput=0x81 is what the external lines show; driven lines replace those bits with the
// output bits.
TEST_F(KadcSimTest, DigitalPortOutputsReadBackThroughTheirEnables) {
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    int32_t v = 0;
    ASSERT_EQ(KGetQuantityChannelDigPort(8, 0, &v), KADC_OK);
    EXPECT_EQ(v, 8);
    ASSERT_EQ(KGetDigInput(8, 0, &v), KADC_OK);
    EXPECT_EQ(v, 0x81);
    ASSERT_EQ(KSetDigOutput(8, 0, 0x0F), KADC_OK);
    ASSERT_EQ(KSetDigOutEnable(8, 0, 0x03), KADC_OK);
    ASSERT_EQ(KSetBitDigOutput(8, 0, 5), KADC_OK);
    ASSERT_EQ(KClrBitDigOutput(8, 0, 0), KADC_OK);
    ASSERT_EQ(KGetDigOutput(8, 0, &v), KADC_OK);
    EXPECT_EQ(v, 0x2E);
    ASSERT_EQ(KGetDigOutEnable(8, 0, &v), KADC_OK);
    EXPECT_EQ(v, 0x03);
    ASSERT_EQ(KGetDigInput(8, 0, &v), KADC_OK);
    // Input bits 0 and 1 come from output bits 0 (0) and 1 (1); bit 7 comes from the external
    // 0x81, so the result is 0x82.
    EXPECT_EQ(v, 0x82);  // line 0 driven low, line 1 driven high, the rest external
}

// Device 9.0's DAC ring is filled with a ramp of i % 100 so each played word can be matched to its
// position.
TEST_F(KadcSimTest, ADacPlaysItsRingIntoTheLoopbackChannel) {
    platform::VirtualClock clock(platform::VirtualClock::Mode::Manual);
    platform::ScopedClock use(clock);
    ASSERT_EQ(KOpen(9, 0), KADC_OK);
    void* dacAddress = nullptr;
    int32_t dacSize = 0;
    ASSERT_EQ(KGetBufferDAC(9, 0, &dacAddress, &dacSize), KADC_OK);
    auto* dac = static_cast<int16_t*>(dacAddress);
    for (int i = 0; i < dacSize; ++i)
        dac[i] = static_cast<int16_t>(i % 100);
    void* adcAddress = nullptr;
    int32_t adcSize = 0;
    ASSERT_EQ(KGetBufferADC(9, 0, &adcAddress, &adcSize), KADC_OK);
    const auto* adc = static_cast<const int16_t*>(adcAddress);

    // The DAC is started before the ADC so that the first frames already sample played values.
    ASSERT_EQ(AdcStartDac(9, 0), KADC_OK);
    ASSERT_EQ(AdcStart(9, 0), KADC_OK);
    clock.Advance(50ms);
    AdcInfo info{};
    ASSERT_EQ(KGetDataExt(9, 0, &info), KADC_OK);
    // 50 ms at 1000 Hz plays 50 DAC words and makes 50 ADC frames; Bits=32 makes each sample two
    // words, so two channels take four words per frame, 200 in all.
    EXPECT_EQ(info.PointerDAC, 50u);
    EXPECT_EQ(info.WordsADC, 2);
    EXPECT_EQ(info.Pointer, 50u * 2 * 2);
    // The loopback is channel 1, words 2 and 3 of each frame: low word then high word of the
    // 32-bit sample, which must equal the DAC word played for that frame.
    for (int f = 0; f < 50; ++f) {
        const int32_t loop = static_cast<int32_t>(static_cast<uint16_t>(adc[f * 4 + 2]) |
                                                  (static_cast<uint32_t>(adc[f * 4 + 3]) << 16));
        EXPECT_EQ(loop, f % 100) << f;
    }
    int32_t running = 0;
    ASSERT_EQ(AdcGetStartDac(9, 0, &running), KADC_OK);
    EXPECT_EQ(running, 1);
    ASSERT_EQ(AdcStopDac(9, 0), KADC_OK);
    ASSERT_EQ(AdcGetStartDac(9, 0, &running), KADC_OK);
    EXPECT_EQ(running, 0);
}

// No virtual clock is installed here, so the device's clock runs on real time while the test runs.
TEST_F(KadcSimTest, ClockCommandsAnswerInOrderAndUnknownOnesFail) {
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    uint8_t block[512] = {};
    uint32_t size = 512;
    // Nothing has been sent yet, so there is no reply to take and the call times out instead of
    // returning an empty block.
    EXPECT_EQ(KReceiveCommand(8, 0, block, &size), KADC_E_TIMEOUT);

    // Set the device clock to 2024-02-29 13:45:58, then read it back.
    std::memset(block, 0, sizeof block);
    const uint16_t set = 0x109;
    std::memcpy(block, &set, 2);
    // The set command takes seconds in the low 6 bits, minutes from bit 6 and hours from bit 12:
    // 58 + 2880 + 53248 = 56186.
    const uint32_t hms = 58 + 64 * 45 + 4096 * 13;
    std::memcpy(block + 8, &hms, 4);
    // The year goes in as years since 1980, 44 for 2024.
    const uint16_t day = 29, month = 2, year = 2024 - 1980;
    std::memcpy(block + 12, &day, 2);
    std::memcpy(block + 14, &month, 2);
    std::memcpy(block + 16, &year, 2);
    size = 512;
    ASSERT_EQ(KSendCommand(8, 0, block, &size), KADC_OK);
    const uint16_t read = 0x108;
    std::memset(block, 0, sizeof block);
    std::memcpy(block, &read, 2);
    ASSERT_EQ(KSendCommand(8, 0, block, &size), KADC_OK);
    const uint16_t unknown = 0x777;
    std::memcpy(block, &unknown, 2);
    // The unknown command is still accepted here; its failure only shows in its reply.
    ASSERT_EQ(KSendCommand(8, 0, block, &size), KADC_OK);

    uint8_t reply[512];
    uint16_t word = 0;
    size = 512;
    // Replies come back one per command in the order sent: set, read, unknown.
    ASSERT_EQ(KReceiveCommand(8, 0, reply, &size), KADC_OK);
    EXPECT_EQ(size, 512u);
    std::memcpy(&word, reply, 2);
    EXPECT_EQ(word, 0x109);
    std::memcpy(&word, reply + 2, 2);
    // A zero second word means the set command succeeded.
    EXPECT_EQ(word, 0);
    ASSERT_EQ(KReceiveCommand(8, 0, reply, &size), KADC_OK);
    std::memcpy(&word, reply, 2);
    EXPECT_EQ(word, 0x108);
    uint32_t time = 0;
    std::memcpy(&time, reply + 8, 4);
    // The reply packs the time differently from the request: hours from bit 11, minutes in 6 bits
    // from bit 5, and seconds halved in the low 5 bits.
    EXPECT_EQ(time >> 11, 13u);
    EXPECT_EQ((time >> 5) & 63, 45u);
    EXPECT_NEAR((time & 31) * 2.0, 58, 4);  // seconds pass while the test runs
    std::memcpy(&word, reply + 12, 2);
    EXPECT_EQ(word, 29);
    std::memcpy(&word, reply + 14, 2);
    EXPECT_EQ(word, 2);
    int32_t years = 0;
    std::memcpy(&years, reply + 16, 4);
    EXPECT_EQ(years, 44);
    ASSERT_EQ(KReceiveCommand(8, 0, reply, &size), KADC_OK);
    std::memcpy(&word, reply + 2, 2);
    // The unknown command's reply carries a non-zero status word.
    EXPECT_NE(word, 0);
    size = 100;
    // A receive buffer smaller than the 512-byte reply is refused, and the size is set to 0 so no
    // partial reply is taken.
    EXPECT_EQ(KReceiveCommand(8, 0, reply, &size), KADC_E_BUFFER);
    EXPECT_EQ(size, 0u);
}

// Device 8.1 declares Ethernet=1 and Ptp=1, so what is saved must be read back as it was given.
TEST_F(KadcSimTest, EthernetAndPtpSettingsAreKeptByDevicesThatHaveThem) {
    ASSERT_EQ(KOpen(8, 1), KADC_OK);
    const uint8_t ip[4] = {10, 1, 2, 3}, mask[4] = {255, 255, 255, 0}, gw[4] = {10, 1, 2, 1};
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9}, duplex = 1, speed = 0;
    ASSERT_EQ(KSaveSettingsEthernet(8, 1, ip, 5000, mask, gw, mac, &duplex, &speed, 30, 77),
              KADC_OK);
    uint8_t rip[4], rmask[4], rgw[4], rmac[6], rduplex = 9, rspeed = 9;
    uint16_t port = 0, timeout = 0;
    int32_t extra = 0;
    ASSERT_EQ(KReadSettingsEthernet(8, 1, rip, &port, rmask, rgw, rmac, &rduplex, &rspeed, &timeout,
                                    &extra),
              KADC_OK);
    EXPECT_EQ(std::memcmp(rip, ip, 4), 0);
    EXPECT_EQ(std::memcmp(rmac, mac, 6), 0);
    EXPECT_EQ(port, 5000);
    EXPECT_EQ(timeout, 30);
    EXPECT_EQ(extra, 77);
    EXPECT_EQ(rspeed, 0);
    ASSERT_EQ(KSaveSettingsPTP(8, 1, 1, 0, 4, 128, 200), KADC_OK);
    uint8_t master = 0, slave = 9, domain = 0, p1 = 0, p2 = 0;
    ASSERT_EQ(KReadSettingsPTP(8, 1, &master, &slave, &domain, &p1, &p2), KADC_OK);
    EXPECT_EQ(master, 1);
    EXPECT_EQ(slave, 0);
    EXPECT_EQ(domain, 4);
    EXPECT_EQ(p2, 200);
    // Device 8.0 is not open in this test, so the open check fails before the device's missing PTP
    // support is looked at.
    EXPECT_EQ(KReadSettingsPTP(8, 0, &master, &slave, &domain, &p1, &p2), KADC_E_NOT_OPEN);
}

// The settings a device starts with come from its section; GPS state is in
// the block of a device that reports it.
TEST_F(KadcSimTest, ConfiguredNetworkPtpAndGpsStateIsWhatTheDeviceReports) {
    UseConfig(
        "[Sim14.0]\nChannels=2\nEthernet=1\nIp=10.0.0.7\nMask=255.255.0.0\nGateway=10.0.0.1\n"
        "IpPort=6000\nMac=00-1A-2B-3C-4D-5E\nIpTimeout=600\nFullDuplex=0\nSpeed100=0\n"
        "EthernetExtra=-3\nPtp=1\nPtpMaster=1\nPtpSlave=0\nPtpDomain=3\nPtpPriority1=10\n"
        "PtpPriority2=20\nGps=1\nGpsOffset=-2\nGpsSatellites=9\nGpsSynchronized=1\n"
        "[Sim14.1]\nChannels=2\n");
    platform::VirtualClock clock(platform::VirtualClock::Mode::Manual);
    platform::ScopedClock use(clock);
    // The wall clock is set to a fixed second so the GPS time can be checked exactly.
    clock.SetWall(platform::WallTime(std::chrono::seconds(1'700'000'000)));
    ASSERT_EQ(KOpen(14, 0), KADC_OK);
    uint8_t ip[4], mask[4], gw[4], mac[6], duplex = 9, speed = 9;
    uint16_t port = 0, timeout = 0;
    int32_t extra = 0;
    ASSERT_EQ(
        KReadSettingsEthernet(14, 0, ip, &port, mask, gw, mac, &duplex, &speed, &timeout, &extra),
        KADC_OK);
    EXPECT_EQ(std::vector<uint8_t>(ip, ip + 4), (std::vector<uint8_t>{10, 0, 0, 7}));
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + 4), (std::vector<uint8_t>{255, 255, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(gw, gw + 4), (std::vector<uint8_t>{10, 0, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6),
              (std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(port, 6000);
    EXPECT_EQ(timeout, 600);
    EXPECT_EQ(duplex, 0);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(extra, -3);
    uint8_t master = 0, slave = 9, domain = 0, p1 = 0, p2 = 0;
    ASSERT_EQ(KReadSettingsPTP(14, 0, &master, &slave, &domain, &p1, &p2), KADC_OK);
    EXPECT_EQ(std::tuple(master, slave, domain, p1, p2), std::tuple(1, 0, 3, 10, 20));

    AdcInfo info{};
    ASSERT_EQ(KGetDataExt(14, 0, &info), KADC_OK);
    // GpsOffset=-2 shifts the reported time two seconds behind the wall clock, split into a low
    // word in SyncState[0] and a high word in SyncState[1].
    EXPECT_NE(info.Features & 0x200, 0);
    const uint64_t time = info.SyncState[0] | static_cast<uint64_t>(info.SyncState[1]) << 32;
    EXPECT_EQ(time, 1'700'000'000u - 2u);
    // SyncFlags[1] and [2] carry GpsSynchronized=1 and GpsSatellites=9 from the section.
    EXPECT_EQ(info.SyncFlags[1], 1);
    EXPECT_EQ(info.SyncFlags[2], 9);
    const uint16_t pps = info.SyncWord & 0xFF;
    // One second later the low byte of SyncWord must differ, and the GPS time must be one second
    // on.
    clock.Advance(1s);
    ASSERT_EQ(KGetDataExt(14, 0, &info), KADC_OK);
    EXPECT_NE(info.SyncWord & 0xFF, pps);  // the pulse of the next second
    EXPECT_EQ(info.SyncState[0], static_cast<uint32_t>(time + 1));

    // A device without them: no GPS bit, no settings.
    ASSERT_EQ(KOpen(14, 1), KADC_OK);
    ASSERT_EQ(KGetDataExt(14, 1, &info), KADC_OK);
    EXPECT_EQ(info.Features & 0x200, 0);
    EXPECT_EQ(info.SyncState[0], 0u);
    EXPECT_EQ(KReadSettingsPTP(14, 1, &master, &slave, &domain, &p1, &p2), KADC_E_UNSUPPORTED);
    EXPECT_EQ(
        KReadSettingsEthernet(14, 1, ip, &port, mask, gw, mac, &duplex, &speed, &timeout, &extra),
        KADC_E_UNSUPPORTED);
}

// "Refuse=" makes writes fail as a device that says no, and keeps what it had.
TEST_F(KadcSimTest, RefusedWritesFailAndChangeNothing) {
    // 14.0 refuses the listed kinds of write, with spaces after commas allowed; 14.1 has the same
    // features without Refuse, so each write is tried on both and must fail only on 14.0.
    UseConfig(
        "[Sim14.0]\nChannels=2\nFrequencies=1000,2000\nFrequency=1000\nDacChannels=1\n"
        "DacFrequencies=1000,10000\nDacFrequency=1000\nDigitalLines=4\nEthernet=1\nPtp=1\n"
        "Refuse=Ethernet, Ptp,Frequency,Digital,Sync\n"
        "[Sim14.1]\nChannels=2\nFrequencies=1000,2000\nDigitalLines=4\nEthernet=1\nPtp=1\n");
    ASSERT_EQ(KOpen(14, 0), KADC_OK);
    ASSERT_EQ(KOpen(14, 1), KADC_OK);
    const uint8_t ip[4] = {1, 2, 3, 4}, mac[6] = {}, on = 1;
    double set = 0;
    AdcInfo info{};
    for (int n : {0, 1}) {
        const int32_t want = n == 0 ? KADC_E_DEVICE : KADC_OK;
        SCOPED_TRACE(n);
        EXPECT_EQ(KSaveSettingsEthernet(14, n, ip, 1, ip, ip, mac, &on, &on, 5, 0), want);
        EXPECT_EQ(KSaveSettingsPTP(14, n, 1, 1, 1, 1, 1), want);
        EXPECT_EQ(KSetFreqADC(14, n, 2000, &set), want);
        EXPECT_EQ(KSetDigOutput(14, n, 0x3), want);
        EXPECT_EQ(KSetDigOutEnable(14, n, 0x3), want);
        EXPECT_EQ(KSetBitDigOutput(14, n, 2), want);
        // KSetMasterSynchr falls under Sync; AdcPutInfo with a changed EnaExtFreq is refused on
        // 14.0 as well.
        EXPECT_EQ(KSetMasterSynchr(14, n, 1), want);
        ASSERT_EQ(AdcGetInfo(14, n, &info), KADC_OK);
        info.EnaExtFreq = 1;
        EXPECT_EQ(AdcPutInfo(14, n, &info), want);
    }
    // The DAC rate is refused too under Frequency.
    EXPECT_EQ(KSetFreqDAC(14, 0, 10000, &set), KADC_E_DEVICE);
    // Writing what the device already has is no change and goes through.
    EXPECT_EQ(KSetFreqADC(14, 0, 1000, &set), KADC_OK);
    // After the refused writes, 14.0 still shows the values it started with: its configured rates,
    // no digital output or enable, no external frequency.
    ASSERT_EQ(KGetDataExt(14, 0, &info), KADC_OK);
    EXPECT_EQ(info.FreqADC, 1000.0);
    EXPECT_EQ(info.FreqDAC, 1000.0);
    EXPECT_EQ(info.DigitalOutput, 0u);
    EXPECT_EQ(info.DigitalOutEnable, 0u);
    EXPECT_EQ(info.EnaExtFreq, 0);
    int32_t role = 9;
    ASSERT_EQ(KGetMasterSynchr(14, 0, &role), KADC_OK);
    EXPECT_EQ(role, 0);
    uint8_t master = 9, slave = 9, domain = 9, p1 = 9, p2 = 9;
    ASSERT_EQ(KReadSettingsPTP(14, 0, &master, &slave, &domain, &p1, &p2), KADC_OK);
    // The section gives no PTP or Ethernet values, so these are the values the device starts with,
    // kept through the refusals.
    EXPECT_EQ(std::tuple(master, slave, domain, p1, p2), std::tuple(0, 1, 0, 128, 128));
    uint8_t rip[4], rmask[4], rgw[4], rmac[6], fd, sp;
    uint16_t port, timeout;
    int32_t extra;
    ASSERT_EQ(
        KReadSettingsEthernet(14, 0, rip, &port, rmask, rgw, rmac, &fd, &sp, &timeout, &extra),
        KADC_OK);
    EXPECT_EQ(std::vector<uint8_t>(rip, rip + 4), (std::vector<uint8_t>{192, 168, 0, 10}));
    EXPECT_EQ(timeout, 60);
}

// A second process drives the same simulated device: what it sets, this one
// sees; the command lock it holds refuses us until it dies.
TEST_F(KadcSimTest, TwoProcessesShareOneDeviceAndItsCommandLock) {
    // One pipe reports the child's result to the parent, the other holds the child until the
    // parent has checked the lock.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        double f = 0;
        // The child opens the device, sets 2000 Hz and takes the command lock, then reports 'y'
        // only if all three worked.
        char ok = (KOpen(8, 0) == KADC_OK && KSetFreqADC(8, 0, 2000, &f) == KADC_OK &&
                   KExclusive1Open(8, 0) == KADC_OK)
                      ? 'y'
                      : 'n';
        (void)!write(toParent[1], &ok, 1);
        char go = 0;
        (void)!read(toChild[0], &go, 1);
        // _exit skips the close, so the lock and the open are left to be found held by a dead
        // process.
        _exit(0);  // dies holding the lock and the device
    }
    char ok = 0;
    ASSERT_EQ(read(toParent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    double f = 0;
    ASSERT_EQ(KGetFreqADC(8, 0, &f), KADC_OK);
    // The rate set in the other process is seen here, so the device's state is shared between
    // processes.
    EXPECT_EQ(f, 2000);
    EXPECT_EQ(KExclusive1Open(8, 0), KADC_E_LOCKED);
    EXPECT_EQ(KExclusive1Close(8, 0), KADC_E_LOCKED);  // not ours to release
    const char go = 1;
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    // Once the child has been reaped, the lock whose holder is dead can be taken.
    EXPECT_EQ(KExclusive1Open(8, 0), KADC_OK);
    EXPECT_EQ(KExclusive1Close(8, 0), KADC_OK);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

// Another process that has device 8.0 open, after setting its rate to 2000 Hz.
// End() lets it die without closing (it is killed, or crashes); Close()
// closes first.
class OtherUser {
public:
    // If a pipe cannot be made, no child is forked and Ok() stays false.
    OtherUser() {
        if (pipe(toChild_) != 0 || pipe(toParent_) != 0)
            return;
        pid_ = fork();
        // The child opens 8.0, sets 2000 Hz, reports, then waits for 'c' (close and report the
        // close) or any other byte (report the open again and exit still holding the device).
        if (pid_ == 0) {
            double f = 0;
            char ok = KOpen(8, 0) == KADC_OK && KSetFreqADC(8, 0, 2000, &f) == KADC_OK ? 'y' : 'n';
            (void)!write(toParent_[1], &ok, 1);
            char what = 0;
            (void)!read(toChild_[0], &what, 1);
            if (what == 'c')
                ok = KClose(8, 0) == KADC_OK ? 'y' : 'n';
            (void)!write(toParent_[1], &ok, 1);
            _exit(0);
        }
        // The constructor waits for the child's first report, so the device is open in the other
        // process when it returns.
        if (pid_ > 0)
            (void)!read(toParent_[0], &ok_, 1);
    }
    // A child still running at destruction is killed and reaped so no process is left holding the
    // device; close on a -1 descriptor only fails.
    ~OtherUser() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]})
            close(fd);
    }
    bool Ok() const { return ok_ == 'y'; }
    pid_t Pid() const { return pid_; }
    // Sends the command, waits for the reply, and reaps the child; pid_ is set to -1 so the
    // destructor does not kill again.
    bool End(char what = 'e') {
        char ok = 0;
        (void)!write(toChild_[1], &what, 1);
        (void)!read(toParent_[0], &ok, 1);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return ok == 'y';
    }
    bool Close() { return End('c'); }

private:
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
    pid_t pid_ = -1;
    char ok_ = 0;
};

// Device 8.0's object as any process of the user can map and write it.
std::unique_ptr<ipc::SharedMemory> MapDevice() {
    // The object's size is not known here, so it is taken from the file under /dev/shm; no file
    // gives null, which tests use to see that the object was removed.
    const std::string name = ipc::SharedMemoryName("kadc-sim-8-0");
    struct stat st {};
    if (stat(("/dev/shm" + name).c_str(), &st) != 0)
        return nullptr;
    return ipc::SharedMemory::Open(name, static_cast<std::size_t>(st.st_size));
}

// Treats the start of the mapping as the device's state, so a test can write into it as another
// process could.
SimDevice::State& StateOf(ipc::SharedMemory& shm) {
    return *static_cast<SimDevice::State*>(shm.Data());
}

// What another process can leave in the device's object. The device opens
// and runs whatever it holds: a field out of its bounds is checked before
// use, a lock word nobody will let go of (a live process's id in it) ends
// the wait and the object is made anew.
TEST_F(KadcSimTest, WhatAnotherUserWroteIntoTheStateIsCheckedBeforeUse) {
    struct Case {
        const char* what;
        std::function<void(SimDevice::State&)> spoil;
        // The other user's 2000 Hz, or the configured 1000 Hz of a rate put
        // back or of a fresh object.
        double rate = 2000;
    };
    // The parent of the test process is alive for the whole test, so its id works as a live
    // process that will never release a lock.
    const std::int32_t live = static_cast<std::int32_t>(getppid());
    const Case cases[] = {
        {"ring size 0", [](SimDevice::State& s) { s.Info.SizeBufferADC = 0; }},
        {"ring size past the ring", [](SimDevice::State& s) { s.Info.SizeBufferADC = 0x7ffffff0; }},
        {"channel count", [](SimDevice::State& s) { s.Info.QuantityChannelADC = 65535; }},
        {"words per sample", [](SimDevice::State& s) { s.Info.WordsADC = 9; }},
        {"rate not a number", [](SimDevice::State& s) { s.Info.FreqADC = std::nan(""); }, 1000},
        {"rate out of range", [](SimDevice::State& s) { s.Info.FreqADC = 1e300; }, 1000},
        {"frames made", [](SimDevice::State& s) { s.AdcFrames = INT64_MAX; }},
        {"start of the stream", [](SimDevice::State& s) { s.AdcBaseNs = INT64_MIN; }},
        {"gain code", [](SimDevice::State& s) { s.Info.KodAmplify[0] = 250; }},
        {"resolution", [](SimDevice::State& s) { s.Info.ResolutionChannel[0] = std::nanf(""); }},
        {"ring words", [](SimDevice::State& s) { s.RingWords = 0x7ffffff0; }, 1000},
        {"ring position", [](SimDevice::State& s) { s.Info.Pointer = 0xFFFFFFF0u; }},
        {"a live process's id in the lock word",
         [live](SimDevice::State& s) { std::memcpy(&s.Mutex, &live, sizeof live); }, 1000},
    };
    // Each case starts a fresh other user, so the object exists and holds that user's 2000 Hz
    // before it is spoiled.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OtherUser other;
        ASSERT_TRUE(other.Ok());
        {
            // The mapping is dropped at the end of the block, before this process opens the
            // device.
            auto shm = MapDevice();
            ASSERT_NE(shm, nullptr);
            c.spoil(StateOf(*shm));
        }
        ASSERT_EQ(KOpen(8, 0), KADC_OK);
        double f = 0;
        ASSERT_EQ(KGetFreqADC(8, 0, &f), KADC_OK);
        EXPECT_EQ(f, c.rate);
        AdcInfo info{};
        ASSERT_EQ(KGetDataExt(8, 0, &info), KADC_OK);
        // The other user never started the ADC, so the position must still be within the ring.
        EXPECT_LT(info.Pointer, 4000u) << "stopped";
        ASSERT_EQ(AdcStart(8, 0), KADC_OK);
        // No virtual clock is installed here, so real sleeps let the device make frames on the
        // state it read.
        for (int i = 0; i < 3; ++i) {
            usleep(2000);
            ASSERT_EQ(KGetDataExt(8, 0, &info), KADC_OK);
        }
        // Whatever was spoiled, the running device reports its configured ring and channel count,
        // and a position on a whole frame of four words.
        EXPECT_EQ(info.SizeBufferADC, 4000u);
        EXPECT_EQ(info.QuantityChannelADC, 4);
        EXPECT_LT(info.Pointer, info.SizeBufferADC);
        EXPECT_EQ(info.Pointer % 4, 0u);
        AdcStop(8, 0);
        EXPECT_EQ(KClose(8, 0), KADC_OK);
        EXPECT_TRUE(other.Close());
        // The other user's close is the last one, so the object's name is gone afterwards.
        EXPECT_EQ(MapDevice(), nullptr) << "the last user removes it";
    }
}

// An object that no live process holds (its users were killed), or that is
// not a sound one of this configuration, is made anew, never refused: the
// device opens at its configured rate, and the name is left to its last user.
TEST_F(KadcSimTest, AStaleDamagedOrForeignObjectIsMadeAnew) {
    // Cases marked killed have no live user; the rest keep the other user open while the object is
    // spoiled, to check it is replaced under a live user too.
    const std::string name = "/dev/shm" + ipc::SharedMemoryName("kadc-sim-8-0");
    struct Case {
        const char* what;
        std::function<void()> spoil;
        bool killed = true;  // the other user died holding it
    };
    const Case cases[] = {
        {"as its killed user left it", [] {}},
        {"lock word of a live process",
         [] {
             const std::int32_t live = static_cast<std::int32_t>(getppid());
             std::memcpy(&StateOf(*MapDevice()).Mutex, &live, sizeof live);
         }},
        // An opener without a start time is no process's, whoever has its id.
        {"every opener process 1 without a start time",
         [] {
             auto shm = MapDevice();
             for (auto& o : StateOf(*shm).Openers)
                 o = {1, 0};
         }},
        {"marked removed, with such an opener",
         [] {
             auto shm = MapDevice();
             StateOf(*shm).Removed = 1;
             StateOf(*shm).Openers[0] = {1, 0};
         }},
        {"marked removed while its user runs", [] { StateOf(*MapDevice()).Removed = 1; }, false},
        {"damaged head", [] { StateOf(*MapDevice()).Magic = 0; }, false},
        {"made for another configuration", [] { StateOf(*MapDevice()).ConfigHash ^= 1; }, false},
        {"another size", [&] { ASSERT_EQ(truncate(name.c_str(), 4096), 0); }, false},
        {"a FIFO in its place",
         [&] {
             ASSERT_EQ(unlink(name.c_str()), 0);
             ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OtherUser other;
        ASSERT_TRUE(other.Ok());
        // End without a close leaves the object as a killed user would.
        if (c.killed)
            other.End();
        c.spoil();
        ASSERT_EQ(KOpen(8, 0), KADC_OK);
        double f = 0;
        ASSERT_EQ(KGetFreqADC(8, 0, &f), KADC_OK);
        // The configured 1000 Hz rather than the other user's 2000 Hz shows the object was made
        // anew.
        EXPECT_EQ(f, 1000);
        std::int32_t channels = 0;
        EXPECT_EQ(KGetQuantityChannelADC(8, 0, &channels), KADC_OK);
        EXPECT_EQ(channels, 4);
        // The other user's close leaves the new object alone.
        if (!c.killed) {
            // Closing the other user must not remove the object this process now uses.
            EXPECT_TRUE(other.Close());
        }
        auto shm = MapDevice();
        ASSERT_NE(shm, nullptr);
        // This process being the first opener shows the object is a new one, not the spoiled one.
        EXPECT_EQ(StateOf(*shm).Openers[0].Pid, getpid());
        EXPECT_EQ(KClose(8, 0), KADC_OK);
        EXPECT_EQ(MapDevice(), nullptr);
    }
}

// An object that another process of the user cuts short under an open device
// ends nothing: the ring taken before reads zeros, and every call on the
// device fails as on a device that is lost (KADC_E_NOT_OPEN) until it is
// closed. The close takes the dead object's name away, and the next open
// makes the object anew.
TEST_F(KadcSimTest, AnObjectCutShortUnderAnOpenDeviceLosesItWithoutAFault) {
    const std::string path = "/dev/shm" + ipc::SharedMemoryName("kadc-sim-8-0");
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    void* ring = nullptr;
    std::int32_t words = 0;
    ASSERT_EQ(KGetBufferADC(8, 0, &ring, &words), KADC_OK);
    ASSERT_EQ(AdcStart(8, 0), KADC_OK);
    AdcInfo info{};
    ASSERT_EQ(KGetDataExt(8, 0, &info), KADC_OK);

    // Cutting the object to zero bytes under the open device; the ring was taken before this.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    // volatile forces each word to be read from the mapping, so the loop really touches the
    // cut-short pages.
    const auto* samples = static_cast<const volatile std::int16_t*>(ring);
    int nonzero = 0;
    for (std::int32_t i = 0; i < words; ++i)
        nonzero += samples[i] != 0 ? 1 : 0;
    EXPECT_EQ(nonzero, 0);
    double f = 0;
    const struct {
        const char* call;
        std::int32_t result;
    } calls[] = {
        {"KGetDataExt", KGetDataExt(8, 0, &info)},
        {"KGetBufferADC", KGetBufferADC(8, 0, &ring, &words)},
        {"KSetFreqADC", KSetFreqADC(8, 0, 2000, &f)},
        {"AdcStop", AdcStop(8, 0)},
        {"KExclusive1Open", KExclusive1Open(8, 0)},
    };
    // Every call after the cut fails with KADC_E_NOT_OPEN, as for a lost device.
    for (const auto& c : calls)
        EXPECT_EQ(c.result, KADC_E_NOT_OPEN) << c.call;
    EXPECT_EQ(KClose(8, 0), KADC_OK);
    struct stat st {};
    // The close removes the dead object's name, so lstat finds nothing there.
    EXPECT_NE(lstat(path.c_str(), &st), 0);

    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    ASSERT_EQ(KGetFreqADC(8, 0, &f), KADC_OK);
    // The next open makes a new object at the configured 1000 Hz.
    EXPECT_EQ(f, 1000);
    EXPECT_EQ(KClose(8, 0), KADC_OK);
    EXPECT_EQ(MapDevice(), nullptr);
}

// An object in the device's place that cannot be taken (a folder, one open to
// other users, another user's) is left alone, and the open says which object
// and why instead of a silent failure.
TEST_F(KadcSimTest, AnObjectThatCannotBeTakenIsLeftAloneAndNamed) {
    const std::string path = "/dev/shm" + ipc::SharedMemoryName("kadc-sim-8-0");
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: cannot be made here
        std::string says;
    };
    // The mode is set again with fchmod because open's mode is filtered by the umask; fchown to
    // another user works only for the superuser.
    const auto regular = [&](mode_t mode, uid_t owner) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        const bool made = fd >= 0 && fchmod(fd, mode) == 0 && fchown(fd, owner, owner) == 0;
        if (fd >= 0)
            close(fd);
        return made;
    };
    const Case cases[] = {
        {"a folder", [&] { return mkdir(path.c_str(), 0700) == 0; },
         "its object " + path + " is a folder, which cannot be removed"},
        {"open to other users", [&] { return regular(0644, geteuid()); },
         "its object " + path + " is open to other users (mode 0644); it is left alone"},
        {"another user's", [&] { return geteuid() == 0 && regular(0600, 65534); },
         "its object " + path + " belongs to another user (65534); it is left alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that cannot be set up removes whatever it left and is skipped.
        if (!c.make()) {
            std::remove(path.c_str());
            continue;  // another user's object needs the superuser
        }
        // The open fails with KADC_E_NO_DEVICE, and KGetOpenError gives the object's path and the
        // reason.
        EXPECT_EQ(KOpen(8, 0), KADC_E_NO_DEVICE);
        char why[512] = {};
        EXPECT_EQ(KGetOpenError(8, 0, why, sizeof why), KADC_E_NO_DEVICE);
        EXPECT_EQ(std::string(why), c.says);
        struct stat st {};
        // The object must still be there: the library does not remove what it cannot take.
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << "left alone";
        EXPECT_EQ(std::remove(path.c_str()), 0);
        // The way clear, the device opens, and has nothing more to say.
        ASSERT_EQ(KOpen(8, 0), KADC_OK);
        // After a good open the stored reason is cleared.
        EXPECT_EQ(KGetOpenError(8, 0, why, sizeof why), KADC_OK);
        EXPECT_EQ(std::string(why), "");
        EXPECT_EQ(KClose(8, 0), KADC_OK);
    }
}

// A server killed on 8 channels at 1000 Hz and started again on 3 channels
// at 5000 Hz runs on its new configuration.
TEST_F(KadcSimTest, AConfigurationChangedWhileNobodyRanIsWhatTheDeviceShows) {
    // The killed user leaves an object made for 8 channels at 1000 Hz.
    UseConfig("[Sim8.0]\nChannels=8\nFrequency=1000\n");
    {
        OtherUser killed;
        ASSERT_TRUE(killed.Ok());
        killed.End();
    }
    // The new configuration differs, so the open must not take the leftover object and shows 3
    // channels at 5000 Hz.
    UseConfig("[Sim8.0]\nChannels=3\nFrequency=5000\n");
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    std::int32_t channels = 0;
    double f = 0;
    EXPECT_EQ(KGetQuantityChannelADC(8, 0, &channels), KADC_OK);
    EXPECT_EQ(channels, 3);
    EXPECT_EQ(KGetFreqADC(8, 0, &f), KADC_OK);
    EXPECT_EQ(f, 5000);
    EXPECT_EQ(KClose(8, 0), KADC_OK);
}

}  // namespace
}  // namespace velkor::kadc
