// The driver against a simulated module on 127.0.0.1, in one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "knet/core/driver.h"
#include "knet_test_support.h"

namespace knet {
namespace {

using Fam = sim::knetmod::Family;
using sim::knetmod::Module;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;

constexpr std::uint32_t kReply = 2000;

class DriverTest : public ::testing::TestWithParam<Fam> {
protected:
    const knet::Family& fam() { return testing::FamilyOf(GetParam()); }
    std::unique_ptr<Driver> MakeDriver() {
        return std::make_unique<Driver>(testing::TestOptions(fam(), dir.Path()));
    }
    std::int32_t OpenOn(Driver& d, const Module& m, std::uint32_t index = 0) {
        return d.Open(index, 10000, kReply, "127.0.0.1", m.Port());
    }
    TempDir dir;
};

TEST_P(DriverTest, OpensStreamsStopsAndCloses) {
    Module module(testing::ModuleOf(GetParam()));
    ASSERT_TRUE(module.Start());
    auto drv = MakeDriver();
    EXPECT_EQ(drv->GetReady(5), kClosed);
    ASSERT_EQ(OpenOn(*drv, module, 5), kOk);
    EXPECT_EQ(drv->GetReady(5), kReady);
    EXPECT_TRUE(drv->Serving());

    char ip[16];
    std::uint16_t port = 0;
    EXPECT_EQ(drv->GetReadyExt(5, ip, &port), kReady);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(port, module.Port());

    AdcInfo info{};
    ASSERT_EQ(drv->GetData(5, 0, &info), kOk);
    EXPECT_STREQ(info.Name, GetParam() == Fam::E611 ? "SIM-M11" : "SIM-M22");
    EXPECT_EQ(info.TypeConnection, 3);
    EXPECT_EQ(info.VersionInterface, 0x0004000Bu);
    EXPECT_NE(info.CurrentCounter, 0u);
    const std::uint16_t modifyOpen = info.Modify;

    // Settings round trip: fewer channels reach the module.
    info.Channel = 0x3;
    info.BlocksADC = 4;
    ASSERT_EQ(drv->PutInfo(5, kReply, &info), kOk);
    EXPECT_EQ(info.QuantityChannelADCWork, 2);
    EXPECT_EQ(module.GetStats().lastChannelWire & 0xFF, GetParam() == Fam::E611 ? 0x3u : 0x3u);
    EXPECT_GT(info.Modify, modifyOpen);

    info.typeADC = 0;
    ASSERT_EQ(drv->Buffer(5, 0, &info), kOk);
    ASSERT_NE(info.BufferADC64, 0u);
    EXPECT_EQ(info.BufferADC, 0u);
    EXPECT_EQ(info.SizeBufferADC, fam().adcRing);
    const auto* ring = reinterpret_cast<const std::int16_t*>(info.BufferADC64);

    ASSERT_EQ(drv->Start(5, kReply, &info), kOk);
    EXPECT_EQ(drv->Start(5, kReply, &info), kAlreadyRunning);
    // A few hundred blocks, then every sample in the ring is the module's.
    ASSERT_TRUE(WaitUntil([&] {
        AdcInfo now{};
        drv->GetData(5, 0, &now);
        return now.Flag > 6000;  // about two seconds of streaming
    }));
    ASSERT_EQ(drv->Stop(5, kReply, &info), kOk);
    AdcInfo after{};
    ASSERT_EQ(drv->GetData(5, 0, &after), kOk);
    EXPECT_EQ(after.StartADC, 0);
    const std::uint32_t spb = after.SamplesPerBlockADC;
    const std::uint32_t pointer = after.Pointer;
    // The ring holds one to two seconds of samples: the position may have
    // wrapped and stand anywhere, the last block across the end too.
    const std::uint32_t size = info.SizeBufferADC;
    ASSERT_LT(pointer, size);
    // The published counter is the next one expected: one past the last
    // block's counter (E611), or one block step past it (E622).
    const std::uint64_t lastCounter = GetParam() == Fam::E611 ? after.Flag - 1 : after.Flag - 2;
    for (std::uint32_t i = 0; i < spb; ++i)
        ASSERT_EQ(ring[(pointer + size - spb + i) % size], testing::Expected(lastCounter, i)) << i;
    EXPECT_EQ(module.GetStats().protocolErrors, 0u);

    ASSERT_EQ(drv->RemBuffer(5, 0, &info), kOk);
    ASSERT_EQ(drv->Close(5, kReply), kOk);
    EXPECT_EQ(drv->GetReady(5), kClosed);
    // The last close ends the serving.
    EXPECT_TRUE(WaitUntil([&] { return !drv->Serving(); }));
}

TEST_P(DriverTest, DigitalPortsAndCommandBlocks) {
    Module module(testing::ModuleOf(GetParam()));
    ASSERT_TRUE(module.Start());
    auto drv = MakeDriver();
    ASSERT_EQ(OpenOn(*drv, module), kOk);
    AdcInfo info{};
    ASSERT_EQ(drv->GetDigInput(0, kReply, &info), kOk);
    EXPECT_EQ(info.DigitalInput, 0xA5u);
    info.DigitalOutput = 0x1234;
    ASSERT_EQ(drv->SetDigOutput(0, kReply, &info), kOk);
    info.DigitalOutEnable = 0xFF;
    ASSERT_EQ(drv->SetDigOutEnable(0, kReply, &info), kOk);
    EXPECT_EQ(module.GetStats().digitalOutput, 0x1234u);
    EXPECT_EQ(module.GetStats().digitalOutEnable, 0xFFu);
    EXPECT_EQ(info.DigitalOutput, 0x1234u);

    // SendCommand, then the module's reply waits for ReceiveCommand.
    std::uint8_t block[512] = {0x42, 0x07, 9, 9};
    info.Command64 = reinterpret_cast<std::uintptr_t>(block);
    info.SizeCommand = 100;
    EXPECT_EQ(drv->SendCommand(0, kReply, &info), kSmallBuffer);
    info.SizeCommand = 512;
    ASSERT_EQ(drv->SendCommand(0, kReply, &info), kOk);
    std::uint8_t reply[512] = {};
    info.Command64 = reinterpret_cast<std::uintptr_t>(reply);
    info.SizeCommand = 512;
    ASSERT_EQ(drv->ReceiveCommand(0, kReply, &info), kOk);
    EXPECT_EQ(info.SizeCommand, 512u);
    EXPECT_EQ(reply[0], 0);  // status
    EXPECT_EQ(reply[2], 9);  // echoed

    // A command block with reply, and the lock held twice by one process.
    std::uint8_t cmd[512] = {0x01, 0x05, 0, 0, 8};
    ASSERT_EQ(drv->LockCommands(0), kOk);
    ASSERT_EQ(drv->LockCommands(0), kOk);
    ASSERT_EQ(drv->CommandBlock(0, kReply, cmd, true), kOk);
    EXPECT_EQ(cmd[0], 0);
    EXPECT_EQ(cmd[4], 8);
    EXPECT_EQ(drv->UnLockCommands(0), kOk);
    EXPECT_EQ(drv->UnLockCommands(0), kOk);
    EXPECT_EQ(drv->UnLockCommands(0), kLockedElsewhere);
    EXPECT_EQ(drv->Close(0, kReply), kOk);
}

TEST_P(DriverTest, EveryCommandReplyReachesTheReceiveAfterIt) {
    Module module(testing::ModuleOf(GetParam()));
    ASSERT_TRUE(module.Start());
    auto drv = MakeDriver();
    ASSERT_EQ(OpenOn(*drv, module), kOk);
    // The reply may come before ReceiveCommand asks or while it asks; either
    // way it is this command's, and none is lost.
    for (int round = 0; round < 100; ++round) {
        std::uint8_t block[512] = {0x42, 0x07, static_cast<std::uint8_t>(round), 0x5A};
        AdcInfo info{};
        info.Command64 = reinterpret_cast<std::uintptr_t>(block);
        info.SizeCommand = 512;
        ASSERT_EQ(drv->SendCommand(0, kReply, &info), kOk) << round;
        std::uint8_t reply[512] = {};
        info.Command64 = reinterpret_cast<std::uintptr_t>(reply);
        info.SizeCommand = 512;
        ASSERT_EQ(drv->ReceiveCommand(0, kReply, &info), kOk) << round;
        ASSERT_EQ(reply[2], round) << round;
        ASSERT_EQ(reply[3], 0x5A) << round;
    }
    EXPECT_EQ(drv->Close(0, kReply), kOk);
}

// A module that answers one command with a burst of replies (a recorder
// sending a file): each reaches its own ReceiveCommand, in order, even when
// several arrive before the waiting caller has woken.
TEST_P(DriverTest, BurstOfRepliesReachesTheReceivesInOrder) {
    sim::knetmod::ModuleConfig cfg = testing::ModuleOf(GetParam());
    cfg.recorder.emplace();
    cfg.recorder->Card = dir.Path() + "/card";
    cfg.recorderWindow = 60;  // the driver keeps 64 unread replies
    cfg.recorderPaceUs = 20000;
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    std::string recording(504 * 50 + 17, '\0');
    for (std::size_t i = 0; i < recording.size(); ++i)
        recording[i] = static_cast<char>(i * 13 + i / 504);
    velkor::testing::WriteFile(dir.Path() + "/card/REC.ANA", recording);
    auto drv = MakeDriver();
    ASSERT_EQ(OpenOn(*drv, module), kOk);
    std::uint8_t block[512] = {0x10, 0x01};  // read file 272
    std::memcpy(block + 8, "REC.ANA", 8);
    AdcInfo info{};
    info.Command64 = reinterpret_cast<std::uintptr_t>(block);
    info.SizeCommand = 512;
    ASSERT_EQ(drv->SendCommand(0, kReply, &info), kOk);
    std::string got;
    for (int n = 0; n < 100; ++n) {
        std::uint8_t reply[512] = {};
        info.Command64 = reinterpret_cast<std::uintptr_t>(reply);
        info.SizeCommand = 512;
        ASSERT_EQ(drv->ReceiveCommand(0, kReply, &info), kOk) << n;
        const unsigned code = reply[0] | reply[1] << 8;
        if (code == 274)
            break;
        ASSERT_TRUE(code == 272 || code == 273) << code;
        std::uint32_t length = 0;
        std::memcpy(&length, reply + 4, 4);
        ASSERT_LE(length, 504u);
        got.append(reinterpret_cast<const char*>(reply + 8), length);
    }
    EXPECT_EQ(got.size(), recording.size());
    EXPECT_TRUE(got == recording);
    EXPECT_EQ(drv->Close(0, kReply), kOk);
}

// Command blocks the module never answers (an upload's chunks) do not hold the
// next command block until the reply time-out: with a reply time-out far
// beyond the callers' wait, every send of an upload still goes through.
TEST_P(DriverTest, UnansweredCommandBlocksDoNotHoldTheNextOne) {
    sim::knetmod::ModuleConfig cfg = testing::ModuleOf(GetParam());
    cfg.recorder.emplace();
    cfg.recorder->Card = dir.Path() + "/card";
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    auto drv = MakeDriver();
    constexpr std::uint32_t kForever = 600000;  // ten minutes
    constexpr std::uint32_t kCall = 60000;
    ASSERT_EQ(drv->Open(0, 10000, kForever, "127.0.0.1", module.Port()), kOk);
    const auto exchange = [&](std::uint16_t code, const std::string& data, bool reply) {
        std::uint8_t block[512] = {static_cast<std::uint8_t>(code),
                                   static_cast<std::uint8_t>(code >> 8)};
        const auto length = static_cast<std::uint32_t>(data.size());
        std::memcpy(block + 4, &length, 4);
        std::memcpy(block + 8, data.data(), data.size());
        AdcInfo info{};
        info.Command64 = reinterpret_cast<std::uintptr_t>(block);
        info.SizeCommand = 512;
        if (drv->SendCommand(0, kCall, &info) != kOk)
            return -1;
        if (!reply)
            return 0;
        std::uint8_t answer[512] = {};
        info.Command64 = reinterpret_cast<std::uintptr_t>(answer);
        if (drv->ReceiveCommand(0, kCall, &info) != kOk)
            return -2;
        return answer[2] | answer[3] << 8;  // the status
    };
    ASSERT_EQ(exchange(278, std::string("UP.BIN\0", 7), true), 0);  // open
    for (int chunk = 0; chunk < 3; ++chunk)
        ASSERT_EQ(exchange(279, std::string(10, static_cast<char>('a' + chunk)), false), 0)
            << chunk;
    ASSERT_EQ(exchange(280, {}, true), 0);  // close
    std::ifstream file(dir.Path() + "/card/UP.BIN", std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(stored, std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
    EXPECT_EQ(drv->Close(0, kReply), kOk);
}

// The last close stops this process's serving; an open right after it waits
// for that stop and serves afresh instead of being refused meanwhile.
TEST_P(DriverTest, OpenRightAfterTheLastCloseSucceeds) {
    Module module(testing::ModuleOf(GetParam()));
    ASSERT_TRUE(module.Start());
    auto drv = MakeDriver();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(OpenOn(*drv, module), kOk) << round;
        AdcInfo info{};
        EXPECT_EQ(drv->GetInfo(0, kReply, &info), kOk) << round;
        ASSERT_EQ(drv->Close(0, kReply), kOk) << round;
    }
}

TEST_P(DriverTest, LateCommandReplyIsNotTakenByTheNextRequest) {
    auto cfg = testing::ModuleOf(GetParam());
    cfg.faults.commandReplyDelayMs = 150;
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    auto server = MakeDriver();
    ASSERT_EQ(OpenOn(*server, module), kOk);
    auto client = MakeDriver();
    ASSERT_EQ(OpenOn(*client, module), kOk);
    ASSERT_TRUE(client->ConnectedClient());

    const char* name = GetParam() == Fam::E611 ? "SIM-M11" : "SIM-M22";
    const struct {
        const char* what;
        std::int32_t (Driver::*op)(std::uint32_t, std::uint32_t, AdcInfo*);
        bool (*good)(const AdcInfo&, const char*);
    } cases[] = {
        {"digital input", &Driver::GetDigInput,
         [](const AdcInfo& i, const char*) { return i.DigitalInput == 0xA5u; }},
        {"descriptor", &Driver::GetInfo,
         [](const AdcInfo& i, const char* n) { return std::strcmp(i.Name, n) == 0; }},
    };
    for (const auto& c : cases) {
        std::uint8_t block[512] = {0x42, 0x07, 0x3C, 0x5A};
        AdcInfo info{};
        info.Command64 = reinterpret_cast<std::uintptr_t>(block);
        info.SizeCommand = 512;
        ASSERT_EQ(server->SendCommand(0, kReply, &info), kOk) << c.what;
        // Written, not yet answered: the other process's request gets its
        // own reply, and the command's reply still reaches its sender.
        AdcInfo other{};
        ASSERT_EQ((client.get()->*c.op)(0, kReply, &other), kOk) << c.what;
        EXPECT_TRUE(c.good(other, name)) << c.what;
        std::uint8_t reply[512] = {};
        info.Command64 = reinterpret_cast<std::uintptr_t>(reply);
        info.SizeCommand = 512;
        ASSERT_EQ(server->ReceiveCommand(0, kReply, &info), kOk) << c.what;
        EXPECT_EQ(reply[2], 0x3C) << c.what;
        EXPECT_EQ(reply[3], 0x5A) << c.what;
    }
    // Nor does the other process take the reply away when it leaves.
    std::uint8_t block[512] = {0x42, 0x07, 0x3D, 0x5A};
    AdcInfo info{};
    info.Command64 = reinterpret_cast<std::uintptr_t>(block);
    info.SizeCommand = 512;
    ASSERT_EQ(server->SendCommand(0, kReply, &info), kOk);
    EXPECT_EQ(client->Close(0, kReply), kOk);
    client.reset();
    std::uint8_t reply[512] = {};
    info.Command64 = reinterpret_cast<std::uintptr_t>(reply);
    info.SizeCommand = 512;
    ASSERT_EQ(server->ReceiveCommand(0, kReply, &info), kOk);
    EXPECT_EQ(reply[2], 0x3D);
    EXPECT_EQ(server->Close(0, kReply), kOk);
}

TEST_P(DriverTest, AnswersLocallyWithoutOpen) {
    auto drv = MakeDriver();
    AdcInfo info{};
    const struct {
        const char* what;
        std::int32_t got;
        std::int32_t expected;
    } cases[] = {
        {"index 138", drv->GetReady(138), kRefused},
        {"index 137", drv->GetReady(137), kClosed},
        {"no address", drv->Open(0, 500, 0, "", 4000), kRefused},
        {"bad address", drv->Open(0, 500, 0, "not-an-ip", 4000), kRefused},
        {"close unopened", drv->Close(0, 0), kRefused},
        {"data unopened", drv->GetData(0, 0, &info), kRefused},
        {"buffer unopened", drv->Buffer(0, 0, &info), kRefused},
        {"info unopened", drv->GetInfo(0, 0, &info), kRefused},
        {"null info", drv->GetData(0, 0, nullptr), kRefused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST_P(DriverTest, FirstCallsFromSeveralThreadsStartOnce) {
    { Driver unused(testing::TestOptions(fam(), dir.Path())); }  // never called: nothing to stop
    auto drv = MakeDriver();
    std::vector<std::thread> threads;
    std::atomic<int> closed{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { closed += drv->GetReady(0) == kClosed ? 1 : 0; });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(closed.load(), 4);
    EXPECT_TRUE(drv->Started());
}

TEST_P(DriverTest, BufferSizeBoundsAndRingUseCount) {
    Module module(testing::ModuleOf(GetParam()));
    ASSERT_TRUE(module.Start());
    auto drv = MakeDriver();
    ASSERT_EQ(OpenOn(*drv, module), kOk);
    const std::uint32_t dacLow = GetParam() == Fam::E611 ? 2048 : 65536;
    const struct {
        std::uint16_t typeADC;
        std::uint32_t size;
        std::int32_t expected;
    } cases[] = {
        {0, 64511, kBadSettings},
        {0, 64512, kOk},
        {0, fam().adcRing, kOk},
        {0, fam().adcRing + 1, kBadSettings},
        {1, dacLow - 1, kBadSettings},
        {1, dacLow, kOk},
        {1, 0x100000, kOk},
        {1, 0x100001, kBadSettings},
    };
    for (const auto& c : cases) {
        AdcInfo info{};
        info.typeADC = c.typeADC;
        info.SizeBufferADC = c.size;
        EXPECT_EQ(drv->BufferSize(0, 0, &info), c.expected) << c.typeADC << " " << c.size;
        EXPECT_EQ(info.SizeBufferDAC, 0u);
    }
    AdcInfo a{}, b{};
    ASSERT_EQ(drv->Buffer(0, 0, &a), kOk);
    ASSERT_EQ(drv->Buffer(0, 0, &b), kOk);
    EXPECT_EQ(a.BufferADC64, b.BufferADC64);
    EXPECT_EQ(drv->RemBuffer(0, 0, &a), kOk);
    AdcInfo now{};
    ASSERT_EQ(drv->GetData(0, 0, &now), kOk);
    EXPECT_EQ(now.BufferADC64, a.BufferADC64);  // still mapped once
    EXPECT_EQ(drv->RemBuffer(0, 0, &a), kOk);
    ASSERT_EQ(drv->GetData(0, 0, &now), kOk);
    EXPECT_EQ(now.BufferADC64, 0u);
    EXPECT_EQ(drv->Close(0, kReply), kOk);
}

TEST_P(DriverTest, DacStreamTakesSamplesFromTheRing) {
    Module module(testing::ModuleOf(GetParam()));
    ASSERT_TRUE(module.Start());
    auto drv = MakeDriver();
    ASSERT_EQ(OpenOn(*drv, module), kOk);
    AdcInfo info{};
    info.typeADC = 1;
    ASSERT_EQ(drv->Buffer(0, 0, &info), kOk);
    auto* dac = reinterpret_cast<std::int16_t*>(info.BufferDAC64);
    ASSERT_NE(dac, nullptr);
    for (std::uint32_t i = 0; i < info.SizeBufferDAC; ++i)
        dac[i] = static_cast<std::int16_t>(i % 1000);
    ASSERT_EQ(drv->Start(0, kReply, &info), kOk);
    ASSERT_TRUE(WaitUntil([&] { return module.GetStats().dacBlocksReceived > 20; }));
    AdcInfo now{};
    ASSERT_EQ(drv->GetData(0, 0, &now), kOk);
    EXPECT_GT(now.PointerDAC, 0u);
    EXPECT_EQ(now.PointerDAC % (std::uint32_t{now.BlocksDAC} * now.SamplesPerBlockDAC), 0u);
    const auto samples = module.GetStats().dacSamples;
    ASSERT_GE(samples.size(), 4u);
    EXPECT_EQ(samples[0], 0);
    EXPECT_EQ(samples[1], 1);
    info.typeADC = 1;
    ASSERT_EQ(drv->Stop(0, kReply, &info), kOk);
    ASSERT_EQ(drv->GetData(0, 0, &now), kOk);
    EXPECT_EQ(now.StartDAC, 0u);
    EXPECT_EQ(drv->Close(0, kReply), kOk);
}

// A ring that another process cuts short while the module streams into it
// ends nothing: the caller's mapping reads zeros, and GetData and Buffer
// report the ring as none (address 0), as they report one that cannot be
// mapped, rather than handing out zeros as samples.
TEST_P(DriverTest, ARingCutShortIsReportedAsNoRing) {
    Module module(testing::ModuleOf(GetParam()));
    ASSERT_TRUE(module.Start());
    auto drv = MakeDriver();
    ASSERT_EQ(OpenOn(*drv, module), kOk);
    AdcInfo info{};
    ASSERT_EQ(drv->Buffer(0, 0, &info), kOk);
    ASSERT_NE(info.BufferADC64, 0u);
    const auto* ring = reinterpret_cast<const volatile std::int16_t*>(info.BufferADC64);
    const std::uint32_t size = info.SizeBufferADC;
    ASSERT_EQ(drv->Start(0, kReply, &info), kOk);
    ASSERT_TRUE(WaitUntil([&] {
        AdcInfo now{};
        drv->GetData(0, 0, &now);
        return now.Flag > 100;
    }));

    const std::string path =
        "/dev/shm" + IpcNames::For(dir.Path(), fam().code).AdcRing(fam().code, 0);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    AdcInfo now{};
    ASSERT_EQ(drv->GetData(0, 0, &now), kOk);
    EXPECT_EQ(now.BufferADC64, 0u);
    int nonzero = 0;
    for (std::uint32_t i = 0; i < size; ++i)
        nonzero += ring[i] != 0 ? 1 : 0;
    EXPECT_EQ(nonzero, 0);
    AdcInfo again{};
    ASSERT_EQ(drv->Buffer(0, 0, &again), kOk);
    EXPECT_EQ(again.BufferADC64, 0u);
    EXPECT_EQ(again.SizeBufferADC, 0u);

    ASSERT_EQ(drv->Stop(0, kReply, &info), kOk);
    EXPECT_EQ(drv->RemBuffer(0, 0, &info), kOk);
    EXPECT_EQ(drv->Close(0, kReply), kOk);
    EXPECT_TRUE(WaitUntil([&] { return !drv->Serving(); }));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the last user removes it";
}

// The volts per count a module reports fit the samples it streams: the whole
// count range of a channel is its +-10 V input, 16-bit or 32-bit.
TEST(DriverResolution, TheCountRangeOfEveryChannelIsTheModulesInput) {
    const struct {
        Fam family;
        std::uint16_t deviceType;  // 0: the family's own
        std::uint16_t bits;
    } cases[] = {{Fam::E611, 0, 32}, {Fam::E622, 0, 16}, {Fam::E622, 4, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.family == Fam::E611 ? "E611" : "E622") + " type " +
                     std::to_string(c.deviceType));
        TempDir dir;
        auto config = testing::ModuleOf(c.family);
        config.deviceType = c.deviceType;
        Module module(config);
        ASSERT_TRUE(module.Start());
        Driver drv(testing::TestOptions(testing::FamilyOf(c.family), dir.Path()));
        ASSERT_EQ(drv.Open(0, 10000, kReply, "127.0.0.1", module.Port()), kOk);
        AdcInfo info{};
        ASSERT_EQ(drv.GetData(0, 0, &info), kOk);
        EXPECT_EQ(info.BitsADC, c.bits);
        const double counts = std::ldexp(1.0, info.BitsADC - 1);
        EXPECT_NEAR(counts * info.DigitalResolution, 10.0, 1e-6);
        ASSERT_GT(info.QuantityChannelADC, 0);
        for (int ch = 0; ch < info.QuantityChannelADC; ++ch)
            EXPECT_NEAR(counts * info.ResolutionChannel[ch], 10.0, 1e-6) << "channel " << ch;
        EXPECT_EQ(drv.Close(0, kReply), kOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DriverTest, ::testing::Values(Fam::E611, Fam::E622),
                         [](const auto& p) {
                             return p.param == Fam::E611 ? std::string("E611")
                                                         : std::string("E622");
                         });

}  // namespace
}  // namespace knet

namespace knet {
namespace {

using Fam = sim::knetmod::Family;
using sim::knetmod::Module;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;

struct FaultCase {
    const char* name;
    Fam family;
    void (*setup)(sim::knetmod::ModuleConfig&);
    std::int32_t openResult;
    std::int32_t stateAfter;
};

class ModuleFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ModuleFaultTest, OpenEndsWithTheRightStateAndNoHandlesLeft) {
    const FaultCase& c = GetParam();
    TempDir dir;
    auto cfg = testing::ModuleOf(c.family);
    c.setup(cfg);
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    Driver drv(testing::TestOptions(testing::FamilyOf(c.family), dir.Path()));
    EXPECT_EQ(drv.Open(0, 10000, 500, "127.0.0.1", module.Port()), c.openResult);
    EXPECT_EQ(drv.GetReady(0), c.stateAfter);
    // A refused open holds no user: the process stops serving.
    EXPECT_TRUE(WaitUntil([&] { return !drv.Serving(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModuleFaultTest,
    ::testing::Values(
        FaultCase{"OversizedGreeting", Fam::E611,
                  [](sim::knetmod::ModuleConfig& c) { c.faults.oversizedGreeting = true; },
                  kRefused, kClosed},
        FaultCase{"ForeignTypeSmall", Fam::E611,
                  [](sim::knetmod::ModuleConfig& c) { c.deviceType = 7; }, kRefused, 14},
        FaultCase{"ForeignTypeE622", Fam::E622,
                  [](sim::knetmod::ModuleConfig& c) { c.deviceType = 5; }, kRefused, 14},
        FaultCase{"ForeignTypeLarge", Fam::E622,
                  [](sim::knetmod::ModuleConfig& c) { c.deviceType = 20; }, kRefused, 20},
        FaultCase{"DescriptorStatus", Fam::E611,
                  [](sim::knetmod::ModuleConfig& c) { c.faults.statusCode = 0; }, kRefused,
                  kClosed},
        FaultCase{"ConfigurationStatus", Fam::E622,
                  [](sim::knetmod::ModuleConfig& c) { c.faults.statusCode = 18; }, kRefused,
                  kClosed}),
    [](const auto& p) { return std::string(p.param.name); });

class StreamFaultTest : public ::testing::TestWithParam<Fam> {
protected:
    // A reconnection delay that a loaded machine does not overrun before
    // the test has seen the loss.
    Options Slow() {
        Options o = testing::TestOptions(testing::FamilyOf(GetParam()), dir.Path());
        o.reconnectMs = 2000;
        return o;
    }
    TempDir dir;
};

TEST_P(StreamFaultTest, SilentModuleIsALossNotAHang) {
    auto cfg = testing::ModuleOf(GetParam());
    cfg.faults.silentAfterCommands = 2;  // descriptor and configuration, then nothing
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    Driver drv(Slow());
    // The keep-alive (twice the reply time-out) would find the silence by
    // itself; the request below comes well before it.
    ASSERT_EQ(drv.Open(0, 10000, 1000, "127.0.0.1", module.Port()), kOk);
    AdcInfo info{};
    // The operation's own timer (the open's reply time-out) ends it long
    // before the caller's wait runs out.
    EXPECT_EQ(drv.GetInfo(0, 5000, &info), kRefused);
    EXPECT_EQ(drv.GetReady(0), kLost);
    EXPECT_EQ(drv.GetInfo(0, 1000, &info), kNotReady);
}

TEST_P(StreamFaultTest, DroppedConnectionIsLostThenReconnected) {
    auto cfg = testing::ModuleOf(GetParam());
    cfg.faults.dropAdcAfterBlocks = 100;
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    Driver drv(Slow());
    ASSERT_EQ(drv.Open(0, 10000, kReply, "127.0.0.1", module.Port()), kOk);
    AdcInfo info{};
    ASSERT_EQ(drv.Start(0, kReply, &info), kOk);
    ASSERT_TRUE(WaitUntil([&] { return drv.GetReady(0) == kLost; }));
    EXPECT_EQ(drv.GetData(0, 0, &info), kRefused);
    // Retried with the same address; ready again and still open here.
    ASSERT_TRUE(WaitUntil([&] { return drv.GetReady(0) == kReady; }));
    EXPECT_GE(module.GetStats().commandConnections, 2);
    ASSERT_EQ(drv.GetData(0, 0, &info), kOk);
    EXPECT_EQ(info.StartADC, 0);
    EXPECT_EQ(drv.Close(0, kReply), kOk);
}

TEST_P(StreamFaultTest, CounterJumpResynchronises) {
    auto cfg = testing::ModuleOf(GetParam());
    cfg.faults.counterJumpAtBlock = 200;
    cfg.faults.counterJump = 1000;
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    Driver drv(testing::TestOptions(testing::FamilyOf(GetParam()), dir.Path()));
    ASSERT_EQ(drv.Open(0, 10000, kReply, "127.0.0.1", module.Port()), kOk);
    AdcInfo info{};
    ASSERT_EQ(drv.Start(0, kReply, &info), kOk);
    const std::uint16_t started = info.Modify;
    ASSERT_TRUE(WaitUntil([&] {
        AdcInfo now{};
        drv.GetData(0, 0, &now);
        return now.Flag > 1000 + 2 * 300;
    }));
    AdcInfo now{};
    ASSERT_EQ(drv.GetData(0, 0, &now), kOk);
    EXPECT_EQ(static_cast<std::uint16_t>(now.Modify - started), 1);
    EXPECT_EQ(drv.Stop(0, kReply, &info), kOk);
}

TEST_P(StreamFaultTest, NonzeroStatusOfAnOperationIs13) {
    auto cfg = testing::ModuleOf(GetParam());
    cfg.faults.statusCode = 1;  // reading the digital input
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    Driver drv(testing::TestOptions(testing::FamilyOf(GetParam()), dir.Path()));
    ASSERT_EQ(drv.Open(0, 10000, kReply, "127.0.0.1", module.Port()), kOk);
    AdcInfo info{};
    info.DigitalInput = 7;
    EXPECT_EQ(drv.GetDigInput(0, kReply, &info), kDeviceStatus);
    EXPECT_EQ(info.DigitalInput, 0u);
    EXPECT_EQ(drv.GetReady(0), kReady);
}

// The E622 start against the simulated module: its first counter is not 0,
// and the first blocks come one per read, then 64 at a time. From the ring's
// start to the published position there is nothing but the module's blocks,
// in its order.
TEST(StreamStart, E622RingHoldsOnlyTheModulesBlocksFromTheStart) {
    for (std::uint64_t first : {0ull, 6ull, 62ull, 5000ull}) {
        TempDir dir;
        auto cfg = testing::ModuleOf(Fam::E622);
        cfg.firstCounter = first;
        Module module(cfg);
        ASSERT_TRUE(module.Start());
        Driver drv(testing::TestOptions(kFamilyE622, dir.Path()));
        ASSERT_EQ(drv.Open(0, 10000, kReply, "127.0.0.1", module.Port()), kOk);
        AdcInfo info{};
        ASSERT_EQ(drv.Buffer(0, 0, &info), kOk);
        const auto* ring = reinterpret_cast<const std::int16_t*>(info.BufferADC64);
        ASSERT_NE(ring, nullptr);
        ASSERT_EQ(drv.Start(0, kReply, &info), kOk);
        ASSERT_TRUE(WaitUntil([&] {
            AdcInfo now{};
            drv.GetData(0, 0, &now);
            return now.Flag > first + 2 * 300;
        }));
        ASSERT_EQ(drv.Stop(0, kReply, &info), kOk);
        AdcInfo after{};
        ASSERT_EQ(drv.GetData(0, 0, &after), kOk);
        const std::uint32_t spb = after.SamplesPerBlockADC;
        const std::uint64_t blocks = (after.Flag - first) / 2;
        ASSERT_LT(blocks * spb, kFamilyE622.adcRing) << "the ring must not have wrapped";
        ASSERT_EQ(after.Pointer, blocks * spb) << first;
        for (std::uint64_t k = 0; k < blocks; ++k)
            for (std::uint32_t i = 0; i < spb; ++i)
                ASSERT_EQ(ring[k * spb + i], testing::Expected(first + 2 * k, i))
                    << "first " << first << " block " << k << " sample " << i;
        EXPECT_EQ(drv.Close(0, kReply), kOk);
    }
}

// A client of the serving process reads every block of a long stream as a
// reader program does: GetData, then the blocks between its position and
// Pointer. Each block is either the module's, in order, or one the reader
// was told it lost (the counter says the writer has passed it, or is within
// one transfer of it: the writer publishes once per transfer); a block
// with other samples that nothing flagged fails the test, and so does a
// position older than the one the serving process published before it was
// asked. The stream lasts KNET_LONG_STREAM_SECONDS (default 8 s per rate,
// so that CI stays short; 60 s for the full run).
class LongStreamTest : public ::testing::TestWithParam<double> {};

TEST_P(LongStreamTest, EveryBlockInOrderOrToldItWasLost) {
    double seconds = 8;
    if (const char* e = std::getenv("KNET_LONG_STREAM_SECONDS"))
        seconds = std::clamp(std::atof(e), 1.0, 3600.0);
    TempDir dir;
    auto cfg = testing::ModuleOf(Fam::E622);
    cfg.blocksPerSecond = GetParam();  // 0: as fast as loopback TCP takes it
    cfg.firstCounter = 6;
    Module module(cfg);
    ASSERT_TRUE(module.Start());
    Driver server(testing::TestOptions(kFamilyE622, dir.Path()));
    ASSERT_EQ(server.Open(0, 10000, kReply, "127.0.0.1", module.Port()), kOk);
    Driver client(testing::TestOptions(kFamilyE622, dir.Path()));
    ASSERT_EQ(client.Open(0, 10000, kReply, "127.0.0.1", module.Port()), kOk);
    ASSERT_TRUE(client.ConnectedClient());
    AdcInfo info{};
    ASSERT_EQ(client.Buffer(0, 0, &info), kOk);
    const auto* ring = reinterpret_cast<const std::int16_t*>(info.BufferADC64);
    const std::uint32_t size = info.SizeBufferADC;
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(server.Start(0, kReply, &info), kOk);

    std::uint64_t good = 0, told = 0, wrong = 0, firstFlag = 0, next = 0;
    std::uint64_t earlier = 0;  // blocks of the stretches before the last anchor
    std::uint16_t modify = 0;
    bool anchored = false;
    std::vector<std::int16_t> copy;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t stale = 0;
    while (std::chrono::steady_clock::now() < end && wrong == 0) {
        // What the serving process has published, then what the client is
        // told: never older, whatever the client's socket still holds.
        AdcInfo served{}, now{};
        ASSERT_EQ(server.GetData(0, 0, &served), kOk);
        ASSERT_EQ(client.GetData(0, 0, &now), kOk);
        if (now.Flag < served.Flag)
            ++stale;
        const std::uint32_t spb = now.SamplesPerBlockADC;
        if (now.Flag == 0 || spb == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!anchored || now.Modify != modify) {
            // From here on every block must be accounted for. A new anchor
            // (the driver restarted its count) closes the stretch before it;
            // the blocks between the two anchors were lost, and known to be.
            if (anchored) {
                const std::uint64_t gap = now.Flag > next ? (now.Flag - next) / 2 : 0;
                told += gap;
                earlier += (next - firstFlag) / 2 + gap;
            }
            anchored = true;
            modify = now.Modify;
            next = firstFlag = now.Flag;
            continue;
        }
        std::uint64_t n = (now.Flag - next) / 2;
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The serving process writes up to one transfer (BlocksADC blocks)
        // past the position it last published: a block within that margin
        // of being passed counts as passed.
        const std::uint64_t margin = (std::uint64_t{now.BlocksADC} + 1) * spb;
        // More than the ring holds: the oldest are gone, and the counter
        // says so.
        const std::uint64_t fit = (size - margin) / spb;
        if (n > fit) {
            told += n - fit;
            next += 2 * (n - fit);
            n = fit;
        }
        const std::uint32_t start =
            static_cast<std::uint32_t>((now.Pointer + size - (n * spb) % size) % size);
        copy.resize(n * spb);
        for (std::uint64_t k = 0; k < n * spb; ++k)
            copy[k] = ring[(start + k) % size];
        // The writer's progress while we copied: a block it may have reached
        // is lost, and known to be.
        AdcInfo later{};
        ASSERT_EQ(client.GetData(0, 0, &later), kOk);
        if (later.Modify != modify) {
            told += n;
            next += 2 * n;
            continue;
        }
        const std::uint64_t advanced = (later.Flag - now.Flag) / 2;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t counter = next + 2 * k;
            // Samples from the block's start to the writer's position now.
            const std::uint64_t behind = (n - k + advanced) * spb;
            if (behind + margin > size) {
                ++told;
                continue;
            }
            bool same = true;
            for (std::uint32_t i = 0; same && i < spb; ++i)
                same = copy[k * spb + i] == testing::Expected(counter, i);
            if (same)
                ++good;
            else
                ++wrong;
        }
        next += 2 * n;
    }
    ASSERT_EQ(server.Stop(0, kReply, &info), kOk);
    EXPECT_EQ(wrong, 0u) << "blocks with samples nobody flagged";
    EXPECT_EQ(stale, 0u) << "positions older than the serving process's";
    EXPECT_GT(good, 0u);
    // Every block since the first anchor is accounted for, in order.
    EXPECT_EQ(good + told + wrong, earlier + (next - firstFlag) / 2);
    std::printf("[          ] %.0f blocks/s for %.0f s: %llu blocks read, %llu told lost\n",
                GetParam(), seconds, static_cast<unsigned long long>(good),
                static_cast<unsigned long long>(told));
    EXPECT_EQ(client.Close(0, kReply), kOk);
    EXPECT_EQ(server.Close(0, kReply), kOk);
}

INSTANTIATE_TEST_SUITE_P(Rates, LongStreamTest, ::testing::Values(0.0, 4000.0), [](const auto& p) {
    return p.param == 0 ? std::string("Highest") : std::to_string(static_cast<int>(p.param));
});

INSTANTIATE_TEST_SUITE_P(Families, StreamFaultTest, ::testing::Values(Fam::E611, Fam::E622),
                         [](const auto& p) {
                             return p.param == Fam::E611 ? std::string("E611")
                                                         : std::string("E622");
                         });

}  // namespace
}  // namespace knet
