#include "velkor/ipc/SharedMemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace velkor::ipc {
namespace {

class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string prefix = "ipct" + std::to_string(getpid()) + "-";
        setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
        name_ = SharedMemoryName("block");
        ASSERT_FALSE(name_.empty());
    }
    void TearDown() override {
        SharedMemory::Unlink(name_);
        unsetenv("VELKOR_SHM_PREFIX");
    }
    std::string name_;
};

TEST_F(SharedMemoryTest, NamesArePerUserAndPrefixed) {
    const std::string expected =
        "/ipct" + std::to_string(getpid()) + "-velkor-" + std::to_string(geteuid()) + "-block";
    EXPECT_EQ(name_, expected);
    for (const char* bad : {"", "a/b", "..x/", "a b", "\xd0\x90"})
        EXPECT_EQ(SharedMemoryName(bad), "") << bad;
    EXPECT_EQ(SharedMemoryName(std::string(300, 'a')), "");
    setenv("VELKOR_SHM_PREFIX", "../evil", 1);
    EXPECT_EQ(SharedMemoryName("block"), "");
}

TEST_F(SharedMemoryTest, TwoMappingsShareBytesAndTheCreatorStartsFresh) {
    bool created = false;
    auto first = SharedMemory::OpenOrCreate(name_, 4096, &created);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    std::memcpy(first->Data(), "abc", 4);
    auto second = SharedMemory::OpenOrCreate(name_, 4096, &created);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(created);
    EXPECT_STREQ(static_cast<const char*>(second->Data()), "abc");

    // Create replaces what a dead owner left behind.
    auto fresh = SharedMemory::Create(name_, 4096);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(static_cast<const char*>(fresh->Data())[0], 0);
    EXPECT_STREQ(static_cast<const char*>(second->Data()), "abc");  // old mapping stays valid
}

// What stands in the place of an object to be made and cannot be removed is
// named with what it is.
TEST_F(SharedMemoryTest, CreateNamesAFolderInItsPlace) {
    const std::string path = "/dev/shm" + name_;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    std::string error;
    EXPECT_EQ(SharedMemory::Create(name_, 4096, &error), nullptr);
    EXPECT_EQ(error, path + ": a folder stands in its place");
    EXPECT_EQ(rmdir(path.c_str()), 0);
}

TEST_F(SharedMemoryTest, OpenRefusesMissingForeignModeAndWrongSize) {
    std::string error;
    EXPECT_EQ(SharedMemory::Open(name_, 4096, &error), nullptr);
    EXPECT_FALSE(error.empty());

    ASSERT_NE(SharedMemory::Create(name_, 4096), nullptr);
    EXPECT_EQ(SharedMemory::Open(name_, 8192, &error), nullptr);
    EXPECT_NE(error.find("size"), std::string::npos);
    EXPECT_NE(SharedMemory::Open(name_, 4096), nullptr);

    const int fd = shm_open(name_.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0644);
    close(fd);
    EXPECT_EQ(SharedMemory::Open(name_, 4096, &error), nullptr);
    EXPECT_NE(error.find("private"), std::string::npos);
    bool created = true;
    EXPECT_EQ(SharedMemory::OpenOrCreate(name_, 4096, &created, &error), nullptr);
}

}  // namespace
}  // namespace velkor::ipc
