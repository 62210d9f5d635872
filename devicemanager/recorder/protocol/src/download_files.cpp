/*
 * Names the temporary files a download writes beside its target, and removes those left by runs
 * that ended without cleaning up. A template is "." + card name + ".download-" + six X's for
 * mkostemp to fill. IsDownloadTempName recognises exactly that shape. RemoveLeftDownloads deletes
 * only matching regular files owned by this user whose lock it can take.
 */
#include "velkor/devicemanager/recorder/download_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "velkor/devicemanager/recorder/command.h"

namespace velkor::recorder {

namespace {

constexpr std::string_view kMark = ".download-";
constexpr std::size_t kUnique = 6;  // mkstemp's XXXXXX

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string DownloadTempTemplate(const std::filesystem::path& folder,
                                 const std::string& card_name) {
    return (folder / ("." + card_name + std::string(kMark) + std::string(kUnique, 'X'))).string();
}

bool IsDownloadTempName(std::string_view file_name) {
    // The shortest match is a leading dot, a one-character name, the mark and six characters. For
    // example, ".A.BIN.download-a1B2c3" yields the card name "A.BIN".
    if (file_name.size() < 1 + 1 + kMark.size() + kUnique || file_name.front() != '.')
        return false;
    const std::string_view unique = file_name.substr(file_name.size() - kUnique);
    for (const char c : unique)
        if (!IsAlnum(c))
            return false;
    const std::string_view rest = file_name.substr(1, file_name.size() - 1 - kUnique);
    if (!rest.ends_with(kMark))
        return false;
    return CardNameFromUtf8(rest.substr(0, rest.size() - kMark.size())).has_value();
}

std::size_t RemoveLeftDownloads(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    // Iteration stops at the first error, so a folder that cannot be read removes nothing.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path path = it->path();
        if (!IsDownloadTempName(path.filename().string()))
            continue;
        // O_NONBLOCK keeps a FIFO with a matching name from blocking the open.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;  // a link (O_NOFOLLOW), gone meanwhile, or not ours to read
        struct stat st {};
        struct stat now {};
        // A download under way holds the lock; a killed one let it go. The
        // name must still lead to the file locked when it is removed.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &now) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

}  // namespace velkor::recorder
