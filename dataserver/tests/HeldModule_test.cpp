// A module whose commands another program holds (the held-module driver
// library of these tests): the reader never waits on it. A client's request
// that reaches it is answered KADC_E_TIMEOUT before the client's own limit
// while every other request is answered at once; a change of the device list
// taken up meanwhile leaves the clients answered; a recorder's sensor keeps
// what was read of it, is said once to be held, and is read once let go.
#include <dlfcn.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <string>
#include <thread>

#include "AcquisitionFixture.h"
#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/ClientRequests.h"
#include "velkor/dataserver/ReaderThread.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"
#include "velkor/testing/Wait.h"

namespace velkor::dataserver {
namespace {

using namespace std::chrono_literals;
using velkor::testing::WaitUntil;

// How the other program holds a module's commands: free, held with every
// call waiting until the hold ends, held with every call refused (17).
constexpr int kFree = 0;
constexpr int kHeldWaiting = 1;
constexpr int kHeldRefusing = 2;

std::int32_t HeldBits(float value) {
    return std::bit_cast<std::int32_t>(value);
}

class HeldModuleTest : public AcquisitionTest {
protected:
    void TearDown() override {
        // Nothing waits on a hold beyond the test.
        for (int i = 0; i < 8; ++i)
            Hold(i, kFree);
        ctx_.ModuleCalls.Finish();
        AcquisitionTest::TearDown();
    }

    // A KADC configuration with the held-module library as a module family
    // for the types of `sections`.
    void UseHeld(const std::string& sections) {
        std::string ini = std::string("[Drivers]\nFolder=") + HELD_KNET_DIR + "\n";
        for (const char* type : {"14", "12"})
            ini += std::string("[Type") + type + "]\nBackend=knet\nLibrary=" + HELD_KNET_FILE +
                   "\nFamily=HELD\n";
        UseDevices(ini + sections);
    }

    // The server's start, as the program makes it, and its reader.
    void StartServer() {
        info_->Client[1].InUse = 1;  // a client without a window keeps it running
        StartUpDevices(ctx_);
        StartUpChannels(ctx_);
        ctx_.Hooks.ServeClientRequest = [this](int client) { ServeClientRequest(ctx_, client); };
        ASSERT_TRUE(reader_.Start());
        void* lib = dlopen((std::string(HELD_KNET_DIR) + "/" + HELD_KNET_FILE).c_str(),
                           RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr) << "KADC has not loaded the held-module library";
        hold_ = reinterpret_cast<void (*)(int, int)>(dlsym(lib, "HeldModuleHold"));
        waiting_ = reinterpret_cast<int (*)(int)>(dlsym(lib, "HeldModuleWaiting"));
        calls_ = reinterpret_cast<int (*)(int)>(dlsym(lib, "HeldModuleCalls"));
        sensor_ = reinterpret_cast<void (*)(int, const char*)>(dlsym(lib, "HeldModuleSensor"));
        dlclose(lib);  // KADC keeps it loaded
        ASSERT_TRUE(hold_ && waiting_ && calls_ && sensor_);
    }

    void Hold(int index, int mode) {
        if (hold_ != nullptr)
            hold_(index, mode);
    }

    // Posts a request in client record `k` (in use from now on).
    void Post(int k, std::int32_t code, std::int32_t type, std::int32_t number,
              std::int32_t arg = 0, std::int32_t arg2 = 0) {
        SrvClient& c = info_->Client[k];
        SrvStore(c.InUse, 1);
        SrvStore(c.ReqType, type, std::memory_order_relaxed);
        SrvStore(c.ReqDSP, number, std::memory_order_relaxed);
        SrvStore(c.ReqCode, code, std::memory_order_relaxed);
        SrvStore(c.ReqArg, arg, std::memory_order_relaxed);
        SrvStore(c.ReqArg2, arg2, std::memory_order_relaxed);
        SrvStore(c.ReqResult, 0, std::memory_order_relaxed);
        SrvStore(c.ReqStatus, -1, std::memory_order_relaxed);
        SrvStore(c.ReqValid, 1);
        SrvStore(c.ReqPending, 1);
    }
    bool Pending(int k) { return SrvLoad(info_->Client[k].ReqPending) != 0; }

    // Passes until client `k` is answered; false when its answer does not
    // come within what the client itself would wait for (3 s).
    bool PassUntilAnswered(int k) {
        const auto limit = std::chrono::steady_clock::now() + 3s;
        while (Pending(k) && std::chrono::steady_clock::now() < limit)
            reader_.Pass();
        return !Pending(k);
    }

    std::string ParamName(int index) {
        return platform::Utf16FieldToUtf8(info_->ChanParam[index].Name, 400);
    }

