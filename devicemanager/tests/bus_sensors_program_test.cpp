// KivDeviceManager with bus sensors as a user meets them, on a virtual display
// (Xvfb) over a real KivServer and a real nxxx-server: a sensor's value saved
// from its properties through the server on a simulated line is reported
// saved while the window keeps answering; a restarted server's sensors replace
// the old ones; a block cut short by another process makes its sensors go
// instead of ending the program; and a FIFO put under the block's name hangs
// neither the properties dialog nor the window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ProgramSetting.h"
#include "SensorLine.h"
#include "hostile_block.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"

namespace {

using devicemanager_test::ProgramSetting;
using devicemanager_test::StopAndSay;
using velkor::testing::ChildProcess;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;
using namespace std::chrono_literals;

// Generous: the machine may be busy with other tests.
constexpr int kShownMs = 180000;

// How long a crawl may take to show a change (it crawls about once a second).
constexpr int kFollowMs = 60000;

// Offsets of the header words (the block's layout).
constexpr std::size_t kRequest = 8;
constexpr std::size_t kAnswerReady = 16;
constexpr std::size_t kRecordIndex = 20;

class BusSensorsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.Ok())
            GTEST_SKIP() << display_.Why();
        setting_ = std::make_unique<ProgramSetting>(
            "dmbus", "[Sim9.0]\nName=SIM4\nSerial=3201\nChannels=4\n", display_.Name());
        setting_->Add("VELKOR_PORTS_DIR=" + ports_.Path());
        env_ = setting_->Env();
        server_ = std::make_unique<ChildProcess>(KIVSERVER, std::vector<std::string>{}, env_);
        ASSERT_TRUE(server_->Started());
        // KivServer closes without clients: a watching client keeps it up.
        monitor_ = std::make_unique<ChildProcess>(
            KIVSERVER_MONITOR, std::vector<std::string>{"--count", "100000", "--interval", "1000"},
            env_);
        ASSERT_TRUE(monitor_->Started());
    }
    void TearDown() override {
        // A FIFO someone may still block on goes first.
        if (setting_)
            devicemanager_test::ReleaseFifo(Block());
        program_.reset();
        sensors_.reset();
        monitor_.reset();
        server_.reset();
        if (pty_)
            pty_->Stop();
        setting_.reset();
    }

    std::string Block() const {
        return "/" + setting_->Prefix() + "velkor-" + std::to_string(geteuid()) + "-MyDataN000";
    }
    void StartSensors(std::vector<std::string> args) {
        sensors_ = std::make_unique<ChildProcess>(NXXX_SERVER, std::move(args), env_);
        ASSERT_TRUE(sensors_->Started());
        ASSERT_TRUE(sensors_->ReadUntil("published", kShownMs)) << sensors_->Output();
    }
    void StartProgram() {
        program_ = std::make_unique<ChildProcess>(KIVDEVICEMANAGER,
                                                  std::vector<std::string>{"--verbose"}, env_);
        ASSERT_TRUE(program_->Started());
        window_ = display_.NewWindow(*program_, "Kiv Device Manager");
        ASSERT_FALSE(window_.empty()) << StopAndSay(*program_);
    }
    // Waits until the window shows `devices` top-level rows.
    bool Shows(int devices, int ms = kShownMs) {
        return program_->ReadUntil("shown: " + std::to_string(devices) + " devices", ms);
    }
    // The properties of the first row (the sensor sorts before SIM4).
    std::string OpenFirstRow() {
        return devicemanager_test::KeysUntilWindow(display_, *program_, window_,
                                                   {"ctrl+1", "Home", "Down", "Up", "Return"},
                                                   "Properties: ");
    }
    // The program ends (by itself or closed) with status 0.
    void ClosesCleanly() {
        ASSERT_TRUE(display_.RequestClose(window_));
        const int status = program_->WaitFor(std::chrono::minutes(1));
        ASSERT_NE(status, -1) << StopAndSay(*program_);
        EXPECT_EQ(status, 0) << program_->Output();
    }
    // A header word, read through a mapping of the block's first page
    // (which every block has); 0 when there is no block.
    std::int32_t Word(std::size_t at) {
        const int fd = shm_open(Block().c_str(), O_RDONLY | O_NONBLOCK, 0);
        if (fd < 0)
            return 0;
        std::int32_t word = 0;
        if (void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0); page != MAP_FAILED) {
            word = std::atomic_ref<std::int32_t>(
                       *reinterpret_cast<std::int32_t*>(static_cast<char*>(page) + at))
                       .load();
            munmap(page, 4096);
        }
        close(fd);
        return word;
    }

    velkor::testing::VirtualDisplay display_;
    TempDir ports_;
    std::unique_ptr<ProgramSetting> setting_;
    std::vector<std::string> env_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> monitor_;
    std::unique_ptr<ChildProcess> sensors_;
    std::unique_ptr<ChildProcess> program_;
    std::string window_;
    velkor::sim::SimLine line_;
    std::unique_ptr<velkor::sim::PtyLineServer> pty_;
};

