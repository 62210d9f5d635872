/*
 * Picks the directory for the program's runtime files and makes sure it is a real directory owned
 * by the effective user, with no group or other permission bits. RuntimeDirectory joins the two
 * steps: it returns the chosen path only when EnsurePrivateDirectory accepts it, and an empty
 * string otherwise, with the reason put in error when one is given.
 */
#include "velkor/platform/runtime_dir.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velkor::platform {

namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr)
        *error = text;
}

}  // namespace

std::string RuntimeDirectoryPath() {
    // Any non-empty VELKOR_RUNTIME_DIR is taken as it stands, even a relative one;
    // EnsurePrivateDirectory then refuses a value that does not start with '/'.
    if (const char* own = std::getenv("VELKOR_RUNTIME_DIR"); own != nullptr && own[0] != '\0')
        return own;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/velkor";
    return "/tmp/velkor-" + std::to_string(static_cast<unsigned>(geteuid()));
}

bool EnsurePrivateDirectory(const std::string& path, std::string* error) {
    if (path.empty() || path[0] != '/') {
        SetError(error, "runtime directory must be an absolute path");
        return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        SetError(error, "cannot create " + path + ": " + strerror(errno));
        return false;
    }
    // lstat: a symbolic link planted in /tmp must not redirect us elsewhere.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        SetError(error, "cannot examine " + path + ": " + strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetError(error, path + " is not a directory");
        return false;
    }
    if (st.st_uid != geteuid()) {
        SetError(error, path + " belongs to another user");
        return false;
    }
    // Only group or other bits lead to the chmod: 0755 becomes 0700, while 0700 or 0500 is left as
    // it is.
    if ((st.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0) {
        SetError(error, "cannot make " + path + " private: " + strerror(errno));
        return false;
    }
    return true;
}

std::string RuntimeDirectory(std::string* error) {
    const std::string path = RuntimeDirectoryPath();
    if (!EnsurePrivateDirectory(path, error))
        return {};
    return path;
}

}  // namespace velkor::platform
