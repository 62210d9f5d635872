#include "velkor/ipc/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velkor::ipc {

namespace {

// NAME_MAX of a shared memory object, less the leading slash.
constexpr std::size_t kMaxName = 250;

bool ValidBase(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

void SetError(std::string* error, const std::string& what) {
    if (error != nullptr)
        *error = what + ": " + std::strerror(errno);
}

void SetPlainError(std::string* error, const std::string& what) {
    if (error != nullptr)
        *error = what;
}

// What a file that is no shared memory object is.
const char* KindOf(mode_t mode) {
    return S_ISDIR(mode)    ? "a folder"
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : "a device";
}

// Why no object could be made under `name`: what stands in its place that
// could not be removed (a folder, another user's object ...), else the
// system's reason.
void SetCreateError(std::string* error, const std::string& name) {
    if (error == nullptr)
        return;
    const int saved = errno;
    const std::string path = "/dev/shm" + name;
    struct stat st {};
    if (saved != EEXIST || lstat(path.c_str(), &st) != 0) {
        *error = "shm_open " + name + ": " + std::strerror(saved);
        return;
    }
    const char* what = !S_ISREG(st.st_mode)     ? KindOf(st.st_mode)
                       : st.st_uid != geteuid() ? "another user's object"
                                                : "an object that cannot be removed";
    *error = path + ": " + what + " stands in its place";
}

// Checks that an object we opened is ours, private and of the expected size.
bool CheckObject(int fd, std::size_t size, struct stat& st, std::string* error) {
    if (fstat(fd, &st) != 0) {
        SetError(error, "fstat");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetPlainError(error,
                      std::string("it is ") + KindOf(st.st_mode) + ", not a shared memory object");
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        SetPlainError(error, "shared memory object belongs to another user or is not private");
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) != size) {
        SetPlainError(error, "shared memory object has another size");
        return false;
    }
    return true;
}

void* MapFd(int fd, std::size_t size, std::string* error) {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        SetError(error, "mmap");
        return nullptr;
    }
    return data;
}

// Sizes and maps an object this process just created (`fd`, closed here);
// the name is removed again when that fails.
void* SizeAndMapNew(int fd, const std::string& name, std::size_t size, struct stat& st,
                    std::string* error) {
    // The umask may have taken bits away; the object must be exactly 0600.
    fchmod(fd, 0600);
    void* data = nullptr;
    if (fstat(fd, &st) != 0)
        SetError(error, "fstat " + name);
    else if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        SetError(error, "ftruncate " + name);
    else
        data = MapFd(fd, size, error);
    close(fd);
    if (data == nullptr)
        shm_unlink(name.c_str());
    return data;
}

}  // namespace

std::string SharedMemoryName(std::string_view base) {
    if (!ValidBase(base))
        return {};
    const char* env = std::getenv("VELKOR_SHM_PREFIX");
    std::string prefix = env != nullptr ? env : "";
    if (!prefix.empty() && !ValidBase(prefix))
        return {};
    std::string name =
        "/" + prefix + "velkor-" + std::to_string(geteuid()) + "-" + std::string(base);
    if (name.size() - 1 > kMaxName)
        return {};
    return name;
}

SharedMemory::SharedMemory(std::string name, void* data, std::size_t size, std::uint64_t device,
                           std::uint64_t inode)
    : name_(std::move(name)),
      data_(data),
      size_(size),
      device_(device),
      inode_(inode),
      guard_(data, size) {}

SharedMemory::~SharedMemory() {
    guard_.Release();
    if (data_ != nullptr)
        munmap(data_, size_);
}

bool SharedMemory::Intact() const {
    return guard_.Intact();
}

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& name, std::size_t size,
                                                   std::string* error) {
    if (name.size() < 2 || name[0] != '/' || size == 0) {
        SetPlainError(error, "bad shared memory name or size");
        return nullptr;
    }
    shm_unlink(name.c_str());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetCreateError(error, name);
        return nullptr;
    }
    struct stat st {};
    void* data = SizeAndMapNew(fd, name, size, st, error);
    if (data == nullptr)
        return nullptr;
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, data, size, st.st_dev, st.st_ino));
}

std::unique_ptr<SharedMemory> SharedMemory::OpenOrCreate(const std::string& name, std::size_t size,
                                                         bool* created, std::string* error) {
    if (created != nullptr)
        *created = false;
    if (name.size() < 2 || name[0] != '/' || size == 0) {
        SetPlainError(error, "bad shared memory name or size");
        return nullptr;
    }
    // Two processes may race here: one creates, the other opens. A creator
    // sizes the object before anyone can see a size other than zero or `size`;
    // an opener that meets size 0 waits briefly for the creator.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        struct stat st {};
        if (fd >= 0) {
            void* data = SizeAndMapNew(fd, name, size, st, error);
            if (data == nullptr)
                return nullptr;
            if (created != nullptr)
                *created = true;
            return std::unique_ptr<SharedMemory>(
                new SharedMemory(name, data, size, st.st_dev, st.st_ino));
        }
        if (errno != EEXIST) {
            SetError(error, "shm_open " + name);
            return nullptr;
        }
        // Never waits: a FIFO put under the name opens at once, and is refused.
        fd = shm_open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;  // removed between the two calls
            SetError(error, "shm_open " + name);
            return nullptr;
        }
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
            st.st_uid == geteuid()) {
            close(fd);
            usleep(1000);
            continue;
        }
        if (!CheckObject(fd, size, st, error)) {
            close(fd);
            return nullptr;
        }
        void* data = MapFd(fd, size, error);
        close(fd);
        if (data == nullptr)
            return nullptr;
        return std::unique_ptr<SharedMemory>(
            new SharedMemory(name, data, size, st.st_dev, st.st_ino));
    }
    SetPlainError(error, "shared memory object " + name + " never got its size");
    return nullptr;
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size,
                                                 std::string* error) {
    if (name.size() < 2 || name[0] != '/' || size == 0) {
        SetPlainError(error, "bad shared memory name or size");
        return nullptr;
    }
    // Never waits: a FIFO put under the name opens at once, and is refused.
    const int fd = shm_open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, "shm_open " + name);
        return nullptr;
    }
    struct stat st {};
    if (!CheckObject(fd, size, st, error)) {
        close(fd);
        return nullptr;
    }
    void* data = MapFd(fd, size, error);
    close(fd);
    if (data == nullptr)
        return nullptr;
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, data, size, st.st_dev, st.st_ino));
}

void SharedMemory::Unlink(const std::string& name) {
    if (!name.empty())
        shm_unlink(name.c_str());
}

}  // namespace velkor::ipc
