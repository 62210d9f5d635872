#include "velkor/platform/start_up_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

using velkor::testing::ChildProcess;
using velkor::testing::TempDir;

struct Ending {
    bool ended = false;
    int status = -1;
    std::string output;
};

// Signals the probe once it says `ready`, then reads its output to the end;
// a probe that does not end within the limit is killed and reported.
Ending SignalAndWait(ChildProcess& probe, const std::string& ready, int signal) {
    Ending e;
    if (!probe.ReadUntil(ready, 30000)) {
        probe.Signal(SIGKILL);
        e.status = probe.Wait();
        e.output = probe.Output();
        return e;
    }
    probe.Signal(signal);
    // The probe writes no empty line: an empty one is the end of its output.
    for (;;) {
        const std::string line = probe.ReadLine(30000);
        if (probe.TimedOut()) {
            probe.Signal(SIGKILL);
            break;
        }
        if (line.empty()) {
            e.ended = true;
            break;
        }
    }
    e.status = probe.Wait();
    e.output = probe.Output();
    return e;
}

TEST(StartUpSignals, AStopSignalEndsAStartUpThatWaitsAndRunsTheCleanUp) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        ChildProcess probe(START_UP_SIGNALS_PROBE, {"hang", dir / "cleaned"});
        ASSERT_TRUE(probe.Started());
        const Ending e = SignalAndWait(probe, "starting", signal);
        EXPECT_TRUE(e.ended) << signal << "\n" << e.output;
        EXPECT_EQ(e.status, 128 + signal) << e.output;
        EXPECT_NE(e.output.find("probe: stopped by SIG"), std::string::npos) << e.output;
        EXPECT_NE(e.output.find(" during its start-up\n"), std::string::npos) << e.output;
        EXPECT_TRUE(std::filesystem::exists(dir / "cleaned")) << signal;
    }
}

// A start-up that ends just after the signal closes as a running program
// does: the signal is the program's.
TEST(StartUpSignals, AStartUpThatEndsWithinTheGraceHandsTheSignalOn) {
    TempDir dir;
    ChildProcess probe(START_UP_SIGNALS_PROBE, {"late", dir / "cleaned"});
    ASSERT_TRUE(probe.Started());
    ASSERT_TRUE(probe.ReadUntil("starting", 30000)) << probe.Output();
    probe.Signal(SIGTERM);
    velkor::testing::WriteFile(dir / "cleaned.go", "");
    std::string line;
    do
        line = probe.ReadLine(30000);
    while (!line.empty());
    const bool ended = !probe.TimedOut();
    if (!ended)
        probe.Signal(SIGKILL);
    EXPECT_EQ(probe.Wait(), 0) << probe.Output();
    EXPECT_TRUE(ended);
    EXPECT_NE(probe.Output().find("running\nstopped by " + std::to_string(SIGTERM)),
              std::string::npos)
        << probe.Output();
    EXPECT_FALSE(std::filesystem::exists(dir / "cleaned"));
}

// A stop whose grace runs out while the start-up is making something (a lock,
// a shared block) ends the program only once that is made, so that the
// clean-up finds it and removes it whole.
TEST(StartUpSignals, TheCleanUpWaitsForWhatAStepIsMaking) {
    TempDir dir;
    ChildProcess probe(START_UP_SIGNALS_PROBE, {"step", dir / "cleaned"});
    ASSERT_TRUE(probe.Started());
    ASSERT_TRUE(probe.ReadUntil("in step", 30000)) << probe.Output();
    probe.Signal(SIGTERM);
    ASSERT_TRUE(probe.ReadUntil("probe: stopped by SIGTERM during its start-up", 30000))
        << probe.Output();
    EXPECT_FALSE(std::filesystem::exists(dir / "cleaned"));
    velkor::testing::WriteFile(dir / "cleaned.go", "");
    const int status = probe.WaitFor(std::chrono::seconds(60));
    if (status == -1)
        probe.Signal(SIGKILL);
    EXPECT_EQ(status, 128 + SIGTERM) << probe.Output();
    EXPECT_EQ(velkor::testing::ReadFile(dir / "cleaned"), "made");
}

TEST(StartUpSignals, OnceStartedTheProgramTakesItsSignalsItself) {
    TempDir dir;
    ChildProcess probe(START_UP_SIGNALS_PROBE, {"run", dir / "cleaned"});
    ASSERT_TRUE(probe.Started());
    const Ending e = SignalAndWait(probe, "running", SIGTERM);
    EXPECT_TRUE(e.ended) << e.output;
    EXPECT_EQ(e.status, 0) << e.output;
    EXPECT_NE(e.output.find("stopped by " + std::to_string(SIGTERM)), std::string::npos)
        << e.output;
    EXPECT_EQ(e.output.find("start-up"), std::string::npos) << e.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "cleaned"));
}

}  // namespace
}  // namespace velkor::platform
