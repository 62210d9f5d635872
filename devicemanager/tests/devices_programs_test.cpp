// nxxx-devices over a real data server: KivServer started here on KADC's
// simulated devices in a temporary folder; the client's registry shows what
// the crawl finds, and a device blinks and is given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/std/crawler.h"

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
        // This process talks to the same server through its own crawler.
        for (const std::string& e : env) {
            const auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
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

// The payloads over the real data-server control: the crawl's devices and
// channels, frequencies and a channel's values as the server gives them.
TEST_F(DevicesProgramsTest, PayloadsAskTheRealServer) {
    Registry();  // the server has opened its devices
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler crawler(registry);
    crawler.crawl();
    const auto held = registry->lock();
    velkor::std::device* dev = velkor::std::device_of(registry->find("SIM8"));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->type, 14);
    EXPECT_EQ(dev->serial, 801);
    EXPECT_EQ(dev->category(), "Анализатор");
    std::vector<float> list;
    const float now = dev->adc_frequency_list(list);
    EXPECT_GT(now, 0.f);
    ASSERT_FALSE(list.empty());
    EXPECT_NE(std::find(list.begin(), list.end(), now), list.end());
    EXPECT_LE(list.size(), 100u);
    EXPECT_NE(dev->version(), "");  // KADC: the simulated module opens here too
    EXPECT_TRUE(dev->has_hcp());

    velkor::std::channel* ch = velkor::std::channel_of(registry->find("SIM8;Sig_2_3|2"));
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->device, dev);
    EXPECT_EQ(ch->index, 2);
    EXPECT_TRUE(ch->enabled());
    EXPECT_EQ(ch->name(false), "Sig_2_3");
    EXPECT_NE(ch->sense(false), velkor::std::channel::unread);
    EXPECT_NE(ch->amplify(false), velkor::std::channel::unread);
    // A copy and its paste back send nothing the server refuses and change nothing.
    const auto rec = ch->copy();
    ch->paste(*rec);
    EXPECT_EQ(ch->name(false), "Sig_2_3");
    EXPECT_TRUE(ch->enabled());
}

}  // namespace
