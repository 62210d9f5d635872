/*
 * Stores a configuration image, a vector of 16-bit words, as a file of little-endian byte pairs
 * and reads it back, and supplies the name and path helpers both directions use. SaveConfigImage
 * checks the name, builds folder/name with ".dat" added when there is no extension, packs every
 * word low byte first and writes through a FileReplacement that is committed only when whole.
 * LoadConfigImage accepts only a regular file, checks its size against kMaxImageWords, reads it
 * and unpacks the words. Both return ConfigFileResult codes and, when `why` is given, a reason
 * text.
 */
#include "buscore/config/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/replace_file.h"

namespace {

// Lets the unique_ptr close the stream on every early return of LoadConfigImage that comes after
// fdopen succeeds.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

// A text without any slash is a bare file name; any slash makes it a path. Only one of the two
// members is set here; the other keeps its default.
ConfigFileName::ConfigFileName(std::string_view text) {
    if (IsBareFileName(text))
        fileName = text;
    else
        path = text;
}

bool IsBareFileName(std::string_view text) {
    return text.find('/') == std::string_view::npos;
}

// Joins with exactly one slash: "cfg" and "a" give "cfg/a", "cfg/" and "a" also give "cfg/a", and
// an empty folder gives the name alone.
std::string AppendPathElement(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// Only the last path element is checked, so "dir.v/x" has no extension. A dot followed later by a
// space does not count: "a.b c" has none, while "x.dat" and "x." have one.
bool HasExtension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    return dot != std::string_view::npos && last.find(' ', dot) == std::string_view::npos;
}

std::string AddExtension(std::string_view path, std::string_view extension) {
    std::string out(path);
    if (!HasExtension(path))
        out += extension;
    return out;
}

// Keeps the name to a single element inside the folder: empty, ".", "..", any slash and an
// embedded NUL are all refused.
bool IsSafeFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

int SaveConfigImage(std::string_view fileName, const ConfigurationImage& image,
                    std::string_view folder, std::string* why) {
    if (!IsSafeFileName(fileName))
        return ConfigFileResult::BadName;
    // An oversized image also returns EmptyImage, so the code alone does not tell the two cases
    // apart.
    if (image.empty() || image.size() > kMaxImageWords)
        return ConfigFileResult::EmptyImage;
    const std::string path = AddExtension(AppendPathElement(folder, fileName), ".dat");

    // Word i goes to bytes 2i (low) and 2i+1 (high): 0x1234 is stored as 0x34 0x12.
    std::vector<unsigned char> bytes(image.size() * 2);
    for (std::size_t i = 0; i < image.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(image[i]);
        bytes[2 * i + 1] = static_cast<unsigned char>(image[i] >> 8);
    }
    // Written beside the backup's place and put there only when whole: a full
    // disk keeps the earlier backup, and a name that is a link stays one.
    // Never waits: a FIFO in the backup's place would hold the window.
    velkor::platform::FileReplacement file(path);
    if (!file) {
        if (why != nullptr)
            *why = "Файл " + path +
                   " не записан: " + velkor::platform::DescribeFileWriteFailure(file.Failure());
        return ConfigFileResult::OpenFailed;
    }
    file.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (file.Commit())
        return ConfigFileResult::Ok;
    if (why != nullptr)
        *why = "Файл " + path +
               " не записан: " + velkor::platform::DescribeFileWriteFailure(file.Failure());
    return ConfigFileResult::WriteFailed;
}

int LoadConfigImage(std::string_view path, ConfigurationImage& image, std::string* why) {
    // Cleared first so that every failure path leaves an empty image.
    image.clear();
    const auto fail = [why](int code, std::string reason) {
        if (why != nullptr)
            *why = std::move(reason);
        return code;
    };
    if (path.empty())
        return fail(ConfigFileResult::BadName, "no file name");
    // Only a regular file holds an image. A folder's apparent size depends on
    // the file system, and a pipe would block a plain open.
    const velkor::platform::OpenedFile opened =
        velkor::platform::OpenRegularFile(std::string(path));
    if (!opened) {
        velkor::platform::FileReadResult seen;
        seen.status = opened.status;
        seen.error = opened.error;
        seen.type = opened.type;
        return fail(ConfigFileResult::OpenFailed, velkor::platform::FileReadFailureInEnglish(seen));
    }
    const int fd = opened.fd;
    File file(::fdopen(fd, "rb"));
    if (!file) {
        // errno is saved before close can change it. A failed fdopen leaves the descriptor unowned
        // by File, so it is closed here.
        const int error = errno;
        ::close(fd);
        return fail(ConfigFileResult::NoStream, std::strerror(error));
    }
    const std::string cannot = "it cannot be read: ";
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return fail(ConfigFileResult::NoStream, cannot + std::strerror(errno));
    const long size = std::ftell(file.get());
    // Below 2 rejects 0 and 1 byte and ftell's -1. An odd size passes, and its last byte is never
    // read: 5 bytes give 2 words. This is why the upper bound in the message is
    // 2*kMaxImageWords+1.
    if (size < 2 || static_cast<unsigned long>(size) / 2 > kMaxImageWords)
        return fail(ConfigFileResult::NoStream,
                    "its size is " + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
                        ", an image is 2 to " + std::to_string(kMaxImageWords * 2 + 1) + " bytes");
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
        return fail(ConfigFileResult::NoStream, cannot + std::strerror(errno));

    const std::size_t words = static_cast<std::size_t>(size) / 2;
    std::vector<unsigned char> bytes(words * 2);
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        return fail(ConfigFileResult::ShortRead,
                    "it holds fewer bytes than its size (" + std::to_string(size) + ") claims");
    // The image is sized only after the full read succeeds, so a short read leaves it empty.
    image.resize(words);
    for (std::size_t i = 0; i < words; ++i)
        image[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return ConfigFileResult::Ok;
}
