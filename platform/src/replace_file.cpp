#include "velkor/platform/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <utility>

#include "velkor/platform/atomic_file.h"

namespace velkor::platform {

namespace {

constexpr std::size_t kUnique = 6;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct Place {
    std::string folder;
    std::string stem;  // the temporaries' names: "." + stem + "." + 6 letters
};

Place PlaceOf(const std::string& file) {
    const auto slash = file.rfind('/');
    Place place;
    place.folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    if (place.folder.empty())
        place.folder = "/";
    place.stem = slash == std::string::npos ? file : file.substr(slash + 1);
    // The temporary's name must fit where the target's did.
    const std::size_t room = NAME_MAX - 2 - kUnique;
    if (place.stem.size() > room)
        place.stem.resize(room);
    return place;
}

bool IsTemporaryName(std::string_view name, const std::string& stem) {
    if (name.size() != stem.size() + 2 + kUnique || name[0] != '.' ||
        name.substr(1, stem.size()) != stem || name[stem.size() + 1] != '.')
        return false;
    for (char c : name.substr(stem.size() + 2))
        if (std::string_view(kLetters).find(c) == std::string_view::npos)
            return false;
    return true;
}

// A temporary of `stem`, or a temporary of one: a writer that replaces a
// parked temporary whole (the header writer of a set) has its own beside it,
// "..<stem>.XXXXXX.YYYYYY", which a kill leaves behind too.
bool IsLeftName(std::string_view name, const std::string& stem) {
    if (IsTemporaryName(name, stem))
        return true;
    if (name.size() < 2 * (2 + kUnique) + stem.size() || name.substr(0, 2) != "..")
        return false;
    const std::string inner(name.substr(1, name.size() - 2 - kUnique));
    return IsTemporaryName(inner, stem) && IsTemporaryName(name, inner);
}

std::string UniqueLetters() {
    unsigned char random[kUnique] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // No entropy yet at boot: the clock and the pid are unique enough,
        // O_EXCL refuses a name that is taken.
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                                  (static_cast<unsigned long long>(getpid()) << 20);
        for (unsigned char& r : random) {
            r = static_cast<unsigned char>(seed);
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string letters(kUnique, 'A');
    for (std::size_t i = 0; i < kUnique; ++i)
        letters[i] = kLetters[random[i] % (sizeof kLetters - 1)];
    return letters;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int RemoveLeftTemporaries(const std::string& path) {
    const std::string file = FileBehindLinks(path);
    if (file.empty())
        return 0;
    const Place place = PlaceOf(file);
    if (place.stem.empty())
        return 0;
    const int dir = ::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    DIR* listing = ::fdopendir(::dup(dir));
    if (listing == nullptr) {
        ::close(dir);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!IsLeftName(name, place.stem))
            continue;
        // Only a regular file of ours; looked at before it is opened, so that
        // nothing else is ever opened.
        struct stat seen {};
        if (::fstatat(dir, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid())
            continue;
        const int fd =
            ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        // A live writer holds its temporary locked; one killed holds nothing.
        if (::fstat(fd, &opened) == 0 && SameFile(opened, seen) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Unlinked under the lock, and only while the name is still that
            // file: a writer that makes a new file of the name looks, once it
            // holds its lock, whether its file still has the name.
            struct stat now {};
            if (::fstatat(dir, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                SameFile(now, opened) && ::unlinkat(dir, entry->d_name, 0) == 0)
                ++removed;
        }
        ::close(fd);
    }
    ::closedir(listing);
    ::close(dir);
    return removed;
}

WritableFile PlaceParkedFile(const std::string& temporary, const std::string& targetIn) {
    WritableFile result;
    const auto fail = [&result](int error) {
        result.status = FileWriteStatus::Failed;
        result.error = error != 0 ? error : EIO;
        return result;
    };
    const std::string target = FileBehindLinks(targetIn);
    if (target.empty())
        return fail(errno);
    const Place place = PlaceOf(target);
    const auto slash = temporary.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : temporary.substr(0, slash + 1);
    if (place.stem.empty() || folder != place.folder ||
        !IsTemporaryName(std::string_view(temporary).substr(slash + 1), place.stem))
        return fail(EINVAL);  // no temporary of that file
    // Only the regular file of ours that is there, held so no cleaner takes it meanwhile.
    const int fd =
        ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    struct stat parked {};
    if (::fstat(fd, &parked) != 0 || !S_ISREG(parked.st_mode) || parked.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail(EINVAL);
    }
    if (const WritableFile checked = CheckFileForWriting(target);
        checked.status == FileWriteStatus::NotRegular) {
        ::unlink(temporary.c_str());
        ::close(fd);
        return checked;
    }
    struct stat old {};
    if ((::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) ||
        ::fsync(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    ::close(fd);
    return result;
}

FileReplacement::FileReplacement(const std::string& path, std::optional<mode_t> mode)
    : FileReplacement(path, mode, true) {}

FileReplacement::FileReplacement(const std::string& path, std::optional<mode_t> mode,
                                 bool refuseNotRegular)
    : mode_(mode), regularOnly_(refuseNotRegular) {
    Start(path);
}

FileReplacement::~FileReplacement() {
    Abandon();
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept {
    *this = std::move(other);
}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        Abandon();
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
        fd_ = std::exchange(other.fd_, -1);
        mode_ = other.mode_;
        regularOnly_ = other.regularOnly_;
        parked_ = std::exchange(other.parked_, false);
        committed_ = other.committed_;
        written_ = other.written_;
        failure_ = other.failure_;
    }
    return *this;
}

void FileReplacement::Fail(int error) {
    if (failure_.status != FileWriteStatus::Ok)
        return;
    failure_.status = FileWriteStatus::Failed;
    failure_.error = error != 0 ? error : EIO;
}

void FileReplacement::Start(const std::string& path) {
    target_ = FileBehindLinks(path);
    if (target_.empty()) {
        Fail(errno);
        target_ = path;
        return;
    }
    if (regularOnly_) {
        if (WritableFile checked = CheckFileForWriting(target_);
            checked.status == FileWriteStatus::NotRegular) {
            failure_ = checked;
            return;
        }
    }
    RemoveLeftTemporaries(target_);

    const Place place = PlaceOf(target_);
    struct stat old {};
    const bool replacing = ::stat(target_.c_str(), &old) == 0;
    // A new file without a mode of its own gets what the umask leaves of
    // 0666 at once; anything else is private until Commit sets its mode.
    const mode_t createMode = mode_ || replacing ? 0600 : 0666;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = place.folder;
        if (temp.back() != '/')
            temp += '/';
        temp += "." + place.stem + "." + UniqueLetters();
        const int fd =
            ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                   createMode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            Fail(errno);
            return;
        }
        // Locked at once, and kept only when a cleaner of leftovers did not
        // take it in between (then it has lost its name).
        struct stat mine {};
        struct stat named {};
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (::fstat(fd, &mine) == 0 && mine.st_nlink > 0 && ::lstat(temp.c_str(), &named) == 0 &&
            SameFile(mine, named)) {
            fd_ = fd;
            temp_ = std::move(temp);
            return;
        }
        ::close(fd);
    }
    Fail(EEXIST);
}

bool FileReplacement::Write(std::string_view bytes) {
    if (!*this || fd_ < 0)
        return false;
    if (const int error = WriteAll(fd_, bytes); error != 0) {
        Fail(error);
        return false;
    }
    return true;
}

bool FileReplacement::Park() {
    if (parked_)
        return static_cast<bool>(*this);
    if (!*this || fd_ < 0) {
        Fail(EBADF);  // never started
        Abandon();
        return false;
    }
    if (::fsync(fd_) != 0) {
        Fail(errno);
        Abandon();
        return false;
    }
    ::close(fd_);
    fd_ = -1;
    parked_ = true;
    return true;
}

bool FileReplacement::Commit() {
    if (committed_)
        return true;
    if (parked_ && *this) {
        // Opened again by its name: only the regular file a writer of ours
        // left there is put in place.
        fd_ = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat parked {};
        if (fd_ < 0 || ::fstat(fd_, &parked) != 0 || !S_ISREG(parked.st_mode)) {
            Fail(fd_ < 0 ? errno : EINVAL);
            Abandon();
            return false;
        }
        parked_ = false;
    }
    if (!*this || fd_ < 0) {
        Fail(EBADF);  // never started
        Abandon();
        return false;
    }
    std::optional<mode_t> mode = mode_;
    if (!mode) {
        struct stat old {};
        if (::stat(target_.c_str(), &old) == 0)
            mode = old.st_mode & 07777;
    }
    if ((mode && ::fchmod(fd_, *mode) != 0) || ::fsync(fd_) != 0) {
        Fail(errno);
        Abandon();
        return false;
    }
    // What took the target's place meanwhile is not replaced either.
    if (regularOnly_) {
        if (const WritableFile checked = CheckFileForWriting(target_);
            checked.status == FileWriteStatus::NotRegular) {
            failure_ = checked;
            Abandon();
            return false;
        }
    }
    const FileStamp written = StampDescriptor(fd_);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        Fail(errno);
        Abandon();
        return false;
    }
    written_ = written;
    // The bytes are on disk: the lock goes with the descriptor.
    ::close(fd_);
    fd_ = -1;
    temp_.clear();
    committed_ = true;
    return true;
}

void FileReplacement::Abandon() {
    if (fd_ >= 0 || parked_) {
        // Unlinked while still locked, so no cleaner meets it half gone.
        if (!temp_.empty())
            ::unlink(temp_.c_str());
        if (fd_ >= 0)
            ::close(fd_);
    }
    parked_ = false;
    fd_ = -1;
    temp_.clear();
}

WritableFile ReplaceFileWhole(const std::string& path, std::string_view bytes,
                              std::optional<mode_t> mode) {
    FileReplacement file(path, mode);
    file.Write(bytes);
    file.Commit();
    return file.Failure();
}

}  // namespace velkor::platform
