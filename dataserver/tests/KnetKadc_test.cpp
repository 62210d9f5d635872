// KADC over the real module driver libraries and a simulated module: what the
// data server and the device manager do with a network module, from loading
// the family's library to unloading it, and the failures they must survive.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <knet/AdcInfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "KnetModuleFixture.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/Wait.h"

namespace velkor::dataserver {
namespace {

using knet::AdcInfo;
using velkor::testing::WaitUntil;

constexpr int kN = kModuleNumber;

class KadcOverDriverTest : public ::testing::TestWithParam<KnetFamily> {
protected:
    void SetUp() override {
        static int counter = 0;
        setenv(
            "VELKOR_SHM_PREFIX",
            ("kadcknet" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "-").c_str(),
            1);
    }
    void TearDown() override {
        kadc::ResetLibrary();
        unsetenv("VELKOR_KADC_CONFIG");
        unsetenv("VELKOR_SHM_PREFIX");
    }
    void UseConfig(const std::string& ini) {
        velkor::testing::WriteFile(dir_ / "kadc.ini", ini);
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
        kadc::ResetLibrary();
    }
    bool Loaded(const char* library) {
        void* handle =
            dlopen((std::string(KNET_LIB_DIR) + "/" + library).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr)
            dlclose(handle);
        return handle != nullptr;
    }

    const KnetFamily& fam() const { return GetParam(); }
    int T() const { return GetParam().Type; }

