// The block mapped by two processes: a client program claims a record, reads
// channels, takes notifications, releases its record, and one that is killed
// is found by liveness.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "HelperProcess.h"
#include "SharedBlockFixture.h"
#include "velkor/ipc/SharedMemory.h"

namespace velkor::controls {
namespace {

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

// Another process of the user may cut the block short under a client
// program, or put a FIFO under its name: the program neither faults nor
// waits; it sees no server and says so.
TEST_F(SharedBlockProcessesTest, ABlockCutShortOrAFifoInItsPlaceEndsNoClientProgram) {
    AddChannel(0, 0, 0, "Канал 1");
    const std::string name = ipc::SharedMemoryName(kSrvInfoName);
    HelperProcess attached;
    ASSERT_EQ(attached.ReadLine().substr(0, 10), "connect 0 ");
    EXPECT_EQ(attached.Ask("count"), "1");

    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    EXPECT_EQ(attached.Ask("status 0"), "-1");
    EXPECT_EQ(attached.Ask("count"), "-1");
    EXPECT_EQ(attached.Ask("quit"), "bye 0");
    EXPECT_EQ(attached.Wait(), 0);

    ipc::SharedMemory::Unlink(name);
    ASSERT_EQ(mkfifo(("/dev/shm" + name).c_str(), 0600), 0);
    HelperProcess later;
    EXPECT_EQ(later.ReadLine(), "connect -1 -1");
    EXPECT_EQ(later.Ask("count"), "-1");
    unlink(("/dev/shm" + name).c_str());
}

// The lock decides who serves: a block whose live process does not hold the
// server's lock is no server's, for another program as for KivServer.
TEST_F(SharedBlockProcessesTest, AProgramTakesTheBlockForAServersOnlyWhileItsProcessHoldsTheLock) {
    AddChannel(0, 0, 0, "Канал 1");
    lock_.Release();
    {
        HelperProcess helper;
        EXPECT_EQ(helper.ReadLine().substr(0, 10), "connect -1");
        EXPECT_EQ(helper.Ask("count"), "-1");
    }
    ASSERT_EQ(lock_.Take(kadc::kDataServerLockName, "test"), ipc::InstanceLock::Result::kTaken);
    HelperProcess helper;
    EXPECT_EQ(helper.ReadLine().substr(0, 10), "connect 0 ");
    EXPECT_EQ(helper.Ask("count"), "1");
}

}  // namespace
}  // namespace velkor::controls
