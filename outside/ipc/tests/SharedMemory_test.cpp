#include "velkor/ipc/SharedMemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "velkor/testing/FifoTrap.h"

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

// Cuts the object to `size` bytes, as another process of the user can.
bool CutShort(const std::string& name, off_t size) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool cut = ftruncate(fd, size) == 0;
    close(fd);
    return cut;
}

// An object cut short under its mappings ends no process that maps it: an
// access past the new end finds zeros, and each mapping, the maker's and a
// user's, tells that it is no longer whole.
TEST_F(SharedMemoryTest, AnObjectCutShortUnderItsMappingsEndsNoProcess) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto maker = SharedMemory::Create(name_, 4 * page);
    ASSERT_NE(maker, nullptr);
    std::memset(maker->Data(), 'x', 4 * page);
    auto user = SharedMemory::Open(name_, 4 * page);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->Device(), maker->Device());
    EXPECT_EQ(user->Inode(), maker->Inode());
    EXPECT_TRUE(user->Intact());
    EXPECT_TRUE(maker->Intact());

    ASSERT_TRUE(CutShort(name_, static_cast<off_t>(page)));
    // Seen before anything past the cut is read.
    EXPECT_FALSE(user->Intact());
    volatile const char* seen = static_cast<volatile const char*>(user->Data());
    EXPECT_EQ(seen[3 * page], 0);
    EXPECT_EQ(seen[0], 0) << "what stayed in the object is not read as if whole";
    static_cast<volatile char*>(maker->Data())[2 * page] = 'y';
    EXPECT_FALSE(maker->Intact());
}

// The guard takes only faults in its mappings: any other SIGBUS ends the
// process as before (by the signal, or by a sanitizer's report of it).
TEST_F(SharedMemoryTest, AnyOtherBusErrorStillEndsTheProcess) {
    auto guarded = SharedMemory::Create(name_, 4096);
    ASSERT_NE(guarded, nullptr);
    const auto ended = [](int status) {
        return WIFSIGNALED(status) ||
               (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 5);
    };
    EXPECT_EXIT(
        {
            raise(SIGBUS);
            _exit(5);
        },
        ended, "");
    EXPECT_EXIT(
        {
            // A mapping of a file of its own, cut short: not guarded.
            FILE* file = std::tmpfile();
            const int fd = fileno(file);
            if (ftruncate(fd, 8192) != 0)
                _exit(3);
            auto* data = static_cast<volatile char*>(
                mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (ftruncate(fd, 0) != 0)
                _exit(4);
            data[4096] = 1;
            _exit(5);
        },
        ended, "");
}

// What is put under an object's name in place of an object (a FIFO) is
// refused at once, named, never waited on.
TEST_F(SharedMemoryTest, AFifoUnderTheNameIsRefusedWithoutWaiting) {
    velkor::testing::FifoTrap fifo("/dev/shm" + name_);
    ASSERT_TRUE(fifo.Made());
    std::string opened, shared;
    bool created = true;
    EXPECT_TRUE(fifo.ReturnsByItself([&] {
        EXPECT_EQ(SharedMemory::Open(name_, 4096, &opened), nullptr);
        EXPECT_EQ(SharedMemory::OpenOrCreate(name_, 4096, &created, &shared), nullptr);
    }));
    EXPECT_EQ(opened, "it is a FIFO, not a shared memory object");
    EXPECT_EQ(shared, opened);
    EXPECT_FALSE(created);
}

}  // namespace
}  // namespace velkor::ipc
