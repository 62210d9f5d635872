// The data server's acquisition over a network module: the device scan finds
// the simulated module through KADC and the real driver library, and the
// reader thread turns the module's stream into calibrated floats.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "AcquisitionFixture.h"
#include "KnetModuleFixture.h"
#include "SimulatedSignal.h"
#include "velkor/dataserver/ReaderThread.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/Wait.h"

namespace velkor::dataserver {
namespace {

using velkor::testing::WaitUntil;

class KnetAcquisitionTest : public AcquisitionTest,
                            public ::testing::WithParamInterface<KnetFamily> {
protected:
    int SlotOf(int c) const {
        for (int s = 0; s < info_->QuantityChannel; ++s)
            if (info_->Chan[s].Kind == 0 && info_->Chan[s].ModuleIndex == 0 &&
                info_->Chan[s].ChannelIndex == c)
                return s;
        return -1;
    }

    std::unique_ptr<sim::knetmod::Module> module_;
    KnetRuntime runtime_;
};

TEST_P(KnetAcquisitionTest, ModuleSamplesReachTheRingsCalibrated) {
    const KnetFamily& fam = GetParam();
    auto config = SimModuleOf(fam);
    // Slow enough that the driver's ring does not wrap while the test looks.
    config.blocksPerSecond = 25;
    module_ = StartModule(config);
    ASSERT_TRUE(module_);
    UseDevices(KnetConfig(KNET_LIB_DIR, fam.Type, module_->Port()));
    info_->Client[1].InUse = 1;  // a client without a window keeps the server running

    StartUpDevices(ctx_);
    ASSERT_EQ(info_->QuantityModule, 1);
    EXPECT_EQ(info_->Demo, 0);
    const SrvModule& mod = info_->Module[0];
    EXPECT_EQ(mod.typeADC, fam.Type);
    EXPECT_EQ(mod.nDSP, kModuleNumber);
    EXPECT_STREQ(mod.NameDevice, fam.ModuleName);
    EXPECT_EQ(Logged("Open ADC typeADC " + std::to_string(fam.Type) + ", nDSP 67"), 1);
    StartUpChannels(ctx_);
    const int n = mod.Info.QuantityChannelADCWork;
    ASSERT_EQ(n, 8);
    ASSERT_NE(ctx_.Adc[0].Ring, nullptr);

    CReaderThread reader(ctx_);
    ASSERT_TRUE(reader.Start());
    std::int32_t on = 0;
    ASSERT_EQ(AdcGetStart(fam.Type, kModuleNumber, &on), KADC_OK);
    EXPECT_EQ(on, 1);
    const std::int64_t spb = mod.Info.SamplesPerBlockADC;
    ASSERT_GT(spb, 0);
    const int first = SlotOf(0);
    ASSERT_GE(first, 0);
    // A few blocks of every channel; the passes do not wait for one another.
    ASSERT_TRUE(WaitUntil([&] {
        reader.Pass();
        return info_->PhysChan[first].Total >= 4 * spb / n;
    }));
    reader.End();
    ASSERT_EQ(AdcGetStart(fam.Type, kModuleNumber, &on), KADC_OK);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(module_->GetStats().protocolErrors, 0u);

    // The server read the driver's ring from its start (it has not wrapped):
    // frame k of channel c is sample k * n + c there, of one word, or of two
    // for a 32-bit module.
    const knet::AdcInfo& b = mod.Info;
    const bool wide = b.BitsADC > 16;
    const std::int16_t* raw = ctx_.Adc[0].Ring;
    const std::int64_t words = wide ? 2 : 1;
    for (int c = 0; c < n; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const int s = SlotOf(c);
        ASSERT_GE(s, 0);
        const SrvChannel& slot = info_->Chan[s];
        const SrvPhysChan& p = info_->PhysChan[s];
        const double resolution =
            b.ResolutionChannel[0] > 0 ? b.ResolutionChannel[c] : b.DigitalResolution;
        ASSERT_GT(resolution, 3e-11);
        ASSERT_LE(resolution, 0.003);
        EXPECT_NEAR(slot.Scale, resolution / b.Amplify[c] / 0.001, 1e-6 * slot.Scale);
        ASSERT_GT(p.Total, 0);
        ASSERT_LE(p.Total * n * words, ctx_.Adc[0].RingWords);
        EXPECT_EQ(p.PointFile[0], p.Total);
        EXPECT_EQ(std::int64_t{p.PointFile[1]} * 10 + p.Pending[0], p.Total);
        std::int64_t nonzero = 0;
        for (std::int64_t k = 0; k < p.Total; ++k) {
            const std::int16_t* at = raw + (k * n + c) * words;
            float expected = 0;
            if (wide) {
                std::int32_t v = 0;
                std::memcpy(&v, at, sizeof v);
                expected = static_cast<float>(v) * slot.Scale;
                expected = expected - slot.Offset;
                expected = std::bit_cast<float>(std::bit_cast<std::uint32_t>(expected) & ~1u);
                nonzero += v != 0 ? 1 : 0;
            } else {
                expected = static_cast<float>(*at) * slot.Scale;
                expected = expected - slot.Offset;
                nonzero += *at != 0 ? 1 : 0;
            }
            ASSERT_EQ(Ring(s, 0)[k], expected) << "frame " << k;
        }
        // The module's samples, not an empty ring.
        EXPECT_GT(nonzero, p.Total / 2);
    }
}

// The simulated module streams at the rate the driver labels its channels
// with: counted against the module's own clock, so a busy machine that
// delays the reader does not change what is measured.
TEST_P(KnetAcquisitionTest, TheModuleStreamsAtItsLabelledRate) {
    const KnetFamily& fam = GetParam();
    auto config = SimModuleOf(fam);
    config.paceByFrequency = true;
    module_ = StartModule(config);
    ASSERT_TRUE(module_);
    UseDevices(KnetConfig(KNET_LIB_DIR, fam.Type, module_->Port()));
    info_->Client[1].InUse = 1;
    StartUpDevices(ctx_);
    ASSERT_EQ(info_->QuantityModule, 1);
    StartUpChannels(ctx_);
    const SrvModule& mod = info_->Module[0];
    const int n = mod.Info.QuantityChannelADCWork;
    ASSERT_GT(n, 0);
    double labelled = 0;
    ASSERT_EQ(KGetFreqADC(fam.Type, kModuleNumber, &labelled), KADC_OK);
    EXPECT_EQ(labelled, sim::knetmod::Module::LabelledFrequency(config));

    CReaderThread reader(ctx_);
    ASSERT_TRUE(reader.Start());
    const int first = SlotOf(0);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            reader.Pass();
            return module_->GetStats().adcSeconds >= 10.0;
        },
        std::chrono::seconds(120)));
    const sim::knetmod::Module::Stats stats = module_->GetStats();
    // A block holds words; a sample of a 32-bit module takes two of them.
    const int words = mod.Info.BitsADC > 16 ? 2 : 1;
    // What the server took of channel 0: every block the module sent, less
    // what is still on its way (the last pass, a block being written).
    ASSERT_TRUE(WaitUntil([&] {
        reader.Pass();
        return info_->PhysChan[first].Total * n * words >=
               static_cast<std::int64_t>(stats.adcBlocksSent - 4) * stats.adcSamplesPerBlock;
    }));
    reader.End();
    ASSERT_GT(stats.adcSamplesPerBlock, 0u);
    const double perChannel =
        static_cast<double>(stats.adcBlocksSent) * stats.adcSamplesPerBlock / (n * words);
    const double expected = labelled * stats.adcSeconds;
    EXPECT_NEAR(perChannel, expected, expected * 0.01)
        << stats.adcBlocksSent << " blocks of " << stats.adcSamplesPerBlock << " words of " << words
        << "-word samples in " << stats.adcSeconds << " s";
    EXPECT_NEAR(stats.adcBlocksPerSecond * stats.adcSamplesPerBlock / (n * words), labelled,
                1e-6 * labelled);
}

