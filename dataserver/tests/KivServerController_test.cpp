#include "KivServerController.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <string>
#include <thread>
#include <vector>

#include "controls/LogControl.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/platform/text.h"
#include "velkor/testing/TempDir.h"

namespace velkor::dataserver {
namespace {

using velkor::testing::WriteFile;

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "kivserver_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

TEST(KivServerUsbTest, OnlyDevicesWithTheSuitesVendorTextCount) {
    struct Case {
        const char* name;
        const char* vendor;
        bool counts;
    };
    const char* guid = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    for (const Case& c : std::vector<Case>{
             {"\\\\?\\USB#VID_12AB&PID_0001#55", "", true},
             {"\\\\?\\usb#vid_12ab&pid_0001#55", "VID_12AB", true},
             {"\\\\?\\USB#VID_12AB&PID_0001#55", "VID_3456", false},
             {"\\\\?\\USB#VID_12G4&PID_0001#55", "", false},
             {"\\\\?\\USB#PID_0001#55", "", false},
             {"\\\\?\\", "", false},
         }) {
        EXPECT_EQ(IsSuiteUsbDevice(std::string(c.name) + guid, c.vendor), c.counts) << c.name;
    }
    // The vendor text after the last '#' is not part of the name.
    EXPECT_FALSE(IsSuiteUsbDevice("\\\\?\\USB#PID_0001#VID_12AB", ""));
}

class KivServerControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        setenv("VELKOR_SHM_PREFIX", ("kivct" + std::to_string(getpid()) + "-").c_str(), 1);
        WriteFile(dir_ / "paths.ini",
                  "[Paths]\nDirConfig=" + dir_.Path() + "\nDirCorrect=" + dir_.Path() + "/\n");
        setenv("VELKOR_PATHS_INI", (dir_ / "paths.ini").c_str(), 1);
        setenv("VELKOR_LOG_DIR", dir_.Path().c_str(), 1);
        setenv("VELKOR_KADC_CONFIG", (dir_ / "none.ini").c_str(), 1);
    }
    void TearDown() override {
        for (const char* v :
             {"VELKOR_SHM_PREFIX", "VELKOR_PATHS_INI", "VELKOR_LOG_DIR", "VELKOR_KADC_CONFIG"})
            unsetenv(v);
    }
    velkor::testing::TempDir dir_;
};

TEST_F(KivServerControllerTest, StartsUpToWhereAcquisitionBeginsAndClosesCleanly) {
    WriteFile(dir_ / "ADC.dat", "1 2 0.5\n");
    WriteFile(dir_ / "devices.cfg", std::string(120, ' '));
    controls::ScopedLogCapture log;
    KivServerController controller;
    controller.Create();
    ASSERT_TRUE(controller.Initialise());
    SrvInfo* info = controller.Info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->CorrADC[0].Amplitude, 2.0);
    EXPECT_EQ(info->CorrADC[0].Offset, 0.5);
    EXPECT_EQ(platform::Utf16FieldToUtf8(info->ChanParam[399].Name, 400), "Signal 400");
    EXPECT_TRUE(controller.DeviceListState().Exists);  // "DirConfig" without '/' still finds it
    EXPECT_EQ(controller.DeviceListState().Length, 120);
    EXPECT_EQ(info->ServerWindow, getpid());

    controls::CDataServerCtrl client;
    EXPECT_EQ(client.Connect(), 0);

    controller.Close();
    EXPECT_EQ(controller.Info(), nullptr);
    EXPECT_EQ(client.GetChannelStatus(0), controls::kDsrvNoServer);
    const std::vector<std::string> lines = log.Texts();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("KivServer Build date: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("start-up stops before opening the devices"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("KivServer: OnClose - ", 0), 0u) << lines[2];
    EXPECT_EQ(log.Lines()[2].code, kCodeInfo);
}

TEST_F(KivServerControllerTest, WorkerLinesReachTheLogControlOnTheControllersThread) {
    controls::ScopedLogCapture log;
    KivServerController controller;
    std::thread worker([&] {
        controller.PostLog(kLogFault, kCodeFault, "from the reader");
        controller.PostLog(kLogClock, 0x200D8, "clock");
        controller.PostLog(0x700, 1, "unknown message");
        controller.PostLog(kLogCategory2, 5, "two");
        controller.PostLog(kLogInfo, 6, "zero");
    });
    worker.join();
    EXPECT_TRUE(log.Lines().empty());  // nothing is logged on the worker's thread
    QCoreApplication::processEvents();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "from the reader"}, {4, "clock"}, {2, "two"}, {0, "zero"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].category, expected[i].first);
        EXPECT_EQ(lines[i].text, expected[i].second);
    }
}

}  // namespace
}  // namespace velkor::dataserver
