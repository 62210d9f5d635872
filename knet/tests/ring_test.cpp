#include "knet/core/ring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace knet
