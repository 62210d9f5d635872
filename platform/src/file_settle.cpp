/*
 * Reads a file that another process may still be writing, until its content passes a usability
 * test. Content that stays unusable and unchanged for a settle period counts as damaged.
 * FileSettle remembers the last stamp, byte count and hash, and when they were first seen.
 * ReadSettledFile stamps and reads the file, asks FileSettle whether it has settled, and sleeps
 * between tries until a time limit.
 */
#include "velkor/platform/file_settle.h"

#include <sys/stat.h>

#include <algorithm>

namespace velkor::platform {

namespace {

// Between two readings of a file that waits to settle.
constexpr Nanoseconds kSettlePoll = std::chrono::milliseconds(100);

std::int64_t Ns(const timespec& t) {
    // For example, 2 s and 5 ns give 2'000'000'005.
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

namespace {

FileStamp StampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.Exists = true;
    stamp.Type = st.st_mode & S_IFMT;
    stamp.Device = st.st_dev;
    stamp.Inode = st.st_ino;
    stamp.Size = st.st_size;
    stamp.ModifiedNs = Ns(st.st_mtim);
    stamp.ChangedNs = Ns(st.st_ctim);
    return stamp;
}

}  // namespace

FileStamp StampFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return {};
    return StampOf(st);
}

FileStamp StampDescriptor(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return {};
    return StampOf(st);
}

bool FileSettle::Settled(const FileStamp& stamp, std::string_view bytes) {
    const std::size_t hash = std::hash<std::string_view>{}(bytes);
    const Nanoseconds now = Clock().SteadyNow();
    // A changed stamp, size or hash restarts the wait, so the first call while not waiting always
    // returns false.
    if (!waiting_ || !(stamp == stamp_) || bytes.size() != bytes_ || hash != hash_) {
        waiting_ = true;
        stamp_ = stamp;
        bytes_ = bytes.size();
        hash_ = hash;
        since_ = now;
        return false;
    }
    return now - since_ >= settle_;
}

Nanoseconds FileSettle::Left() const {
    if (!waiting_)
        return Nanoseconds{0};
    // Clamped at zero once the settle period has passed.
    return std::max(Nanoseconds{0}, since_ + settle_ - Clock().SteadyNow());
}

SettledRead ReadSettledFile(const std::string& path, std::size_t maxBytes,
                            const std::function<bool(const std::string&)>& usable,
                            FileSettle& settle, Nanoseconds limit) {
    const Nanoseconds end = Clock().SteadyNow() + limit;
    for (;;) {
        // Stamped before it is read: a write while it is read shows as a
        // change at the next look.
        const FileStamp stamp = StampFile(path);
        SettledRead read{ReadRegularFile(path, maxBytes), Settling::Read};
        const bool tooLarge = read.File.status == FileReadStatus::TooLarge;
        // Returns at once when the result converts to false or its bytes pass usable. TooLarge is
        // the exception: it keeps being watched, as unusable content does.
        if (!tooLarge && (!read.File || usable(read.File.bytes))) {
            settle.Clear();
            return read;
        }
        if (settle.Settled(stamp, read.File.bytes)) {
            read.State = Settling::Damaged;
            return read;
        }
        const Nanoseconds now = Clock().SteadyNow();
        if (now >= end) {
            read.State = Settling::Changing;
            return read;
        }
        // Sleeps the shortest of the 100 ms poll, the time to the deadline and the settle time
        // left, but at least 1 ms once settling is due. With 30 ms left and 2 s to the deadline it
        // sleeps 30 ms.
        const Nanoseconds left = std::max(settle.Left(), Nanoseconds{1'000'000});
        Clock().SleepFor(std::min({kSettlePoll, end - now, left}));
    }
}

SettledRead ReadSettledFile(const std::string& path, std::size_t maxBytes,
                            const std::function<bool(const std::string&)>& usable) {
    FileSettle settle;
    return ReadSettledFile(path, maxBytes, usable, settle);
}

}  // namespace velkor::platform
