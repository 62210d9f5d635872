/*
 * Maps a sample file read-only as an array of floats, and writes one through a replacement file.
 * AnaData keeps the descriptor, the mapping and a float view of it. Open releases what the object
 * held and maps the new file. Close unmaps, closes and resets every field, so a closed or
 * moved-from object is empty. AnaWriter passes raw float bytes to a FileReplacement and returns
 * that replacement's Commit result on Close.
 */
#include "seismic/AnaData.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "velkor/platform/file_read.h"

AnaData::~AnaData() {
    Close();
}

AnaData::AnaData(AnaData&& other) noexcept {
    *this = std::move(other);
}

// The guard keeps a self-move from closing the object's own file; otherwise the old mapping is
// released before `other`'s fields are taken and reset.
AnaData& AnaData::operator=(AnaData&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        map_ = std::exchange(other.map_, nullptr);
        mapBytes_ = std::exchange(other.mapBytes_, 0);
        samples_ = std::exchange(other.samples_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

bool AnaData::Open(const std::string& path, velkor::platform::FileReadResult* why) {
    // Called first, so reusing the object for another file drops the old mapping even when the new
    // open fails.
    Close();
    // Only a regular file, opened without waiting: a FIFO of that name is
    // refused at once.
    const velkor::platform::OpenedFile file = velkor::platform::OpenRegularFile(path);
    // `why` gets the open attempt's result; a later mapping failure overwrites only its status and
    // error.
    if (why) {
        *why = {};
        why->status = file.status;
        why->error = file.error;
        why->size = file.size;
        why->type = file.type;
    }
    if (!file)
        return false;
    const int fd = file.fd;
    const auto bytes = static_cast<std::size_t>(file.size);
    // A file shorter than one float is not mapped (mmap refuses zero bytes): Open still succeeds,
    // keeps the descriptor and has no samples, e.g. a 3-byte file.
    if (bytes >= sizeof(float)) {
        void* map = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            if (why) {
                why->status = velkor::platform::FileReadStatus::Unreadable;
                why->error = errno;
            }
            // fd_ has not taken the descriptor yet, so it is closed here or it would leak.
            close(fd);
            return false;
        }
        // Only advice for read-ahead; its result is ignored.
        madvise(map, bytes, MADV_SEQUENTIAL);
        map_ = map;
        mapBytes_ = bytes;
        samples_ = static_cast<const float*>(map);
        // Bytes past a multiple of four are dropped: a 10-byte file gives 2 samples.
        count_ = bytes / sizeof(float);
    }
    fd_ = fd;
    return true;
}

void AnaData::Close() {
    if (map_)
        munmap(map_, mapBytes_);
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    map_ = nullptr;
    mapBytes_ = 0;
    samples_ = nullptr;
    count_ = 0;
}

bool AnaWriter::Open(const std::string& path) {
    file_ = velkor::platform::FileReplacement(path);
    open_ = static_cast<bool>(file_);
    return open_;
}

bool AnaWriter::Write(const float* samples, std::size_t count) {
    if (!open_)
        return false;
    return file_.Write(
        std::string_view(reinterpret_cast<const char*>(samples), count * sizeof(float)));
}

// Marked closed before Commit, so Write refuses further data even when Commit fails.
bool AnaWriter::Close() {
    open_ = false;
    return file_.Commit();
}
