#include "knet/core/ring.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace knet {

FileLock::FileLock(const std::string& path, bool wait) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    int rc;
    do {
        rc = flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd_);
        fd_ = -1;
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        close(fd_);
}

bool SharedRing::Map(const std::string& name, std::uint32_t samples, const std::string& guardPath) {
    if (data_ != nullptr) {
        ++uses_;
        return true;
    }
    if (samples == 0 || name.size() > 200)
        return false;
    FileLock guard(guardPath);
    if (!guard.Held())
        return false;
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const off_t bytes = static_cast<off_t>(samples) * 2;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
    if (ok && st.st_size == 0)
        ok = ftruncate(fd, bytes) == 0;
    else if (ok)
        ok = st.st_size == bytes;
    if (ok)
        ok = flock(fd, LOCK_SH) == 0;
    void* view = MAP_FAILED;
    if (ok)
        view = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                    fd, 0);
    if (view == MAP_FAILED) {
        // A ring we created and cannot use must not stay behind.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            shm_unlink(name.c_str());
        close(fd);
        return false;
    }
    name_ = name;
    guard_ = guardPath;
    fd_ = fd;
    data_ = static_cast<std::int16_t*>(view);
    size_ = samples;
    uses_ = 1;
    return true;
}

void SharedRing::Unmap() {
    if (data_ == nullptr)
        return;
    if (--uses_ > 0)
        return;
    UnmapNow();
}

void SharedRing::Release() {
    if (data_ != nullptr)
        UnmapNow();
}

void SharedRing::UnmapNow() {
    FileLock guard(guard_);
    munmap(data_, std::size_t{size_} * 2);
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
        shm_unlink(name_.c_str());
    close(fd_);
    fd_ = -1;
    data_ = nullptr;
    size_ = 0;
    uses_ = 0;
}

IpcNames IpcNames::For(const std::string& dir, const char* family) {
    IpcNames n;
    n.dir = dir;
    n.mutexPath = dir + "/knet_ipc_mutex." + family;
    n.socketPath = dir + "/knet_ipc_pipe." + family;
    n.ringGuard = dir + "/knet_buffer." + std::string(family) + ".lock";
    // Rings of different runtime directories (tests, users) never meet.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : dir)
        h = (h ^ c) * 16777619u;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "/velkor-%u-%08x-", static_cast<unsigned>(geteuid()), h);
    n.shmPrefix = prefix;
    return n;
}

std::string IpcNames::AdcRing(const char* family, std::uint32_t index) const {
    return shmPrefix + "knet_buffer_adc." + family + "." + std::to_string(index);
}

std::string IpcNames::DacRing(const char* family, std::uint32_t index) const {
    return shmPrefix + "knet_buffer_dac." + family + "." + std::to_string(index);
}

}  // namespace knet
