#include "knet/core/ring.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "velkor/platform/file_locks.h"

namespace knet {

namespace {

bool ValidPrefix(const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (n == 0 || n > 64)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = prefix[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

}  // namespace

int OpenLockFile(const std::string& path, std::string* why) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    std::string cause;
    if (fd < 0) {
        const int error = errno;
        if (error == EISDIR)
            cause = "is a folder";
        else if (error == ELOOP)
            cause = "is a symbolic link";
        else if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            cause = "is not a file";
        else
            cause = std::string("cannot be opened: ") + std::strerror(error);
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        cause = "is not a file";
    } else if (st.st_uid != geteuid()) {
        cause = "belongs to another user";
    } else {
        return fd;
    }
    if (fd >= 0)
        close(fd);
    if (why != nullptr)
        *why = path + " " + cause;
    return -1;
}

namespace {

// Some process other than this one, when the lock is known to be held by one.
bool OtherThanThis(const std::vector<velkor::platform::FlockHolder>& holders) {
    return std::any_of(holders.begin(), holders.end(),
                       [](const auto& h) { return h.Pid != static_cast<long>(getpid()); });
}

}  // namespace

std::vector<long> LockHolders(int fd) {
    std::vector<long> pids;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return pids;
    for (const auto& h : velkor::platform::FlockHolders(st.st_dev, st.st_ino, OtherThanThis))
        pids.push_back(h.Pid);
    return pids;
}

std::string LockHolder(int fd) {
    long holder = 0;
    for (const long pid : LockHolders(fd))
        if (holder == 0 && pid != static_cast<long>(getpid()))
            holder = pid;
    if (holder <= 0)
        return "another process";
    const std::string name = CommandName(holder);
    return "process " + std::to_string(holder) + (name.empty() ? "" : " (" + name + ")");
}

FileLock::FileLock(const std::string& path, int waitMs) {
    fd_ = OpenLockFile(path, &why_);
    if (fd_ < 0)
        return;
    // Holders keep the guard for moments only; a short poll is enough.
    for (int waited = 0;; waited += 5) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why_ = path + " cannot be locked: " + std::strerror(errno);
            break;
        }
        if (waited >= waitMs) {
            why_ = path + " is held by " + LockHolder(fd_);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd_);
    fd_ = -1;
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        close(fd_);
}

bool SharedRing::Map(const std::string& name, std::uint32_t samples, const std::string& guardPath,
                     std::string* why) {
    if (data_ != nullptr) {
        ++uses_;
        return true;
    }
    auto fail = [why](const std::string& text) {
        if (why != nullptr)
            *why = text;
        return false;
    };
    if (samples == 0 || name.size() > 200)
        return fail("the ring " + name + " cannot be named");
    FileLock guard(guardPath);
    if (!guard.Held())
        return fail("the ring guard " + guard.Why());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail("the ring " + name + " cannot be opened: " + std::strerror(errno));
    const off_t bytes = static_cast<off_t>(MappedBytes(samples));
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
        const std::string cause = st.st_uid != geteuid() || (st.st_mode & 0077) != 0
                                      ? "belongs to another user or is open to others"
                                  : st.st_size != bytes && st.st_size != 0
                                      ? "has another size (" + std::to_string(st.st_size) +
                                            " bytes, not " + std::to_string(bytes) + ")"
                                      : std::string("cannot be mapped");
        // A ring we created and cannot use must not stay behind.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            shm_unlink(name.c_str());
        close(fd);
        return fail("the ring " + name + " " + cause);
    }
    name_ = name;
    guard_ = guardPath;
    fd_ = fd;
    data_ = static_cast<std::int16_t*>(view);
    size_ = samples;
    uses_ = 1;
    mapping_ = velkor::ipc::MappingGuard(view, static_cast<std::size_t>(bytes));
    return true;
}

bool SharedRing::Intact() const {
    return mapping_.Intact();
}

std::vector<long> SharedRing::Users() const {
    return data_ != nullptr ? LockHolders(fd_) : std::vector<long>{};
}

std::size_t SharedRing::MappedBytes(std::uint32_t samples) {
    // The header sits on its own cache line after the samples.
    return ((std::size_t{samples} * 2 + 63) & ~std::size_t{63}) + sizeof(RingHeader);
}

RingHeader* SharedRing::Header() const {
    if (data_ == nullptr)
        return nullptr;
    auto* base = reinterpret_cast<std::uint8_t*>(data_);
    return reinterpret_cast<RingHeader*>(base + (MappedBytes(size_) - sizeof(RingHeader)));
}

