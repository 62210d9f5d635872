// Opening files whose names come from outside: only a regular file is taken,
// and opening never waits (a pipe or a device of that name is refused).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace velkor::dataserver {

// A read-only descriptor of the regular file `path`, -1 otherwise; `size`
// gets its length.
inline int OpenRegularFile(const std::string& path, std::int64_t* size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (size != nullptr)
        *size = st.st_size;
    return fd;
}

}  // namespace velkor::dataserver
