// How every program meets the two ends a user does not see coming: a stop
// signal it was started with ignored (`nohup KivServer &` over ssh, a script's
// background job) stays ignored, so the end of the session does not end it;
// and results that could not be written (a full disk, a file-size limit) are
// said, with a status that is no success.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/SharedObjects.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using velkor::testing::ChildProcess;
using velkor::testing::TempDir;

std::string Name(const std::string& program) {
    return std::filesystem::path(program).filename().string();
}

// A signal mask line of /proc/PID/status ("SigIgn:\t0000000000001003").
std::uint64_t MaskOf(const std::filesystem::path& status, const std::string& field) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return 0;
}

ChildProcess::Options Nohup() {
    ChildProcess::Options options;
    options.ignored = {SIGHUP, SIGINT};
    return options;
}

ChildProcess::Options StdoutTo(const std::string& path) {
    ChildProcess::Options options;
    options.stdoutPath = path;
    return options;
}

std::uint64_t Bit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

// What a process does with a signal: ignored and caught by a handler are the
// process's; blocked is its main thread's mask. A signal sent to the process
// that its main thread blocks is queued although ignored, for whichever thread
// takes it (sigwait, a signal descriptor); one that only other threads block
// (worker threads often block every signal) is dropped.
struct Handling {
    bool ignored = false;
    bool caught = false;
    bool blocked = false;
};
Handling HandlingOf(pid_t pid, int signal) {
    const std::filesystem::path status = "/proc/" + std::to_string(pid) + "/status";
    Handling h;
    h.ignored = (MaskOf(status, "SigIgn") & Bit(signal)) != 0;
    h.caught = (MaskOf(status, "SigCgt") & Bit(signal)) != 0;
    h.blocked = (MaskOf(status, "SigBlk") & Bit(signal)) != 0;
    return h;
}

// Everything the programs read from the environment, private to the test:
// the simulated devices of KADC, the folders, the runtime folder and the
// shared-memory names.
class ProgramEnds : public ::testing::Test {
protected:
    ProgramEnds() {
        std::filesystem::create_directories(home_ / "ports");
        velkor::testing::WriteFile(home_ / "kadc.ini",
                                   "[Sim8.0]\nName=PROBE\nSerial=1601\nChannels=2\n"
                                   "Frequencies=1000\nFrequency=1000\n");
        velkor::testing::WriteFile(
            home_ / "paths.ini",
            "[Paths]\nDirConfig=" + home_.Path() + "/\nDirCorrect=" + home_.Path() + "/\n");
    }
    ~ProgramEnds() override {
        if (client_ && client_->Running())
            client_->Stop(SIGTERM);
        if (server_ && server_->Running())
            server_->Stop(SIGTERM);
        velkor::testing::RemoveSharedObjects(ShmPrefix());
    }

    static std::string ShmPrefix() { return "ends" + std::to_string(getpid()) + "-"; }

    std::vector<std::string> Environment() const {
        return {"DISPLAY=",
                "WAYLAND_DISPLAY=",
                "QT_QPA_PLATFORM=offscreen",
                "HOME=" + home_.Path(),
                "XDG_CONFIG_HOME=" + (home_ / "config"),
                "XDG_DATA_HOME=" + (home_ / "data"),
                "XDG_RUNTIME_DIR=" + runtime_.Path(),
                "VELKOR_RUNTIME_DIR=" + (runtime_ / "velkor"),
                "VELKOR_PORTS_DIR=" + (home_ / "ports"),
                "VELKOR_PATHS_INI=" + (home_ / "paths.ini"),
                "VELKOR_KADC_CONFIG=" + (home_ / "kadc.ini"),
                "VELKOR_LOG_DIR=" + home_.Path(),
                "VELKOR_SHM_PREFIX=" + ShmPrefix(),
                "LANG=C.UTF-8",
                "LC_ALL="};
    }