// A module channel's range, what the data-server control answers for it, is
// the module's +-10 V input in the channel's units (millivolts by default),
// whatever the width of the samples the module streams.
TEST_P(KnetAcquisitionTest, AModuleChannelsRangeIsItsTenVoltInput) {
    const KnetFamily& fam = GetParam();
    module_ = StartModule(SimModuleOf(fam));
    ASSERT_TRUE(module_);
    UseDevices(KnetConfig(KNET_LIB_DIR, fam.Type, module_->Port()));
    info_->Client[1].InUse = 1;
    StartUpDevices(ctx_);
    ASSERT_EQ(info_->QuantityModule, 1);
    StartUpChannels(ctx_);
    const int n = info_->Module[0].Info.QuantityChannelADCWork;
    ASSERT_GT(n, 0);
    for (int c = 0; c < n; ++c) {
        const int s = SlotOf(c);
        ASSERT_GE(s, 0) << "channel " << c;
        const SrvChannel& slot = info_->Chan[s];
        EXPECT_NEAR(slot.FullScale * std::fabs(slot.Scale), 10000.0, 1.0)
            << "channel " << c << ": " << slot.FullScale << " counts of " << slot.Scale << " mV";
    }
}

// A module that goes away: its loss and its return are logged by name, and
// its channels are absent (what a client shows as such) until it is back.
TEST_P(KnetAcquisitionTest, ALostModuleIsLoggedByNameAndItsChannelsAreAbsentUntilItReturns) {
    const KnetFamily& fam = GetParam();
    auto config = SimModuleOf(fam);
    config.blocksPerSecond = 25;
    module_ = StartModule(config);
    ASSERT_TRUE(module_);
    const std::uint16_t port = module_->Port();
    UseDevices(KnetConfig(KNET_LIB_DIR, fam.Type, port, 500));
    info_->Client[1].InUse = 1;
    StartUpDevices(ctx_);
    ASSERT_EQ(info_->QuantityModule, 1);
    StartUpChannels(ctx_);
    CReaderThread reader(ctx_);
    ASSERT_TRUE(reader.Start());
    const int first = SlotOf(0);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitUntil([&] {
        reader.Pass();
        return info_->PhysChan[first].Total > 0;
    }));

    module_->Stop();
    ++ctx_.DeviceChanges;  // what the Ethernet watcher counts when it is gone
    const std::string name = std::string("module ") + fam.ModuleName + " (type " +
                             std::to_string(fam.Type) + ", serial ";
    ASSERT_TRUE(WaitUntil([&] {
        reader.Pass();
        return Logged(name) >= 1;
    })) << ::testing::PrintToString(LogTexts())
        << info_->QuantityModule;
    EXPECT_EQ(Logged("does not answer; its channels are absent until it returns"), 1);
    EXPECT_EQ(info_->Chan[first].Kind, 5);
    // More passes while it is away say nothing more.
    for (int i = 0; i < 5; ++i)
        reader.Pass();
    EXPECT_EQ(Logged("does not answer"), 1);
    // The devices' restart is said once, with its cause: the module's loss
    // when a read found it gone first, else the change the watcher counted (a
    // busy host may reopen the devices before a read fails).
    const std::string restart = "KivServer: every module stops and starts again: ";
    const int byLoss = Logged(restart + name);
    EXPECT_EQ(Logged(restart), 1) << ::testing::PrintToString(LogTexts());
    EXPECT_EQ(byLoss + Logged(restart + "a device came or went"), 1)
        << ::testing::PrintToString(LogTexts());

    module_ = std::make_unique<sim::knetmod::Module>(config);
    ASSERT_TRUE(module_->Start(port));
    // What the Ethernet watcher counts while a module comes back: it looks
    // again until the module is ready.
    int passes = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (passes++ % 20 == 0)
            ++ctx_.DeviceChanges;
        reader.Pass();
        return Logged("answers again") == 1;
    })) << ::testing::PrintToString(LogTexts());
    // Its loss and its return, and the restart of the devices as it went
    // when that named it.
    EXPECT_EQ(Logged(name), 2 + byLoss) << ::testing::PrintToString(LogTexts());
    ASSERT_TRUE(WaitUntil([&] {
        reader.Pass();
        return info_->QuantityChannel > 0 && info_->Chan[SlotOf(0) < 0 ? 0 : SlotOf(0)].Kind == 0;
    }));
    reader.End();
}

