#include "velkor/dataserver/AcquisitionControl.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "AcquisitionFixture.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"
#include "velkor/testing/Wait.h"

namespace velkor::dataserver {
namespace {

using namespace std::chrono_literals;
using velkor::testing::WaitUntil;

constexpr std::int64_t kWallStart = 1'700'000'000;  // 14.11.2023 22:13:20 UTC

std::string SimAt1000(int type, int number, const std::string& settings = "") {
    return SimSection(type, number, "Frequencies=1000\n" + settings);
}

std::uint64_t FileTime(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds) * 10'000'000ULL + 116444736000000000ULL;
}

class AcquisitionControlTest : public AcquisitionTest {
protected:
    void Open(const std::string& ini) {
        UseDevices(ini);
        info_->KeepChannels = 1;
        OpenDevices(ctx_);
        BuildChannelTable(ctx_, &ctx_.Keep);
        AllocateChannelRings(ctx_, ctx_.Keep);
    }

    bool Running(int type, int number) {
        std::int32_t on = 0;
        return AdcGetStart(type, number, &on) == KADC_OK && on != 0;
    }

    // A worker thread on a manual clock: steps the clock until it ends.
    static void DriveUntilDone(platform::VirtualClock& clock, const std::atomic<bool>& done,
                               std::chrono::milliseconds step) {
        ASSERT_TRUE(WaitUntil([&] {
            clock.Advance(step);
            std::this_thread::sleep_for(50us);
            return done.load();
        }));
    }
};

TEST_F(AcquisitionControlTest, RequestedStartTimeGoesToEveryModuleOnce) {
    Open(SimAt1000(8, 0) + SimAt1000(9, 0));
    ASSERT_EQ(info_->QuantityModule, 2);
    info_->SyncEnabled = 1;
    info_->SyncMode = 256;
    info_->SyncStartRequest = kWallStart + 500;
    StartAcquisition(ctx_, 0);
    EXPECT_EQ(info_->SyncStartRequest, 0);
    EXPECT_EQ(info_->StartTime.Seconds, kWallStart + 500);
    EXPECT_EQ(info_->StartTimeFirst.Seconds, kWallStart + 500);
    EXPECT_EQ(info_->StartTime.Milliseconds, 0);
    for (const int type : {8, 9}) {
        knet::AdcInfo block{};
        ASSERT_EQ(KGetDataExt(type, 0, &block), KADC_OK);
        const std::uint64_t sent = (std::uint64_t{block.StartValue[1]} << 32) | block.StartValue[0];
        EXPECT_EQ(sent, FileTime(kWallStart + 500)) << type;
        EXPECT_TRUE(Running(type, 0)) << type;
    }
}

TEST_F(AcquisitionControlTest, RestartKeepingPositionsContinuesTheSampleNumbers) {
    Open(SimAt1000(8, 0, "Channels=2\nDacChannels=1\nDacFrequencies=1000\nDacFrequency=1000"));
    info_->Generator[0].Enable = 1;
    info_->GeneratorChanged = 1;
    info_->QuantityGenerator = 1;
    BuildChannelTable(ctx_, &ctx_.Keep);
    ASSERT_EQ(info_->QuantityChannel, 3);
    ASSERT_EQ(info_->Chan[2].Kind, 1);
    StartAcquisition(ctx_, 0);
    const SrvTime first = info_->StartTimeFirst;
    EXPECT_EQ(first.Seconds, kWallStart);

    clock_.Advance(5300ms);
    info_->PhysChan[0].Total = 1234;
    info_->PhysChan[2].Total = 99;
    info_->PhysChan[2].PointFile[0] = 17;
    StopAcquisition(ctx_);
    EXPECT_FALSE(Running(8, 0));  // stopped, though its record still says it was idle
    StartAcquisition(ctx_, 1);
    EXPECT_EQ(info_->StartTimeFirst.Seconds, first.Seconds);
    EXPECT_EQ(info_->StartTime.Seconds, kWallStart + 5);
    EXPECT_TRUE(Running(8, 0));
    // Numbered on from the time of the restart, to the millisecond (at 1 kHz
    // a sample each): 5.3 s and the start's own pauses after the first start,
    // not 5 s, which would number 300 samples a second time.
    const std::int64_t elapsedMs = (info_->StartTime.Seconds - first.Seconds) * 1000 +
                                   info_->StartTime.Milliseconds - first.Milliseconds;
    EXPECT_GE(elapsedMs, 5300);
    EXPECT_LT(elapsedMs, 5400);
    // Continued numbering for the ADC channel, from the start for the generator.
    EXPECT_EQ(info_->PhysChan[0].Total, 1234);
    EXPECT_EQ(info_->PhysChan[0].StartSample, elapsedMs - 1234);
    EXPECT_EQ(info_->PhysChan[2].StartSample, elapsedMs);
    EXPECT_EQ(info_->PhysChan[2].Total, 0);
    EXPECT_EQ(info_->PhysChan[2].PointFile[0], 0);

    StartAcquisition(ctx_, 0);  // not keeping: a new first start
    EXPECT_EQ(info_->StartTimeFirst.Seconds, info_->StartTime.Seconds);
    EXPECT_EQ(info_->PhysChan[0].Total, 0);
}

TEST_F(AcquisitionControlTest, DeviceClockIsComparedLoggedAndSet) {
    Open(SimAt1000(8, 0));
    // The device keeps another time: 01.02.2020 03:04:06.
    std::uint8_t command[512] = {};
    const std::uint16_t code = 0x109;
    const std::uint32_t hms = 6 + 64 * 4 + 4096 * 3;
    const std::uint16_t day = 1, month = 2, year = 40;
    std::memcpy(command, &code, 2);
    std::memcpy(command + 8, &hms, 4);
    std::memcpy(command + 12, &day, 2);
    std::memcpy(command + 14, &month, 2);
    std::memcpy(command + 16, &year, 2);
    std::uint32_t size = 512;
    ASSERT_EQ(KSendCommand(8, 0, command, &size), KADC_OK);
    ASSERT_EQ(KReceiveCommand(8, 0, command, &size), KADC_OK);

    log_.clear();
    EXPECT_EQ(CheckDeviceClock(ctx_, 8, 0), 0);
    EXPECT_EQ(CheckDeviceClock(ctx_, 8, 0), 0);
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0].Text, "Computer Time 14.11.2023 22:13:20, Device Time 01.02.2020 03:04:06");
    EXPECT_EQ(log_[1].Text, "Computer Time 14.11.2023 22:13:20, Device Time 14.11.2023 22:13:20");
    EXPECT_EQ(log_[0].Category, kCategoryClock);
    EXPECT_EQ(log_[0].Code, kCodeInfo);
    // Nobody there: nothing to compare, nothing answered.
    EXPECT_EQ(CheckDeviceClock(ctx_, 8, 5), 1);
    EXPECT_EQ(log_.size(), 2u);
}

