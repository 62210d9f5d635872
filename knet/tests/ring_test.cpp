#include "knet/core/ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "velkor/testing/TempDir.h"

namespace knet {
namespace {

class RingTest : public ::testing::Test {
protected:
    velkor::testing::TempDir dir;
    IpcNames names = IpcNames::For(dir.Path(), "E611");
    std::string name = names.AdcRing("E611", 9);
    bool Exists() {
        struct stat st {};
        return stat(("/dev/shm" + name).c_str(), &st) == 0;
    }
};

TEST_F(RingTest, MappersShareAndTheLastLeaverRemoves) {
    SharedRing a, b;
    ASSERT_TRUE(a.Map(name, 4096, names.ringGuard));
    EXPECT_EQ(a.Data()[100], 0);  // a new ring is zero-filled
    ASSERT_TRUE(b.Map(name, 4096, names.ringGuard));
    a.Data()[100] = 77;
    EXPECT_EQ(b.Data()[100], 77);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(a.Map(name, 4096, names.ringGuard));  // a second use
    a.Unmap();
    EXPECT_EQ(a.Uses(), 1);
    a.Unmap();
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_TRUE(Exists());  // b still holds it
    b.Unmap();
    EXPECT_FALSE(Exists());
}

TEST_F(RingTest, RefusesARingOfAnotherSize) {
    SharedRing a, b;
    ASSERT_TRUE(a.Map(name, 4096, names.ringGuard));
    EXPECT_FALSE(b.Map(name, 8192, names.ringGuard));
    a.Release();
    EXPECT_FALSE(Exists());
}

TEST(IpcNames, RuntimeDirectoriesNeverShareRings) {
    const auto a = IpcNames::For("/run/user/1/velkor", "E622");
    const auto b = IpcNames::For("/tmp/velkor-test-1", "E622");
    EXPECT_NE(a.AdcRing("E622", 0), b.AdcRing("E622", 0));
    EXPECT_EQ(a.socketPath, "/run/user/1/velkor/knet_ipc_pipe.E622");
    EXPECT_EQ(a.mutexPath, "/run/user/1/velkor/knet_ipc_mutex.E622");
}

// The rings carry the prefix of the suite's shared objects, so that a clean-up
// of a prefix finds them; a prefix the suite refuses is left out.
TEST(IpcNames, RingsCarryTheSharedObjectsPrefix) {
    const std::string own = "/velkor-" + std::to_string(geteuid()) + "-";
    struct Case {
        const char* prefix;
        std::string starts;
    } const cases[] = {
        {nullptr, own},
        {"test42-", "/test42-" + own.substr(1)},
        {"bad/prefix-", own},
        {"", own},
    };
    // The prefix the test runs under is put back afterwards.
    const char* outer = getenv("VELKOR_SHM_PREFIX");
    const std::optional<std::string> saved =
        outer != nullptr ? std::optional<std::string>(outer) : std::nullopt;
    for (const Case& c : cases) {
        if (c.prefix != nullptr)
            setenv("VELKOR_SHM_PREFIX", c.prefix, 1);
        else
            unsetenv("VELKOR_SHM_PREFIX");
        const auto names = IpcNames::For("/tmp/velkor-test-1", "E611");
        EXPECT_EQ(names.AdcRing("E611", 0).rfind(c.starts, 0), 0u) << names.AdcRing("E611", 0);
        EXPECT_EQ(names.DacRing("E611", 0).rfind(c.starts, 0), 0u) << names.DacRing("E611", 0);
    }
    if (saved)
        setenv("VELKOR_SHM_PREFIX", saved->c_str(), 1);
    else
        unsetenv("VELKOR_SHM_PREFIX");
}

TEST_F(RingTest, PositionTravelsThroughTheHeader) {
    SharedRing writer, reader;
    ASSERT_TRUE(writer.Map(name, 4096, names.ringGuard));
    ASSERT_TRUE(reader.Map(name, 4096, names.ringGuard));
    RingPosition p;
    ASSERT_TRUE(reader.ReadPosition(p));  // a new ring: position 0
    EXPECT_EQ(p.pointer, 0u);
    EXPECT_EQ(p.flag, 0u);
    writer.Publish({1000, 3, 123456789012ull});
    ASSERT_TRUE(reader.ReadPosition(p));
    EXPECT_EQ(p.pointer, 1000u);
    EXPECT_EQ(p.laps, 3u);
    EXPECT_EQ(p.flag, 123456789012ull);
    // The samples stay where they were: the header lies after them.
    EXPECT_EQ(reader.Data()[4095], 0);
}

TEST_F(RingTest, DamagedHeaderIsNotBelieved) {
    SharedRing writer, reader;
    ASSERT_TRUE(writer.Map(name, 4096, names.ringGuard));
    ASSERT_TRUE(reader.Map(name, 4096, names.ringGuard));
    auto* header =
        reinterpret_cast<RingHeader*>(reinterpret_cast<std::uint8_t*>(writer.Data()) +
                                      (SharedRing::MappedBytes(4096) - sizeof(RingHeader)));
    RingPosition p;
    writer.Publish({4096, 0, 8});  // a position outside the ring
    EXPECT_FALSE(reader.ReadPosition(p));
    writer.Publish({10, 0, 8});
    header->seq.store(7);  // a writer that never finished
    EXPECT_FALSE(reader.ReadPosition(p));
    EXPECT_FALSE(SharedRing().ReadPosition(p));  // not mapped
}

// A ring that another process of the user cuts short ends neither its
// writer nor its reader: each sees the cut before anything past it is read,
// reads zeros in the place of the whole ring, takes no position from it, and
// the last user still removes it.
TEST_F(RingTest, ARingCutShortEndsNoUserAndGivesNoPosition) {
    SharedRing writer, reader;
    ASSERT_TRUE(writer.Map(name, 4096, names.ringGuard));
    ASSERT_TRUE(reader.Map(name, 4096, names.ringGuard));
    writer.Data()[10] = 5;
    writer.Data()[4000] = 7;
    writer.Publish({1000, 1, 42});
    RingPosition p;
    ASSERT_TRUE(reader.ReadPosition(p));
    EXPECT_TRUE(reader.Intact());
    EXPECT_TRUE(writer.Intact());

    // One page left: the upper samples and the header are gone.
    ASSERT_EQ(truncate(("/dev/shm" + name).c_str(), 4096), 0);
    EXPECT_FALSE(reader.Intact());
    EXPECT_FALSE(reader.ReadPosition(p));
    EXPECT_EQ(reader.Data()[4000], 0);
    EXPECT_EQ(reader.Data()[10], 0) << "what stayed in the object is not read as if whole";
    // The writer writes on into its own zeros.
    writer.Data()[4000] = 9;
    writer.Publish({2000, 1, 44});
    EXPECT_FALSE(writer.Intact());
    EXPECT_FALSE(writer.ReadPosition(p));

    reader.Unmap();
    writer.Unmap();
    EXPECT_FALSE(Exists());
}

TEST_F(RingTest, LeftoversOfDeadUsersGoLiveOnesStay) {
    // A ring some process of ours still maps, and one nobody maps (its users
    // were killed).
    SharedRing live;
    ASSERT_TRUE(live.Map(names.AdcRing("E611", 1), 4096, names.ringGuard));
    // The one nobody maps: created and left, as a killed process leaves it.
    const int fd = shm_open(names.DacRing("E611", 2).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SharedRing::MappedBytes(4096))), 0);
    close(fd);
    // A temporary socket name of a process that is gone, and one of ours.
    const std::string deadTmp = dir.Path() + "/knet_ipc_pipe.E611.999999999.0.tmp";
    const std::string liveTmp =
        dir.Path() + "/knet_ipc_pipe.E611." + std::to_string(getpid()) + ".0.tmp";
    for (const auto& path : {deadTmp, liveTmp}) {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
        close(s);
    }
    EXPECT_EQ(RemoveLeftovers(names, "E611"), 2);
    struct stat st {};
    EXPECT_EQ(stat(("/dev/shm" + names.AdcRing("E611", 1)).c_str(), &st), 0);
    EXPECT_NE(stat(("/dev/shm" + names.DacRing("E611", 2)).c_str(), &st), 0);
    EXPECT_NE(lstat(deadTmp.c_str(), &st), 0);
    EXPECT_EQ(lstat(liveTmp.c_str(), &st), 0);
    unlink(liveTmp.c_str());
    // Another family's rings are not this family's to judge.
    EXPECT_EQ(RemoveLeftovers(names, "E622"), 0);
}

}  // namespace
}  // namespace knet
