/*
 * Publishes a symlink named COM<n> in a folder, pointing at a given target, and guards each number
 * with a lock file that stays under flock for as long as the object holds the link. Publish first
 * creates the folder chain, then tries either the one requested number or, for zero, each number
 * from 1 to 255 that udev hardware does not claim. TryNumber takes the lock and creates the link,
 * replacing it only when it dangles or matches what a dead publisher recorded. It then writes this
 * process's id and the target into the lock file. Remove undoes both; Publish and the destructor
 * call it, so an object holds at most one link.
 */
#include "sim/nxxx/PortLink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "velkor/platform/port_map.h"

namespace velkor::sim {

namespace {

// True only for a dangling link: the path itself must be a symlink (lstat), and following it must
// fail with ENOENT. A regular file or a missing path gives false.
bool IsStaleLink(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Gives an empty string on any error, including when the path is not a symlink.
std::string ReadLink(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// What a publisher wrote into its lock file: its process id and link target.
struct LockRecord {
    std::string pid;
    std::string target;
};

// pread at offset 0 leaves the file position alone. The record must be two newline-terminated
// lines, e.g. "123\n/dev/pts/4\n" gives pid "123" and target "/dev/pts/4". An empty or
// half-written file, or a failed read, gives both fields empty.
LockRecord ReadLock(int fd) {
    char buf[4096];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    const std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto nl = text.find('\n');
    if (nl == std::string::npos)
        return {};
    const auto end = text.find('\n', nl + 1);
    if (end == std::string::npos)
        return {};
    return {text.substr(0, nl), text.substr(nl + 1, end - nl - 1)};
}

}  // namespace

PortLink::~PortLink() {
    Remove();
}

int PortLink::Publish(const std::string& folder, unsigned com, const std::string& target,
                      std::string& error) {
    // Drops any link and lock this object already holds before taking a new one.
    Remove();
    if (folder.empty()) {
        error = "no folder for port links (set VELKOR_PORTS_DIR or HOME)";
        return -1;
    }
    // Created private: the links tell which tty is which port.
    std::string partial;
    // Builds each prefix in turn, e.g. "/a/b" gives "/", "/a", "/a/b". Existing directories fail
    // with EEXIST, which is accepted, and they keep their own mode.
    for (const auto& part : std::filesystem::path(folder)) {
        partial = (std::filesystem::path(partial) / part).string();
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + partial + ": " + std::strerror(errno);
            return -1;
        }
    }
    // With com zero every number from 1 to 255 is a candidate; otherwise only com itself.
    const unsigned first = com != 0 ? com : 1;
    const unsigned last = com != 0 ? com : 255;
    std::vector<platform::PortEntry> hardware;
    // The hardware list is consulted only in the automatic scan.
    if (com == 0)
        hardware = platform::ListUdevPorts();
    for (unsigned n = first; n <= last; ++n) {
        if (std::any_of(hardware.begin(), hardware.end(),
                        [n](const platform::PortEntry& e) { return e.number == n; }))
            continue;
        // TryNumber gives 1 on success, 0 when the number is taken (the scan moves on) and -1 on a
        // hard error. For an explicit number the loop runs once and keeps TryNumber's "already
        // published" message.
        const int rc = TryNumber(folder, n, target, error);
        if (rc != 0)
            return rc > 0 ? 0 : -1;
    }
    if (com == 0)
        error = "no free port number in " + folder;
    return -1;
}

int PortLink::TryNumber(const std::string& folder, unsigned n, const std::string& target,
                        std::string& error) {
    // For n = 3 in "/x": link "/x/COM3", lock "/x/.COM3.lock".
    const std::string name = "COM" + std::to_string(n);
    const std::string path = folder + "/" + name;
    const std::string lockPath = folder + "/." + name + ".lock";
    // The lock file a dead publisher left, or ours; retried when it was
    // removed between our open and our lock.
    int fd = -1;
    bool existed = false;
    for (;;) {
        // O_EXCL tells whether the lock file was already there (existed), and so whether it can
        // hold a previous publisher's record.
        fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        existed = fd < 0 && errno == EEXIST;
        if (existed)
            fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            error = "cannot create " + lockPath + ": " + std::strerror(errno);
            return -1;
        }
        // A non-blocking lock fails while a live process holds it; the number counts as taken and
        // its recorded pid goes into the message.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const std::string owner = ReadLock(fd).pid;
            close(fd);
            error = "port " + name + " is already published in " + folder +
                    " by a running simulator" + (owner.empty() ? "" : " (process " + owner + ")");
            return 0;
        }
        struct stat held {
        }, now{};
        // If the file was unlinked and recreated between open and flock, the lock sits on an
        // orphaned inode that no one else sees. It is closed and the loop retries on the current
        // file.
        if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &now) == 0 &&
            held.st_ino == now.st_ino && held.st_dev == now.st_dev)
            break;
        close(fd);
    }

    // Fails with EEXIST whenever anything already occupies the path.
    int rc = symlink(target.c_str(), path.c_str());
    if (rc != 0 && errno == EEXIST) {
        // Ours to replace: a link to nothing, or the link a publisher that
        // died recorded in the lock file we now hold.
        const std::string recorded = existed ? ReadLock(fd).target : std::string();
        if (IsStaleLink(path) || (!recorded.empty() && ReadLink(path) == recorded)) {
            unlink(path.c_str());
            rc = symlink(target.c_str(), path.c_str());
        }
    }
    // The lock file is unlinked before close, as in Remove. An occupied path returns 0, so the
    // automatic scan continues past it.
    if (rc != 0) {
        const int err = errno;
        unlink(lockPath.c_str());
        close(fd);
        if (err != EEXIST) {
            error = "cannot create " + path + ": " + std::strerror(err);
            return -1;
        }
        error = "port " + name + " is already published in " + folder;
        return 0;
    }
    // Same layout that ReadLock parses. ftruncate first removes any longer older record.
    const std::string record = std::to_string(getpid()) + "\n" + target + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
        // Without the record a later publisher would not recognise the link.
        error = "cannot write " + lockPath + ": " + std::strerror(errno);
        unlink(path.c_str());
        unlink(lockPath.c_str());
        close(fd);
        return -1;
    }
    // Fields are set only after everything succeeded, so a failed attempt leaves Remove nothing to
    // undo.
    com_ = n;
    path_ = path;
    target_ = target;
    lockPath_ = lockPath;
    // The descriptor stays open because closing it would release the flock.
    lockFd_ = fd;
    return 1;
}

void PortLink::Remove() {
    // Someone may have replaced the link meanwhile; theirs stays.
    if (!path_.empty() && ReadLink(path_) == target_)
        unlink(path_.c_str());
    // Removed while still locked, so no one takes over a lock that is going away.
    if (lockFd_ >= 0) {
        unlink(lockPath_.c_str());
        close(lockFd_);
    }
    // Clearing the fields makes repeated calls harmless, e.g. Stop followed by the destructor.
    lockFd_ = -1;
    lockPath_.clear();
    path_.clear();
    target_.clear();
    com_ = 0;
}

}  // namespace velkor::sim