TEST_F(AcquisitionControlTest, DeviceListGetsEntriesAndGivesChannelParameters) {
    Open(SimAt1000(8, 0, "Channels=3"));
    SyncDeviceConfig(ctx_);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[c].Name, 400),
                  "Sig_1_" + std::to_string(c + 1));
    const std::string written = velkor::testing::ReadFile(ctx_.ListPath);
    ASSERT_NE(written.find("serial=\"2600\""), std::string::npos) << written;
    // Our own write is not taken for somebody's change.
    const ServerContext::FileWatch seen = LookAtListFile(ctx_.ListPath);
    EXPECT_TRUE(ctx_.ListWatch.Exists);
    EXPECT_EQ(ctx_.ListWatch.ModifiedNs, seen.ModifiedNs);

    // A user names the second channel; the next synchronisation takes it.
    std::string edited = written;
    const std::string from = "name=\"Sig_1_2\"";
    edited.replace(edited.find(from), from.size(), "name=\"Давление\"");
    velkor::testing::WriteFile(ctx_.ListPath, edited);
    SyncDeviceConfig(ctx_);
    EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[1].Name, 400), "Давление");
    EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[2].Name, 400), "Sig_1_3");
}

TEST_F(AcquisitionControlTest, UsbFinderScansOnceMoreForEachChangeThatArrivesMeanwhile) {
    platform::VirtualClock manual(platform::VirtualClock::Mode::Manual);
    platform::ScopedClock useManual(manual);
    UseDevices(SimAt1000(8, 0) + SimAt1000(11, 0));
    ctx_.Run = 1;
    ASSERT_EQ(KOpen(8, 0), KADC_OK);  // a device the server holds
    ctx_.NoteOpened(8, 0, 2600);

    std::atomic<bool> done{false};
    std::thread finder([&] {
        UsbFinderThread(ctx_);
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return manual.Sleeps() >= 1; }));
    UsbFinderThread(ctx_);  // two more changes during the scan: both return at once
    UsbFinderThread(ctx_);
    DriveUntilDone(manual, done, 10ms);
    finder.join();
    // Each scan found the one device nobody holds.
    EXPECT_EQ(ctx_.DeviceChanges.load(), 3);
    EXPECT_EQ(ctx_.UsbPending.load(), 0);

    // The held position answers for another device now.
    ctx_.DeviceChanges = 0;
    ctx_.NoteClosed(8, 0);
    ctx_.NoteOpened(8, 0, 1);
    done = false;
    std::thread again([&] {
        UsbFinderThread(ctx_);
        done = true;
    });
    DriveUntilDone(manual, done, 10ms);
    again.join();
    EXPECT_EQ(ctx_.DeviceChanges.load(), 3);  // the change, the device found there, 11.0
    KClose(8, 0);
}

