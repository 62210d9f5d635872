// nxxx-devices over a real data server: KivServer started here on KADC's
// simulated devices in a temporary folder; the client's registry shows what
// the crawl finds, and a device blinks and is given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using velkor::testing::ChildProcess;
using velkor::testing::WriteFile;

class DevicesProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir / "kadc.ini",
                  "[Type14]\nBackend=none\n"
                  "[Sim14.0]\nName=SIM8\nSerial=801\nChannels=8\nIcp=1\n"
                  "[Sim9.0]\nName=SIM4\nSerial=3201\nChannels=4\n");
        WriteFile(dir / "paths.ini",
                  "[Paths]\nDirConfig=" + dir.Path() + "/\nDirCorrect=" + dir.Path() + "/\n");
        env = {"VELKOR_KADC_CONFIG=" + (dir / "kadc.ini"),
               "VELKOR_PATHS_INI=" + (dir / "paths.ini"), "VELKOR_LOG_DIR=" + dir.Path(),
               "VELKOR_RUNTIME_DIR=" + runtime.Path(),
               "VELKOR_SHM_PREFIX=dmdev" + std::to_string(getpid()) + "-"};
        server = std::make_unique<ChildProcess>(KIVSERVER, std::vector<std::string>{}, env);
        ASSERT_TRUE(server->Started());
    }
    void TearDown() override {
        if (server)
            server->Stop(SIGTERM);
    }
    int Client(std::vector<std::string> args, std::string& out) {
        ChildProcess client(NXXX_DEVICES, std::move(args), env);
        const int status = client.Wait();
        out = client.Output();
        return status;
    }
    // The registry once the server has opened both devices.
    std::string Registry() {
        std::string out;
        velkor::testing::WaitUntil(
            [&] {
                return Client({"registry"}, out) == 0 && out.find("SIM4;") != std::string::npos &&
                       out.find("SIM8;") != std::string::npos;
            },
            std::chrono::minutes(3));
        return out;
    }

    velkor::testing::TempDir dir;
    velkor::testing::TempDir runtime;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(DevicesProgramsTest, TheRegistryShowsTheServersDevicesAndChannels) {
    const std::string out = Registry();
    EXPECT_NE(out.find("SIM8\t1\tSIM8\tpresent\ttype 14 dsp 0 serial 801\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("SIM4\t1\tSIM4\tpresent\ttype 9 dsp 0 serial 3201\n"), std::string::npos)
        << out;
    // Every announced channel, numbered on its device.
    int sim8 = 0, sim4 = 0;
    for (std::size_t at = out.find("SIM8;"); at != std::string::npos;
         at = out.find("SIM8;", at + 1))
        ++sim8;
    for (std::size_t at = out.find("SIM4;"); at != std::string::npos;
         at = out.find("SIM4;", at + 1))
        ++sim4;
    EXPECT_EQ(sim8, 8) << out;
    EXPECT_EQ(sim4, 4) << out;
    EXPECT_NE(out.find("|7\t2\t"), std::string::npos) << out;
}

TEST_F(DevicesProgramsTest, ADeviceBlinksAndIsGivenBack) {
    Registry();
    std::string out;
    ASSERT_EQ(Client({"blink", "SIM8", "1"}, out), 0) << out;
    EXPECT_NE(out.find("SIM8 blinks for 1 s\nSIM8 restored\n"), std::string::npos) << out;
    EXPECT_EQ(Client({"blink", "NOPE", "1"}, out), 1) << out;
    EXPECT_NE(out.find("no standard device NOPE"), std::string::npos) << out;
    EXPECT_EQ(Client({"blink", "SIM8", "0"}, out), 2) << out;
}

}  // namespace
