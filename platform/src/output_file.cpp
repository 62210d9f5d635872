/*
 * Creates or truncates an output file only once it is known to be a regular file, and words
 * failures in English and Russian. OpenOutputFile checks the path with CheckOutputFile, then opens
 * it without truncating or blocking. It confirms the type with fstat on the open descriptor,
 * truncates, and clears O_NONBLOCK before returning the descriptor.
 */
#include "velkor/platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkor::platform {

namespace {

OutputFile Failure(OutputStatus status, int error, std::uint32_t type = 0) {
    OutputFile file;
    file.status = status;
    file.error = error;
    file.type = type;
    return file;
}

}  // namespace

OutputFile CheckOutputFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing there yet (a link that names nothing yet too): a new file.
        return errno == ENOENT ? OutputFile{} : Failure(OutputStatus::Failed, errno);
    }
    // A folder carries EISDIR, and any other non-regular type carries error 0 and its S_IFMT bits.
    if (!S_ISREG(st.st_mode))
        return Failure(OutputStatus::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0,
                       st.st_mode & S_IFMT);
    return {};
}

OutputFile OpenOutputFile(const std::string& path, mode_t mode) {
    // Looked at first: opening a device may already act on it.
    if (OutputFile checked = CheckOutputFile(path); !checked)
        return checked;
    // O_NONBLOCK: a FIFO put there meanwhile fails at once instead of waiting
    // for a reader; no O_TRUNC until it is known to be a regular file.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        const int error = errno;
        // Opening may fail because the path became something else meanwhile, such as a FIFO with
        // no reader (ENXIO) or a folder. A second look reports that as NotRegular instead of a
        // bare error.
        if (OutputFile again = CheckOutputFile(path); again.status == OutputStatus::NotRegular)
            return again;
        return Failure(OutputStatus::Failed, error);
    }
    struct stat st {};
    OutputFile file;
    // file stays the default, successful result unless one of these steps fails. Truncation comes
    // last, after the type is confirmed.
    if (::fstat(fd, &st) != 0)
        file = Failure(OutputStatus::Failed, errno);
    else if (!S_ISREG(st.st_mode))
        file = Failure(OutputStatus::NotRegular, 0, st.st_mode & S_IFMT);
    else if (::ftruncate(fd, 0) != 0)
        file = Failure(OutputStatus::Failed, errno);
    // Any failure after open closes the descriptor, so a returned failure never holds one.
    if (!file) {
        ::close(fd);
        return file;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.fd = fd;
    return file;
}

std::string NotRegularInEnglish(std::uint32_t type) {
    switch (type) {
        case S_IFDIR:
            return "it is a folder";
        case S_IFIFO:
            return "it is a FIFO, not a regular file";
        case S_IFCHR:
        case S_IFBLK:
            return "it is a device, not a regular file";
        case S_IFSOCK:
            return "it is a socket, not a regular file";
        default:
            return "it is not a regular file";
    }
}

// type is the S_IFMT bits, and character and block devices share one message.
std::string NotRegularInRussian(std::uint32_t type) {
    switch (type) {
        case S_IFDIR:
            return "это папка";
        case S_IFIFO:
            return "это FIFO, а не обычный файл";
        case S_IFCHR:
        case S_IFBLK:
            return "это устройство, а не обычный файл";
        case S_IFSOCK:
            return "это сокет, а не обычный файл";
        default:
            return "это не обычный файл";
    }
}

std::string OutputFailureInEnglish(const OutputFile& file) {
    switch (file.status) {
        case OutputStatus::Ok:
            return "written";
        case OutputStatus::NotRegular:
            return NotRegularInEnglish(file.type);
        case OutputStatus::Failed:
            break;
    }
    // Only Failed reaches here, and error 0 gets a generic text.
    return file.error != 0 ? std::strerror(file.error) : "it could not be written";
}

std::string DescribeOutputFailure(const OutputFile& file) {
    switch (file.status) {
        case OutputStatus::Ok:
            return "записан";
        case OutputStatus::NotRegular:
            return NotRegularInRussian(file.type);
        case OutputStatus::Failed:
            break;
    }
    // ENOSPC and EDQUOT share one message, and any code not listed is shown as its number.
    switch (file.error) {
        case EACCES:
        case EPERM:
            return "нет прав на запись";
        case EROFS:
            return "файловая система только для чтения";
        case ENOSPC:
        case EDQUOT:
            return "нет места на диске";
        case ENOENT:
            return "папки нет";
        case ENOTDIR:
            return "часть пути не папка";
        case ENAMETOOLONG:
            return "слишком длинное имя";
        case ELOOP:
            return "слишком много символических ссылок";
        case EIO:
            return "ошибка ввода-вывода";
        case EMFILE:
        case ENFILE:
            return "открыто слишком много файлов";
        case 0:
            return "ошибка записи";
        default:
            return "системная ошибка " + std::to_string(file.error);
    }
}

}  // namespace velkor::platform