    // The data server, with a client that keeps it running (a server without
    // clients closes itself), once that client has read a report.
    void StartServer(const ChildProcess::Options& options = {}) {
        server_.emplace(KIVSERVER, std::vector<std::string>{}, Environment(), options);
        ASSERT_TRUE(server_->Started());
        client_.emplace(
            KIVSERVER_MONITOR,
            std::vector<std::string>{"--wait", "60", "--count", "0", "--interval", "300"},
            Environment());
        ASSERT_TRUE(client_->ReadUntil("channels;", 90000))
            << client_->Output() << server_->Output();
    }

    TempDir home_;
    TempDir runtime_;
    std::optional<ChildProcess> server_;
    std::optional<ChildProcess> client_;
};

// Started with SIGHUP and SIGINT ignored, a program leaves them so: neither a
// handler nor a blocked mask takes them (a blocked signal is queued although
// ignored), the hangup and the Ctrl-C of the terminal it came from do not end
// it, and SIGTERM still does.
TEST_F(ProgramEnds, AStopSignalTheProgramWasStartedWithIgnoredStaysIgnored) {
    const ChildProcess::Options nohup = Nohup();
    StartServer(nohup);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string ready;  // a line of its output once it runs; empty: none
        int status;         // its status once SIGTERM ended it
        std::string said;   // a line it ends with, if any
    };
    const Case cases[] = {
        {KIVSERVER_MONITOR, {"--count", "0", "--interval", "100"}, "channels;", 0, ""},
        {NXXX_DEVICES, {"--wait", "120", "list"}, "", 1, "the wait for it was stopped by SIGTERM"},
        {KIVDEVICEMANAGER, {"--verbose"}, "shown: ", 0, ""},
        {KIVNXXX_SERVICE_WORK, {"-local", "--print-log"}, "Начало работы с мастерами", 0, ""},
        {QUAKELOOM, {"-hide"}, "", 0, ""},
    };
    // Handled as it was started with: ignored, with neither a handler nor a
    // mask that would queue them. (A program whose main thread waits in
    // sigwait, as the simulators and nxxx-server do, shows no mask while it
    // waits: they are not looked at here; KivServer takes the same start-up
    // signals through a descriptor.)
    const auto leftIgnored = [](ChildProcess& program) {
        // It has taken SIGTERM in hand first: a handler, or the mask that
        // keeps it for the thread that waits for it.
        ASSERT_TRUE(velkor::testing::WaitUntil(
            [&] {
                const Handling term = HandlingOf(program.Pid(), SIGTERM);
                return term.caught || term.blocked || !program.Running();
            },
            std::chrono::seconds(90), std::chrono::milliseconds(20)))
            << program.Output();
        ASSERT_TRUE(program.Running()) << program.Output();
        for (const int signal : {SIGHUP, SIGINT}) {
            // A thread may be started with every signal blocked for a moment
            // (it takes its mask from the thread that starts it): a mask that
            // stays is what would queue them.
            Handling h = HandlingOf(program.Pid(), signal);
            EXPECT_TRUE(velkor::testing::WaitUntil(
                [&] {
                    h = HandlingOf(program.Pid(), signal);
                    return !h.blocked;
                },
                std::chrono::seconds(10), std::chrono::milliseconds(20)))
                << signal << " stays blocked";
            EXPECT_TRUE(h.ignored) << signal;
            EXPECT_FALSE(h.caught) << signal;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.program));
        ChildProcess program(c.program, c.args, Environment(), nohup);
        ASSERT_TRUE(program.Started());
        if (!c.ready.empty()) {
            ASSERT_TRUE(program.ReadUntil(c.ready, 90000)) << program.Output();
        }
        leftIgnored(program);
        program.Signal(SIGHUP);
        program.Signal(SIGINT);
        if (c.program == KIVSERVER_MONITOR) {
            // Still reporting after both.
            for (int n = 0; n < 3; ++n)
                EXPECT_TRUE(program.ReadUntil("channels;", 30000)) << program.Output();
        }
        EXPECT_EQ(program.Stop(SIGTERM), c.status) << program.Output();
        EXPECT_EQ(program.Output().find("SIGHUP"), std::string::npos) << program.Output();
        EXPECT_EQ(program.Output().find("SIGINT"), std::string::npos) << program.Output();
        if (!c.said.empty()) {
            EXPECT_NE(program.Output().find(c.said), std::string::npos) << program.Output();
        }
    }
    // The server, which every client above read, serves on after both.
    SCOPED_TRACE("KivServer");
    leftIgnored(*server_);
    server_->Signal(SIGHUP);
    server_->Signal(SIGINT);
    for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(client_->ReadUntil("channels;", 30000)) << client_->Output();
    EXPECT_TRUE(server_->Running()) << server_->Output();
    EXPECT_EQ(client_->Stop(SIGTERM), 0) << client_->Output();
    EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Output();
}

