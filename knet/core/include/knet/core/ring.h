// A named shared-memory sample ring: 16-bit samples from the start of the
// mapping, then a small header after the last sample in which the writer
// publishes its position. Every process that maps it holds a shared flock on
// it; whoever leaves while no one else holds it removes the name, so a ring
// lives exactly as long as someone uses it. Creation and removal are
// serialised by a guard lock file so that a ring being removed is never
// opened by a newcomer.
//
// Another process of the user can cut a ring short (ftruncate) while it is
// mapped here: the mapping is guarded, so that an access past the cut reads
// zeros instead of ending this process, and the ring then says it is no
// longer intact.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "velkor/ipc/MappingGuard.h"

namespace knet {

// The writer's published position. Readers of other processes take it from
// here, so their position and counter are never older than the samples they
// read. `seq` is odd while the writer changes the fields.
struct RingHeader {
    std::atomic<std::uint32_t> seq;
    std::atomic<std::uint32_t> pointer;  // write position, samples
    std::atomic<std::uint32_t> laps;     // times the write position wrapped
    std::atomic<std::uint32_t> reserved;
    std::atomic<std::uint64_t> flag;  // the block counter expected next
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the header is shared between processes");

struct RingPosition {
    std::uint32_t pointer = 0;
    std::uint32_t laps = 0;
    std::uint64_t flag = 0;
};

class SharedRing {
public:
    SharedRing() = default;
    ~SharedRing() { Release(); }
    SharedRing(const SharedRing&) = delete;
    SharedRing& operator=(const SharedRing&) = delete;

    // Maps the ring (or adds one use when mapped). False when the name cannot
    // be created or opened, belongs to another user or has another size, or
    // the guard cannot be taken; `why` then names the object and the cause.
    bool Map(const std::string& name, std::uint32_t samples, const std::string& guardPath,
             std::string* why = nullptr);
    // One use less; the last one unmaps.
    void Unmap();
    // Unmaps whatever the use count.
    void Release();

    std::int16_t* Data() const { return data_; }
    std::uint32_t Size() const { return size_; }
    int Uses() const { return uses_.load(); }
    // The processes that map the ring now, this one too while it does (from
    // their flocks); none when this process does not map it.
    std::vector<long> Users() const;

    // False once another process has cut the ring short under this mapping:
    // its samples and header are gone, and the mapping reads as zeros until
    // it is unmapped. True when not mapped.
    bool Intact() const;

    // Writer: publishes a position after the samples are in place.
    void Publish(const RingPosition& p);
    // Reader: the newest consistent position; false when not mapped, the
    // ring was cut short, or the header does not make sense (another process
    // may have written it).
    bool ReadPosition(RingPosition& p) const;

    // Bytes of a ring of `samples` samples, header included.
    static std::size_t MappedBytes(std::uint32_t samples);

private:
    void UnmapNow();
    RingHeader* Header() const;

    std::string name_;
    std::string guard_;
    int fd_ = -1;
    std::int16_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::atomic<int> uses_{0};
    velkor::ipc::MappingGuard mapping_;
};

// Names of the family's objects in the runtime directory and in /dev/shm.
struct IpcNames {
    std::string dir;
    std::string mutexPath;   // lock file standing for the named mutex
    std::string socketPath;  // the serving process's listening socket (its presence is the event)
    std::string ringGuard;   // guard lock for ring creation and removal
    // "/<VELKOR_SHM_PREFIX>velkor-<uid>-<hash of dir>-", as the suite's other
    // shared objects are named, so that a prefix's clean-up finds the rings.
    std::string shmPrefix;

    static IpcNames For(const std::string& dir, const char* family);
    std::string AdcRing(const char* family, std::uint32_t index) const;
    std::string DacRing(const char* family, std::uint32_t index) const;
};

// Removes the family's rings of `names` that no live process maps (their
// users were killed) and the temporary socket names of dead processes.
// Rings in use, by any process, are never touched. Returns how many names
// were removed.
int RemoveLeftovers(const IpcNames& names, const char* family);

// Holds an exclusive flock on a file for its lifetime. `waitMs` bounds the
// wait for another holder: a lock held for good (a stopped or foreign
// process) must not hold up the caller for good.
class FileLock {
public:
    static constexpr int kGuardWaitMs = 5000;
    explicit FileLock(const std::string& path, int waitMs = kGuardWaitMs);
    ~FileLock();
    bool Held() const { return fd_ >= 0; }
    // Why the lock was not taken: "<path> is a folder", "... is held by
    // process 42 (sleep)".
    const std::string& Why() const { return why_; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
    std::string why_;
};

// Opens the lock file `path` (created 0600 when missing, never through a
// link). -1 with `why` naming the object and the cause when it cannot serve
// as a lock: a folder, a link, something other than a file, another user's.
int OpenLockFile(const std::string& path, std::string* why);

// "process 42 (sleep)" for the process that holds a flock on the file open
// as `fd`, from /proc/locks; "another process" when it cannot be told.
std::string LockHolder(int fd);
// Every process that holds a flock on the file open as `fd` (this one too),
// from /proc/locks; none when it cannot be told.
std::vector<long> LockHolders(int fd);

// The command name of process `pid` as the kernel keeps it (at most 15
// bytes), control and non-ASCII bytes as "?"; empty when it cannot be read.
std::string CommandName(long pid);

}  // namespace knet
