#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace velkor::sim {
namespace {

using testing::OpenRawTty;
using testing::ReadAnswer;
using testing::TempDir;

// The simulator program with its stdout and stderr on a pipe, in its own port folder.
class Program {
public:
    Program(const std::string& portsDir, std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<std::string> env{"VELKOR_PORTS_DIR=" + portsDir};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("VELKOR_PORTS_DIR=", 0) != 0)
                env.emplace_back(*e);
        args.insert(args.begin(), NXXX_LINE_SIM);
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        for (auto& e : env)
            envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, NXXX_LINE_SIM, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    bool Started() const { return pid_ > 0; }

    // The next line of output, waiting for it at most `ms`.
    std::string ReadLine(int ms) {
        std::string line;
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return {};
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                return {};
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Signals the program and waits for it to close its output and exit.
    int Stop(int signal) {
        kill(pid_, signal);
        while (!ReadLine(10000).empty()) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// Sends one request through the published port; the answer, or what came of it.
Bytes Ask(const std::string& link, const SlaveRequest& request, std::size_t want,
          int silenceMs = 3000) {
    const int fd = OpenRawTty(link);
    if (fd < 0)
        return {};
    const Bytes frame = EncodeRequest(request);
    Bytes answer;
    if (write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()))
        answer = ReadAnswer(fd, want, silenceMs);
    close(fd);
    return answer;
}

TEST(LineSimProgram, PublishesAnswersAndCleansUpOnSigterm) {
    TempDir dir;
    Program program(dir.Path(), {"--com", "4", "--device", "5:11:0x1a2b:200", "--device",
                                 "9:12:0x77", "--parity", "odd"});
    ASSERT_TRUE(program.Started());
    const std::string banner = program.ReadLine(10000);
    ASSERT_EQ(banner.rfind("COM4 -> /dev/", 0), 0u) << banner;
    const std::string link = dir.Path() + "/COM4";
    ASSERT_TRUE(std::filesystem::is_symlink(link));

    const Bytes answer = Ask(link, {9, 69, 0, 4, {}}, 25);
    ASSERT_EQ(answer.size(), 25u);
    EXPECT_EQ(answer[0], 9);
    EXPECT_EQ(answer[2], 20);
    EXPECT_TRUE(CrcMatches(answer.data(), answer.size()));

    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(LineSimProgram, AppliesFaultOptions) {
    TempDir dir;
    Program program(dir.Path(),
                    {"--fault", "5:exception=69/1", "--device", "5:11:0x1a2b", "--device",
                     "6:11:0x1a2c", "--fault", "6:silent", "--fault", "6:after=1", "--com", "4"});
    ASSERT_TRUE(program.Started());
    ASSERT_EQ(program.ReadLine(10000).rfind("COM4 -> ", 0), 0u);
    const std::string link = dir.Path() + "/COM4";
    const Bytes answer = Ask(link, {5, 69, 0, 4, {}}, 5);
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[1], 69 | 0x80);
    EXPECT_EQ(answer[2], 1);
    // Device 6 answers once, then vanishes.
    EXPECT_EQ(Ask(link, {6, 71, 0, 0, {}}, 5), EncodeAnswer(6, 71, Bytes{0}));
    EXPECT_TRUE(Ask(link, {6, 71, 0, 0, {}}, 5, 300).empty());
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

TEST(LineSimProgram, RunsTheDemoLineAndStopsOnEveryStopSignal) {
    for (int signal : {SIGINT, SIGHUP}) {
        TempDir dir;
        Program program(dir.Path(), {"--config", SIM_EXAMPLES_DIR "/demo-line.xml", "--com", "2"});
        ASSERT_TRUE(program.Started());
        ASSERT_EQ(program.ReadLine(10000).rfind("COM2 -> ", 0), 0u);
        EXPECT_EQ(program.Stop(signal), 0) << signal;
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << signal;
    }
}

TEST(LineSimProgram, RefusesBadArgumentsWithAMessage) {
    TempDir dir;
    const std::string badXml = dir.Path() + "/bad.xml";
    std::ofstream(badXml) << "<line><device address='5' type='11' serial='1'>"
                             "<faults corupt-crc='1'/></device></line>";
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
        {{"--bogus", "1"}, "nxxx-line-sim: unknown option --bogus"},
        {{"--device", "5:11:1", "--fault", "6:silent"}, "nxxx-line-sim: --fault 6:silent: "},
        {{"--device", "5:11:1", "--fault", "5:bogus"}, "nxxx-line-sim: --fault 5:bogus: "},
        {{"--device", "5:11:1", "--device", "5:12:2"}, "nxxx-line-sim: address 5 is used twice"},
    };
    for (const auto& c : cases) {
        Program program(dir.Path(), c.args);
        ASSERT_TRUE(program.Started());
        const std::string first = program.ReadLine(10000);
        EXPECT_EQ(first.rfind(c.says, 0), 0u) << first;
        EXPECT_EQ(program.Wait(), 2) << c.says;
    }
    std::filesystem::remove(badXml);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace
}  // namespace velkor::sim
