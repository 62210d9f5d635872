#include "velkor/dataserver/ReaderThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <thread>

#include "AcquisitionFixture.h"
#include "SimulatedSignal.h"
#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/ClientRequests.h"
#include "velkor/dataserver/WatchdogHook.h"
#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"
#include "velkor/testing/Wait.h"

namespace velkor::dataserver {
namespace {

using namespace std::chrono_literals;

constexpr double kSignalHz = 10;
constexpr double kAmplitude = 0.5;

// Two modules: 16-bit, 4 channels at 1 kHz, and 32-bit, 2 channels at 500 Hz.
std::string Module16(int type = 8) {
    return "[Sim" + std::to_string(type) +
           ".0]\nSerial=11\nChannels=4\nFrequencies=1000\nFrequency=1000\nSignalHz=10\n"
           "SignalAmplitude=0.5\n";
}
std::string Module32() {
    return "[Sim9.0]\nSerial=22\nChannels=2\nBits=32\nFrequencies=500\nFrequency=500\n"
           "Resolution=0.000001\nSignalHz=10\nSignalAmplitude=0.5\n";
}

class ReaderThreadTest : public AcquisitionTest {
protected:
    void Start(const std::string& ini) {
        UseDevices(ini);
        // A client without a window keeps the server running.
        info_->Client[1].InUse = 1;
        StartUpDevices(ctx_);
        StartUpChannels(ctx_);
        ASSERT_TRUE(reader_.Start());
    }

    void Passes(int n) {
        for (int i = 0; i < n; ++i)
            reader_.Pass();
    }

    void RunFor(std::chrono::nanoseconds span) {
        const auto end = clock_.SteadyNow() + span;
        while (clock_.SteadyNow() < end)
            reader_.Pass();
    }

    // What the simulated device put in its ring for frame `frame` of channel
    // `c` of module `m`, as the server must store it in level 0.
    float Expected(int m, int c, std::int64_t frame) const {
        return SimulatedSample(info_->Module[m].Info, info_->Chan[SlotOf(m, c)], c, frame,
                               kSignalHz, kAmplitude);
    }

    int SlotOf(int m, int c) const {
        for (int s = 0; s < info_->QuantityChannel; ++s)
            if (info_->Chan[s].ModuleIndex == m && info_->Chan[s].ChannelIndex == c &&
                info_->Chan[s].Kind != 5)
                return s;
        return -1;
    }

