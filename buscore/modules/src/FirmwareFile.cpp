/*
 * Finds and checks a firmware image for a device. FindForDevice collects the files in a folder
 * whose names start with the device's board name and end in .upd. It reads them in sorted name
 * order into the fixed-size image_ buffer and checks each image's descriptor and code CRCs. It
 * stops at the first image whose board name matches exactly and whose major version equals the
 * device's. found_, folderMissing_, noFile_, damaged_ and version_ record the outcome, and
 * CopyImage serves slices of the last image read.
 */
#include "buscore/modules/FirmwareFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "buscore/records/Crc.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace {

namespace fs = std::filesystem;

// Reads a 32-bit value stored low byte first.
std::uint32_t U32At(const std::uint8_t* p) {
    return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

std::string BoardName(const DeviceVersionInfo& v) {
    // The board name field need not end in a NUL; strnlen keeps the read inside the field.
    return std::string(v.boardName, strnlen(v.boardName, sizeof v.boardName));
}

// A device's board name that can only stand for a plain file-name prefix.
bool IsSafeBoardName(std::string_view name) {
    // An empty name would match every .upd file, and ".." could reach outside the folder.
    if (name.empty() || name.find("..") != std::string_view::npos)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '*' || c == '?' || c == '[' ||
               c == ']';
    });
}

char AsciiLower(char c) {
    // Only ASCII letters are folded. Bytes of UTF-8 text outside ASCII must match exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

// <prefix>*.upd, as the Windows file search matched that pattern (letters in any case).
bool MatchesPattern(std::string_view name, std::string_view prefix) {
    constexpr std::string_view kExtension = ".upd";
    // The length check keeps the prefix and the extension from overlapping. Example: prefix "AB"
    // matches "ab.UPD" (6 >= 2 + 4) but not "A.upd".
    return name.size() >= prefix.size() + kExtension.size() &&
           EqualsAsciiNoCase(name.substr(0, prefix.size()), prefix) &&
           EqualsAsciiNoCase(name.substr(name.size() - kExtension.size()), kExtension);
}

}  // namespace

CFirmwareFile::CFirmwareFile() : image_(kImageSize) {}

bool CFirmwareFile::CheckImage(const std::uint8_t* image, DeviceVersionInfo& version) {
    // The version is reset first, so a failed check leaves it empty.
    version = DeviceVersionInfo{};
    // The descriptor is checked first. Its CRC range starts at the code CRC field, so the stored
    // code CRC is itself covered.
    if (Crc32Seeded(image + kCodeCrcOffset, kDescriptorSize) != U32At(image + kDescriptorCrcOffset))
        return false;
    const std::uint32_t codeLength = U32At(image + kCodeLengthOffset);
    // codeLength is limited to kImageSize before it is used, so the CRC never reads past the
    // buffer.
    if (codeLength > kImageSize || Crc32Seeded(image, codeLength) != U32At(image + kCodeCrcOffset))
        return false;
    const std::uint8_t* v = image + kVersionOffset;
    // Major and minor are two bytes each, low byte first, and the board name follows at offset 4.
    version.major = static_cast<std::uint16_t>(v[0] | v[1] << 8);
    version.minor = static_cast<std::uint16_t>(v[2] | v[3] << 8);
    std::memcpy(version.boardName, v + 4, sizeof version.boardName);
    return true;
}

// Returns -1 if the file is missing or unreadable, -2 for another open failure, -3 for a short
// read, and otherwise the file size capped at INT_MAX. The buffer is zeroed first, so a short file
// leaves zeros after its data.
int CFirmwareFile::ReadFile(const std::string& path) {
    path_ = path;
    std::fill(image_.begin(), image_.end(), 0);
    // Opened without waiting, so that a FIFO in the folder cannot hold the search.
    const velkor::platform::OpenedFile file = velkor::platform::OpenRegularFile(path);
    if (file.status == velkor::platform::FileReadStatus::NotFound ||
        file.status == velkor::platform::FileReadStatus::Unreadable)
        return -1;
    if (!file)
        return -2;
    const int fd = file.fd;
    const auto size = file.size;
    // The cap keeps the conversion to int from overflowing for very large files.
    const int result = static_cast<int>(std::min<std::uint64_t>(size, INT_MAX));
    // A file larger than the image is not read; only its size is returned.
    if (size > kImageSize) {
        ::close(fd);
        return result;
    }
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, image_.data() + got, size - got);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means end of file came before the expected size, so the loop stops and -3 is
        // returned.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got < size ? -3 : result;
}

bool CFirmwareFile::CopyImage(std::uint32_t offset, std::uint32_t length, std::uint8_t* out) const {
    // The sum is formed in 64 bits so it cannot wrap. Example: offset 0xFFFFFFF0 with length 0x20
    // is rejected.
    if (static_cast<std::uint64_t>(offset) + length > kImageSize)
        return false;
    std::memcpy(out, image_.data() + offset, length);
    return true;
}

void CFirmwareFile::FindForDevice(const std::string& folder, const DeviceVersionInfo& device) {
    version_ = DeviceVersionInfo{};
    // All outcome flags are reset on each call.
    found_ = folderMissing_ = noFile_ = damaged_ = false;

    const std::string board = BoardName(device);
    // A board name that fails the check is reported as no file.
    if (!IsSafeBoardName(board)) {
        noFile_ = true;
        return;
    }
    std::error_code ec;
    // The error_code form keeps is_directory from throwing. An empty folder path also counts as
    // missing.
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        folderMissing_ = true;
        return;
    }
    // File names are UTF-8; the board name comes in the device's code page.
    const std::string prefix = velkor::platform::Cp1251ToUtf8(board);
    std::vector<std::string> names;
    // Listing stops at the first iteration error and keeps the names gathered up to that point.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (MatchesPattern(name, prefix))
            names.push_back(std::move(name));
    }
    if (names.empty()) {
        noFile_ = true;
        return;
    }
    // Sorting makes the order of candidates fixed from run to run.
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
        const int size = ReadFile((fs::path(folder) / name).string());
        if (size == -1) {
            noFile_ = true;
            continue;
        }
        // Example: a 1000-byte file counts as damaged. Open failures (-2) count as damaged too.
        if (size == -2 || (size > 0 && size != static_cast<int>(kImageSize))) {
            damaged_ = true;
            continue;
        }
        // What is left here is an empty file or a short read (-3). Both are skipped without
        // setting any flag.
        if (size != static_cast<int>(kImageSize))
            continue;
        DeviceVersionInfo v;
        if (!CheckImage(image_.data(), v)) {
            damaged_ = true;
            continue;
        }
        // The file-name prefix match ignores letter case, but the board name inside the image must
        // match exactly.
        if (BoardName(v) != board)
            continue;
        // version_ keeps the last valid image of this board even when its major differs, in which
        // case found_ stays false.
        version_ = v;
        // Only the major version has to match the device's.
        if (v.major == device.major) {
            found_ = true;
            return;
        }
    }
}
