#include "dialogbase/KeepAside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "velkor/platform/atomic_file.h"

namespace dialogbase {

std::string KeepAside(const std::string& path) {
    const std::string file = velkor::platform::FileBehindLinks(path);
    if (file.empty())
        return {};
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
