// The channel page's live level against a real KivServer on KADC's simulated
// devices: the level scale of a channel carrying the simulated sine rises,
// the one of a silent device stays at 0.
#include <gtest/gtest.h>
#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <string>

#include "QtTestApp.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/crawler.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/properties/channel_tab.h"
#include "velkor/devicemanager/std/crawler.h"

namespace {

using velkor::object;
using velkor::testing::ChildProcess;
using velkor::testing::WriteFile;

// A device whose inputs carry a sine and one whose inputs are silent.
constexpr const char* kDevices =
    "[Type14]\nBackend=none\n"
    "[Sim14.0]\nName=LOUD\nSerial=1411\nChannels=2\nFrequencies=1000\nFrequency=1000\n"
    "SignalHz=5\nSignalAmplitude=0.5\n"
    "[Sim14.1]\nName=QUIET\nSerial=1412\nChannels=2\nFrequencies=1000\nFrequency=1000\n"
    "SignalAmplitude=0\n";

class ChannelTabLevelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new velkor::testing::TempDir;
        runtime_ = new velkor::testing::TempDir;
        WriteFile(*dir_ / "kadc.ini", kDevices);
        WriteFile(*dir_ / "paths.ini",
                  "[Paths]\nDirConfig=" + dir_->Path() + "/\nDirCorrect=" + dir_->Path() + "/\n");
        const ::std::vector<::std::string> env = {
            "VELKOR_KADC_CONFIG=" + (*dir_ / "kadc.ini"),
            "VELKOR_PATHS_INI=" + (*dir_ / "paths.ini"), "VELKOR_LOG_DIR=" + dir_->Path(),
            "VELKOR_RUNTIME_DIR=" + runtime_->Path(),
            "VELKOR_SHM_PREFIX=dmchlev" + ::std::to_string(getpid()) + "-"};
        for (const ::std::string& e : env) {
            const auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        devicemanager_test::App();
        server_ = new ChildProcess(KIVSERVER, {}, env);
        registry_ = new ::std::shared_ptr<velkor::factory>();
        velkor::testing::WaitUntil(
            [] {
                delete crawler_;
                *registry_ = ::std::make_shared<velkor::factory>();
                crawler_ = new velkor::std::crawler(*registry_);
                crawler_->crawl();
                return FirstChannel("LOUD") && FirstChannel("QUIET");
            },
            ::std::chrono::minutes(3));
    }
    static void TearDownTestSuite() {
        delete crawler_;
        crawler_ = nullptr;
        delete registry_;
        if (server_->Started())
            server_->Stop(SIGTERM);
        delete server_;
        delete runtime_;
        delete dir_;
    }
    // The device's first channel object with a data-server number.
    static object::ptr FirstChannel(const char* device) {
        const auto held = (*registry_)->lock();
        object* dev = (*registry_)->find(device);
        if (dev == nullptr)
            return nullptr;
        for (const auto& [id, child] : dev->children()) {
            auto* channel = velkor::std::channel_of(child.get());
            if (channel && channel->server_channel >= 0 && channel->index == 0)
                return child;
        }
        return nullptr;
    }
    // The level the page's scale shows once its timer has run for a while.
    static double SettledLevel(CChannelTab& page, double above) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000 && page.Scale().GetValue() <= above)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        return page.Scale().GetValue();
    }

    static velkor::testing::TempDir* dir_;
    static velkor::testing::TempDir* runtime_;
    static ChildProcess* server_;
    static ::std::shared_ptr<velkor::factory>* registry_;
    static velkor::std::crawler* crawler_;
};
velkor::testing::TempDir* ChannelTabLevelTest::dir_ = nullptr;
velkor::testing::TempDir* ChannelTabLevelTest::runtime_ = nullptr;
ChildProcess* ChannelTabLevelTest::server_ = nullptr;
::std::shared_ptr<velkor::factory>* ChannelTabLevelTest::registry_ = nullptr;
velkor::std::crawler* ChannelTabLevelTest::crawler_ = nullptr;

TEST_F(ChannelTabLevelTest, TheLevelFollowsTheSimulatedSignal) {
    const auto loud = FirstChannel("LOUD");
    const auto quiet = FirstChannel("QUIET");
    ASSERT_TRUE(loud && quiet) << "the server did not open the devices";
    CChannelTab loudPage, quietPage;
    loudPage.Fill(loud);
    quietPage.Fill(quiet);
    EXPECT_GT(SettledLevel(loudPage, 0.01), 0.01);
    // The silent input stays at the bottom of the scale meanwhile.
    EXPECT_EQ(quietPage.Scale().GetValue(), 0.0);
    EXPECT_FALSE(loudPage.Model().range().empty());
}

}  // namespace
