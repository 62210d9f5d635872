/*
 * Tests the server controller and its USB device filter. The USB test feeds device paths, with and
 * without a vendor text, to IsSuiteUsbDevice. The fixture points the shared-memory prefix, the
 * paths file, the log folder and the KADC configuration at a temporary folder through environment
 * variables. One test starts acquisition, lets a client watch the rings fill, then closes and
 * checks that nothing it opened is left. The other posts log lines from a worker thread and checks
 * that they reach the capture only once the Qt event loop runs.
 */
#include "KivServerController.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

#include "controls/LogControl.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/SharedData.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace velkor::dataserver {
namespace {

using velkor::testing::WriteFile;

// Built once, on the first call, and kept for the whole run; argc and argv are static because
// QCoreApplication keeps references to them for as long as it lives.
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
    // Appended to every name below, so the cases differ only in the part before it.
    const char* guid = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    // An empty vendor text accepts the lower-case and upper-case forms alike; a vendor text that
    // differs from the name's VID, a VID with a non-hex digit, a missing VID or a bare prefix do
    // not count.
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
        // The process id in the prefix keeps the shared-memory names of two concurrent test runs
        // apart.
        setenv("VELKOR_SHM_PREFIX", ("kivct" + std::to_string(getpid()) + "-").c_str(), 1);
        WriteFile(dir_ / "paths.ini",
                  "[Paths]\nDirConfig=" + dir_.Path() + "\nDirCorrect=" + dir_.Path() + "/\n");
        setenv("VELKOR_PATHS_INI", (dir_ / "paths.ini").c_str(), 1);
        setenv("VELKOR_LOG_DIR", dir_.Path().c_str(), 1);
        // Names a file that is never written; the acquisition test replaces it with kadc.ini.
        setenv("VELKOR_KADC_CONFIG", (dir_ / "none.ini").c_str(), 1);
    }
    // Unset so that later tests in the same process do not read paths into a folder that TempDir
    // has removed.
    void TearDown() override {
        for (const char* v :
             {"VELKOR_SHM_PREFIX", "VELKOR_PATHS_INI", "VELKOR_LOG_DIR", "VELKOR_KADC_CONFIG"})
            unsetenv(v);
    }
    velkor::testing::TempDir dir_;
};

TEST_F(KivServerControllerTest, StartsAcquisitionAndClosesEverythingItOpened) {
    // The rings need kBytes in the shared-memory folder, so the test is skipped rather than failed
    // where there is not enough room.
    if (CSharedData::AvailableBytes(CSharedData::kSharedMemoryFolder) <
        static_cast<std::int64_t>(CSharedData::kBytes))
        GTEST_SKIP() << CSharedData::kSharedMemoryFolder << " is too small for the rings";
    // The line "1 2 0.5" becomes CorrADC[0] with amplitude 2.0 and offset 0.5, as checked below.
    WriteFile(dir_ / "ADC.dat", "1 2 0.5\n");
    // A 4-channel ADC plus a device with no ADC channels and one DAC channel: hence one ADC
    // module, one DAC module and 4 channels.
    WriteFile(dir_ / "kadc.ini",
              "[Sim8.0]\nSerial=5\nChannels=4\nRingWords=4096\n"
              "[Sim9.0]\nChannels=0\nDacChannels=1\nDacRingWords=64\n");
    setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
    controls::ScopedLogCapture log;
    KivServerController controller;
    controller.Create();
    ASSERT_TRUE(controller.Initialise());
    SrvInfo* info = controller.Info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->CorrADC[0].Amplitude, 2.0);
    EXPECT_EQ(info->CorrADC[0].Offset, 0.5);
    EXPECT_EQ(info->ServerWindow, getpid());
    EXPECT_EQ(info->QuantityModule, 1);
    EXPECT_EQ(info->QuantityModuleDAC, 1);
    EXPECT_EQ(info->QuantityChannel, 4);
    EXPECT_EQ(info->KeepChannels, 1);
    EXPECT_EQ(platform::Utf16FieldToUtf8(info->ChanParam[3].Name, 400), "Sig_1_4");
    EXPECT_EQ(controller.Running(), 1);

    // A client sees the rings fill.
    controls::CDataServerCtrl client;
    EXPECT_EQ(client.Connect(), 0);
    std::string error;
    auto rings = CSharedData::Open(*client.Info(), &error);
    ASSERT_NE(rings, nullptr) << error;
    // A file pointer past 100 on the first physical channel shows that the reader is writing into
    // the rings the client opened.
    ASSERT_TRUE(
        velkor::testing::WaitUntil([&] { return SrvLoad(info->PhysChan[0].PointFile[0]) > 100; }));
    EXPECT_EQ(SrvLoad(info->Alive), 1);

    controller.Close();
    EXPECT_EQ(controller.Info(), nullptr);
    EXPECT_EQ(controller.Running(), 0);
    EXPECT_EQ(client.GetChannelStatus(0), controls::kDsrvNoServer);
    // Close removes the shared-memory name, so a new open through the client's info fails.
    EXPECT_EQ(CSharedData::Open(*client.Info(), &error), nullptr);  // the name went with the server
    char dsp[64], drv[64], lib[64];
    EXPECT_NE(AdcGetVersion(8, 0, dsp, drv, lib), KADC_OK);
    // Both devices are closed by the controller, so KADC no longer answers for either type.
    EXPECT_NE(AdcGetVersion(9, 0, dsp, drv, lib), KADC_OK);  // the DAC-only one too

    QCoreApplication::processEvents();
    const std::vector<std::string> lines = log.Texts();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front().rfind("KivServer Build date: ", 0), 0u) << lines.front();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.rfind("KivServer: OnClose - ", 0) == 0; }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("KivServer: Open ADC typeADC 8, nDSP 0, Serial 5, ",
                                               0) == 0;
                            }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Computer Time ", 0) == 0; }),
              2);
}

TEST_F(KivServerControllerTest, WorkerLinesReachTheLogControlOnTheControllersThread) {
    controls::ScopedLogCapture log;
    KivServerController controller;
    std::thread worker([&] {
        controller.PostLog(kLogFault, kCodeFault, "from the reader");
        controller.PostLog(kLogClock, 0x200D8, "clock");
        // 0x700 is not a known log kind, so it is dropped: five posts yield four lines.
        controller.PostLog(0x700, 1, "unknown message");
        controller.PostLog(kLogCategory2, 5, "two");
        controller.PostLog(kLogInfo, 6, "zero");
    });
    worker.join();
    // PostLog only queues lines; they are written when the controller's thread processes events.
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
