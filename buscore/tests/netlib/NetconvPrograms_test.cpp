// The simulator programs, run as processes in a private network namespace and
// found by the library like real converters.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "NetNs.h"
#include "NetlibTestSupport.h"
#include "velkor/testing/ChildProcess.h"

// Runs the two simulator programs as child processes and checks them from outside: their output
// lines, their exit status, and whether the network library finds them. Program spawns a child
// with standard output and error on one pipe, ReadLine reads that pipe a line at a time, and Stop
// ends the child with SIGTERM. The first two tests run inside private namespaces made by NetNs.
// The third uses ChildProcess for invocations that end by themselves. Children inherit this
// process's environment through environ.
extern char** environ;

namespace {

using nettest::Library;

// A program whose first line of output says that it is ready; its standard
// error follows on the same pipe.
class Program {
public:
    // Both output streams are duplicated onto the pipe's write end, and those duplicates lose
    // close-on-exec, so only the original pipe descriptors close in the child. argv[0] must be a
    // path because posix_spawn does no PATH search. If pipe2 fails, pid_ and fd_ both stay -1; if
    // the spawn fails, pid_ is -1 but fd_ still holds the read end.
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must close its copy of the write end, or reads would never see end of file
        // once the child exits.
        close(out[1]);
        fd_ = out[0];
    }
    // Kills and reaps any child that Stop did not end, so none outlives the test or is left as a
    // zombie.
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // The next line of output; empty at the end of the output, or when none
    // comes within two minutes (a sanitizer build starting on a busy machine).
    std::string ReadLine() {
        std::string line;
        char c;
        pollfd p{fd_, POLLIN, 0};
        // Reading one byte at a time leaves everything after the newline in the pipe for the next
        // call; each byte gets its own two-minute poll, so a slow line can take longer in total.
        while (poll(&p, 1, 120000) > 0 && read(fd_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // Exit status after SIGTERM, -1 when it did not end normally.
    int Stop() {
        // SIGTERM rather than SIGKILL, so the status shows whether the program shuts itself down;
        // setting pid_ to -1 keeps the destructor from signalling the reaped pid.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

TEST(NetconvPrograms, ConvertersStartedAsProgramsAreFoundAndStopCleanly) {
    nettest::NetNs ns;
    REQUIRE_NETNS(ns);
    ns.Run([&] {
        Program converter({KDCP_CONVERTER_SIM, "--address", "127.0.0.2", "--interface", "127.0.0.1",
                           "--serial", "0x77", "--type", "25", "--framing", "can", "--no-answer-ms",
                           "5", "--device", "5:11:0x1a2b"});
        Program agent({SNMP_AGENT_SIM, "--address", "127.0.0.3", "--name", "MG-MB3180_9",
                       "--data-port", "502", "--framing", "tcp", "--no-answer-ms", "5", "--device",
                       "5:11:0x1a2b"});
        // Each program's first line says it is ready, so reading it before the library starts
        // ensures both are listening.
        EXPECT_NE(converter.ReadLine().find("KDCP converter 25:0x77 at 127.0.0.2:"),
                  std::string::npos);
        EXPECT_EQ(agent.ReadLine(), "SNMP agent \"MG-MB3180_9\" at 127.0.0.3:161, data port 502");
        // On loopback only a library told to look there finds them; the
        // service program's search is not, and they say so.
        const std::string skipped =
            " is on a loopback adapter, which the converter search of KivNxxxServiceWork skips: "
            "it will not find this ";
        const std::string shows = " (docs/simulators.md shows a set-up it finds)";
        EXPECT_EQ(converter.ReadLine(),
                  "kdcp-converter-sim: 127.0.0.1" + skipped + "converter" + shows);
        EXPECT_EQ(agent.ReadLine(),
                  "snmp-agent-sim: 127.0.0.3" + skipped + "serial device server" + shows);

        Library lib;
        ASSERT_EQ(EthLibStartDiscovery(*lib), kEthLibOk);
        const EthLibDeviceId can{0x77, 25, 0};
        // The gateway's id follows from the agent's name: suffix 9 gives serial 0x31800009, with
        // type 46. Its address carries the data port 502, not SNMP's 161.
        const EthLibDeviceId gateway{0x31800009, 46, 0};
        EXPECT_TRUE(lib.WaitKnown(can));
        EXPECT_TRUE(lib.WaitKnown(gateway));
        EXPECT_EQ(lib.Address(gateway), "127.0.0.3:502");
        ASSERT_EQ(EthLibSetFlags(*lib, &can, kEthLibWantLink), kEthLibOk);
        EXPECT_TRUE(lib.WaitState(can, kEthLibLinkUp));

        // Both must exit 0 on SIGTERM, and the converter's end must take the link from up to none.
        EXPECT_EQ(converter.Stop(), 0);
        EXPECT_EQ(agent.Stop(), 0);
        EXPECT_TRUE(lib.WaitState(can, kEthLibLinkNone));
    });
}

// On an adapter that the service program searches the simulators say nothing
// beyond their first line.
TEST(NetconvPrograms, ConvertersOnAnAdapterThatIsSearchedSayNoMore) {
    nettest::NetNs here, there;
    REQUIRE_NETNS(here);
    REQUIRE_NETNS(there);
    ASSERT_EQ(here.Veth("vk0", there, "vk1"), 0);
    ASSERT_EQ(there.AddAddress("vk1", "169.254.77.2", 24), 0);
    ASSERT_EQ(there.AddAddress("vk1", "169.254.77.3", 24), 0);
    there.Run([&] {
        // Without --type, the converter announces type 46, as the expected line shows.
        Program converter({KDCP_CONVERTER_SIM, "--address", "169.254.77.2", "--serial", "0x77",
                           "--device", "5:11:1"});
        Program agent({SNMP_AGENT_SIM, "--address", "169.254.77.3", "--device", "5:11:1"});
        EXPECT_NE(converter.ReadLine().find("KDCP converter 46:0x77 at 169.254.77.2:"),
                  std::string::npos);
        EXPECT_NE(agent.ReadLine().find("SNMP agent "), std::string::npos);
        EXPECT_EQ(converter.Stop(), 0);
        EXPECT_EQ(agent.Stop(), 0);
        // After Stop the pipe is at end of file, so an empty string means nothing followed the
        // first line.
        EXPECT_EQ(converter.ReadLine(), "");
        EXPECT_EQ(agent.ReadLine(), "");
    });
}

// A wrong invocation is one line that names the mistake; --help is the usage.
TEST(NetconvPrograms, WrongInvocationsAreRefusedInOneLine) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string says;
    } const cases[] = {
        {KDCP_CONVERTER_SIM, {"--bogus"}, 2, "kdcp-converter-sim: unknown option --bogus"},
        {KDCP_CONVERTER_SIM, {"--port"}, 2, "kdcp-converter-sim: option --port needs a value"},
        {KDCP_CONVERTER_SIM, {"--port", "x"}, 2, "kdcp-converter-sim: bad value x for --port"},
        {KDCP_CONVERTER_SIM, {"stray"}, 2, "kdcp-converter-sim: unexpected argument stray"},
        {KDCP_CONVERTER_SIM, {}, 2, "kdcp-converter-sim: --address is required"},
        {KDCP_CONVERTER_SIM,
         {"--address", "127.0.0.2", "--device", "5:11:1", "--baud", "0"},
         2,
         "kdcp-converter-sim: bad --baud 0"},
        {KDCP_CONVERTER_SIM, {"--help"}, 0, "usage: kdcp-converter-sim"},
        {SNMP_AGENT_SIM, {"--bogus", "1"}, 2, "snmp-agent-sim: unknown option --bogus"},
        {SNMP_AGENT_SIM, {"--speed", "fast"}, 2, "snmp-agent-sim: bad value fast for --speed"},
        {SNMP_AGENT_SIM, {"--help"}, 0, "usage: snmp-agent-sim"},
    };
    for (const Case& c : cases) {
        velkor::testing::ChildProcess program(c.program, c.args);
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(), c.status) << c.says;
        // rfind from position 0 matches only at the start, so this checks that the output begins
        // with the expected text.
        EXPECT_EQ(program.Output().rfind(c.says, 0), 0u) << program.Output();
        // Refusals (status 2) must be exactly one line, ending with a pointer to --help that uses
        // the program file's name; --help output (status 0) may be longer.
        if (c.status == 2) {
            const std::string name = std::filesystem::path(c.program).filename();
            EXPECT_EQ(std::count(program.Output().begin(), program.Output().end(), '\n'), 1)
                << program.Output();
            EXPECT_TRUE(program.Output().ends_with(" (see " + name + " --help)\n"))
                << program.Output();
        }
    }
}

}  // namespace