// The Ethernet watcher asks for a reopen when a module the server does not
// hold is there: one that came back (its driver reconnected it, so it is
// ready), or one that did not answer at the start and answers when asked
// later. Each is asked for once; the server's own closing and opening of its
// devices is no change, and neither is a module it holds.
TEST_F(AcquisitionControlTest, EthernetWatcherAsksForModulesThatCameAndNotForTheServersOwnReopen) {
    platform::VirtualClock manual(platform::VirtualClock::Mode::Manual);
    platform::ScopedClock useManual(manual);
    UseDevices(std::string("[Drivers]\nFolder=") + FAKE_KNET_DIR +
               "\n[Type14]\nBackend=knet\nLibrary=" + FAKE_KNET_FILE +
               "\nFamily=FAKE\n[Module14.67]\nAddress=127.0.0.1\nPort=4000\n" +
               "[Module14.68]\nAddress=127.0.0.1\nPort=4001\n" +
               "[Module14.69]\nAddress=127.0.0.1\nPort=4002\n");
    ASSERT_EQ(KOpen(14, 67), KADC_OK);  // held by the server
    ctx_.NoteOpened(14, 67, 1);
    void* fake =
        dlopen((std::string(FAKE_KNET_DIR) + "/" + FAKE_KNET_FILE).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(fake, nullptr);
    const auto silent = reinterpret_cast<void (*)(int, int)>(dlsym(fake, "FakeKnetSetSilent"));
    ASSERT_NE(silent, nullptr);
    // 14.68 and 14.69 do not answer at the start.
    silent(1, 1);
    silent(2, 1);
    EXPECT_NE(KOpen(14, 69), KADC_OK);
    ctx_.Run = 1;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        EthernetWatchThread(ctx_);
        done = true;
    });
    // Each step lets exactly one sleep of the watcher end (100 ms each: a
    // scan of every type takes 5 s, so that every scan after the first also
    // asks the modules nobody has open); 50 sleeps are one scan.
    auto sleeps = [&](std::uint64_t n) {
        ASSERT_TRUE(WaitUntil([&] { return manual.Sleeps() >= 1; }));
        const std::uint64_t target = manual.Sleeps() + n;
        while (manual.Sleeps() < target && !done.load()) {
            const std::uint64_t s = manual.Sleeps();
            manual.Advance(100ms);
            ASSERT_TRUE(WaitUntil([&] { return manual.Sleeps() > s || done.load(); }));
        }
    };
    sleeps(150);
    EXPECT_EQ(ctx_.DeviceChanges.load(), 0) << "a held module and a silent one";

    // The server's own reopen, in the middle of scans: it closes what it
    // holds and opens it again.
    sleeps(10);
    ++ctx_.Reopens;
    KClose(14, 67);
    ctx_.NoteClosed(14, 67);
    sleeps(60);
    ASSERT_EQ(KOpen(14, 67), KADC_OK);
    ctx_.NoteOpened(14, 67, 1);
    ++ctx_.Reopens;
    sleeps(150);
    EXPECT_EQ(ctx_.DeviceChanges.load(), 0) << "the server's reopen";

    // A module that is ready while the server does not hold it (another
    // program opened it): asked for once.
    silent(1, 0);
    ASSERT_EQ(KOpen(14, 68), KADC_OK);
    sleeps(110);
    EXPECT_EQ(ctx_.DeviceChanges.load(), 1) << "a module that came back";
    sleeps(150);
    EXPECT_EQ(ctx_.DeviceChanges.load(), 1) << "asked for once";
    KClose(14, 68);
    silent(1, 1);

    // The late one answers now, when it is asked again.
    silent(2, 0);
    sleeps(160);
    EXPECT_EQ(ctx_.DeviceChanges.load(), 2) << "a module that came up late";
    EXPECT_EQ(KnetGetReady(14, 69), 1) << "the watcher does not keep it open";

    ctx_.Run = 0;
    DriveUntilDone(manual, done, 100ms);
    watcher.join();
    KClose(14, 67);
}

}  // namespace
}  // namespace velkor::dataserver
