// The samples (".ana") of a recorded signal: headerless little-endian 32-bit
// floats of one channel. Read through a read-only mapping; written in runs.
#pragma once

#include <bit>
#include <cstddef>
#include <string>

#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/replace_file.h"

static_assert(std::endian::native == std::endian::little, "samples are stored little-endian");

class AnaData {
public:
    AnaData() = default;
    ~AnaData();
    AnaData(AnaData&& other) noexcept;
    AnaData& operator=(AnaData&& other) noexcept;
    AnaData(const AnaData&) = delete;
    AnaData& operator=(const AnaData&) = delete;

    // Maps the whole file (a trailing part of a sample is not a sample). False
    // when the file cannot be opened (only a regular file is, without waiting)
    // or mapped; `why` (when given) then says why.
    bool Open(const std::string& path, velkor::platform::FileReadResult* why = nullptr);
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    const float* Samples() const { return samples_; }
    std::size_t Count() const { return count_; }

private:
    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t mapBytes_ = 0;
    const float* samples_ = nullptr;
    std::size_t count_ = 0;
};

// Writes a sample file from runs of floats: a new file beside the one it
// replaces, put in its place by Close only when every run was written. Not
// copyable; one dropped without Close leaves the earlier file.
class AnaWriter {
public:
    AnaWriter() = default;
    ~AnaWriter() = default;
    AnaWriter(const AnaWriter&) = delete;
    AnaWriter& operator=(const AnaWriter&) = delete;

    // Starts the file: only where a regular file, or nothing yet, stands (a
    // FIFO nobody reads never holds the writer).
    bool Open(const std::string& path);
    bool Write(const float* samples, std::size_t count);
    // Puts the file in place; false (the earlier file kept) when the open,
    // any write or the flush failed.
    bool Close();
    bool IsOpen() const { return open_; }
    // Why the open, a write or the close failed.
    const velkor::platform::WritableFile& Failure() const { return file_.Failure(); }

private:
    velkor::platform::FileReplacement file_;
    bool open_ = false;
};
