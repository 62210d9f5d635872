// Who holds a whole-file lock (flock). Linux tells it only through its table
// of locks, /proc/locks, which it gives a page at a time: a line can be
// skipped when another process locks or unlocks between two pages. A reader
// that knows what it expects to find reads the table again.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor::platform {

// A whole-file lock that a process holds.
struct FlockHolder {
    long Pid = 0;
    bool Exclusive = false;  // LOCK_EX; LOCK_SH otherwise
};

using FlockFound = std::function<bool(const std::vector<FlockHolder>&)>;
// The table's text, or nothing where it cannot be read.
using LockTableReader = std::function<std::optional<std::string>()>;

// How many times the table is read at most before what was found is taken.
inline constexpr int kLockTableReads = 3;

// The whole-file locks held on the file of device `dev` and inode `ino`, one
// per process (waiters hold nothing and are left out). The table is read
// again while `enough` says that what was found will not do (by default:
// while nothing was found), kLockTableReads times in all. None where the
// table cannot be read.
std::vector<FlockHolder> FlockHolders(dev_t dev, ino_t ino, const FlockFound& enough = {});
// The same from another table: for tests.
std::vector<FlockHolder> FlockHolders(dev_t dev, ino_t ino, const FlockFound& enough,
                                      const LockTableReader& read);

// The holders named in one reading of the table.
std::vector<FlockHolder> ParseFlockTable(const std::string& table, dev_t dev, ino_t ino);

}  // namespace velkor::platform