    CReaderThread reader_{ctx_};
    void (*hold_)(int, int) = nullptr;
    int (*waiting_)(int) = nullptr;
    int (*calls_)(int) = nullptr;
    void (*sensor_)(int, const char*) = nullptr;
};

TEST_F(HeldModuleTest, ARequestForAHeldModuleIsAnsweredInTimeAndHoldsNoOtherBack) {
    UseHeld(
        "[Module14.67]\nAddress=127.0.0.1\nPort=4000\n" +
        SimSection(8, 0, "Channels=2\nDigitalLines=8\nDigitalInput=0x33\nFrequencies=1000,2000"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(info_->QuantityModule, 2);

    // Another program holds the module's commands: the digital inputs a
    // client asks for wait on it.
    Hold(0, kHeldWaiting);
    const int before = calls_(0);
    Post(5, kReqGetDigInput, 14, 67);
    reader_.Pass();
    ASSERT_TRUE(WaitUntil([&] { return waiting_(0) == 1; }));
    EXPECT_TRUE(Pending(5));

    // Every other request is answered meanwhile, each well before the held
    // one's time, as are the reader's passes.
    const std::uint32_t passes = SrvLoad(info_->ReaderPasses);
    struct Case {
        const char* what;
        std::int32_t code, type, number, arg;
        std::int32_t status, result;
    };
    const Case others[] = {
        {"the held module's rate, as the library keeps it", kReqGetFreqAdc, 14, 67, 0, KADC_OK,
         HeldBits(1000)},
        {"the other device's inputs", kReqGetDigInput, 8, 0, 0, KADC_OK, 0x33},
        {"the other device's rate set", kReqSetFreqAdc, 8, 0, HeldBits(2000), KADC_OK,
         HeldBits(2000)},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(c.what);
        Post(6, c.code, c.type, c.number, c.arg);
        ASSERT_TRUE(PassUntilAnswered(6));
        EXPECT_EQ(info_->Client[6].ReqStatus, c.status);
        EXPECT_EQ(info_->Client[6].ReqResult, c.result);
    }
    EXPECT_GT(SrvLoad(info_->ReaderPasses), passes);

    // The held one: the module's own failure to answer, before the client
    // gives up on the server, while its call still waits on the module.
    ASSERT_TRUE(PassUntilAnswered(5));
    EXPECT_EQ(info_->Client[5].ReqStatus, KADC_E_TIMEOUT);
    EXPECT_EQ(waiting_(0), 1);
    // The next one for that module is answered so at once, and nothing more
    // is asked of the module meanwhile.
    Post(6, kReqSetDigOutput, 14, 67, 0x0F);
    reader_.Pass();
    EXPECT_FALSE(Pending(6));
    EXPECT_EQ(info_->Client[6].ReqStatus, KADC_E_TIMEOUT);
    EXPECT_EQ(calls_(0), before + 1);

    // Let go: the late answer is nobody's; the next request is the module's.
    Hold(0, kFree);
    ASSERT_TRUE(WaitUntil([&] { return waiting_(0) == 0; }));
    reader_.Pass();
    EXPECT_EQ(info_->Client[5].ReqStatus, KADC_E_TIMEOUT);
    Post(5, kReqGetDigInput, 14, 67);
    ASSERT_TRUE(PassUntilAnswered(5));
    EXPECT_EQ(info_->Client[5].ReqStatus, KADC_OK);
    EXPECT_EQ(info_->Client[5].ReqResult, 0x5A);

    // Held for longer than the driver's lock wait: refused at once, and the
    // client is told so.
    Hold(0, kHeldRefusing);
    Post(5, kReqSetFreqAdc, 14, 67, HeldBits(2000));
    ASSERT_TRUE(PassUntilAnswered(5));
    EXPECT_EQ(info_->Client[5].ReqStatus, KADC_E_LOCKED);
    Hold(0, kFree);
    reader_.End();
}

// A change of the device list is put to the modules aside: while the held
// module keeps its entry waiting, the reader counts its passes and answers
// the clients; once let go, the entry reaches the module, which restarts.
TEST_F(HeldModuleTest, AListChangeTakenUpWhileAModuleIsHeldLeavesTheClientsAnswered) {
    UseHeld("[Module14.67]\nAddress=127.0.0.1\nPort=4000\n" + SimSection(8, 0, "Channels=2"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(info_->QuantityModule, 2);
    reader_.Pass();
    std::string list = velkor::testing::ReadFile(ctx_.ListPath);
    const std::string from = "serial=\"7100\"";
    ASSERT_NE(list.find(from), std::string::npos) << list;
    const auto at = list.find("FreqADC>1000<", list.find(from));
    ASSERT_NE(at, std::string::npos) << list;
    list.replace(at, 13, "FreqADC>2000<");

    Hold(0, kHeldWaiting);
    velkor::testing::WriteFile(ctx_.ListPath, list);
    std::atomic<bool> passed{false};
    std::thread pass([&] {
        reader_.Pass();
        passed = true;
    });
    const bool waited = WaitUntil([&] { return waiting_(0) == 1; });
    if (waited) {
        const std::uint32_t passes = SrvLoad(info_->ReaderPasses);
        Post(6, kReqGetFreqAdc, 8, 0);
        EXPECT_TRUE(WaitUntil([&] { return !Pending(6); }));
        EXPECT_EQ(info_->Client[6].ReqStatus, KADC_OK);
        EXPECT_TRUE(WaitUntil([&] { return SrvLoad(info_->ReaderPasses) > passes; }));
        EXPECT_FALSE(passed.load());
    }
    Hold(0, kFree);
    pass.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(info_->Module[1].typeADC, 14);
    EXPECT_EQ(info_->Module[1].Info.FreqADC, 2000);
    EXPECT_EQ(Logged("KivServer: module HELD-2 (type 14, serial 7100) restarts alone: its entry "
                     "in devices.cfg changed; the other devices stream on"),
              1)
        << ::testing::PrintToString(LogTexts());
    reader_.End();
}

// A recorder (type 12) whose commands another program holds: its channel
// keeps the sensor read at the start, the hold is said once, not as the
// recorder's fault, and the sensor is read once the program lets go. The
// recorder is the second device of its type: it is read by its own number.
TEST_F(HeldModuleTest, ARecorderHeldByAnotherProgramKeepsItsSensorUntilItIsLetGo) {
    UseHeld(SimSection(12, 0, "Channels=2") +
            "[Module12.1]\nAddress=127.0.0.1\nPort=4001\nIndex=1\n");
    void* lib = dlopen((std::string(HELD_KNET_DIR) + "/" + HELD_KNET_FILE).c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    reinterpret_cast<void (*)(int, const char*)>(dlsym(lib, "HeldModuleSensor"))(1, "Geophone");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    dlclose(lib);
    ASSERT_EQ(info_->QuantityModule, 2);
    ASSERT_EQ(info_->Module[1].nDSP, 1);
    // Its first channel's parameters follow the simulated device's two.
    EXPECT_EQ(ParamName(0), "Sig_1_1");
    EXPECT_EQ(ParamName(2), "Geophone");
    EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[2].Units, 200), "m/s");
    EXPECT_EQ(info_->ChanParam[2].Sense, 0.25);
    EXPECT_EQ(info_->ChanParam[2].Reference, 2.5);
    EXPECT_EQ(info_->ChanParam[2].Preamplifier, 40);

    // Held while the channels are taken up again (a client's virtual channel
    // changes): the reader goes on, and the channel keeps what it shows.
    sensor_(1, "Accelerometer");
    Hold(1, kHeldWaiting);
    SrvStore(info_->VirtChanged, 1);
    ASSERT_TRUE(WaitUntil([&] {
        reader_.Pass();
        return waiting_(1) == 1;
    }));
    Post(6, kReqGetFreqAdc, 12, 0);
    ASSERT_TRUE(PassUntilAnswered(6));
    EXPECT_EQ(info_->Client[6].ReqStatus, KADC_OK);
    EXPECT_EQ(ParamName(2), "Geophone");

    // Refused as held: said once, however often it is asked again.
    Hold(1, kHeldRefusing);
    const std::string held =
        "KivServer: module HELD-2 (type 12, serial 7101): the sensor of the recorder cannot be "
        "read now: another program holds the recorder's commands (its command lock); the channel "
        "keeps the sensor read before, and the sensor is read once that program lets the "
        "recorder go";
    ASSERT_TRUE(WaitUntil([&] {
        reader_.Pass();
        return Logged(held) == 1;
    })) << ::testing::PrintToString(LogTexts());
    const int asked = calls_(1);
    ASSERT_TRUE(WaitUntil([&] {
        reader_.Pass();
        return calls_(1) >= asked + 3;
    }));
    // Asked again a second apart at most: not twice within half a second.
    const int now = calls_(1);
    const auto half = clock_.SteadyNow() + 500ms;
    while (clock_.SteadyNow() < half)
        reader_.Pass();
    EXPECT_LE(calls_(1), now + 1);
    EXPECT_EQ(Logged(held), 1);
    EXPECT_EQ(Logged("does not answer"), 0);
    EXPECT_EQ(ParamName(2), "Geophone");

    // Let go: read when next asked, put in place whole.
    Hold(1, kFree);
    ASSERT_TRUE(WaitUntil([&] {
        reader_.Pass();
        return ParamName(2) == "Accelerometer";
    }));
    EXPECT_EQ(Logged("KivServer: module HELD-2 (type 12, serial 7101): the sensor of the "
                     "recorder is read, now that the other program has let the recorder go"),
              1);
    EXPECT_EQ(SrvLoad(info_->TableVersion) % 2, 0u);
    EXPECT_EQ(ParamName(0), "Sig_1_1");
    reader_.End();
}

}  // namespace
}  // namespace velkor::dataserver
