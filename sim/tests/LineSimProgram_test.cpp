/*
 * Runs the line simulator as a separate program and checks it from outside: the banner it prints,
 * the COMn symlink it publishes in its own temporary ports folder, the answers that come back over
 * that tty, the first line and exit status on bad arguments, and that the folder is empty again
 * after it stops. Each test builds a Program, asserts Started, and reads the banner before it
 * touches the link, since that line is what shows the port was published. Ask opens the link anew
 * for every request, so each exchange stands alone.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/Wait.h"

namespace velkor::sim {
namespace {

using testing::OpenRawTty;
using testing::ReadAnswer;
using testing::TempDir;

// The simulator program with its stdout and stderr on a pipe, in its own port folder.
class Program : public velkor::testing::ChildProcess {
public:
    // The ports folder reaches the child only through VELKOR_PORTS_DIR in its environment, so
    // every test's links land in its own TempDir; the NXXX_LINE_SIM macro names the program that
    // is run.
    Program(const std::string& portsDir, std::vector<std::string> args)
        : ChildProcess(NXXX_LINE_SIM, std::move(args), {"VELKOR_PORTS_DIR=" + portsDir}) {}
};

// Sends one request through the published port; the answer, or what came of it.
Bytes Ask(const std::string& link, const SlaveRequest& request, std::size_t want,
          int silenceMs = 3000) {
    // A link that cannot be opened gives an empty answer, the same as a silent line, so callers
    // comparing against an expected frame fail instead of crashing.
    const int fd = OpenRawTty(link);
    if (fd < 0)
        return {};
    const Bytes frame = EncodeRequest(request);
    Bytes answer;
    // A short write skips the read and leaves the answer empty; the read itself is bounded by want
    // bytes and by silenceMs.
    if (write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()))
        answer = ReadAnswer(fd, want, silenceMs);
    // Closed every time, so the next Ask starts from a freshly opened tty.
    close(fd);
    return answer;
}

TEST(LineSimProgram, PublishesAnswersAndCleansUpOnSigterm) {
    TempDir dir;
    // Two devices share COM4 at odd parity; device 5 has a fourth field, 200, while device 9 gives
    // only type and serial.
    Program program(dir.Path(), {"--com", "4", "--device", "5:11:0x1a2b:200", "--device",
                                 "9:12:0x77", "--parity", "odd"});
    ASSERT_TRUE(program.Started());
    const std::string banner = program.ReadLine(10000);
    ASSERT_EQ(banner.rfind("COM4 -> /dev/", 0), 0u) << banner;
    const std::string link = dir.Path() + "/COM4";
    ASSERT_TRUE(std::filesystem::is_symlink(link));

    // Function 69 to address 9 with a count of 4 must bring back 25 bytes: byte 0 echoes the
    // address, byte 2 holds 20, and the whole frame passes the CRC check.
    const Bytes answer = Ask(link, {9, 69, 0, 4, {}}, 25);
    ASSERT_EQ(answer.size(), 25u);
    EXPECT_EQ(answer[0], 9);
    EXPECT_EQ(answer[2], 20);
    EXPECT_TRUE(CrcMatches(answer.data(), answer.size()));

    // Exit status 0 after SIGTERM together with an empty folder shows the link was removed on the
    // way out.
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(LineSimProgram, AppliesFaultOptions) {
    TempDir dir;
    // Fault options given before the devices they name, and --com given last, are still accepted.
    Program program(dir.Path(),
                    {"--fault", "5:exception=69/1", "--device", "5:11:0x1a2b", "--device",
                     "6:11:0x1a2c", "--fault", "6:silent", "--fault", "6:after=1", "--com", "4"});
    ASSERT_TRUE(program.Started());
    ASSERT_EQ(program.ReadLine(10000).rfind("COM4 -> ", 0), 0u);
    const std::string link = dir.Path() + "/COM4";
    const Bytes answer = Ask(link, {5, 69, 0, 4, {}}, 5);
    ASSERT_EQ(answer.size(), 5u);
    // exception=69/1 makes device 5 answer function 69 with the high bit set and code 1 in byte 2,
    // five bytes in all.
    EXPECT_EQ(answer[1], 69 | 0x80);
    EXPECT_EQ(answer[2], 1);
    // Device 6 answers once, then vanishes.
    EXPECT_EQ(Ask(link, {6, 71, 0, 0, {}}, 5), EncodeAnswer(6, 71, Bytes{0}));
    // The short 300 ms wait keeps the test quick where the expected answer is nothing at all.
    EXPECT_TRUE(Ask(link, {6, 71, 0, 0, {}}, 5, 300).empty());
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// What it recorded of a host that held it up is said as it serves, for a
// reader that tells a line that lagged from a master's fault: a frame that was
// no request, and a request it found long after it came (here the whole
// program stopped meanwhile, as a loaded host stops a thread).
TEST(LineSimProgram, SaysAsItServesWhatItDroppedAndWhenItWasHeldUp) {
    TempDir dir;
    Program program(dir.Path(), {"--device", "5:11:0x1a2b", "--com", "4"});
    ASSERT_TRUE(program.Started());
    ASSERT_EQ(program.ReadLine(10000).rfind("COM4 -> ", 0), 0u);
    const int fd = OpenRawTty(dir.Path() + "/COM4");
    ASSERT_GE(fd, 0);
    // Three bytes are too few for a request, so the program reports them as a dropped frame.
    const Bytes garbage{0x05, 0x03, 0x00};
    EXPECT_EQ(write(fd, garbage.data(), garbage.size()), 3);
    EXPECT_TRUE(program.ReadUntil("dropped frames that were no request: 1 so far", 10000))
        << program.Output();

    // The times it said so already (a loaded machine holds it up anyway).
    const auto lateSoFar = [&] {
        // Keeps the number after the last occurrence of the message, the latest count reported; 0
        // if it was never said.
        unsigned last = 0;
        const std::string& out = program.Output();
        const std::string said = "ran behind the line's timing: ";
        for (auto at = out.find(said); at != std::string::npos; at = out.find(said, at + 1))
            last = static_cast<unsigned>(std::strtoul(out.c_str() + at + said.size(), nullptr, 10));
        return last;
    };
    const unsigned before = lateSoFar();
    // The request goes out only once every thread has stopped.
    ASSERT_TRUE(program.Pause());
    const Bytes request = EncodeRequest({5, 71, 0, 0, {}});
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // While nothing in the program runs, the request sits in the tty for 200 ms, far past the
    // line's timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    program.Signal(SIGCONT);
    EXPECT_EQ(ReadAnswer(fd, 5, 10000), EncodeAnswer(5, 71, Bytes{0}));
    // The count must rise above its value from before the pause, not merely be nonzero, because a
    // loaded machine may have reported lateness already.
    EXPECT_TRUE(velkor::testing::WaitUntil([&] { return lateSoFar() > before; },
                                           std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << program.Output();
    close(fd);
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

TEST(LineSimProgram, RunsTheDemoLineAndStopsOnEveryStopSignal) {
    // Each stop signal gets its own folder and program, and each must end with status 0 and no
    // link left.
    for (int signal : {SIGINT, SIGHUP}) {
        TempDir dir;
        // SIM_EXAMPLES_DIR is joined to the file name by string literal concatenation.
        Program program(dir.Path(), {"--config", SIM_EXAMPLES_DIR "/demo-line.xml", "--com", "2"});
        ASSERT_TRUE(program.Started());
        ASSERT_EQ(program.ReadLine(10000).rfind("COM2 -> ", 0), 0u);
        EXPECT_EQ(program.Stop(signal), 0) << signal;
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << signal;
    }
}

TEST(LineSimProgram, ALinkLeftByAKilledSimulatorIsReplacedALiveOneIsNot) {
    TempDir dir;
    const std::vector<std::string> args{"--com=4", "--device", "5:11:0x1a2b"};
    {
        Program killed(dir.Path(), args);
        ASSERT_TRUE(killed.Started());
        ASSERT_EQ(killed.ReadLine(10000).rfind("COM4 -> ", 0), 0u);
        // SIGKILL leaves no chance to remove the link; Stop reports 128 plus the signal, 137 for
        // SIGKILL's 9.
        EXPECT_EQ(killed.Stop(SIGKILL), 128 + SIGKILL);
    }
    // The link is still there, and its pty may well be reused by the next one.
    ASSERT_TRUE(std::filesystem::is_symlink(dir.Path() + "/COM4"));
    // The second instance must replace the leftover link and answer through it.
    Program next(dir.Path(), args);
    ASSERT_TRUE(next.Started());
    ASSERT_EQ(next.ReadLine(10000).rfind("COM4 -> ", 0), 0u);
    EXPECT_EQ(Ask(dir.Path() + "/COM4", {5, 71, 0, 0, {}}, 5), EncodeAnswer(5, 71, Bytes{0}));

    // A third instance, started while the second still runs, must find the live link, refuse it
    // and exit with 1, apart from the status 2 of bad arguments.
    Program refused(dir.Path(), args);
    ASSERT_TRUE(refused.Started());
    EXPECT_EQ(refused.ReadLine(10000).rfind("nxxx-line-sim: port COM4 is already published in " +
                                                dir.Path() + " by a running simulator",
                                            0),
              0u);
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_EQ(next.Stop(SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(LineSimProgram, RefusesBadArgumentsWithAMessage) {
    TempDir dir;
    const std::string badXml = dir.Path() + "/bad.xml";
    // <faults> carries an attribute it does not take, which must be refused with the file's path
    // in the message.
    std::ofstream(badXml) << "<line><device address='5' type='11' serial='1'>"
                             "<faults corupt-crc='1'/></device></line>";
    const std::string overlapXml = dir.Path() + "/overlap.xml";
    // Per the expected message, the named device at address 1 also takes address 2, which collides
    // with the second device.
    std::ofstream(overlapXml) << "<line><device address='1' type='11' serial='1' name='Насос'/>"
                                 "<device address='2' type='12' serial='2'/></line>";
    struct Case {
        std::vector<std::string> args;
        std::string says;  // the first line of the output begins with it
    } cases[] = {
        {{}, "nxxx-line-sim: no devices"},
        {{"--device", "5:11"}, "nxxx-line-sim: --device 5:11: "},
        {{"--device", "5:11:1", "--parity", "mark"}, "nxxx-line-sim: bad --parity mark"},
        {{"--config", dir.Path() + "/missing.xml"},
         "nxxx-line-sim: cannot read " + dir.Path() + "/missing.xml"},
        {{"--config", badXml}, "nxxx-line-sim: " + badXml + ": <faults> has no attribute"},
        {{"--config", overlapXml},
         "nxxx-line-sim: the device at address 1 has a name, so the master also gives it "
         "address 2, which the device at address 2 uses"},
        {{"--config", dir.Path()}, "nxxx-line-sim: cannot read " + dir.Path() + ": Is a directory"},
        {{"--config=/dev/null"}, "nxxx-line-sim: cannot read /dev/null: not a regular file"},
        {{"--bogus", "1"}, "nxxx-line-sim: unknown option --bogus"},
        {{"--help-me"}, "nxxx-line-sim: unknown option --help-me"},
        {{"--device", "5:11:1", "--com"}, "nxxx-line-sim: option --com needs a value"},
        {{"--device", "5:11:1", "stray"}, "nxxx-line-sim: unexpected argument stray"},
        {{"--device", "64:11:1"}, "nxxx-line-sim: --device 64:11:1: expected address:type:serial"},
        {{"--device", "5:11:1", "--fault", "5:bogus"},
         "nxxx-line-sim: --fault 5:bogus: expected line|address:name[=value], name one of "
         "silent, corrupt-crc, split, split-gap, trailing, garbage, late, after, remaining, "
         "exception=FUNCTION/CODE"},
        {{"--device", "5:11:1", "--fault", "6:silent"},
         "nxxx-line-sim: --fault 6:silent: no device at address 6"},
        {{"--device", "5:11:1", "--ports-dir", dir.Path() + "/none/x"},
         "nxxx-line-sim: bad --ports-dir " + dir.Path() + "/none/x: " + std::strerror(ENOENT)},
        {{"--device", "5:11:1", "--ports-dir", "/dev/null"},
         "nxxx-line-sim: bad --ports-dir /dev/null: not a folder"},
        // A fault's value is refused with the values it takes.
        {{"--device", "5:11:1", "--fault", "5:late=abc"},
         "nxxx-line-sim: --fault 5:late=abc: not valid (0..60000 ms)"},
        {{"--device", "5:11:1", "--fault", "line:split=-3"},
         "nxxx-line-sim: --fault line:split=-3: not valid (1..255 bytes, 0 for whole answers)"},
        {{"--device", "5:11:1", "--device", "5:12:2"}, "nxxx-line-sim: address 5 is used twice"},
    };
    // Every case must put its message at the start of the first line and exit with status 2.
    for (const auto& c : cases) {
        Program program(dir.Path(), c.args);
        ASSERT_TRUE(program.Started());
        const std::string first = program.ReadLine(10000);
        EXPECT_EQ(first.rfind(c.says, 0), 0u) << first;
        EXPECT_EQ(program.Wait(), 2) << c.says;
    }
    // With the two config files removed, an empty folder shows no case left a link behind.
    std::filesystem::remove(badXml);
    std::filesystem::remove(overlapXml);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(LineSimProgram, HelpNamesEveryAttributeTheDemoLineUses) {
    TempDir dir;
    Program program(dir.Path(), {"--help"});
    ASSERT_TRUE(program.Started());
    // Waiting for the "Exit status" section makes the whole help text available in Output before
    // it is searched.
    program.ReadUntil("Exit status", 10000);
    const std::string help = program.Output();
    EXPECT_EQ(program.Wait(), 0);
    // Each name only has to appear somewhere in the help as a substring.
    for (const char* name :
         {"errors=", "restart-ms=", "power-cycle=", "discovery-answers=", "<live", "channel=",
          "register=", "kind=", "float-sine", "period-ms=", "amplitude=", "late", "split-gap"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace velkor::sim
