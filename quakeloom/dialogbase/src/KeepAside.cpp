#include "dialogbase/KeepAside.h"

#include <sys/stat.h>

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
    return velkor::platform::RenameToFreeName(file, ".damaged");
}

}  // namespace dialogbase
