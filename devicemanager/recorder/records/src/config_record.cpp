/*
 * Gives the config record and the settings block their typed little-endian accessors, and reads
 * and writes the settings files. Each accessor goes through get_le or put_le at a fixed byte
 * offset, so it touches only the bytes of its own field and leaves every other byte as it was.
 * read_config_file zeroes the record before anything else, so wherever no bytes arrived the record
 * holds zeros. The writers hand whole byte images to an atomic file write.
 */
#include "velkor/devicemanager/recorder/config_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"

namespace velkor::recorder {

namespace {

// Assembles the value lowest address first in the unsigned type, then casts it to T to get the
// signed value; bytes FE FF read as 0xFFFF, which is -1 as int16. `at` + sizeof(T) must stay
// within N.
template <class T, std::size_t N>
T get_le(const std::array<std::uint8_t, N>& b, std::size_t at) {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<U>(v | static_cast<U>(static_cast<U>(b[at + i]) << (8 * i)));
    return static_cast<T>(v);
}

// Converting to unsigned before shifting keeps the shifts defined for negative values, so -1 as
// int16 is written as FF FF, lowest byte first.
template <class T, std::size_t N>
void put_le(std::array<std::uint8_t, N>& b, std::size_t at, T value) {
    using U = std::make_unsigned_t<T>;
    const U v = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::int16_t config_record::i16(std::size_t at) const {
    return get_le<std::int16_t>(bytes, at);
}
std::int32_t config_record::i32(std::size_t at) const {
    return get_le<std::int32_t>(bytes, at);
}
std::int64_t config_record::i64(std::size_t at) const {
    return get_le<std::int64_t>(bytes, at);
}
// The four bytes are read as an integer and reinterpreted bit for bit, so a stored NaN or infinity
// comes back unchanged rather than converted.
float config_record::f32(std::size_t at) const {
    return std::bit_cast<float>(get_le<std::uint32_t>(bytes, at));
}
void config_record::put16(std::size_t at, std::int16_t v) {
    put_le(bytes, at, v);
}
void config_record::put32(std::size_t at, std::int32_t v) {
    put_le(bytes, at, v);
}
void config_record::put64(std::size_t at, std::int64_t v) {
    put_le(bytes, at, v);
}
void config_record::putf(std::size_t at, float v) {
    put_le(bytes, at, std::bit_cast<std::uint32_t>(v));
}

std::int16_t settings_block::i16(std::size_t at) const {
    return get_le<std::int16_t>(bytes, at);
}
std::int32_t settings_block::i32(std::size_t at) const {
    return get_le<std::int32_t>(bytes, at);
}
void settings_block::put16(std::size_t at, std::int16_t v) {
    put_le(bytes, at, v);
}
void settings_block::put32(std::size_t at, std::int32_t v) {
    put_le(bytes, at, v);
}

// The index of group g sits at offset 52 + 2g, so group 0 uses bytes 52 and 53 and group 2 uses
// bytes 56 and 57.
std::uint16_t settings_block::profile(int group) const {
    if (group < 0 || group >= kProfileGroups)
        return 0;
    return get_le<std::uint16_t>(bytes, 52 + 2 * static_cast<std::size_t>(group));
}

// Uses the same offsets; the guard keeps an out-of-range group from writing over neighbouring
// fields, such as the active group at 58, where group 3 would land.
void settings_block::set_profile(int group, std::uint16_t index) {
    if (group < 0 || group >= kProfileGroups)
        return;
    put_le(bytes, 52 + 2 * static_cast<std::size_t>(group), index);
}

config_read read_config_file(const std::filesystem::path& path, config_record& record) {
    record.bytes.fill(0);
    // Opened without waiting: a FIFO of that name is refused, never read.
    const platform::OpenedFile file = platform::OpenRegularFile(path.string());
    // Only a not-found status with ENOENT counts as missing. Every other open failure is
    // unreadable, and the record stays all zero.
    if (!file)
        return file.status == platform::FileReadStatus::NotFound && file.error == ENOENT
                   ? config_read::missing
                   : config_read::unreadable;
    const int fd = file.fd;
    std::size_t got = 0;
    // Loops because read may return fewer bytes than asked for. EINTR retries, an error zeroes the
    // record again, and end of file stops early; a 60-byte file ends with got at 60 and returns
    // short_file.
    while (got < kConfigRecordSize) {
        const ssize_t n = ::read(fd, record.bytes.data() + got, kConfigRecordSize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            record.bytes.fill(0);
            return config_read::unreadable;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == kConfigRecordSize ? config_read::ok : config_read::short_file;
}

bool write_whole_file(const std::filesystem::path& path, const std::uint8_t* data,
                      std::size_t size) {
    // A file that is a link stays one; a new file is the user's alone, as
    // these files always were.
    struct stat st {};
    // stat follows links, so a link to an existing file counts as existing and no mode is passed;
    // only a path stat cannot reach gets 0600.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    return platform::WriteFileAtomically(
        path.string(), std::string_view(reinterpret_cast<const char*>(data), size),
        exists ? std::optional<mode_t>() : std::optional<mode_t>(0600));
}

bool write_config_file(const std::filesystem::path& path, const config_record& record) {
    return write_whole_file(path, record.bytes.data(), record.bytes.size());
}

}  // namespace velkor::recorder