// Results that could not be written are no success: the program says so in
// one line on standard error, with the system's reason, and ends with 1.
TEST_F(ProgramEnds, ResultsThatCouldNotBeWrittenAreSaidAndEndInFailure) {
    StartServer();
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {KIVSERVER_MONITOR, {"--count", "1"}},
        {NXXX_DEVICES, {"registry"}},
    };
    for (const char* program :
         {KNETMOD_SIM, NXXX_LINE_SIM, NXXX_DEVICES, NXXX_SERVER, OPC_CLIENT, KIVSERVER,
          KIVDEVICEMANAGER, QUAKELOOM, QUAKELOOM_EXAMPLE, NXXX_SEARCH, KNET_PEER,
          KDCP_CONVERTER_SIM, SNMP_AGENT_SIM, KIVSERVER_MONITOR})
        cases.push_back({program, {"--help"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.program) + " " + c.args.front());
        ChildProcess program(c.program, c.args, Environment(), StdoutTo("/dev/full"));
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.WaitFor(std::chrono::minutes(2)), 1) << program.Output();
        EXPECT_NE(program.Output().find(Name(c.program) + ": the output could not be written: " +
                                        std::strerror(ENOSPC) + "\n"),
                  std::string::npos)
            << program.Output();
    }
    // The service program says it in its own language.
    ChildProcess service(KIVNXXX_SERVICE_WORK, {"--help"}, Environment(), StdoutTo("/dev/full"));
    EXPECT_EQ(service.WaitFor(std::chrono::minutes(2)), 1) << service.Output();
    EXPECT_NE(service.Output().find("KivNxxxServiceWork: вывод не записан: нет места на диске\n"),
              std::string::npos)
        << service.Output();

    // A file cut short by a file-size limit, the signal left as a shell
    // leaves it: the limit is said as such.
    const std::string file = home_ / "registry.txt";
    std::optional<ChildProcess> registry;
    {
        velkor::testing::FileSizeLimit limit(64,
                                             velkor::testing::FileSizeLimit::AsAShellLeavesIt{});
        ASSERT_TRUE(limit.Active());
        registry.emplace(NXXX_DEVICES, std::vector<std::string>{"registry"}, Environment(),
                         StdoutTo(file));
    }
    ASSERT_TRUE(registry->Started());
    EXPECT_EQ(registry->WaitFor(std::chrono::minutes(2)), 1) << registry->Output();
    EXPECT_NE(registry->Output().find("nxxx-devices: the output could not be written: " +
                                      std::string(std::strerror(EFBIG)) + "\n"),
              std::string::npos)
        << registry->Output();
    EXPECT_EQ(std::filesystem::file_size(file), 64u);

    // Written whole, the same results are a success.
    ChildProcess whole(NXXX_DEVICES, {"registry"}, Environment(), StdoutTo(home_ / "whole.txt"));
    EXPECT_EQ(whole.WaitFor(std::chrono::minutes(2)), 0) << whole.Output();
    EXPECT_GT(std::filesystem::file_size(home_ / "whole.txt"), 64u);
}

}  // namespace
