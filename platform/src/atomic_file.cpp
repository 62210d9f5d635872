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

namespace velkor::platform {

namespace {

mode_t ModeFor(const std::string& path, std::optional<mode_t> mode) {
    if (mode)
        return *mode;
    struct stat old {};
    if (stat(path.c_str(), &old) == 0)
        return old.st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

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

bool WriteFileAtomically(const std::string& linkOrFile, std::string_view bytes,
                         std::optional<mode_t> mode) {
    const std::string path = FileBehindLinks(linkOrFile);
    if (path.empty())
        return false;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "/." + name + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    // mkstemp makes 0600.
    bool ok = fchmod(fd, ModeFor(path, mode)) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

}  // namespace velkor::platform