    // Level 0 of the slot of (m, c) holds frames first .. first+count-1 from
    // ring position `at` on.
    void ExpectFrames(int m, int c, std::int32_t at, std::int64_t first, std::int64_t count) {
        const int s = SlotOf(m, c);
        ASSERT_GE(s, 0);
        for (std::int64_t i = 0; i < count; ++i) {
            const float got = Ring(s, 0)[(at + i) % 200'000];
            ASSERT_EQ(got, Expected(m, c, first + i))
                << "module " << m << " channel " << c << " frame " << first + i;
        }
    }

    CReaderThread reader_{ctx_};
};

TEST_F(ReaderThreadTest, AMinuteOfEverySampleAtEveryLevel) {
    Start(Module16() + Module32());
    ASSERT_EQ(info_->QuantityChannel, 6);
    RunFor(60s);
    EXPECT_EQ(info_->Alive, 1);
    EXPECT_EQ(info_->Demo, 0);
    EXPECT_GT(info_->Load, 0.0);
    EXPECT_LT(info_->Load, 0.1);
    for (int m = 0; m < 2; ++m) {
        const double rate = info_->Module[m].Info.FreqADC;
        for (int c = 0; c < info_->Module[m].Info.QuantityChannelADCWork; ++c) {
            SCOPED_TRACE("module " + std::to_string(m) + " channel " + std::to_string(c));
            const SrvPhysChan& p = info_->PhysChan[SlotOf(m, c)];
            // No sample missing and none twice: every frame since the start,
            // but the newest two the device may still be writing.
            EXPECT_GE(p.Total, static_cast<std::int64_t>(rate * 60) - 3);
            EXPECT_LE(p.Total, static_cast<std::int64_t>(rate * 60.1));
            ExpectFrames(m, c, 0, 0, p.Total);
            EXPECT_EQ(p.PointFile[0], p.Total);
            // Each level took ten of the level below for each of its samples.
            std::int64_t below = p.Total;
            for (int k = 1; k < kLevels; ++k) {
                EXPECT_EQ(std::int64_t{p.PointFile[k]} * 10 + p.Pending[k - 1], below) << k;
                below = p.PointFile[k];
            }
            EXPECT_GT(p.PointFile[3], 0);
            EXPECT_GT(info_->Chan[SlotOf(m, c)].Level, 0.0);
        }
    }
    // Level 1 of the 10 Hz channel is the filtered sine.
    const int s = SlotOf(0, 0);
    const double amplitude = kAmplitude / 0.001 * FilterGain(0.01);
    for (int j = 0; j < info_->PhysChan[s].PointFile[1]; ++j) {
        const double t = (10.0 * j + 86) / 1000;
        ASSERT_NEAR(Ring(s, 1)[j], amplitude * std::sin(2 * M_PI * kSignalHz * t), 1.0) << j;
    }
    EXPECT_EQ(closes_.load(), 0);
    reader_.End();
    EXPECT_EQ(info_->Alive, 0);
    std::int32_t on = 1;
    ASSERT_EQ(AdcGetStart(8, 0, &on), KADC_OK);
    EXPECT_EQ(on, 0);
}

TEST_F(ReaderThreadTest, ADeviceLostKeepsItsSlotsAndGetsThemBackWhenFound) {
    Start(Module16() + Module32());
    Passes(100);
    const int lostSlot = SlotOf(1, 0);
    ASSERT_EQ(lostSlot, 4);
    const std::string lostName =
        platform::Utf16FieldToUtf8(info_->ChanParam[info_->Chan[lostSlot].Param].Name, 400);

    // The 32-bit module is unplugged: its channels stay as absent channels.
    UseDevices(Module16());
    Passes(1);
    EXPECT_EQ(info_->QuantityChannel, 6);
    EXPECT_EQ(info_->QuantityModule, 1);
    EXPECT_EQ(info_->Chan[lostSlot].Kind, 5);
    ASSERT_GE(info_->Chan[lostSlot].Param, 400);
    EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[info_->Chan[lostSlot].Param].Name, 400),
              lostName);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(info_->Chan[c].Kind, 0) << c;
    const std::int64_t before = info_->PhysChan[0].Total;
    Passes(100);
    EXPECT_GT(info_->PhysChan[0].Total, before + 900);

