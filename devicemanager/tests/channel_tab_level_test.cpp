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
#include "velkor/devicemanager/factory.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"
// Last: they open velkor::std (the server's crawl needs the headers above).
#include "velkor/devicemanager/properties/channel_tab.h"
// After the page.
#include "ServedDevices.h"

namespace {

using devicemanager_test::ServedDevices;
using velkor::object;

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
        served_ = ::std::make_unique<ServedDevices>(kDevices, "dmchlev");
        devicemanager_test::App();
        served_->Start(KIVSERVER);
        served_->CrawlUntil([] { return FirstChannel("LOUD") && FirstChannel("QUIET"); });
    }
    static void TearDownTestSuite() { served_.reset(); }
    // The device's first channel object with a data-server number.
    static object::ptr FirstChannel(const char* device) {
        const auto held = served_->Registry().lock();
        object* dev = served_->Registry().find(device);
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

    inline static ::std::unique_ptr<ServedDevices> served_;
};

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
