#include "velkor/platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velkor::platform {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string Fail(std::string* error, const std::string& why) {
    if (error)
        *error = why;
    return {};
}

}  // namespace

std::string RuntimeDir(std::string* error) {
    std::string dir = Env("VELKOR_RUNTIME_DIR");
    if (dir.empty()) {
        const std::string xdg = Env("XDG_RUNTIME_DIR");
        dir = xdg.empty() ? "/tmp/velkor-" + std::to_string(getuid()) : xdg + "/velkor";
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(error, dir + ": " + std::strerror(errno));
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return Fail(error, dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return Fail(error, dir + ": not a folder");
    if (st.st_uid != getuid())
        return Fail(error, dir + ": owned by another user");
    if ((st.st_mode & 0077) != 0)
        return Fail(error, dir + ": other users have access (mode must be 0700)");
    return dir + "/";
}

}  // namespace velkor::platform
