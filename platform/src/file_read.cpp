#include "velkor/platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkor::platform {

namespace {

FileReadResult Failure(FileReadStatus status, int error = 0) {
    FileReadResult result;
    result.status = status;
    result.error = error;
    return result;
}

// The reason of a failed call in Russian, as the description around it: the
// system's own text follows the process's locale, English in the suite's
// programs.
std::string ErrorInRussian(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "нет прав на чтение";
        case EIO:
            return "ошибка ввода-вывода";
        case ELOOP:
            return "слишком много символических ссылок";
        case ENAMETOOLONG:
            return "слишком длинное имя";
        case EMFILE:
        case ENFILE:
            return "открыто слишком много файлов";
        case ENOMEM:
            return "не хватает памяти";
        case ENOTDIR:
            return "часть пути не папка";
        case EISDIR:
            return "это папка";
        case ENXIO:
        case ENODEV:
            return "устройство недоступно";
        case EAGAIN:
            return "файл занят";
        case 0:
            return "ошибка чтения";
        default:
            return "системная ошибка " + std::to_string(error);
    }
}

}  // namespace

FileReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        return Failure(error == ENOENT || error == ENOTDIR ? FileReadStatus::NotFound
                                                           : FileReadStatus::Unreadable,
                       error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Failure(FileReadStatus::Unreadable, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Failure(FileReadStatus::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0);
    }
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ::close(fd);
        return Failure(FileReadStatus::TooLarge);
    }
    FileReadResult result;
    result.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return Failure(FileReadStatus::Unreadable, error);
        }
        if (n == 0)
            break;
        // The file may grow while it is read.
        if (result.bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            return Failure(FileReadStatus::TooLarge);
        }
        result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.status = FileReadStatus::Ok;
    return result;
}

std::string DescribeFileReadFailure(const FileReadResult& result, std::size_t maxBytes) {
    switch (result.status) {
        case FileReadStatus::Ok:
            return "прочитан";
        case FileReadStatus::NotFound:
            return "файл не найден";
        case FileReadStatus::NotRegular:
            return "это не обычный файл (папка или устройство)";
        case FileReadStatus::TooLarge:
            return "файл больше " + std::to_string(maxBytes) + " байт";
        case FileReadStatus::Unreadable:
            break;
    }
    return "файл не читается: " + ErrorInRussian(result.error);
}

}  // namespace velkor::platform
