/*
 * Gives a program one running copy per user through an exclusive flock on a private POSIX
 * shared-memory object whose bytes hold the holder's text. Take opens or creates the object,
 * checks that it is owned by this user and private, tries the lock without waiting, and confirms
 * that the name still leads to the locked object before it writes its process id there. Release
 * removes the name before closing, which is why Take re-checks the name. ReadHolder and HolderPid
 * look at the object without locking it; HolderPid asks the kernel's flock table rather than
 * trusting the stored text.
 */
#include "velkor/ipc/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "velkor/ipc/SharedMemory.h"
#include "velkor/platform/file_locks.h"

namespace velkor::ipc {

namespace {

// True only when fstat works, the object belongs to the effective user, has no group or other
// permission bits, and is a regular object.
bool Private(int fd, struct stat* st) {
    return fstat(fd, st) == 0 && st->st_uid == geteuid() && (st->st_mode & 0077) == 0 &&
           S_ISREG(st->st_mode);
}

// At most kMaxPayload bytes from the start of the object.
std::string ReadText(int fd) {
    char text[InstanceLock::kMaxPayload];
    // A failed read or an empty object gives an empty string, so callers cannot tell "no text"
    // from "unreadable".
    const ssize_t n = pread(fd, text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      holder_(std::move(other.holder_)),
      previous_(std::move(other.previous_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        holder_ = std::move(other.holder_);
        previous_ = std::move(other.previous_);
    }
    return *this;
}

InstanceLock::Result InstanceLock::Take(std::string_view base, std::string_view program) {
    // Drops any lock this object already holds, removing its name, so a repeated Take starts from
    // nothing.
    Release();
    holder_.clear();
    previous_.clear();
    const std::string who(program);
    const std::string name = SharedMemoryName(base);
    if (name.empty()) {
        std::fprintf(stderr, "%s: VELKOR_SHM_PREFIX gives no valid shared memory name\n",
                     who.c_str());
        return Result::kFault;
    }
    // Only a name replaced between shm_open and flock loops again; ten such races in a row give
    // kFault.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot open the lock %s: %s\n", who.c_str(), name.c_str(),
                         std::strerror(errno));
            return Result::kFault;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
            std::fprintf(stderr, "%s: the lock %s belongs to another user or is not private\n",
                         who.c_str(), name.c_str());
            close(fd);
            return Result::kFault;
        }
        // LOCK_NB means a live holder is reported at once as kHeld, with its text read before the
        // descriptor closes.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            holder_ = ReadText(fd);
            close(fd);
            return Result::kHeld;
        }
        // A holder that was ending removed the name after we opened it: the
        // lock we hold is on an object nobody else will find; take it anew.
        const std::string path = std::string("/dev/shm") + name;
        struct stat named {};
        if (stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino ||
            named.st_dev != st.st_dev) {
            close(fd);
            continue;
        }
        fd_ = fd;
        name_ = name;
        // Read before truncating: a holder that died left its lock released by the kernel but its
        // text in place.
        previous_ = ReadText(fd);
        const std::string pid = std::to_string(getpid());
        // Cleared so that a short pwrite that sets no errno is reported as "written only in part";
        // either way the lock is kept and kTaken returned.
        errno = 0;
        if (ftruncate(fd, 0) != 0 ||
            pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
            std::fprintf(stderr, "%s: cannot note the process id in the lock %s: %s\n", who.c_str(),
                         name.c_str(), errno != 0 ? std::strerror(errno) : "written only in part");
        return Result::kTaken;
    }
    std::fprintf(stderr, "%s: the lock %s keeps changing\n", who.c_str(), name.c_str());
    return Result::kFault;
}

// Example: with old text "12345" and payload "42", pwrite leaves "42345" and ftruncate then leaves
// "42".
bool InstanceLock::Write(std::string_view payload) {
    if (fd_ < 0 || payload.size() > kMaxPayload)
        return false;
    // Grow first, then write, then cut: a reader never sees an empty text
    // between the old one and the new one.
    if (pwrite(fd_, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size()))
        return false;
    return ftruncate(fd_, static_cast<off_t>(payload.size())) == 0;
}

void InstanceLock::Release() {
    if (fd_ < 0)
        return;
    // Unlinking while the flock is still held means a concurrent Take that opened the old name
    // fails its name check and retries on a fresh object.
    shm_unlink(name_.c_str());
    close(fd_);
    fd_ = -1;
    name_.clear();
}

std::optional<std::string> InstanceLock::ReadHolder(std::string_view base) {
    const std::string name = SharedMemoryName(base);
    if (name.empty())
        return std::nullopt;
    // No O_CREAT, so looking never creates the object; a missing one gives nullopt.
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (Private(fd, &st))
        text = ReadText(fd);
    close(fd);
    return text;
}

}  // namespace velkor::ipc

namespace velkor::ipc {

std::int32_t InstanceLock::HolderPid(std::string_view base) {
    const std::string name = SharedMemoryName(base);
    if (name.empty())
        return 0;
    struct stat st {};
    // lstat does not follow a symlink put under the name, and the object's device and inode then
    // identify it in the kernel's lock list.
    if (lstat(("/dev/shm" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 0077) != 0)
        return 0;
    const auto exclusive = [](const platform::FlockHolder& h) { return h.Exclusive; };
    const auto holders = platform::FlockHolders(st.st_dev, st.st_ino, [&](const auto& found) {
        return std::any_of(found.begin(), found.end(), exclusive);
    });
    // The first exclusive holder found is reported; shared holders are ignored.
    for (const platform::FlockHolder& h : holders)
        if (h.Exclusive)
            return static_cast<std::int32_t>(h.Pid);
    return 0;
}

}  // namespace velkor::ipc