void SharedRing::Publish(const RingPosition& p) {
    RingHeader* h = Header();
    if (h == nullptr)
        return;
    // Odd while the fields change: the exchange's acquire half keeps the
    // field stores after it, the final release keeps them before the even
    // value.
    const std::uint32_t s = h->seq.load(std::memory_order_relaxed) | 1u;
    h->seq.exchange(s, std::memory_order_acq_rel);
    h->pointer.store(p.pointer, std::memory_order_relaxed);
    h->laps.store(p.laps, std::memory_order_relaxed);
    h->flag.store(p.flag, std::memory_order_relaxed);
    h->seq.store(s + 1, std::memory_order_release);
}

bool SharedRing::ReadPosition(RingPosition& p) const {
    const RingHeader* h = Header();
    if (h == nullptr)
        return false;
    // Bounded: a writer that died halfway (or a hostile one) leaves the
    // sequence odd for good. A writer that was only preempted halfway gets
    // the processor back: after a short spin every try yields, so on a busy
    // machine the reader waits for it instead of giving up.
    for (int tries = 0; tries < 1000; ++tries) {
        if (tries >= 64)
            std::this_thread::yield();
        const std::uint32_t s1 = h->seq.load(std::memory_order_acquire);
        if ((s1 & 1u) != 0)
            continue;
        RingPosition got;
        // Acquire loads: the second look at the sequence comes after them.
        got.pointer = h->pointer.load(std::memory_order_acquire);
        got.laps = h->laps.load(std::memory_order_acquire);
        got.flag = h->flag.load(std::memory_order_acquire);
        if (h->seq.load(std::memory_order_relaxed) != s1)
            continue;
        // A ring cut short reads as zeros, which are no position of its
        // writer's: looked at after the read, so a cut during it counts.
        if (got.pointer >= size_ || !Intact())
            return false;
        p = got;
        return true;
    }
    return false;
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
    mapping_.Release();
    munmap(data_, MappedBytes(size_));
    // Without the guard a newcomer may be opening the name: the next
    // serving process's clean-up removes it instead.
    if (guard.Held() && flock(fd_, LOCK_EX | LOCK_NB) == 0)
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
    // The prefix of the suite's shared objects goes in front, as it does for
    // the others: a test's (or a demo's) clean-up of its prefix takes the
    // rings too. A prefix the other objects would refuse is left out.
    const char* own = std::getenv("VELKOR_SHM_PREFIX");
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "velkor-%u-%08x-", static_cast<unsigned>(geteuid()), h);
    n.shmPrefix = "/" + std::string(own != nullptr && ValidPrefix(own) ? own : "") + prefix;
    return n;
}

std::string IpcNames::AdcRing(const char* family, std::uint32_t index) const {
    return shmPrefix + "knet_buffer_adc." + family + "." + std::to_string(index);
}

std::string IpcNames::DacRing(const char* family, std::uint32_t index) const {
    return shmPrefix + "knet_buffer_dac." + family + "." + std::to_string(index);
}

int RemoveLeftovers(const IpcNames& names, const char* family) {
    int removed = 0;
    // Only a clean-up: what a busy guard keeps from it waits for the next one.
    FileLock guard(names.ringGuard, 1000);
    if (!guard.Held())
        return 0;
    // Rings: a user of a ring holds a shared flock on it for as long as it
    // maps it, so a ring we can lock exclusively has no live user.
    const std::string prefix = names.shmPrefix.substr(1);  // without the leading '/'
    const std::string adc = prefix + "knet_buffer_adc." + family + ".";
    const std::string dac = prefix + "knet_buffer_dac." + family + ".";
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.compare(0, adc.size(), adc) != 0 && n.compare(0, dac.size(), dac) != 0)
                continue;
            const std::string shm = "/" + n;
            const int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
            if (fd < 0)
                continue;
            struct stat st {};
            if (fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                flock(fd, LOCK_EX | LOCK_NB) == 0) {
                shm_unlink(shm.c_str());
                ++removed;
            }
            close(fd);
        }
        closedir(d);
    }
    // Temporary socket names carry the binding process's id
    // ("knet_ipc_pipe.<family>.<pid>.<n>.tmp"); a bind that was killed leaves
    // one behind.
    const std::string tmp = std::string("knet_ipc_pipe.") + family + ".";
    if (DIR* d = opendir(names.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.compare(0, tmp.size(), tmp) != 0 || n.size() < 4 ||
                n.compare(n.size() - 4, 4, ".tmp") != 0)
                continue;
            char* end = nullptr;
            const long pid = std::strtol(n.c_str() + tmp.size(), &end, 10);
            if (pid <= 0 || end == nullptr || *end != '.')
                continue;
            if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                const std::string path = names.dir + "/" + n;
                struct stat st {};
                if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                    st.st_uid == geteuid() && unlink(path.c_str()) == 0)
                    ++removed;
            }
        }
        closedir(d);
    }
    return removed;
}

std::string CommandName(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char name[32] = {};
    const ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    std::string text(name, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return text;
}

}  // namespace knet
