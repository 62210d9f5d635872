#include "velkor/platform/file_write.h"

#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkor::platform {

namespace {

WritableFile NotRegular(mode_t mode) {
    WritableFile file;
    file.status = FileWriteStatus::NotRegular;
    file.type = mode & S_IFMT;
    file.error = S_ISDIR(mode) ? EISDIR : 0;
    return file;
}

WritableFile Failure(int error) {
    WritableFile file;
    file.status = FileWriteStatus::Failed;
    file.error = error;
    return file;
}

}  // namespace

std::string WriteErrorInRussian(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "нет прав на запись";
        case ENOENT:
            return "нет такой папки";
        default:
            return SystemErrorInRussian(error);
    }
}

WritableFile CheckFileForWriting(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        // Nothing there yet (a link that names nothing yet too): a new file.
        return errno == ENOENT ? WritableFile{} : Failure(errno);
    return S_ISREG(st.st_mode) ? WritableFile{} : NotRegular(st.st_mode);
}

WritableFile OpenFileForWriting(const std::string& path, WriteMode mode, mode_t permissions) {
    // Looked at first, so that a device is never opened at all; a FIFO that
    // takes the name after this look is caught by O_NONBLOCK and fstat. The
    // file behind the links is opened without following one more: a link to
    // a device put in its place after the look is refused, not opened.
    if (WritableFile checked = CheckFileForWriting(path);
        checked.status == FileWriteStatus::NotRegular)
        return checked;
    const std::string behind = FileBehindLinks(path);
    if (behind.empty())
        return Failure(errno);
    if (WritableFile checked = CheckFileForWriting(behind);
        checked.status == FileWriteStatus::NotRegular)
        return checked;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    if (mode == WriteMode::Append)
        flags |= O_APPEND;
    const int fd = ::open(behind.c_str(), flags, permissions);
    if (fd < 0) {
        const int error = errno;
        // A FIFO without a reader (ENXIO) or a folder (EISDIR) that took the
        // name meanwhile.
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
            return NotRegular(now.st_mode);
        return Failure(error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Failure(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return NotRegular(st.st_mode);
    }
    // Cut only once it is known to be a regular file.
    if ((mode == WriteMode::Replace && ::ftruncate(fd, 0) != 0) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return Failure(error);
    }
    WritableFile file;
    file.status = FileWriteStatus::Ok;
    file.fd = fd;
    file.type = S_IFREG;
    return file;
}

int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string FileWriteFailureInEnglish(const WritableFile& file) {
    switch (file.status) {
        case FileWriteStatus::Ok:
            return "written";
        case FileWriteStatus::Failed:
            return file.error != 0 ? SystemErrorInEnglish(file.error) : "it cannot be written";
        case FileWriteStatus::NotRegular:
            break;
    }
    return NotRegularInEnglish(file.type);
}

std::string DescribeFileWriteFailure(const WritableFile& file) {
    switch (file.status) {
        case FileWriteStatus::Ok:
            return "записан";
        case FileWriteStatus::Failed:
            return WriteErrorInRussian(file.error);
        case FileWriteStatus::NotRegular:
            break;
    }
    return NotRegularInRussian(file.type);
}

void IgnoreFileSizeLimitSignal() {
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace velkor::platform
