// What kivserver-monitor prints: columns that hold names in any script, and
// channels that carry no new samples shown as what they are.
#include "MonitorReport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "velkor/dataserver/ChannelRings.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {
namespace {

struct Fit {
    const char* text;
    int width;
    const char* shown;
};

TEST(MonitorReportTest, AColumnIsCutAndPaddedByWhatShowsNotByBytes) {
    for (const Fit& f : {
             Fit{"Канал", 7, "Канал  "},
             Fit{"Давление в камере сгорания", 20, "Давление в камере сг"},
             Fit{"мВ", 6, "мВ    "},
             Fit{"Ускорение", 6, "Ускоре"},
             Fit{"日本語", 5, "日本 "},  // a wide character that does not fit
             Fit{"e\xCC\x81t\xC3\xA9", 4, "e\xCC\x81t\xC3\xA9 "},  // a combining mark
             Fit{"a\x1b[2Jb", 8, "a\\x1b[2J"},  // escaped, never driving the terminal
             Fit{"\xD0", 2, "\xEF\xBF\xBD "},   // a cut sequence
             Fit{"", 3, "   "},
         }) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(FitColumn(f.text, f.width), f.shown);
    }
}

class MonitorReportBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("monrep" + std::to_string(getpid()) + "-").c_str(), 1);
        ASSERT_EQ(server_.GetInfoPointer(&info_), 0);
        info_->QuantityModule = 1;
        info_->Module[0].Info.FreqADC = 1000;
    }
    void TearDown() override { unsetenv("VELKOR_SHM_PREFIX"); }

    // `held`: the samples of the channel its rings hold.
    void AddChannel(int slot, std::int32_t kind, const std::string& name, const std::string& units,
                    std::int32_t held = 100) {
        info_->PhysChan[slot].Spare[kHeldSpare] = held;
        SrvChannel& c = info_->Chan[slot];
        c.Param = slot;
        c.ModuleIndex = 0;
        c.Kind = kind;
        c.Freq = 1000;
        c.Level = 0.5;
        platform::Utf8ToUtf16Field(name, info_->ChanParam[slot].Name, 400);
        platform::Utf8ToUtf16Field(units, info_->ChanParam[slot].Units, 200);
        info_->QuantityChannel = slot + 1;
    }

    controls::CDataServerCtrl server_;
    SrvInfo* info_ = nullptr;
};

// Every row's columns start where the caption's do, whatever script the names
// are in; a channel switched off, one whose device is gone and one that has
// no samples yet (its level left from before, its ring zeros) show no level
// and no samples, only what they are.
TEST_F(MonitorReportBlockTest, RowsKeepTheirColumnsAndQuietChannelsSayWhatTheyAre) {
    AddChannel(0, 0, "Давление в камере сгорания", "кгс/см2");
    AddChannel(1, 4, "Вибрация", "мм/с");
    AddChannel(2, 5, "Temperature", "C");
    AddChannel(3, 0, "Pressure", "bar", 0);
    controls::CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    std::string report;
    ASSERT_TRUE(WriteMonitorReport(client, nullptr, 0, {3, 0}, &report));
    std::istringstream lines(report);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);)
        rows.push_back(line);
    ASSERT_EQ(rows.size(), 6u) << report;
    EXPECT_EQ(rows[0], "4 channels; level 0, newest samples last");
    EXPECT_EQ(rows[1], "   #  name                 units     rate, Hz   level  samples");
    EXPECT_EQ(rows[2], "   1  Давление в камере сг кгс/см    1000.000   50.0%  (no ring)");
    EXPECT_EQ(rows[3], "   2  Вибрация             мм/с      1000.000       -  (disabled)");
    EXPECT_EQ(rows[4], "   3  Temperature          C         1000.000       -  (absent)");
    EXPECT_EQ(rows[5], "   4  Pressure             bar       1000.000       -  (no samples yet)");
    EXPECT_EQ(client.Disconnect(), 0);

    // A server that has gone gives no report.
    controls::CDataServerCtrl late;
    ASSERT_EQ(late.Connect(), 0);
    SrvStore(info_->ServerWindow, 0);
    report.clear();
    EXPECT_FALSE(WriteMonitorReport(late, nullptr, 0, {3, 0}, &report));
    EXPECT_EQ(report, "");
}