// The server writes to the sensor and then searches its whole line again:
// seconds. The save runs meanwhile; the window answers (a second start is
// answered and ends at once), and the save is reported as saved: the dialog
// closes, and the sensor holds the value.
TEST_F(BusSensorsProgram, AValueSavedThroughTheServerOnALineIsSavedWhileTheWindowAnswers) {
    constexpr unsigned kCom = 736;
    ASSERT_NO_FATAL_FAILURE(devicemanager_test::ServeSensorLine(line_, pty_, kCom, ports_.Path()));
    ASSERT_EQ(devicemanager_test::SensorPeriods(line_), (std::vector<std::uint16_t>{1000, 1000}));

    StartSensors({"--com", std::to_string(kCom)});
    StartProgram();
    ASSERT_TRUE(Shows(2)) << StopAndSay(*program_);

    // Its first channel page is the fourth tab (after Common, the
    // identification and the line's page); its period the fourth stop of the
    // keyboard from Cancel, where the focus rests. The sequence goes again
    // (from a new dialog) until the apply request is seen in the block, and
    // the whole save again when a keystroke the display dropped put the digits
    // into another field: the period must be saved within a few rounds.
    const std::vector<std::uint16_t> wanted{500, 1000};
    std::vector<std::uint16_t> periods;
    for (int round = 0; round < 3 && periods != wanted; ++round) {
        bool saving = false;
        for (int attempt = 0; attempt < 3 && !saving; ++attempt) {
            const std::string properties = OpenFirstRow();
            ASSERT_FALSE(properties.empty()) << StopAndSay(*program_);
            // The pages come from the server a moment after the dialog opens:
            // its configuration request (about record 0) answered.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return Word(kRequest) == 0 && Word(kAnswerReady) != 0 &&
                           Word(kRecordIndex) == 0;
                },
                1min));
            display_.Keys(properties, {"ctrl+Tab", "ctrl+Tab", "ctrl+Tab", "Tab", "Tab", "Tab",
                                       "Tab", "5", "0", "0", "Return"});
            saving = WaitUntil([&] { return Word(kRequest) == -1; }, 10s);
            if (!saving) {
                display_.Keys(properties, {"Escape"});
                ASSERT_TRUE(display_.Gone("Properties: ")) << StopAndSay(*program_);
            }
        }
        ASSERT_TRUE(saving) << "the save never started\n" << StopAndSay(*program_);

        // While the server writes: a second start is answered by the window's
        // thread and ends at once.
        if (round == 0) {
            ChildProcess second(KIVDEVICEMANAGER, {}, env_);
            ASSERT_TRUE(second.Started());
            EXPECT_EQ(second.Wait(), 0) << second.Output();
            EXPECT_EQ(second.Output().find("did not answer"), std::string::npos) << second.Output();
        }

        // Saved: the dialog closes by itself, without a failure to show.
        ASSERT_TRUE(display_.Until(
            *program_, [&] { return display_.Windows("Properties: ").empty(); }, 3min))
            << "the dialog stayed (a failure shown?)\n"
            << StopAndSay(*program_);
        periods = devicemanager_test::SensorPeriods(line_);
    }
    EXPECT_EQ(periods, wanted);
    ClosesCleanly();
}

// The sensor server restarts, its block made anew, with other sensors: the
// window shows the new server's sensors in place of the old one's.
TEST_F(BusSensorsProgram, ARestartedSensorServersSensorsReplaceTheOldOnes) {
    StartSensors({"--scripted", "--demo", "1"});
    StartProgram();
    ASSERT_TRUE(Shows(2)) << StopAndSay(*program_);
    ASSERT_EQ(sensors_->Stop(SIGTERM), 0);
    StartSensors({"--scripted", "--demo", "3"});
    ASSERT_TRUE(Shows(4, kFollowMs)) << "the old server's sensor stayed\n" << StopAndSay(*program_);
    ClosesCleanly();
}

// Another process cuts the block short: its sensors go and the window runs
// on; once a server publishes a whole block again, its sensors come.
TEST_F(BusSensorsProgram, ABlockCutShortMakesItsSensorsGoInsteadOfEndingTheProgram) {
    // Silent: it publishes its sensors and never touches the block again.
    StartSensors({"--scripted", "--demo", "2", "--fault", "silent"});
    StartProgram();
    ASSERT_TRUE(Shows(3)) << StopAndSay(*program_);
    ASSERT_TRUE(devicemanager_test::Shrink(Block(), 4096));
    ASSERT_TRUE(Shows(1, kFollowMs)) << StopAndSay(*program_);

    sensors_.reset();
    shm_unlink(Block().c_str());
    StartSensors({"--scripted", "--demo", "3"});
    ASSERT_TRUE(Shows(4, kFollowMs)) << StopAndSay(*program_);
    ClosesCleanly();
}

// A sensor's properties wait for a server that does not answer; another
// process puts a FIFO under the block's name. The dialog says why its pages do
// not come and closes with Escape at once; the window then drops the sensor
// and closes normally.
TEST_F(BusSensorsProgram, AFifoUnderTheBlocksNameHangsNeitherTheDialogNorTheWindow) {
    StartSensors({"--scripted", "--demo", "1", "--fault", "silent"});
    StartProgram();
    ASSERT_TRUE(Shows(2)) << StopAndSay(*program_);
    const std::string properties = OpenFirstRow();
    ASSERT_FALSE(properties.empty()) << StopAndSay(*program_);
    ASSERT_TRUE(devicemanager_test::PutFifo(Block()));

    display_.Keys(properties, {"Escape"});
    const bool closed = display_.Gone("Properties: ");
    if (!closed)
        devicemanager_test::ReleaseFifo(Block());
    ASSERT_TRUE(closed) << "the dialog hangs\n" << StopAndSay(*program_);
    ASSERT_TRUE(Shows(1, kFollowMs)) << StopAndSay(*program_);
    ClosesCleanly();
}

}  // namespace
