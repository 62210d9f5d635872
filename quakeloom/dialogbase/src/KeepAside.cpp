#include "dialogbase/KeepAside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "velkor/platform/atomic_file.h"

namespace dialogbase {

std::string KeepAside(const std::string& path, std::uint32_t* notRegular) {
    if (notRegular != nullptr)
        *notRegular = 0;
    const std::string file = velkor::platform::FileBehindLinks(path);
    if (file.empty())
        return {};
    // Only a regular file is the program's to move: a device, a FIFO, a
    // socket or a folder (a link to /dev/null among them) stays where it is.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return {};
    if (!S_ISREG(st.st_mode)) {
        if (notRegular != nullptr)
            *notRegular = st.st_mode & S_IFMT;
        return {};
    }
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = file + ".damaged" + (n == 1 ? "" : "-" + std::to_string(n));
        if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

}  // namespace dialogbase
