// One running copy of a program per user on the machine, whatever the login
// session: an exclusive flock on a POSIX shared-memory object named like the
// suite's shared memory (user id and VELKOR_SHM_PREFIX), not a file of the
// session's runtime folder. The kernel drops the lock when the holder ends,
// however it ends. The object also carries a short text of the holder's (its
// process id, and whatever else a second start needs to reach it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::ipc {

class InstanceLock {
public:
    enum class Result {
        kTaken,  // this process holds the lock
        kHeld,   // another live process holds it; Holder() tells what it wrote
        kFault,  // the lock could not be made (said on stderr)
    };

    // Longest holder text that is written or read back.
    static constexpr std::size_t kMaxPayload = 1024;

    InstanceLock() = default;
    ~InstanceLock() { Release(); }
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock named after `base` (see SharedMemoryName); on success the
    // holder text becomes this process's id. `program` starts every message.
    Result Take(std::string_view base, std::string_view program);

    bool Held() const { return fd_ >= 0; }
    // After kHeld: the holder's text, at most kMaxPayload bytes.
    const std::string& Holder() const { return holder_; }
    // After kTaken: the text a holder that died left behind (empty if none).
    const std::string& Previous() const { return previous_; }

    // Replaces the holder text (only while held); false when it is too long or
    // cannot be written.
    bool Write(std::string_view payload);

    // Removes the name while still holding the lock, then lets it go, so that
    // nobody takes a lock on an object that is about to vanish.
    void Release();

    // The text of the lock named after `base` as it is now, without taking it:
    // nothing when there is no such object or it is not this user's private one.
    static std::optional<std::string> ReadHolder(std::string_view base);

    // The process that holds the lock named after `base` now, as the kernel
    // reports it (whatever text the object carries); 0 when nobody holds it
    // or it is not this user's private object.
    static std::int32_t HolderPid(std::string_view base);

private:
    int fd_ = -1;
    std::string name_;
    std::string holder_;
    std::string previous_;
};

}  // namespace velkor::ipc