// A change of the module's entry in the device list restarts the module
// alone. Its stop takes the module a while (it drains its stream); the
// simulated device beside it is read on meanwhile and never restarted: its
// numbering stays, every sample of it in order in its ring.
TEST_P(KnetAcquisitionTest, AChangedEntryRestartsTheModuleAloneBesideASimulatedDevice) {
    const KnetFamily& fam = GetParam();
    auto config = SimModuleOf(fam);
    config.blocksPerSecond = 25;
    module_ = StartModule(config);
    ASSERT_TRUE(module_);
    constexpr double kSignalHz = 10;
    constexpr double kAmplitude = 0.5;
    UseDevices(KnetConfig(KNET_LIB_DIR, fam.Type, module_->Port()) +
               "[Sim8.0]\nSerial=8\nChannels=2\nFrequencies=1000\nFrequency=1000\nSignalHz=10\n"
               "SignalAmplitude=0.5\n");
    info_->Client[1].InUse = 1;
    StartUpDevices(ctx_);
    ASSERT_EQ(info_->QuantityModule, 2);
    ASSERT_EQ(info_->Module[1].typeADC, fam.Type);  // after the simulated device
    StartUpChannels(ctx_);
    CReaderThread reader(ctx_);
    ASSERT_TRUE(reader.Start());
    const int moduleSlot = 2;
    ASSERT_TRUE(WaitUntil([&] {
        reader.Pass();
        return info_->PhysChan[moduleSlot].Total > 0;
    }));

    std::string list = velkor::testing::ReadFile(ctx_.ListPath);
    const auto entry = list.find("type=\"" + std::to_string(fam.Type) + "\"");
    ASSERT_NE(entry, std::string::npos) << list;
    const auto mask = list.find("<Channel>255</Channel>", entry);
    ASSERT_NE(mask, std::string::npos) << list;
    list.replace(mask, 22, "<Channel>127</Channel>");
    velkor::testing::WriteFile(ctx_.ListPath, list);
    const std::int64_t moduleStart = info_->PhysChan[moduleSlot].StartSample;
    ASSERT_TRUE(WaitUntil([&] {
        reader.Pass();
        return info_->PhysChan[moduleSlot].StartSample != moduleStart;
    }));
    EXPECT_EQ(info_->Module[1].Info.Channel, 127u);
    EXPECT_EQ(info_->Chan[moduleSlot + 7].Kind, 4);
    std::int32_t on = 0;
    ASSERT_EQ(AdcGetStart(fam.Type, kModuleNumber, &on), KADC_OK);
    EXPECT_EQ(on, 1);
    for (int i = 0; i < 50; ++i)
        reader.Pass();
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE("the simulated device's channel " + std::to_string(c));
        const SrvPhysChan& p = info_->PhysChan[c];
        EXPECT_EQ(info_->Chan[c].Kind, 0);
        EXPECT_EQ(p.StartSample, 0);
        ASSERT_GT(p.Total, 0);
        for (std::int64_t k = 0; k < p.Total; ++k)
            ASSERT_EQ(Ring(c, 0)[k], SimulatedSample(info_->Module[0].Info, info_->Chan[c], c, k,
                                                     kSignalHz, kAmplitude))
                << "frame " << k;
    }
    reader.End();
}

INSTANTIATE_TEST_SUITE_P(Families, KnetAcquisitionTest, ::testing::Values(kE611, kE622),
                         FamilyName);

}  // namespace
}  // namespace velkor::dataserver
