/*
 * Finds the processes that hold a BSD flock lock on the file with a given device and inode, by
 * reading the kernel's lock table in /proc/locks. ParseFlockTable turns one table into one
 * FlockHolder per process. FlockHolders rereads the table until the caller's test is met, and a
 * reader can be passed in place of /proc/locks.
 */
#include "velkor/platform/file_locks.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace velkor::platform {

namespace {

// The table holds a line of some 50 bytes per lock: a few megabytes are far
// more than a machine's locks, and a bound on a file that is not what it seems.
constexpr std::size_t kTableLimit = 8u << 20;

// Gives nullopt only when the file will not open. A read error, or a chunk that would pass
// kTableLimit, ends the loop and keeps the bytes gathered so far.
std::optional<std::string> ReadProcLocks() {
    const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string table;
    char chunk[16384];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || table.size() + static_cast<std::size_t>(n) > kTableLimit)
            break;
        table.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return table;
}

}  // namespace

std::vector<FlockHolder> ParseFlockTable(const std::string& table, dev_t dev, ino_t ino) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:131 0 EOF"; a waiter's line has
    // "->" after the number and holds nothing.
    std::vector<FlockHolder> holders;
    std::string_view rest(table);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The major and minor numbers are hex, so "08:01" gives 8 and 1. On a waiter line the "->"
        // shifts every later field, so the seven fields no longer parse and the line is dropped,
        // as POSIX locks are by the FLOCK test.
        if (std::sscanf(line.c_str(), "%*[0-9]: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access,
                        &pid, &major, &minor, &inode) != 7 ||
            std::strcmp(kind, "FLOCK") != 0 || pid <= 0 || makedev(major, minor) != dev ||
            inode != static_cast<unsigned long long>(ino))
            continue;
        const bool exclusive = std::strcmp(access, "WRITE") == 0;
        // Several entries from one process merge into one holder, which is exclusive if any of
        // them is WRITE.
        const auto same = std::find_if(holders.begin(), holders.end(),
                                       [&](const FlockHolder& h) { return h.Pid == pid; });
        if (same == holders.end())
            holders.push_back({pid, exclusive});
        else
            same->Exclusive = same->Exclusive || exclusive;
    }
    return holders;
}

std::vector<FlockHolder> FlockHolders(dev_t dev, ino_t ino, const FlockFound& enough,
                                      const LockTableReader& read) {
    std::vector<FlockHolder> holders;
    // Rereads up to kLockTableReads times, and without a test any holder is enough. An unreadable
    // table returns an empty list at once, even after an earlier reading found holders. If no
    // reading passes the test, the last reading's holders are returned.
    for (int reads = 0; reads < kLockTableReads; ++reads) {
        const std::optional<std::string> table = read();
        if (!table)
            return {};
        holders = ParseFlockTable(*table, dev, ino);
        if (enough ? enough(holders) : !holders.empty())
            break;
    }
    return holders;
}

std::vector<FlockHolder> FlockHolders(dev_t dev, ino_t ino, const FlockFound& enough) {
    return FlockHolders(dev, ino, enough, ReadProcLocks);
}

}  // namespace velkor::platform
