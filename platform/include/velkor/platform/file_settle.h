// A file another program may be writing in place (a copy over a network
// share, an editor that writes into the file it opened) can be read while only
// a part of it is there. A reader that cannot use what it read calls the file
// damaged only once it has stopped changing: read again after the settle
// time, it is the same file with the same size, times and bytes. Until then it
// is being written, and nothing is done to it or on the strength of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "velkor/platform/clock.h"
#include "velkor/platform/file_read.h"

namespace velkor::platform {

// How long a file that cannot be used must stay the same before it is
// damaged, and how long a reader that waits for that waits at most.
inline constexpr Nanoseconds kFileSettleTime = std::chrono::seconds(5);
inline constexpr Nanoseconds kFileSettleLimit = std::chrono::seconds(12);

// What a write changes of a file as stat sees it.
struct FileStamp {
    bool Exists = false;     // something stands at the path
    std::uint32_t Type = 0;  // its S_IFMT bits
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Size = 0;
    std::int64_t ModifiedNs = 0;
    std::int64_t ChangedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of what stands at `path` (links followed).
FileStamp StampFile(const std::string& path);
// The stamp of a file an open descriptor holds.
FileStamp StampDescriptor(int fd);

// The readings of one file that its reader could not use, on Clock().
class FileSettle {
public:
    FileSettle() = default;
    explicit FileSettle(Nanoseconds settle) : settle_(settle) {}

    // A reading that could not be used: the stamp taken before it and the
    // bytes read (none for a file too large to read). True when the file
    // was read just so (the same stamp and bytes) at least the settle time
    // ago and has not been seen otherwise since: it is damaged. A reading
    // that differs starts the settle time again.
    bool Settled(const FileStamp& stamp, std::string_view bytes);
    // Whether a reading waits to be found settled, and the time until a
    // reading of the same file may find it so (0 when it may now).
    bool Waiting() const { return waiting_; }
    Nanoseconds Left() const;
    // The stamp of the reading that waits.
    const FileStamp& Stamp() const { return stamp_; }
    void Clear() { waiting_ = false; }

private:
    Nanoseconds settle_ = kFileSettleTime;
    bool waiting_ = false;
    FileStamp stamp_;
    std::size_t bytes_ = 0;
    std::size_t hash_ = 0;
    Nanoseconds since_{0};
};

enum class Settling {
    Read,      // what was read stands: usable, or no regular file to wait for
    Damaged,   // not usable, and it stayed the same for the settle time
    Changing,  // not usable, and still changing when the wait ended
};
struct SettledRead {
    FileReadResult File;  // the last reading
    Settling State = Settling::Read;
};

// Reads a file another program may be writing in place: as ReadRegularFile,
// and when `usable` refuses the bytes (or the file is larger than
// `maxBytes`), again every little while until they are usable (Read), or the
// file has stayed the same for the settle time (Damaged), or `limit` has
// passed while it kept changing (Changing). A missing file, or something
// other than a regular file, is Read at once. `settle` may hold an earlier
// reading (one made when a dialog opened): a file that stayed as it was then
// is damaged without a wait. Waits on Clock().
SettledRead ReadSettledFile(const std::string& path, std::size_t maxBytes,
                            const std::function<bool(const std::string&)>& usable,
                            FileSettle& settle, Nanoseconds limit = kFileSettleLimit);
SettledRead ReadSettledFile(const std::string& path, std::size_t maxBytes,
                            const std::function<bool(const std::string&)>& usable);

}  // namespace velkor::platform
