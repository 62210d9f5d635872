/*
 * Opens a path for reading only if it is a regular file within a size cap, reads it whole, and
 * turns the outcome into Russian or English messages. OpenRegularFile is the shared gate: it
 * classifies open and fstat failures, refuses other file types and oversized files, and on success
 * hands over an open descriptor for the caller to close. CheckRegularFile uses it only to classify
 * a path, while ReadRegularFile reads through it.
 */
#include "velkor/platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>

#include <cerrno>
#include <cstring>

namespace velkor::platform {

namespace {

// Builds a result with only status and error set, so any bytes, size or type gathered before are
// dropped.
FileReadResult Failure(FileReadStatus status, int error = 0) {
    FileReadResult result;
    result.status = status;
    result.error = error;
    return result;
}

// The reading side's own words; the rest is shared with the writers.
std::string ErrorInRussian(int error) {
    // Covers the errors whose wording is about reading. EACCES and EPERM share one message, 0 gets
    // a plain read error, and every other code goes to the shared table.
    switch (error) {
        case EACCES:
        case EPERM:
            return "нет прав на чтение";
        case EAGAIN:
            return "файл занят";
        case 0:
            return "ошибка чтения";
        default:
            return SystemErrorInRussian(error);
    }
}

}  // namespace

std::string SystemErrorInRussian(int error) {
    switch (error) {
        case ENOTDIR:
            return "часть пути не папка";
        case EISDIR:
            return "это папка";
        case EROFS:
            return "файловая система только для чтения";
        case ENOSPC:
            return "нет места на диске";
        case EDQUOT:
            return "превышена дисковая квота";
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
        case ENXIO:
        case ENODEV:
            return "устройство недоступно";
        case ETXTBSY:
            return "файл занят";
        case EFBIG:
            return "файл слишком велик";
        default:
            return "системная ошибка " + std::to_string(error);
    }
}

std::string SystemErrorInEnglish(int error) {
    // Built once on the first call and then reused. strerror_l with the C locale gives the English
    // text whatever locale the process runs under, and strerror is the fallback if newlocale
    // fails.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c == locale_t{})
        return std::strerror(error);
    return strerror_l(error, c);
}

OpenedFile OpenRegularFile(const std::string& path, std::uint64_t maxBytes) {
    OpenedFile opened;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; on a regular
    // file it changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        opened.error = errno;
        // A missing file and a missing folder on the way both count as NotFound; every other open
        // error is Unreadable.
        opened.status = opened.error == ENOENT || opened.error == ENOTDIR
                            ? FileReadStatus::NotFound
                            : FileReadStatus::Unreadable;
        return opened;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        opened.error = errno;
        opened.status = FileReadStatus::Unreadable;
        ::close(fd);
        return opened;
    }
    opened.type = st.st_mode & S_IFMT;
    if (!S_ISREG(st.st_mode)) {
        opened.status = FileReadStatus::NotRegular;
        // A folder carries EISDIR so the messages can say so, while other types carry error 0 and
        // only their type.
        opened.error = S_ISDIR(st.st_mode) ? EISDIR : 0;
        ::close(fd);
        return opened;
    }
    opened.size = static_cast<std::uint64_t>(st.st_size);
    // The size comes from fstat before any read, so an oversized file is refused unread. Its
    // descriptor is closed and none is handed out.
    if (opened.size > maxBytes) {
        opened.status = FileReadStatus::TooLarge;
        ::close(fd);
        return opened;
    }
    opened.status = FileReadStatus::Ok;
    opened.fd = fd;
    return opened;
}

FileReadResult CheckRegularFile(const std::string& path) {
    OpenedFile opened = OpenRegularFile(path);
    if (opened.fd >= 0)
        ::close(opened.fd);
    FileReadResult result;
    result.status = opened.status;
    result.error = opened.error;
    result.size = opened.size;
    result.type = opened.type;
    return result;
}

FileReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes) {
    const OpenedFile opened = OpenRegularFile(path, maxBytes);
    FileReadResult result;
    result.status = opened.status;
    result.error = opened.error;
    result.size = opened.size;
    result.type = opened.type;
    if (!opened)
        return result;
    // Reserves the size fstat saw. The loop below still reads to end of file, so the final size
    // can differ.
    result.bytes.reserve(static_cast<std::size_t>(opened.size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(opened.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = Failure(FileReadStatus::Unreadable, errno);
            break;
        }
        if (n == 0)
            break;
        // The file may grow while it is read.
        if (result.bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            // Records how far reading got. With maxBytes 100, 90 bytes held and a 20-byte chunk,
            // size becomes 110 and the bytes gathered are dropped.
            const std::uint64_t seen = result.bytes.size() + static_cast<std::size_t>(n);
            result = Failure(FileReadStatus::TooLarge);
            result.size = seen;
            break;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(opened.fd);
    // On success the size is what was actually read, not what fstat reported.
    if (result.status == FileReadStatus::Ok)
        result.size = result.bytes.size();
    // Failure builds a fresh result, so the type is put back here for every outcome.
    result.type = opened.type;
    return result;
}

std::string DescribeFileReadFailure(const FileReadResult& result, std::size_t maxBytes) {
    switch (result.status) {
        case FileReadStatus::Ok:
            return "прочитан";
        case FileReadStatus::NotFound:
            return "файл не найден";
        case FileReadStatus::NotRegular:
            return result.type == S_IFDIR ? "это папка, а не обычный файл"
                                          : NotRegularInRussian(result.type);
        // Quotes the maxBytes passed in rather than result.size, so the caller must pass the same
        // limit the read used.
        case FileReadStatus::TooLarge:
            return "файл больше " + std::to_string(maxBytes) + " байт";
        case FileReadStatus::Unreadable:
            break;
    }
    // Unreadable falls out of the switch to this line, the only Russian case that uses the error
    // code.
    return "файл не читается: " + ErrorInRussian(result.error);
}

std::string FileReadFailureInEnglish(const FileReadResult& result) {
    switch (result.status) {
        case FileReadStatus::Ok:
            return "read";
        case FileReadStatus::NotFound:
        case FileReadStatus::Unreadable:
            return result.error != 0 ? std::strerror(result.error) : "it cannot be read";
        case FileReadStatus::TooLarge:
            // Quotes result.size, which for a file that grew during reading is the count seen when
            // reading stopped.
            return "it is too large (" + std::to_string(result.size) + " bytes)";
        case FileReadStatus::NotRegular:
            break;
    }
    return NotRegularInEnglish(result.type);
}

std::string NotRegularInEnglish(std::uint32_t type) {
    // type is the S_IFMT bits of st_mode. Character and block devices share one message, and
    // unknown types get a general one.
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

std::string NotRegularInRussian(std::uint32_t type) {
    switch (type) {
        case S_IFDIR:
            return "это папка";
        case S_IFIFO:
            return "это канал FIFO, а не обычный файл";
        case S_IFCHR:
        case S_IFBLK:
            return "это устройство, а не обычный файл";
        case S_IFSOCK:
            return "это сокет, а не обычный файл";
        default:
            return "это не обычный файл";
    }
}

}  // namespace velkor::platform