    // Plugged in again: back in the same slots, with fresh samples.
    UseDevices(Module16() + Module32());
    Passes(1);
    EXPECT_EQ(info_->QuantityModule, 2);
    EXPECT_EQ(info_->QuantityChannel, 6);
    EXPECT_EQ(SlotOf(1, 0), lostSlot);
    EXPECT_EQ(SlotOf(1, 1), lostSlot + 1);
    EXPECT_LT(info_->Chan[lostSlot].Param, 400);
    const std::int32_t restart = info_->PhysChan[lostSlot].PointFile[0];
    const std::int32_t restart0 = info_->PhysChan[0].PointFile[0];
    Passes(100);
    const std::int64_t taken = Wrap(info_->PhysChan[lostSlot].PointFile[0] - restart, 200'000);
    EXPECT_GT(taken, 450);
    ExpectFrames(1, 0, restart, 0, taken);
    ExpectFrames(0, 3, restart0, 0, Wrap(info_->PhysChan[0].PointFile[0] - restart0, 200'000));
}

TEST_F(ReaderThreadTest, AChangedDeviceListRebuildsTheTableAndRestarts) {
    Start(Module16());
    Passes(50);
    std::string list = velkor::testing::ReadFile(ctx_.ListPath);
    ASSERT_NE(list.find("<Channel>15</Channel>"), std::string::npos) << list;
    // The user disables channel 1 and names channel 2.
    list.replace(list.find("<Channel>15</Channel>"), 21, "<Channel>13</Channel>");
    list.replace(list.find("name=\"Sig_1_3\""), 14, "name=\"Вибрация\"");
    velkor::testing::WriteFile(ctx_.ListPath, list);
    Passes(1);
    EXPECT_EQ(info_->Module[0].Info.Channel, 13u);
    EXPECT_EQ(info_->QuantityChannel, 4);
    EXPECT_EQ(info_->Chan[1].Kind, 4);
    EXPECT_EQ(info_->Chan[2].Kind, 0);
    EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[info_->Chan[2].Param].Name, 400),
              "Вибрация");
    const std::int32_t at = info_->PhysChan[2].PointFile[0];
    Passes(100);
    ExpectFrames(0, 2, at, 0, Wrap(info_->PhysChan[2].PointFile[0] - at, 200'000));
    EXPECT_GT(Wrap(info_->PhysChan[2].PointFile[0] - at, 200'000), 900);
}

// A change of one device's entry reaches that device alone: it restarts at
// its new rate and mask, its first new sample numbered by the time it
// restarted, while the other module's channels never stop, every sample
// since the start in their rings and their numbering as it was.
TEST_F(ReaderThreadTest, AChangedEntryRestartsItsDeviceAloneAndTheOthersStreamOn) {
    std::string ini = Module16() + Module32();
    ini.replace(ini.find("Frequencies=1000"), 16, "Frequencies=1000,2000");
    Start(ini);
    Passes(100);
    std::vector<std::int64_t> starts;
    for (int c = 0; c < 2; ++c)
        starts.push_back(info_->PhysChan[SlotOf(1, c)].StartSample);
    std::string list = velkor::testing::ReadFile(ctx_.ListPath);
    const auto entry = list.find("serial=\"11\"");
    ASSERT_NE(entry, std::string::npos) << list;
    list.replace(list.find("<Channel>15</Channel>", entry), 21, "<Channel>13</Channel>");
    list.replace(list.find("<FreqADC>1000</FreqADC>", entry), 23, "<FreqADC>2000</FreqADC>");
    velkor::testing::WriteFile(ctx_.ListPath, list);
    // Seconds since the first start, by the test's clock.
    const auto since_first = [&] {
        return std::chrono::duration<double>(clock_.WallNow().time_since_epoch()).count() -
               static_cast<double>(info_->StartTimeFirst.Seconds) -
               info_->StartTimeFirst.Milliseconds / 1000.0;
    };
    const double before = since_first();
    Passes(1);
    const double after = since_first();
    EXPECT_EQ(info_->Module[0].Info.Channel, 13u);
    EXPECT_EQ(info_->Module[0].Info.FreqADC, 2000.0);
    const int s0 = SlotOf(0, 0);
    const std::int32_t at = info_->PhysChan[s0].PointFile[0];
    // The restart happened within that pass: so did the new first sample.
    const std::int64_t numbered = info_->PhysChan[s0].StartSample + info_->PhysChan[s0].Total;
    EXPECT_GE(static_cast<double>(numbered), 2000.0 * before - 1);
    EXPECT_LE(static_cast<double>(numbered), 2000.0 * after + 1);
    Passes(100);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE("the other module's channel " + std::to_string(c));
        const SrvPhysChan& p = info_->PhysChan[SlotOf(1, c)];
        EXPECT_EQ(info_->Chan[SlotOf(1, c)].Kind, 0);
        EXPECT_EQ(p.StartSample, starts[static_cast<std::size_t>(c)]);
        EXPECT_GT(p.Total, 500 * 2 - 10);
        ExpectFrames(1, c, 0, 0, p.Total);
    }
    const std::int64_t taken = Wrap(info_->PhysChan[s0].PointFile[0] - at, 200'000);
    EXPECT_GT(taken, 1900);
    ExpectFrames(0, 0, at, 0, taken);
    EXPECT_EQ(info_->Chan[SlotOf(0, 1)].Kind, 4);
}

// A client changes one device (a rate set through its request, a channel
// switched off as the device manager's control does it through KADC): that
// device alone restarts, said with what changed, while the other module's
// channels never stop, every sample since the start in their rings and
// their numbering as it was.
class ClientChangeTest : public ReaderThreadTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClientChangeTest, RestartsItsDeviceAloneAndSaysWhy) {
    struct Case {
        std::function<void(SrvInfo&)> change;
        std::uint32_t mask;
        double rate;
        const char* said;
    };
    const Case cases[] = {
        // A rate set through a client's request.
        {[](SrvInfo& info) {
             SrvClient& c = info.Client[1];
             c.ReqType = 8;
             c.ReqDSP = 0;
             c.ReqCode = kReqSetFreqAdc;
             c.ReqArg = std::bit_cast<std::int32_t>(2000.0f);
             c.ReqValid = 1;
             c.ReqPending = 1;
         },
         15, 2000, "its rate changed from 1000 to 2000 Hz"},
        // A channel switched off by a client through KADC.
        {[](SrvInfo&) { ASSERT_EQ(KSetChannelADC(8, 0, 13), KADC_OK); }, 13, 1000,
         "its channel mask changed from 0xf to 0xd"},
    };
    const Case& c = cases[GetParam()];
    std::string ini = Module16() + Module32();
    ini.replace(ini.find("Frequencies=1000"), 16, "Frequencies=1000,2000");
    Start(ini);
    ctx_.Hooks.ServeClientRequest = [this](int client) { ServeClientRequest(ctx_, client); };
    Passes(100);
    std::vector<std::int64_t> starts;
    for (int ch = 0; ch < 2; ++ch)
        starts.push_back(info_->PhysChan[SlotOf(1, ch)].StartSample);
    const std::int64_t start0 = info_->PhysChan[SlotOf(0, 0)].StartSample;
    c.change(*info_);
    // A request that reaches the device runs as its call: answered on the
    // pass that sees it end.
    Passes(1);
    while (SrvLoad(info_->Client[1].ReqPending) != 0)
        Passes(1);
    EXPECT_EQ(info_->Module[0].Info.Channel, c.mask);
    EXPECT_EQ(info_->Module[0].Info.FreqADC, c.rate);
    // Numbered anew by the time of its restart, its stream from its first
    // frame on.
    EXPECT_NE(info_->PhysChan[SlotOf(0, 0)].StartSample, start0);
    const std::int32_t at = info_->PhysChan[SlotOf(0, 0)].PointFile[0];
    Passes(100);
    ExpectFrames(0, 0, at, 0, Wrap(info_->PhysChan[SlotOf(0, 0)].PointFile[0] - at, 200'000));
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE("the other module's channel " + std::to_string(ch));
        const SrvPhysChan& p = info_->PhysChan[SlotOf(1, ch)];
        EXPECT_EQ(info_->Chan[SlotOf(1, ch)].Kind, 0);
        EXPECT_EQ(p.StartSample, starts[static_cast<std::size_t>(ch)]);
        ExpectFrames(1, ch, 0, 0, p.Total);
    }
    EXPECT_EQ(Logged("KivServer: module SIM (type 8, serial 11) restarts alone: " +
                     std::string(c.said) + "; the other devices stream on"),
              1);
    EXPECT_EQ(Logged("every module stops and starts again"), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, ClientChangeTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return param.param == 0 ? "ARateSetThroughARequest"
                                                     : "AChannelSwitchedOffThroughKadc";
                         });

// Modules that play generators start only together: a change of one's entry
// restarts every module, and each channel's numbering goes on from the time
// of the restart, to the millisecond: the gap shows, and no number is given
// twice (counted in whole seconds, up to a second's samples would be).
TEST_F(ReaderThreadTest, AChangedEntryOfModulesThatStartTogetherNumbersEveryChannelByTheTime) {
    std::string ini = Module16() + Module32();
    ini.replace(ini.find("Frequency=1000\n"), 15,
                "Frequency=1000\nDacChannels=1\nDacFrequencies=1000\nDacFrequency=1000\n");
    info_->Generator[0].Enable = 1;
    Start(ini);
    ASSERT_EQ(info_->DacActive, 1);
    Passes(130);
    std::string list = velkor::testing::ReadFile(ctx_.ListPath);
    const auto entry = list.find("serial=\"11\"");
    ASSERT_NE(entry, std::string::npos) << list;
    list.replace(list.find("<Channel>15</Channel>", entry), 21, "<Channel>13</Channel>");
    velkor::testing::WriteFile(ctx_.ListPath, list);
    const auto since_first = [&] {
        return std::chrono::duration<double>(clock_.WallNow().time_since_epoch()).count() -
               static_cast<double>(info_->StartTimeFirst.Seconds) -
               info_->StartTimeFirst.Milliseconds / 1000.0;
    };
    const double before = since_first();
    Passes(1);
    const double after = since_first();
    ASSERT_EQ(info_->Module[0].Info.Channel, 13u);
    // Said, with why every module had to.
    EXPECT_EQ(Logged("KivServer: every module stops and starts again: module SIM (type 8, serial "
                     "11) took new settings (its entry in devices.cfg changed); module SIM (type "
                     "8, serial 11) plays generators, which start only with every module"),
              1);
    const std::int32_t at = info_->PhysChan[SlotOf(1, 0)].PointFile[0];
    for (const auto& [m, c] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}}) {
        SCOPED_TRACE("module " + std::to_string(m) + " channel " + std::to_string(c));
        const int s = SlotOf(m, c);
        const double rate = info_->Module[m].Info.FreqADC;
        const std::int64_t numbered = info_->PhysChan[s].StartSample + info_->PhysChan[s].Total;
        EXPECT_GE(static_cast<double>(numbered), rate * before - 1);
        EXPECT_LE(static_cast<double>(numbered), rate * after + 1);
    }
    // The other module's stream started over too: its new samples from its
    // first frame on, where the old ones ended.
    Passes(100);
    const std::int64_t taken = Wrap(info_->PhysChan[SlotOf(1, 0)].PointFile[0] - at, 200'000);
    EXPECT_GT(taken, 450);
    ExpectFrames(1, 0, at, 0, taken);
}

// What stands in the list's place besides it: copies kept aside.
std::vector<std::string> ListCopies(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("devices.cfg.unreadable-", 0) == 0)
            names.push_back(e.path().string());
    return names;
}

// The user's list: channel 2 named, channel 0's sensitivity 0.5, and the
// entry of a device that is not connected now.
std::string UsersList(const std::string& served) {
    std::string list = served;
    list.replace(list.find("name=\"Sig_1_3\""), 14, "name=\"Вибрация\"");
    const auto sense = list.find("<Sense>", list.find("id=\"0\""));
    list.replace(sense, list.find("</Sense>", sense) - sense, "<Sense>0.5");
    list.insert(list.rfind("</Config>"),
                "    <Device name=\"ABSENT\" type=\"19\" serial=\"99\">\n        "
                "<Rate>7</Rate>\n    </Device>\n");
    return list;
}

// Another program writes the list in place in two pieces with a pause (a
// copy over a network share, an editor that writes into the file): the
// server takes what it finds as not yet there, keeps the channels and
// devices as they are, moves nothing and writes nothing, and applies the
// user's list once it is whole, whatever the pause.
TEST_F(ReaderThreadTest, AListWrittenInPlaceInTwoPiecesIsAppliedWholeAndNeverReplaced) {
    using namespace std::chrono_literals;
    Start(Module16());
    Passes(20);
    const std::string served = velkor::testing::ReadFile(ctx_.ListPath);
    const std::string users = UsersList(served);
    const auto name = [&](int c) {
        return platform::Utf16FieldToUtf8(info_->ChanParam[info_->Chan[c].Param].Name, 400);
    };
    const auto sense = [&](int c) { return info_->ChanParam[info_->Chan[c].Param].Sense; };
    for (const std::chrono::milliseconds pause : {200ms, 500ms, 1000ms, 3000ms}) {
        SCOPED_TRACE(std::to_string(pause.count()) + " ms");
        velkor::testing::WriteFile(ctx_.ListPath, served);
        Passes(5);
        ASSERT_EQ(name(2), "Sig_1_3");
        const int fd = open(ctx_.ListPath.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        const std::size_t half = users.size() / 2;
        ASSERT_EQ(write(fd, users.data(), half), static_cast<ssize_t>(half));
        RunFor(pause);
        // Meanwhile the channels keep what they had.
        EXPECT_EQ(name(2), "Sig_1_3");
        EXPECT_EQ(sense(0), 0.001);
        ASSERT_EQ(write(fd, users.data() + half, users.size() - half),
                  static_cast<ssize_t>(users.size() - half));
        close(fd);
        RunFor(1s);
        EXPECT_EQ(name(2), "Вибрация");
        EXPECT_EQ(sense(0), 0.5);
        EXPECT_EQ(velkor::testing::ReadFile(ctx_.ListPath), users);
        EXPECT_TRUE(ListCopies(dir_.Path()).empty());
        EXPECT_EQ(Logged("does not parse"), 0);
    }
    reader_.End();
}

// A list that does not parse and stays so is damaged: said once, with a
// copy kept aside, and left where it is; the devices and channels keep
// their settings and no list of defaults is written or applied. Mended, it
// is applied.
TEST_F(ReaderThreadTest, ADamagedListIsSaidOnceKeptAsACopyAndNothingOfItIsApplied) {
    using namespace std::chrono_literals;
    Start(Module16());
    Passes(20);
    const std::string users = UsersList(velkor::testing::ReadFile(ctx_.ListPath));
    velkor::testing::WriteFile(ctx_.ListPath, users);
    Passes(5);
    const auto name = [&](int c) {
        return platform::Utf16FieldToUtf8(info_->ChanParam[info_->Chan[c].Param].Name, 400);
    };
    ASSERT_EQ(name(2), "Вибрация");
    const std::uint32_t mask = info_->Module[0].Info.Channel;
    // A tag the user broke while editing.
    std::string broken = users;
    broken.replace(broken.find("</Rate>"), 7, "</Rat>");
    velkor::testing::WriteFile(ctx_.ListPath, broken);
    RunFor(4s);
    EXPECT_EQ(Logged("does not parse"), 0);  // it may still be being written
    RunFor(10s);
    const std::vector<std::string> copies = ListCopies(dir_.Path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(velkor::testing::ReadFile(copies[0]), broken);
    EXPECT_EQ(Logged("KivServer: " + ctx_.ListPath + " does not parse ("), 1);
    EXPECT_EQ(Logged("and has not changed for 5 s: it is damaged; nothing of it is applied, the "
                     "devices keep their settings and the channels theirs, and no entry is "
                     "written over it; it is left as it is and a copy is kept as " +
                     copies[0]),
              1);
    EXPECT_EQ(velkor::testing::ReadFile(ctx_.ListPath), broken);
    EXPECT_EQ(name(2), "Вибрация");
    EXPECT_EQ(info_->ChanParam[info_->Chan[0].Param].Sense, 0.5);
    EXPECT_EQ(info_->Module[0].Info.Channel, mask);
    // Rebuilt meanwhile (a client's virtual channel, say): still the same.
    info_->VirtChanged = 1;
    Passes(5);
    EXPECT_EQ(name(2), "Вибрация");
    EXPECT_EQ(velkor::testing::ReadFile(ctx_.ListPath), broken);
    // Mended by the user: applied.
    std::string mended = users;
    const std::string named = "name=\"Вибрация\"";
    mended.replace(mended.find(named), named.size(), "name=\"Удар\"");
    velkor::testing::WriteFile(ctx_.ListPath, mended);
    RunFor(1s);
    EXPECT_EQ(name(2), "Удар");
    EXPECT_EQ(ListCopies(dir_.Path()).size(), 1u);
    // A list too large to read (17 MB) is kept aside all the same, whole.
    const std::string large = mended + "<!--" + std::string(17'000'000, 'x') + "-->\n";
    velkor::testing::WriteFile(ctx_.ListPath, large);
    RunFor(12s);
    std::vector<std::string> now = ListCopies(dir_.Path());
    ASSERT_EQ(now.size(), 2u);
    const std::string copy = now[0] == copies[0] ? now[1] : now[0];
    EXPECT_TRUE(velkor::testing::ReadFile(copy) == large) << copy;
    EXPECT_EQ(Logged("it is left as it is and a copy is kept as " + copy), 1);
    EXPECT_EQ(name(2), "Удар");
    reader_.End();
}

// Something other than a file where the device list should be is said once,
// however often the table is rebuilt, and again only when it changes: a FIFO
// swapped in while the server runs is said once too (and never waited on),
// with devices and in the demo mode alike.
class ListPlaceTest : public ReaderThreadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ListPlaceTest, WhatStandsInTheListsPlaceIsSaidOnceUntilItChanges) {
    namespace fs = std::filesystem;
    const bool demo = GetParam();
    const std::string line = "KivServer: " + ctx_.ListPath + " is not a regular file; left alone";
    // Every pass rebuilds the table, which looks the list up again.
    const auto rebuilds = [&](int n) {
        for (int i = 0; i < n; ++i) {
            info_->VirtChanged = 1;
            Passes(1);
        }
    };

    fs::create_directory(ctx_.ListPath);
    Start(demo ? std::string() : Module16());
    EXPECT_EQ(info_->Demo, demo ? 1 : 0);
    rebuilds(20);
    EXPECT_EQ(Logged(line), 1);
    // The folder's time and size move as its entries change: the same folder.
    for (int i = 0; i < 3; ++i) {
        velkor::testing::WriteFile(ctx_.ListPath + "/note" + std::to_string(i), "x");
        rebuilds(5);
    }
    EXPECT_EQ(Logged(line), 1);
    fs::remove_all(ctx_.ListPath);

    // A list written in its place, then a FIFO swapped in while it runs.
    velkor::testing::WriteFile(ctx_.ListPath, "<Config version=\"1.2\"/>");
    Passes(5);
    fs::remove(ctx_.ListPath);
    ASSERT_EQ(mkfifo(ctx_.ListPath.c_str(), 0600), 0);
    Passes(5);
    rebuilds(20);
    EXPECT_EQ(Logged(line), 2);

    // A folder again: said again, once.
    fs::remove(ctx_.ListPath);
    fs::create_directory(ctx_.ListPath);
    rebuilds(20);
    EXPECT_EQ(Logged(line), 3);
    reader_.End();
}

INSTANTIATE_TEST_SUITE_P(Modes, ListPlaceTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Demo" : "Devices"; });

TEST_F(ReaderThreadTest, ClientsThatStopLetTheServerCloseAfter201Passes) {
    Start("");  // demo channels
    ASSERT_EQ(info_->Demo, 1);
    const ipc::ProcessIdentity self = ipc::CurrentProcess();
    struct Case {
        const char* what;
        const char* program;
        bool live;  // the record's process is this one, else one that ended
        bool keepsAlive;
    };
    const Case cases[] = {
        {"a program without a window", "", false, true},
        {"a live viewer", "viewer", true, true},
        {"a program that ended", "viewer", false, false},
        {"only a bus program", "morvik", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctx_.IdleCounter = 0;
        closes_ = 0;
        for (SrvClient& record : info_->Client)
            record.InUse = 0;
        SrvClient& record = info_->Client[7];
        record.InUse = 1;
        record.Window = c.program[0] == 0 ? 0 : self.Pid;
        record.StartLo = static_cast<std::uint32_t>(c.live ? self.StartTicks : self.StartTicks + 1);
        record.StartHi =
            static_cast<std::uint32_t>((c.live ? self.StartTicks : self.StartTicks + 1) >> 32);
        platform::Utf8ToUtf16Field(c.program, record.Program, 200);
        info_->VirtChan[3].Owner = record.Window;
        Passes(200);
        EXPECT_EQ(closes_.load(), 0);
        Passes(1);
        EXPECT_EQ(closes_.load(), c.keepsAlive ? 0 : 1);
        EXPECT_EQ(record.InUse, c.live || record.Window == 0 ? 1 : 0);
    }
    // The ended program's record and its channel were freed and said so.
    EXPECT_EQ(Logged("KivServer: client program viewer (process " + std::to_string(self.Pid) +
                     ") ended without disconnecting; its record and virtual channels are freed"),
              1);
    EXPECT_EQ(info_->VirtChan[3].Owner, info_->Client[7].Window);
}

// Closing for want of clients goes its own way, with how long none was
// connected, so that the program can say why it ends.
TEST_F(ReaderThreadTest, ClosingForWantOfClientsSaysForHowLong) {
    Start("");  // demo channels: a pass every 100 ms
    info_->Client[1].InUse = 0;
    std::vector<double> said;
    ctx_.Hooks.CloseWithoutClients = [&](double idleSeconds) { said.push_back(idleSeconds); };
    Passes(200);
    EXPECT_TRUE(said.empty());
    Passes(1);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NEAR(said[0], 20.0, 0.2);
    EXPECT_EQ(closes_.load(), 0);
}

class RecordingWatchdog : public CWatchdogHook {
public:
    RecordingWatchdog() : CWatchdogHook({}) {}
    void CloseClient(std::int32_t pid, std::uint64_t, const std::string& program) override {
        closed.push_back(program + " " + std::to_string(pid));
    }
    void Reboot() override { ++reboots; }
    std::vector<std::string> closed;
    int reboots = 0;
};

TEST_F(ReaderThreadTest, WatchdogMindsOnlyHeartbeatsThatOnceMoved) {
    constexpr int kPeriod = 100;  // passes between two looks, 25000 in service
    CReaderThread reader(ctx_, kPeriod);
    Start("");
    auto Passes = [&](int n) {
        for (int i = 0; i < n; ++i)
            reader.Pass();
    };
    RecordingWatchdog hook;
    ctx_.Watchdog = &hook;
    std::string setting = "1";
    ctx_.Hooks.PathValue = [&](const std::string& key) {
        return key == "dirwatchdogtimer" ? setting : std::string();
    };
    const ipc::ProcessIdentity self = ipc::CurrentProcess();
    auto client = [&](int k, const char* program) {
        SrvClient& c = info_->Client[k];
        c.InUse = 1;
        c.Window = self.Pid;
        c.StartLo = static_cast<std::uint32_t>(self.StartTicks);
        c.StartHi = static_cast<std::uint32_t>(self.StartTicks >> 32);
        platform::Utf8ToUtf16Field(program, c.Program, 200);
        return &c;
    };
    SrvClient* beating = client(2, "recorder");
    SrvClient* silent = client(3, "viewer");
    Passes(10);
    beating->HeartbeatA = 1;  // it moved once
    beating->HeartbeatB = 2;
    Passes(10);
    beating->HeartbeatA = 5;  // and then stood still
    beating->HeartbeatB = 5;
    Passes(kPeriod - 19);
    ASSERT_TRUE(hook.closed.empty());
    Passes(2);
    ASSERT_EQ(hook.closed.size(), 1u);
    EXPECT_EQ(hook.closed[0], "recorder " + std::to_string(self.Pid));
    EXPECT_EQ(hook.reboots, 1);
    EXPECT_EQ(Logged("KivServer: Window shutdown"), 1);
    EXPECT_EQ(Logged("KivServer: Shut down from recorder"), 1);
    EXPECT_EQ(Logged("KivServer: Shut down from viewer"), 0);  // never kept a heartbeat
    EXPECT_EQ(beating->HeartbeatA, 0);
    EXPECT_EQ(beating->HeartbeatB, 0);
    EXPECT_EQ(silent->InUse, 1);

    // Without the setting only the line is logged.
    setting = "0";
    Passes(kPeriod + 1);
    EXPECT_EQ(hook.reboots, 1);
    EXPECT_EQ(Logged("KivServer: Shut down from recorder"), 2);
}

TEST(WatchdogHookTest, WithoutTheAdministratorsSettingItOnlySaysWhatItWouldDo) {
    std::vector<std::string> lines;
    velkor::testing::TempDir dir;
    velkor::testing::WriteFile(dir / "watchdog.conf", "Action=reboot\n");
    for (const std::string& file : {std::string("/no/such/setting"), dir / "watchdog.conf"}) {
        const std::unique_ptr<CWatchdogHook> hook = CWatchdogHook::FromSystemSetting(
            [&](const std::string& t) { lines.push_back(t); }, file);
        // A file the test wrote is not the administrator's unless the test
        // runs as root; only the setting's path is looked at, never changed.
        if (file != "/no/such/setting" && geteuid() == 0)
            continue;
        hook->CloseClient(getpid(), 0, "viewer");
        hook->Reboot();
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "KivServer: watchdog would close viewer (process " +
                            std::to_string(getpid()) +
                            "); the machine's setting does not allow it");
    EXPECT_NE(lines[1].find("would restart the computer"), std::string::npos);
}

TEST_F(ReaderThreadTest, PauseStopsTheModulesUntilTheClientResumes) {
    Start(Module16());
    Passes(20);
    SrvStore(info_->PauseRequest, 1);
    std::atomic<bool> sawStopped{false};
    std::thread client([&] {
        ASSERT_TRUE(velkor::testing::WaitUntil([&] {
            std::int32_t on = 1;
            return AdcGetStart(8, 0, &on) == KADC_OK && on == 0;
        }));
        sawStopped = true;
        SrvStore(info_->PauseRequest, 0);
    });
    const auto before = clock_.SteadyNow();
    reader_.Pass();  // waits out the pause
    client.join();
    EXPECT_TRUE(sawStopped.load());
    EXPECT_GE(clock_.SteadyNow() - before, 20ms);
    std::int32_t on = 0;
    ASSERT_EQ(AdcGetStart(8, 0, &on), KADC_OK);
    EXPECT_EQ(on, 1);
    // Positions were not kept since start-up, so sampling starts over.
    ASSERT_EQ(ctx_.Keep, 0);
    Passes(50);
    EXPECT_GT(info_->PhysChan[0].PointFile[0], 450);
    ExpectFrames(0, 0, 0, 0, info_->PhysChan[0].PointFile[0]);
}

}  // namespace
}  // namespace velkor::dataserver