    velkor::testing::TempDir dir_;
    std::unique_ptr<sim::knetmod::Module> module_;
    KnetRuntime runtime_;  // before the module goes: the libraries unloaded
};

TEST_P(KadcOverDriverTest, ModuleOpenedReadStreamedAndClosed) {
    module_ = StartModule(SimModuleOf(fam()));
    ASSERT_TRUE(module_);
    UseConfig(KnetConfig(KNET_LIB_DIR, T(), module_->Port()));
    EXPECT_FALSE(Loaded(fam().Library));
    EXPECT_EQ(KnetGetReady(T(), kN), 1);  // the library is loaded; the module closed
    EXPECT_TRUE(Loaded(fam().Library));
    ASSERT_EQ(KOpen(T(), kN), KADC_OK);
    EXPECT_EQ(KnetGetReady(T(), kN), 0);

    // Identity, as the device scan and the device manager read it.
    char dsp[KADC_VERSION_SIZE], drv[KADC_VERSION_SIZE], lib[KADC_VERSION_SIZE];
    ASSERT_EQ(AdcGetVersion(T(), kN, dsp, drv, lib), KADC_OK);
    EXPECT_NE(dsp[0], 0);
    EXPECT_NE(drv[0], 0);
    char name[KADC_NAME_SIZE];
    ASSERT_EQ(KGetNameDevice(T(), kN, name, sizeof name), KADC_OK);
    EXPECT_STREQ(name, fam().ModuleName);
    std::int32_t v = -1;
    ASSERT_EQ(KGetTypeConnection(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, knet::kTypeConnectionEthernet);
    ASSERT_EQ(KGetQuantityChannelADC(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, 8);
    ASSERT_EQ(AdcGetEnableAdc(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, 1);
    AdcInfo info{};
    ASSERT_EQ(KGetInfo(T(), kN, &info), KADC_OK);  // asked of the module itself
    EXPECT_STREQ(info.Name, fam().ModuleName);
    ASSERT_EQ(KGetSerialNumberDSP(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, static_cast<std::int32_t>(info.IdentExt));
    EXPECT_EQ(v, module_->Port()) << "the module's own serial, by default its port";

    // Settings reach the module through the block.
    ASSERT_EQ(KSetChannelADC(T(), kN, 0x3), KADC_OK);
    ASSERT_EQ(KGetDataExt(T(), kN, &info), KADC_OK);
    EXPECT_EQ(info.QuantityChannelADCWork, 2);
    EXPECT_EQ(module_->GetStats().lastChannelWire & 0xFF, 0x3u);
    // An input setting the family does not have is refused, not pretended.
    EXPECT_EQ(KSetInputDiffADC(T(), kN, 1, 1), fam().Differential ? KADC_OK : KADC_E_UNSUPPORTED);
    ASSERT_EQ(KGetInputDiffADC(T(), kN, 1, &v), KADC_OK);
    EXPECT_EQ(v, fam().Differential ? 1 : 0);
    ASSERT_EQ(KSetStartTime(T(), kN, 0x11, 0x22), KADC_OK);
    ASSERT_EQ(KGetDataExt(T(), kN, &info), KADC_OK);
    EXPECT_EQ(info.StartValue[0], 0x11u);
    EXPECT_EQ(info.StartValue[1], 0x22u);
    ASSERT_EQ(KSetStartTime(T(), kN, 0, 0), KADC_OK);

    // The family's ring, then a stream that fills it with the module's samples.
    void* ring = nullptr;
    std::int32_t words = 0;
    ASSERT_EQ(KGetBufferADC(T(), kN, &ring, &words), KADC_OK);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(words), info.SizeBufferADC);
    ASSERT_EQ(AdcStart(T(), kN), KADC_OK);
    ASSERT_EQ(AdcGetStart(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(WaitUntil([&] {
        AdcInfo now{};
        return KGetDataExt(T(), kN, &now) == KADC_OK && now.Flag > 600;
    }));
    ASSERT_EQ(AdcStop(T(), kN), KADC_OK);
    ASSERT_EQ(AdcGetStart(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, 0);
    AdcInfo after{};
    ASSERT_EQ(KGetDataExt(T(), kN, &after), KADC_OK);
    const auto* samples = static_cast<const std::int16_t*>(ring);
    const std::uint32_t spb = after.SamplesPerBlockADC;
    const std::uint32_t size = static_cast<std::uint32_t>(words);
    ASSERT_GT(spb, 0u);
    ASSERT_LT(after.Pointer, size);
    // The published counter is one past the last block's (E611) or one block
    // step past it (E622).
    const std::uint64_t last = T() == kE611.Type ? after.Flag - 1 : after.Flag - 2;
    for (std::uint32_t i = 0; i < spb; ++i)
        ASSERT_EQ(samples[(after.Pointer + size - spb + i) % size],
                  sim::knetmod::Module::Sample(last, i))
            << i;
    EXPECT_EQ(module_->GetStats().protocolErrors, 0u);

    // The digital port: the output read back is the one the module was given.
    ASSERT_EQ(KGetDigInput(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, 0xA5);
    ASSERT_EQ(KSetDigOutEnable(T(), kN, 0xFF), KADC_OK);
    ASSERT_EQ(KSetDigOutput(T(), kN, 0x1234), KADC_OK);
    ASSERT_EQ(KGetDigOutput(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, 0x1234);
    ASSERT_EQ(KGetDigOutEnable(T(), kN, &v), KADC_OK);
    EXPECT_EQ(v, 0xFF);
    ASSERT_EQ(KSetBitDigOutput(T(), kN, 0), KADC_OK);
    EXPECT_EQ(module_->GetStats().digitalOutput, 0x1235u);
    EXPECT_EQ(module_->GetStats().digitalOutEnable, 0xFFu);

    // A command under the command lock and its reply, in order.
    ASSERT_EQ(KExclusive1Open(T(), kN), KADC_OK);
    std::uint8_t block[KADC_COMMAND_SIZE] = {0x42, 0x07, 9, 9};
    std::uint32_t bytes = KADC_COMMAND_SIZE;
    ASSERT_EQ(KSendCommand(T(), kN, block, &bytes), KADC_OK);
    std::uint8_t reply[KADC_COMMAND_SIZE] = {};
    bytes = KADC_COMMAND_SIZE;
    ASSERT_EQ(KReceiveCommand(T(), kN, reply, &bytes), KADC_OK);
    EXPECT_EQ(bytes, static_cast<std::uint32_t>(KADC_COMMAND_SIZE));
    EXPECT_EQ(reply[0], 0);  // status
    EXPECT_EQ(reply[2], 9);  // echoed
    EXPECT_EQ(KExclusive1Close(T(), kN), KADC_OK);

    ASSERT_EQ(AdcRemBuffer(T(), kN, &ring), KADC_OK);
    EXPECT_EQ(ring, nullptr);
    ASSERT_EQ(KClose(T(), kN), KADC_OK);
    EXPECT_EQ(KnetGetReady(T(), kN), 1);
    EXPECT_EQ(KGetDataExt(T(), kN, &info), KADC_E_NOT_OPEN);
    kadc::ResetLibrary();
    EXPECT_FALSE(Loaded(fam().Library));
}

// A module that answers the open and then falls silent is lost, not waited
// for. The driver refuses to close a lost module (it goes on trying to reach
// it, so that a watcher sees it come back); this process's open is gone all
// the same.
TEST_P(KadcOverDriverTest, SilentModuleIsLost) {
    auto config = SimModuleOf(fam());
    config.faults.silentAfterCommands = 2;  // the open's descriptor and configuration
    module_ = StartModule(config);
    ASSERT_TRUE(module_);
    UseConfig(KnetConfig(KNET_LIB_DIR, T(), module_->Port(), 1000));
    ASSERT_EQ(KOpen(T(), kN), KADC_OK);
    AdcInfo info{};
    // Refused when the reply time-out ends it (or, on a machine slow enough
    // for the keep-alive to find the silence first, as not ready).
    EXPECT_NE(KGetInfo(T(), kN, &info), KADC_OK);
    EXPECT_EQ(KnetGetReady(T(), kN), 4);
    EXPECT_EQ(KGetDataExt(T(), kN, &info), KADC_E_NOT_OPEN);
    EXPECT_EQ(AdcStart(T(), kN), KADC_E_NOT_OPEN);
    EXPECT_EQ(KClose(T(), kN), KADC_E_NOT_OPEN);
    EXPECT_EQ(KClose(T(), kN), KADC_E_NOT_OPEN);
    EXPECT_EQ(KGetDataExt(T(), kN, &info), KADC_E_NOT_OPEN);
    EXPECT_EQ(KnetGetReady(T(), kN), 4);
}

// The last close stops this process's serving; an open that follows at once
// is refused while that runs and then serves the module again. Setting the
// listening socket up while the old one was still closing ended the program.
TEST_P(KadcOverDriverTest, ReopenedRightAfterTheLastClose) {
    module_ = StartModule(SimModuleOf(fam()));
    ASSERT_TRUE(module_);
    UseConfig(KnetConfig(KNET_LIB_DIR, T(), module_->Port()));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WaitUntil([&] { return KOpen(T(), kN) == KADC_OK; }));
        AdcInfo info{};
        EXPECT_EQ(KGetDataExt(T(), kN, &info), KADC_OK);
        ASSERT_EQ(KClose(T(), kN), KADC_OK);
    }
}

// Nothing accepts connections at the module's address: the open fails at once.
TEST_P(KadcOverDriverTest, NoModuleAtTheAddress) {
    // A bound socket that does not listen keeps the port taken and refused.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    UseConfig(KnetConfig(KNET_LIB_DIR, T(), ntohs(a.sin_port)));
    EXPECT_EQ(KOpen(T(), kN), KADC_E_NOT_OPEN);
    EXPECT_EQ(KnetGetReady(T(), kN), 1);
    std::int32_t v = 0;
    EXPECT_EQ(AdcGetStart(T(), kN, &v), KADC_E_NOT_OPEN);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Families, KadcOverDriverTest, ::testing::Values(kE611, kE622), FamilyName);

struct LibraryCase {
    const char* Name;
    std::string Ini;        // sections after [Drivers]
    std::string Folder;     // empty: the tree's driver folder
    const char* Complaint;  // part of the configuration error
};

class KadcDriverLibraryTest : public ::testing::TestWithParam<LibraryCase> {
protected:
    void TearDown() override {
        kadc::ResetLibrary();
        unsetenv("VELKOR_KADC_CONFIG");
    }
    velkor::testing::TempDir dir_;
    KnetRuntime runtime_;
};

// A family whose library is missing or is not the family's has no modules.
TEST_P(KadcDriverLibraryTest, UnusableLibraryMeansNoModule) {
    const LibraryCase& c = GetParam();
    const std::string folder = c.Folder.empty() ? std::string(KNET_LIB_DIR) : dir_.Path();
    velkor::testing::WriteFile(dir_ / "kadc.ini", "[Drivers]\nFolder=" + folder + "\n" + c.Ini +
                                                      "[Module19.67]\nAddress=127.0.0.1\n"
                                                      "Port=5000\n");
    setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
    kadc::ResetLibrary();
    EXPECT_EQ(KOpen(19, kN), KADC_E_NO_DEVICE);
    EXPECT_EQ(KnetGetReady(19, kN), KADC_E_NO_TYPE);
    EXPECT_NE(kadc::ConfigError().find(c.Complaint), std::string::npos) << kadc::ConfigError();
}

INSTANTIATE_TEST_SUITE_P(Libraries, KadcDriverLibraryTest,
                         ::testing::Values(LibraryCase{"Missing", "", "empty", "libKnetE611.so"},
                                           LibraryCase{"OtherFamily",
                                                       "[Type19]\nLibrary=libKnetE622.so\n", "",
                                                       "KnetGetReady_E611"}),
                         [](const auto& p) { return std::string(p.param.Name); });

}  // namespace
}  // namespace velkor::dataserver
