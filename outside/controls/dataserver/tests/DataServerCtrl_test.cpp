/*
 * Tests that drive CDataServerCtrl against a shared block the SharedBlockTest fixture provides.
 * They write info_ fields directly and check what a connected client answers. Where a request
 * needs the server, a thread stands in for it and answers through the client's record. Forked
 * children supply a live process or an ended one, and a temporary kadc.ini chosen through
 * VELKOR_KADC_CONFIG sets up the driver library's simulated devices.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "SharedBlockFixture.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/TempDir.h"

namespace velkor::controls {
namespace {

using namespace std::chrono_literals;

class DataServerCtrlTest : public SharedBlockTest {};

// Builds one module with four channel slots: two tied to the module, one virtual channel and one
// whose record is broken.
TEST_F(DataServerCtrlTest, AClientAnswersChannelQuestionsFromTheBlock) {
    info_->QuantityModule = 1;
    SrvModule& m = info_->Module[0];
    m.typeADC = 8;
    m.nDSP = 3;
    m.SerialNumber = 12;
    m.Info.FreqADC = 2000;
    m.Info.QuantityChannelADC = 4;
    std::strcpy(m.NameDevice, "\xcc\xee\xe4\xf3\xeb\xfc");  // "Модуль" in CP1251
    AddChannel(0, 0, 0, "Канал 1");
    AddChannel(1, 0, 2, "Канал 3");
    info_->Chan[1].Kind = 4;
    info_->Chan[1].Level = 0.25;
    info_->Chan[1].FullScale = 32768;
    info_->Chan[1].Scale = -0.5f;
    // Giving slot 1 the identity of module 0, channel 2 makes the block agree with the channel it
    // describes.
    const SrvGuid g = ChannelIdentity(*info_, 0, 2, false);
    std::memcpy(info_->Chan[1].Guid, g.Bytes, 16);
    info_->ChanParam[1].Sense = 0.002;
    info_->ChanParam[1].Amplify = 10;
    info_->ChanParam[1].Reference = 0.5;
    info_->ChanParam[1].Shift = -1.5;
    info_->ChanParam[1].Preamplifier = 1;
    // Slot 2: a client's virtual channel; slot 3: a slot whose record index a
    // client spoiled.
    AddChannel(2, -1, 0, "Вирт");
    info_->Chan[2].Kind = 107;
    AddChannel(3, 0, 0, "x");
    // Slot 3 still counts toward the four channels, but its name and sense answer as if it did not
    // exist.
    info_->Chan[3].Param = 5000;

    CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    EXPECT_GE(client.ClientIndex(), 1);
    EXPECT_EQ(client.GetChannelCount(), 4);
    EXPECT_EQ(client.GetChannelName(1), "Канал 3");
    EXPECT_EQ(client.GetChannelUnits(1), "мВ");
    EXPECT_EQ(client.GetChannelDeviceName(1), "Модуль");
    EXPECT_EQ(client.GetFrequency(0), 2000.0f);
    EXPECT_EQ(client.GetFrequency(2), 20000.0f);
    // 16384 is half of FullScale 32768, which is the magnitude of Scale -0.5.
    EXPECT_EQ(client.GetChannelRange(1), 16384.0f);
    EXPECT_EQ(client.GetChannelLevel(1), 0.25f);
    EXPECT_EQ(client.GetChannelSense(1), 0.002f);
    EXPECT_EQ(client.GetChannelAmplify(1), 10.0f);
    EXPECT_EQ(client.GetChannelReference(1), 0.5f);
    EXPECT_EQ(client.GetChannelShift(1), -1.5f);
    EXPECT_EQ(client.HasPreamplifier(1), 1);
    EXPECT_EQ(client.GetChannelDeviceType(1), 8);
    EXPECT_EQ(client.GetChannelDspNumber(1), 3);
    EXPECT_EQ(client.GetChannelNumberOnDevice(1), 2);
    EXPECT_EQ(client.GetChannelDevice(1), 0);
    EXPECT_EQ(client.GetChannelState(1), 4);
    EXPECT_EQ(client.GetChannelState(2), 2);  // client kinds outside 0..8
    EXPECT_EQ(client.GetChannelDevice(2), -1);
    EXPECT_EQ(client.GetChannelDeviceType(2), -1);
    // The four comes from the module's QuantityChannelADC.
    EXPECT_EQ(client.GetDeviceChannelCount(0), 4);
    std::int32_t word = 0;
    EXPECT_EQ(client.GetDeviceWord(1, &word), 0);
    // Only the high half is checked, so the low bits of the word are left free.
    EXPECT_EQ(word >> 16, 12);  // the serial number in the high half
    EXPECT_EQ(client.GetChannelStatus(0), 0);
    EXPECT_GT(client.GetServerTime(), 1.6e9);

    // Channels and devices that do not exist, whatever the block claims.
    for (std::int32_t bad : {-1, 4, 400, 100000}) {
        EXPECT_EQ(client.GetChannelDeviceType(bad), kDsrvNoChannel) << bad;
        EXPECT_EQ(client.GetChannelName(bad), "") << bad;
        EXPECT_EQ(client.GetFrequency(bad), static_cast<float>(kDsrvNoChannel)) << bad;
        EXPECT_EQ(client.GetDeviceWord(bad, &word), kDsrvNoChannel) << bad;
    }
    EXPECT_EQ(client.GetChannelName(3), "");
    EXPECT_EQ(client.GetChannelSense(3), static_cast<float>(kDsrvNoChannel));
    EXPECT_EQ(client.GetDeviceChannelCount(1), kDsrvNoChannel);
    info_->QuantityChannel = 1'000'000;
    EXPECT_EQ(client.GetChannelCount(), 400);
    // A null output pointer is refused like a bad channel.
    EXPECT_EQ(client.GetDeviceWord(1, nullptr), kDsrvNoChannel);
}

// A control that never connected answers every numeric question with kDsrvNoServer and every text
// question with an empty string. After the server ends, a connected control answers the same way
// and a new Connect fails.
TEST_F(DataServerCtrlTest, WithoutAServerEveryNumericAnswerSaysSo) {
    CDataServerCtrl idle;
    EXPECT_EQ(idle.GetChannelStatus(0), kDsrvNoServer);
    EXPECT_EQ(idle.GetChannelCount(), kDsrvNoServer);
    EXPECT_EQ(idle.GetDeviceFrequency(0), static_cast<float>(kDsrvNoServer));
    EXPECT_EQ(idle.Notify(1, 1), kDsrvNoServer);
    EXPECT_EQ(idle.Disconnect(), kDsrvNoServer);
    EXPECT_EQ(idle.GetChannelName(0), "");
    SrvEvent e{};
    EXPECT_FALSE(idle.NextEvent(&e));

    CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    AddChannel(0, 0, 0, "a");
    server_.reset();  // the server ends
    EXPECT_EQ(client.GetChannelStatus(0), kDsrvNoServer);
    CDataServerCtrl late;
    EXPECT_EQ(late.Connect(), kDsrvNoServer);
}

// A block that names a live process which does not hold the server's lock (a
// stale block whose process id now names another program, a damaged record
// naming process 1) is no server's: nobody connects to it.
TEST_F(DataServerCtrlTest, ABlockWhoseLiveProcessHoldsNoLockIsNoServers) {
    AddChannel(0, 0, 0, "a");
    // The child only pauses, so it stays alive with its own start ticks until reap's destructor
    // kills and waits for it, even if an assertion returns early.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{other};
    // The first case names the live child with its true start ticks. The second names process 1
    // with start ticks of 0.
    const auto cases = {ipc::ProcessIdentity{other, ipc::ProcessStartTicks(other)},
                        ipc::ProcessIdentity{1, 0}};
    for (const ipc::ProcessIdentity& named : cases) {
        SCOPED_TRACE(named.Pid);
        // Makes sure the named process is alive, so each case tests the missing lock and not a
        // dead process.
        ASSERT_NE(ipc::ProcessStartTicks(named.Pid), 0u);
        info_->ServerWindow = named.Pid;
        // The 64-bit start ticks are split over two 32-bit fields of the block.
        info_->ServerStartLo = static_cast<std::uint32_t>(named.StartTicks);
        info_->ServerStartHi = static_cast<std::uint32_t>(named.StartTicks >> 32);
        CDataServerCtrl client;
        EXPECT_EQ(client.Connect(), kDsrvNoServer);
        EXPECT_EQ(client.GetChannelCount(), kDsrvNoServer);
        EXPECT_EQ(CDataServerCtrl::RunningServer(), 0);
    }
}

TEST_F(DataServerCtrlTest, RequestsAreAnsweredByTheServerOrWithdrawnAfterTheirTime) {
    info_->QuantityModule = 1;
    info_->Module[0].typeADC = 8;
    info_->Module[0].nDSP = 1;
    CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    SrvClient& record = info_->Client[client.ClientIndex()];

    std::atomic<bool> stop{false};
    std::vector<std::int32_t> codes;
    // A request is taken only when both ReqPending and ReqValid are set. Result and status are
    // stored before ReqPending is cleared, so they are in place by the time the client sees its
    // answer.
    std::thread server([&] {
        while (!stop.load()) {
            if (SrvLoad(record.ReqPending) != 0 && SrvLoad(record.ReqValid) != 0) {
                const std::int32_t code = SrvLoad(record.ReqCode, std::memory_order_relaxed);
                codes.push_back(code);
                std::int32_t result = 0x55;
                // Codes 8 to 13 answer with a float's bits. Code 10 echoes its argument, so
                // setting 500 reads back 500, and the others give 1234.5. Code 11 gets status 17
                // and code 13 gets 0x800.
                if (code >= 8 && code <= 13)
                    result = std::bit_cast<std::int32_t>(
                        code == 10 ? std::bit_cast<float>(
                                         SrvLoad(record.ReqArg, std::memory_order_relaxed))
                                   : 1234.5f);
                SrvStore(record.ReqResult, result, std::memory_order_relaxed);
                SrvStore(record.ReqStatus, code == 13 ? 0x800 : (code == 11 ? 17 : 0),
                         std::memory_order_relaxed);
                SrvStore(record.ReqPending, 0);
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_EQ(client.GetDeviceFrequency(0), 1234.5f);
    EXPECT_EQ(client.SetDeviceFrequency(0, 500.0f), 500.0f);
    EXPECT_EQ(client.LastRequestStatus(), 0);
    // A refused rate comes back as 0, with no room for the library's code:
    // the thread's last status says why (17, another process holds the lock).
    EXPECT_EQ(client.SetDeviceFrequency(-1, 500.0f), 0.0f);
    EXPECT_EQ(client.LastRequestStatus(), 17);
    std::int32_t other = 0;
    std::thread([&] { other = client.LastRequestStatus(); }).join();
    EXPECT_EQ(other, 0) << "each thread's own";
    EXPECT_EQ(client.GetDigitalOutputs(0), 0x55);
    EXPECT_EQ(client.SetDigitalOutputs(0, 3), 0);
    EXPECT_EQ(client.GetDeviceFrequencyOption(-1, 2), 0.0f);  // the library's error ends the list
    EXPECT_EQ(client.ChannelDifferential(0, 1, -1), 0x55);
    // Arg2 travels unchanged, and ReqType and ReqDSP come from the module's typeADC and nDSP.
    EXPECT_EQ(record.ReqArg2, -1);
    EXPECT_EQ(record.ReqType, 8);
    EXPECT_EQ(record.ReqDSP, 1);
    // Refused before anything is posted.
    EXPECT_EQ(client.GetDigitalInputs(1), kDsrvNoChannel);
    EXPECT_EQ(client.LastRequestStatus(), kDsrvNoChannel);
    EXPECT_EQ(client.ChannelDifferential(0, 32, 0), kDsrvNoChannel);
    EXPECT_EQ(client.SetDeviceFrequency(0, std::nanf("")), 0.0f);
    stop = true;
    server.join();
    // Seven posts, in call order. The refused channel, the channel 32 and the NaN rate posted
    // nothing.
    EXPECT_EQ(codes, (std::vector<std::int32_t>{8, 10, 11, 3, 4, 13, 15}));

    client.SetRequestTimeout(30ms);
    EXPECT_EQ(client.GetDigitalInputs(0), kDsrvTimeout);
    EXPECT_EQ(client.LastRequestStatus(), kDsrvTimeout);
    EXPECT_EQ(SrvLoad(record.ReqValid), 0);  // withdrawn
}

// Each client has its own queue, and the test reads a's whole queue in posting order.
TEST_F(DataServerCtrlTest, NotificationsQueuePerClientAndALaggingClientLosesOnlyItsOwn) {
    CDataServerCtrl a, b;
    ASSERT_EQ(a.Connect(), 0);
    ASSERT_EQ(b.Connect(), 0);
    EXPECT_NE(a.ClientIndex(), b.ClientIndex());
    ASSERT_EQ(server_->Notify(1, 0), 0);
    ASSERT_EQ(server_->PutGpsData("$", 1), 0);
    ASSERT_EQ(server_->PutGpsData("", 1), 0);  // a zero byte travels as an empty text
    SrvEvent e{};
    std::vector<std::pair<int, int>> got;
    while (a.NextEvent(&e))
        got.emplace_back(e.Kind, e.Value);
    EXPECT_EQ(got,
              (std::vector<std::pair<int, int>>{{1, 0}, {kSrvEventGps, '$'}, {kSrvEventGps, 0}}));

    // b has not read: the queue holds 64, the rest are counted as lost.
    for (int i = 0; i < 70; ++i)
        server_->Notify(2, i);
    int count = 0;
    while (b.NextEvent(&e))
        ++count;
    EXPECT_EQ(count, 64);
    EXPECT_EQ(b.LostEvents(), 9u);

    // A client that spoils its own tail makes the server drop its events,
    // nothing else.
    SrvClient& record = info_->Client[a.ClientIndex()];
    const std::uint32_t lostBefore = a.LostEvents();
    // A tail 1000 past the head spoils a's queue. The next event is counted as lost for a only,
    // and b still receives kind 3 in order.
    SrvStore(record.EventTail, SrvLoad(record.EventHead) + 1000);
    EXPECT_EQ(server_->Notify(3, 0), 0);
    EXPECT_EQ(a.LostEvents(), lostBefore + 1);
    EXPECT_EQ(server_->Notify(1, 1), 0);
    EXPECT_TRUE(b.NextEvent(&e));
    EXPECT_EQ(e.Kind, 3);
}

TEST_F(DataServerCtrlTest, RecordsOfEndedProgramsAreFreedWithTheirVirtualChannels) {
    // The child is reaped at once, so its process id names no running program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    // Every record held by the ended program.
    for (int k = 1; k < kSrvClients; ++k) {
        info_->Client[k].InUse = 1;
        info_->Client[k].Window = child;
        platform::Utf8ToUtf16Field("gone.exe", info_->Client[k].Program, 200);
    }
    // Record 5 names no process, so it is kept.
    info_->Client[5].Window = 0;  // no process: kept
    info_->VirtChan[3].Owner = child;
    CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);  // reuses a record the ended program held
    std::vector<std::string> gone;
    // Of the kSrvClients - 1 records marked, record 5 is kept and the connecting client took one,
    // which leaves kSrvClients - 3. A second sweep finds nothing.
    EXPECT_EQ(server_->ReleaseDeadClients([&](const std::string& p) { gone.push_back(p); }),
              kSrvClients - 3);
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(gone.front(), "gone.exe");
    EXPECT_EQ(info_->VirtChan[3].Owner, 0);
    EXPECT_EQ(info_->VirtChanged, 1);
    EXPECT_EQ(info_->Client[5].InUse, 1);
    EXPECT_EQ(info_->Client[client.ClientIndex()].InUse, 1);
    EXPECT_EQ(server_->ReleaseDeadClients({}), 0);
}

// The settings without a request of their own go to the driver library.
TEST_F(DataServerCtrlTest, ChannelEnableInputModeAndSynchronisationGoThroughTheDriverLibrary) {
    velkor::testing::TempDir dir;
    // Device 8.0 has four channels and device 8.1 has two, and the library reads them from this
    // file.
    velkor::testing::WriteFile(dir / "kadc.ini",
                               "[Sim8.0]\nChannels=4\nIcp=1\n[Sim8.1]\nChannels=2\n");
    setenv("VELKOR_KADC_CONFIG", (dir / "kadc.ini").c_str(), 1);
    info_->QuantityModule = 1;
    info_->Module[0].typeADC = 8;
    info_->Module[0].nDSP = 0;
    // The server holds the device open, as it does while it runs.
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);

    EXPECT_EQ(client.SetChannelEnabled(0, 1, 0), KADC_OK);
    knet::AdcInfo block{};
    ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
    // All four channels start on, and switching off channel 1 clears only bit 1.
    EXPECT_EQ(block.Channel, 0b1101u);
    EXPECT_EQ(client.SetChannelEnabled(0, 1, 1), KADC_OK);
    // Channel 4 passes the control's own check and is refused by the library, which knows only
    // four channels. Channel 32 and device 3 are refused before the library is reached.
    EXPECT_EQ(client.SetChannelEnabled(0, 4, 1), KADC_E_RANGE);
    EXPECT_EQ(client.SetChannelEnabled(0, 32, 1), kDsrvNoChannel);
    EXPECT_EQ(client.SetChannelEnabled(3, 0, 1), kDsrvNoChannel);

    EXPECT_EQ(client.GetChannelMode(0, 2), 0);
    EXPECT_EQ(client.SetChannelMode(0, 2, 1), KADC_OK);
    EXPECT_EQ(client.GetChannelMode(0, 2), 1);

    std::int32_t state = 1;
    float frequency = 10e6f;
    // A positive item sets a value and the same item negated reads it back into state. Items 1, 2
    // and 4 each round-trip a 1.
    for (std::int32_t item : {1, 2, 4}) {
        state = 1;
        EXPECT_EQ(client.SyncSetting(0, item, &state, &frequency), KADC_OK) << item;
        state = 0;
        EXPECT_EQ(client.SyncSetting(0, -item, &state, &frequency), KADC_OK) << item;
        EXPECT_EQ(state, 1) << item;
    }
    state = 1;
    // Item 3 leaves the frequency as it was.
    EXPECT_EQ(client.SyncSetting(0, 3, &state, &frequency), KADC_OK);
    EXPECT_EQ(frequency, 10e6f);
    state = 0;
    EXPECT_EQ(client.SyncSetting(0, 1, &state, &frequency), KADC_OK);
    EXPECT_EQ(client.SyncSetting(0, -1, &state, &frequency), KADC_OK);
    EXPECT_EQ(state, 0);
    // An item outside the handled ones, or a null state, is refused.
    EXPECT_EQ(client.SyncSetting(0, 5, &state, &frequency), kDsrvNoChannel);
    EXPECT_EQ(client.SyncSetting(0, 1, nullptr, &frequency), kDsrvNoChannel);

    EXPECT_EQ(client.PauseServer(), 0);
    EXPECT_EQ(info_->PauseRequest, 1);
    EXPECT_EQ(client.ResumeServer(), 0);
    EXPECT_EQ(info_->PauseRequest, 0);
    KClose(8, 0);
    unsetenv("VELKOR_KADC_CONFIG");
}

TEST_F(DataServerCtrlTest, PlaybackIsSteeredThroughTheBlock) {
    velkor::testing::TempDir dir;
    velkor::testing::WriteFile(dir / "file", "x");
    CDataServerCtrl idle;
    EXPECT_EQ(idle.EnterPlayback(dir.Path()), kDsrvNoServer);
    EXPECT_EQ(idle.GetPlayback(), kDsrvNoServer);
    CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    SrvClient& record = info_->Client[client.ClientIndex()];
    EXPECT_EQ(client.GetPlayback(), 0) << "the devices are shown";

    // Only a folder the server can take: absolute, there, no control
    // characters, a name the code page holds.
    for (const std::string& bad : {std::string("relative/folder"), dir / "none", dir / "file",
                                   dir.Path() + "/\t", dir.Path() + "/\u4e2d", std::string()}) {
        EXPECT_EQ(client.EnterPlayback(bad), kDsrvNoChannel) << bad;
        EXPECT_EQ(info_->FileMode, 0) << bad;
    }
    ASSERT_EQ(client.EnterPlayback(dir.Path()), 0);
    // The folder is stored with a trailing slash.
    EXPECT_EQ(std::string(info_->FileFolder), dir.Path() + "/");
    EXPECT_EQ(info_->FileMode, 1);
    // Entering, playing and leaving: the channels are not the devices'.
    EXPECT_EQ(client.GetPlayback(), 1);
    // Both entering (1) and playing (2) report playback.
    info_->FileMode = 2;
    EXPECT_EQ(client.GetPlayback(), 1);
    info_->FileMode = 1;

    EXPECT_EQ(client.PlaybackCommand(3, 12.5), 0);
    EXPECT_EQ(info_->FileTarget, 12.5);
    EXPECT_EQ(info_->FileCommand, 3);
    for (const auto& [command, target] :
         {std::pair{2, 0.0}, {5, 0.0}, {1, -1.0}, {1, std::nan("")}})
        EXPECT_EQ(client.PlaybackCommand(command, target), kDsrvNoChannel) << command;
    EXPECT_EQ(info_->FileCommand, 3);
    EXPECT_EQ(client.SetPlaybackPause(true), 0);
    EXPECT_EQ(client.SetPlaybackRealTime(true), 0);
    EXPECT_EQ(client.SetPlaybackSteps(7, 100), 0);
    // A step index of 400 is refused.
    EXPECT_EQ(client.SetPlaybackSteps(400, 100), kDsrvNoChannel);
    EXPECT_EQ(client.SetPlaybackPacing(false), 0);
    EXPECT_EQ(client.AcknowledgeBlock(), 0);
    EXPECT_EQ(info_->FilePause, 1);
    EXPECT_EQ(info_->FileRealTime, 1);
    EXPECT_EQ(info_->FileSteps[7], 100);
    // Turning pacing off sets NoFileSync, and acknowledging a block sets FileAck.
    EXPECT_EQ(record.NoFileSync, 1);
    EXPECT_EQ(record.FileAck, 1);
    EXPECT_EQ(client.LeavePlayback(), 0);
    // Leaving only asks the server, with -1. Playback is still reported until the server brings
    // FileMode back to 0.
    EXPECT_EQ(info_->FileMode, -1);
    EXPECT_EQ(client.GetPlayback(), 1);
    info_->FileMode = 0;
    EXPECT_EQ(client.GetPlayback(), 0);
}

// What a client sets on the server is its own: a pause lasts while some
// client holds it, and a playback is the latest client's to leave; one whose
// playback another replaced is told so and ends nothing. A client paces a
// playback only when it asks to.
TEST_F(DataServerCtrlTest, PausesAndPlaybacksAreHeldByTheClientsThatSetThem) {
    velkor::testing::TempDir dir;
    CDataServerCtrl a, b, other;
    ASSERT_EQ(a.Connect(), 0);
    ASSERT_EQ(b.Connect(), 0);
    ASSERT_EQ(other.Connect(), 0);
    using Fate = CDataServerCtrl::PlaybackFate;
    // A fresh client starts with NoFileSync set, so it does not pace a playback until it asks to.
    EXPECT_EQ(info_->Client[a.ClientIndex()].NoFileSync, 1);

    EXPECT_EQ(a.PauseServer(), 0);
    EXPECT_EQ(b.PauseServer(), 0);
    EXPECT_EQ(info_->Client[a.ClientIndex()].PauseHeld, 1);
    EXPECT_EQ(a.ResumeServer(), 0);
    // a releases only its own hold, and the pause request stays while b holds one.
    EXPECT_EQ(info_->PauseRequest, 1) << "b still holds it";
    EXPECT_EQ(info_->Client[a.ClientIndex()].PauseHeld, 0);
    EXPECT_EQ(b.ResumeServer(), 0);
    EXPECT_EQ(info_->PauseRequest, 0);

    EXPECT_EQ(a.OwnPlayback(), Fate::None);
    ASSERT_EQ(a.EnterPlayback(dir.Path()), 0);
    EXPECT_EQ(a.OwnPlayback(), Fate::Running);
    // The client records the playback epoch it started.
    EXPECT_EQ(info_->Client[a.ClientIndex()].PlaybackHeld, info_->PlaybackEpoch);
    ASSERT_EQ(b.EnterPlayback(dir.Path()), 0);
    // b's entry starts a new epoch, so a's recorded epoch no longer matches and a learns it was
    // replaced.
    EXPECT_EQ(a.OwnPlayback(), Fate::Replaced);
    EXPECT_EQ(b.OwnPlayback(), Fate::Running);
    info_->FileMode = 2;
    EXPECT_EQ(a.LeavePlayback(), 0);
    EXPECT_EQ(info_->FileMode, 2) << "a leaves nothing of b's";
    // Another client ends it: b is told.
    EXPECT_EQ(other.LeavePlayback(), 0);
    EXPECT_EQ(info_->FileMode, -1);
    EXPECT_EQ(b.OwnPlayback(), Fate::Ended);
    // Back on the devices, a leave asks nothing of the server.
    info_->FileMode = 0;
    EXPECT_EQ(b.LeavePlayback(), 0);
    EXPECT_EQ(info_->FileMode, 0);
    EXPECT_EQ(b.OwnPlayback(), Fate::None);
}

}  // namespace
}  // namespace velkor::controls
