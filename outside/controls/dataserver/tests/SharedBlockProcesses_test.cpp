// The block mapped by two processes: a client program claims a record, reads
// channels, takes notifications, releases its record, and one that is killed
// is found by liveness.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "SharedBlockFixture.h"

extern char** environ;

namespace velkor::controls {
namespace {

class HelperProcess {
public:
    HelperProcess() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(DSRV_CLIENT_HELPER), nullptr};
        if (posix_spawn(&pid_, DSRV_CLIENT_HELPER, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~HelperProcess() {
        if (to_ >= 0)
            close(to_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (from_ >= 0)
            close(from_);
    }
    pid_t Pid() const { return pid_; }

    // Sends one command and returns the answer line ("" after 30 s).
    std::string Ask(const std::string& command) {
        const std::string line = command + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {};
        return ReadLine();
    }
    std::string ReadLine() {
        std::string line;
        char c = 0;
        pollfd p{from_, POLLIN, 0};
        while (poll(&p, 1, 30000) > 0 && read(from_, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }
    int Wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

class SharedBlockProcessesTest : public SharedBlockTest {};

TEST_F(SharedBlockProcessesTest, AClientProgramClaimsReadsTakesNotificationsAndLeaves) {
    AddChannel(0, 0, 0, "Канал 1");
    HelperProcess helper;
    ASSERT_GT(helper.Pid(), 0);
    const std::string hello = helper.ReadLine();
    ASSERT_EQ(hello.substr(0, 10), "connect 0 ") << hello;
    const int record = std::stoi(hello.substr(10));
    ASSERT_GE(record, 1);
    const SrvClient& c = info_->Client[record];
    EXPECT_EQ(SrvLoad(c.InUse), 1);
    EXPECT_EQ(c.Window, helper.Pid());
    EXPECT_EQ(platform::Utf16FieldToUtf8(c.Program, 200), "dsrv_client_helper");
    EXPECT_EQ(c.Connect, 1);
    EXPECT_TRUE(CDataServerCtrl::ClientAlive(c));

    EXPECT_EQ(helper.Ask("count"), "1");
    EXPECT_EQ(helper.Ask("name 0"), "Канал 1");
    EXPECT_EQ(helper.Ask("instance"), "0");
    server_->Notify(1, 0);
    server_->Notify(4, 12000);
    server_->PutGpsData("$G", 2);
    EXPECT_EQ(helper.Ask("events"), "1:0;4:12000;100:36;100:71;");
    EXPECT_EQ(helper.Ask("events"), "");
    EXPECT_EQ(helper.Ask("quit"), "bye 0");
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(SrvLoad(c.InUse), 0);
}

TEST_F(SharedBlockProcessesTest, AKilledClientIsFreedByLivenessAndAnEndedServerIsSeen) {
    HelperProcess helper;
    const std::string hello = helper.ReadLine();
    ASSERT_EQ(hello.substr(0, 10), "connect 0 ") << hello;
    const int record = std::stoi(hello.substr(10));
    info_->VirtChan[0].Owner = helper.Pid();
    EXPECT_EQ(server_->ReleaseDeadClients({}), 0);

    EXPECT_EQ(helper.Ask("crash"), "crashing");
    const int status = helper.Wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SrvLoad(info_->Client[record].InUse), 1);  // nobody cleaned up
    EXPECT_FALSE(CDataServerCtrl::ClientAlive(info_->Client[record]));
    std::string program;
    EXPECT_EQ(server_->ReleaseDeadClients([&](const std::string& p) { program = p; }), 1);
    EXPECT_EQ(program, "dsrv_client_helper");
    EXPECT_EQ(SrvLoad(info_->Client[record].InUse), 0);
    EXPECT_EQ(info_->VirtChan[0].Owner, 0);
    EXPECT_EQ(info_->VirtChanged, 1);

    // A client that outlives the server learns that it is gone.
    HelperProcess second;
    ASSERT_EQ(second.ReadLine().substr(0, 10), "connect 0 ");
    EXPECT_EQ(second.Ask("status 0"), "-4");  // no channel 0 yet, but a server
    server_.reset();
    EXPECT_EQ(second.Ask("status 0"), "-1");
}

}  // namespace
}  // namespace velkor::controls
