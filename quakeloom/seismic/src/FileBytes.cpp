#include "seismic/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace seismic {
namespace {

FileRead Read(const std::string& path, std::size_t limit) {
    FileRead r;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        r.error = errno;
        r.problem = r.error == ENOENT ? FileProblem::Missing : FileProblem::Unreadable;
        return r;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        r.problem = FileProblem::NotRegular;
        return r;
    }
    if (static_cast<std::size_t>(st.st_size) > limit) {
        close(fd);
        r.problem = FileProblem::TooLarge;
        return r;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.error = errno;
            close(fd);
            r.problem = FileProblem::Unreadable;
            return r;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > limit) {  // grew while being read
            close(fd);
            r.problem = FileProblem::TooLarge;
            return r;
        }
    }
    close(fd);
    r.bytes = std::move(bytes);
    return r;
}

}  // namespace

FileRead ReadInputFile(const std::string& path) {
    return Read(path, kMaxInputFileBytes);
}

std::optional<std::string> ReadFileBytes(const std::string& path) {
    return Read(path, static_cast<std::size_t>(-1)).bytes;
}

}  // namespace seismic
