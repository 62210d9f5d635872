// The samples (".ana") of a recorded signal: headerless little-endian 32-bit
// floats of one channel. Read through a read-only mapping; written in runs.
#pragma once

#include <bit>
#include <cstddef>
#include <string>

#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"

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

// Writes a sample file from runs of floats. Not copyable; closes on destruction.
class AnaWriter {
public:
    AnaWriter() = default;
    ~AnaWriter();
    AnaWriter(const AnaWriter&) = delete;
    AnaWriter& operator=(const AnaWriter&) = delete;

    // Creates or truncates the file: only a regular file, or a new one,
    // opened without waiting (a FIFO nobody reads never holds the writer).
    bool Open(const std::string& path);
    bool Write(const float* samples, std::size_t count);
    // False when any write or the close failed.
    bool Close();
    bool IsOpen() const { return fd_ >= 0; }
    // Why the open, a write or the close failed.
    const velkor::platform::WritableFile& Failure() const { return failure_; }

private:
    void Fail(int error);

    int fd_ = -1;
    bool failed_ = false;
    velkor::platform::WritableFile failure_;
};
