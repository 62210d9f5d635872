#include "velkor/platform/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "velkor/platform/replace_file.h"

namespace velkor::platform {

namespace {

// The folder of a file reached through a relative link, as a user would
// write it: "config/../else/f" as "else/f" when both name the same folder,
// else the folder's real path; as it is when neither can be told.
std::string Tidied(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    const std::string folder = path.substr(0, slash + 1);
    const std::string name = path.substr(slash + 1);
    const std::string lexical = std::filesystem::path(folder).lexically_normal().string();
    const int saved = errno;
    std::string result = path;
    char* real = realpath(folder.c_str(), nullptr);
    char* realLexical = lexical.empty() ? nullptr : realpath(lexical.c_str(), nullptr);
    if (real != nullptr && realLexical != nullptr && std::strcmp(real, realLexical) == 0)
        result = lexical + (lexical.ends_with('/') ? "" : "/") + name;
    else if (real != nullptr)
        result = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + name;
    std::free(real);
    std::free(realLexical);
    errno = saved;
    return result;
}

}  // namespace

std::string FileBehindLinks(const std::string& path) {
    std::string current = path;
    // As many links as the kernel itself follows in one path.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return hops == 0 ? current : Tidied(current);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(current.c_str(), target.data(), target.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) >= target.size()) {
            errno = ENAMETOOLONG;
            return {};
        }
        target.resize(static_cast<std::size_t>(n));
        if (target.empty()) {
            errno = ENOENT;
            return {};
        }
        // A relative link is relative to the folder that holds it.
        const auto slash = current.rfind('/');
        if (target[0] != '/' && slash != std::string::npos)
            target = current.substr(0, slash + 1) + target;
        current = std::move(target);
    }
    errno = ELOOP;
    return {};
}

namespace {

// Renames `from` to "<file><suffix>", "-2" ... "-100", replacing nothing.
std::string MoveToFreeName(const std::string& from, const std::string& file,
                           const std::string& suffix) {
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = file + suffix + (n == 1 ? "" : "-" + std::to_string(n));
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return {};
    }
    errno = EEXIST;
    return {};
}

}  // namespace

std::string RenameToFreeName(const std::string& file, const std::string& suffix) {
    return MoveToFreeName(file, file, suffix);
}

std::string CopyToFreeName(const std::string& file, const std::string& suffix,
                           std::string_view bytes, mode_t mode) {
    // Written whole under a name of its own beside the file, then given its
    // name: a reader never finds part of the copy.
    const auto slash = file.rfind('/');
    std::string temp = (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) +
                       "." + file.substr(slash == std::string::npos ? 0 : slash + 1) +
                       ".copy.XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    bool written = fchmod(fd, mode) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
        else if (n == 0)
            errno = EIO;
    }
    written = written && fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    std::string aside = written ? MoveToFreeName(temp, file, suffix) : std::string();
    if (aside.empty()) {
        if (written)
            error = errno;
        ::unlink(temp.c_str());
        errno = error;
    }
    return aside;
}

bool WriteFileAtomically(const std::string& linkOrFile, std::string_view bytes,
                         std::optional<mode_t> mode, FileStamp* written) {
    // What stands at the path is replaced whatever it is, as it always was
    // here; the callers look first.
    FileReplacement file(linkOrFile, mode, false);
    file.Write(bytes);
    if (file.Commit()) {
        if (written != nullptr)
            *written = file.Written();
        return true;
    }
    errno = file.Failure().error;
    return false;
}

}  // namespace velkor::platform