// "(stopped)" says that the recording has given its last sample, nothing
// else: a playback being entered, opened, moved or continued is not stopped.
TEST_F(MonitorReportBlockTest, APlaybackIsSaidStoppedOnlyAtTheRecordingsEnd) {
    AddChannel(0, 0, "Запись", "мВ");
    info_->FileTarget = 4.5;
    struct Case {
        const char* what;
        std::int32_t mode, command, ended;
        const char* line;
    };
    const Case cases[] = {
        {"entering", 1, 0, 0, "playback at 4.500 s\n"},
        {"opening", 2, 1, 0, "playback at 4.500 s\n"},
        {"playing", 2, 2, 0, "playback at 4.500 s\n"},
        {"seeking", 2, 3, 0, "playback at 4.500 s\n"},
        {"continuing", 2, 4, 0, "playback at 4.500 s\n"},
        {"opened, not yet played", 2, 0, 0, "playback at 4.500 s\n"},
        {"at the end, closing", 2, -1, 1, "playback at 4.500 s (stopped)\n"},
        {"at the end", 2, 0, 1, "playback at 4.500 s (stopped)\n"},
    };
    controls::CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        info_->FileMode = c.mode;
        info_->PlaybackServed = 1;
        info_->FileCommand = c.command;
        info_->PlaybackEnded = c.ended;
        std::string report;
        ASSERT_TRUE(WriteMonitorReport(client, nullptr, 0, {3, 0}, &report));
        const std::size_t at = report.find("playback at");
        ASSERT_NE(at, std::string::npos) << report;
        EXPECT_EQ(report.substr(at, report.find('\n', at) + 1 - at), c.line);
    }
    EXPECT_EQ(client.Disconnect(), 0);
}

// A report tells what is true now: a channel whose samples stopped coming for
// longer than its rate allows shows how long, not its last samples; a server
// whose reader makes no pass, and one a client paused, are said; a playback
// that stands by its own doing is no late channel.
TEST_F(MonitorReportBlockTest, SamplesThatStoppedComingAreNotShownAsLive) {
    platform::VirtualClock clock;
    platform::ScopedClock useClock(clock);
    AddChannel(0, 0, "Moving", "mV");
    AddChannel(1, 0, "Still", "mV");
    controls::CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    MonitorWatch watch;
    const auto report = [&] {
        std::string text;
        EXPECT_TRUE(WriteMonitorReport(client, nullptr, 0, {3, 0}, &text, &watch));
        return text;
    };
    const auto row = [](const std::string& text, int channel) {
        const std::string lead = "   " + std::to_string(channel) + "  ";
        const std::size_t at = text.find(lead);
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    const auto step = [&](std::chrono::milliseconds by, bool passes) {
        clock.Advance(by);
        info_->PhysChan[0].Total += 1000;
        if (passes)
            ++info_->ReaderPasses;
    };
    std::string text = report();
    EXPECT_NE(row(text, 2).find("(no ring)"), std::string::npos) << text;
    step(std::chrono::milliseconds(900), true);
    text = report();
    EXPECT_NE(row(text, 2).find("(no ring)"), std::string::npos) << text;
    step(std::chrono::milliseconds(1600), false);
    text = report();
    EXPECT_NE(row(text, 1).find("(no ring)"), std::string::npos) << text;
    EXPECT_EQ(row(text, 2),
              "   2  Still                mV        1000.000       -  (no new sample for 2.5 s)");
    EXPECT_NE(text.find("the data server has made no pass for 1.6 s: it is busy or hung\n"),
              std::string::npos)
        << text;
    // Paused by a client: said above the channels.
    info_->PauseRequest = 1;
    step(std::chrono::milliseconds(100), true);
    text = report();
    EXPECT_NE(text.find("acquisition is paused by a client\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("made no pass"), std::string::npos) << text;
    info_->PauseRequest = 0;
    // A playback at its end stands: its channels are not late.
    info_->FileMode = 2;
    info_->PlaybackServed = 1;
    info_->PlaybackEnded = 1;
    step(std::chrono::milliseconds(5000), true);
    text = report();
    EXPECT_NE(row(text, 2).find("(no ring)"), std::string::npos) << text;
    // Another channel in the slot is watched anew.
    info_->FileMode = 0;
    info_->PlaybackServed = 0;
    info_->Chan[1].Guid[12] = 7;
    step(std::chrono::milliseconds(5000), true);
    text = report();
    EXPECT_NE(row(text, 2).find("(no ring)"), std::string::npos) << text;
    EXPECT_EQ(client.Disconnect(), 0);
}

// A report is of one state of the server: read while the server does not
// change its channels, and said so when it does for longer than the wait.
TEST_F(MonitorReportBlockTest, AReportIsReadOnlyWhileTheServerDoesNotChangeItsChannels) {
    platform::VirtualClock clock;
    platform::ScopedClock useClock(clock);
    AddChannel(0, 0, "Канал", "мВ");
    controls::CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    MonitorWatch watch;
    info_->TableVersion = 4;
    std::string text;
    ASSERT_TRUE(WriteSteadyMonitorReport(client, nullptr, 0, {3, 0}, &text, &watch));
    EXPECT_EQ(text.rfind("1 channel;", 0), 0u) << text;
    info_->TableVersion = 5;
    text.clear();
    ASSERT_TRUE(WriteSteadyMonitorReport(client, nullptr, 0, {3, 0}, &text, &watch));
    EXPECT_EQ(text,
              "the data server has been changing its channels for 2.0 s; no report of one state "
              "could be read\n");
    EXPECT_EQ(client.Disconnect(), 0);
}

}  // namespace
}  // namespace velkor::dataserver
