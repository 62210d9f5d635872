#include "seismic/OutputSet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"

namespace seismic {

namespace fs = std::filesystem;

namespace {

// The journal: this line, then the temporary and the target of every file of
// the set, each ended by a NUL, then "end" and its NUL.
constexpr std::string_view kJournalHead = "quakeloom output set 1\n";
constexpr std::string_view kJournalEnd = "end";
// Far more than the paths of a network of thousands of stations.
constexpr std::size_t kMaxJournalBytes = 256u << 20;

void (*g_placedHook)(std::size_t) = nullptr;

std::string FolderWithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

velkor::platform::WritableFile WriteError(int error) {
    velkor::platform::WritableFile why;
    why.status = velkor::platform::FileWriteStatus::Failed;
    why.error = error != 0 ? error : EIO;
    return why;
}

// The folder opened and held; -1 with errno when it cannot be opened, or
// EWOULDBLOCK when another holds it. A file system without such locks
// holds nothing (the set goes on as without one).
int HoldFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        errno = EWOULDBLOCK;
        return -1;
    }
    return fd;
}

// The files a journal names; false when it is none of ours. Each is only
// ever a temporary of ours put in the place of its own target (the platform
// looks at that), whatever the journal says.
bool ReadJournal(const std::string& bytes,
                 std::vector<std::pair<std::string, std::string>>& files) {
    std::string_view rest = bytes;
    if (!rest.starts_with(kJournalHead))
        return false;
    rest.remove_prefix(kJournalHead.size());
    std::vector<std::string_view> parts;
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        if (nul == std::string_view::npos)
            return false;
        parts.push_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    if (parts.empty() || parts.back() != kJournalEnd || parts.size() % 2 != 1)
        return false;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (!parts[i].starts_with("/") || !parts[i + 1].starts_with("/"))
            return false;
        files.emplace_back(parts[i], parts[i + 1]);
    }
    return true;
}

// Puts in place the set whose journal is in `folder` (held by the caller).
InterruptedSet FinishJournal(const std::string& folder) {
    InterruptedSet done;
    const std::string journal = folder + OutputSet::kJournalName;
    const auto read = velkor::platform::ReadRegularFile(journal, kMaxJournalBytes);
    if (read.status == velkor::platform::FileReadStatus::NotFound)
        return done;
    done.found = true;
    std::vector<std::pair<std::string, std::string>> files;
    if (!read || !ReadJournal(read.bytes, files)) {
        // Not one a set of ours wrote whole: nothing is renamed, and a
        // regular file is kept aside (anything else there is left as it is).
        done.failures.push_back({journal, WriteError(read ? EINVAL : read.error)});
        if (read || read.status == velkor::platform::FileReadStatus::TooLarge)
            velkor::platform::RenameToFreeName(journal, ".damaged");
        return done;
    }
    for (const auto& [temporary, target] : files) {
        const auto placed = velkor::platform::PlaceParkedFile(temporary, target);
        if (placed)
            ++done.placed;
        else if (placed.error != ENOENT)  // ENOENT: put in place before the kill
            done.failures.push_back({target, placed});
    }
    ::unlink(journal.c_str());
    return done;
}

}  // namespace

std::string DescribeWriteFailure(const WriteFailure& failure, Language language) {
    return failure.path + ": " +
           (language == Language::Russian
                ? velkor::platform::DescribeFileWriteFailure(failure.why)
                : velkor::platform::FileWriteFailureInEnglish(failure.why));
}

OutputSet::~OutputSet() {
    Abandon();
    Release();
}

void OutputSet::SetPlacedHookForTests(void (*hook)(std::size_t)) {
    g_placedHook = hook;
}

FolderClaim OutputSet::Claim(const std::string& folderIn) {
    if (!MakeFolder(folderIn))
        return FolderClaim::Failed;
    const std::string folder = FolderWithSlash(fs::path(folderIn).lexically_normal().string());
    claimFd_ = HoldFolder(folder);
    if (claimFd_ < 0) {
        if (errno == EWOULDBLOCK)
            return FolderClaim::Busy;
        Fail(folderIn, WriteError(errno));
        return FolderClaim::Failed;
    }
    claimed_ = folder;
    interrupted_ = FinishJournal(folder);
    return FolderClaim::Taken;
}

InterruptedSet OutputSet::FinishInterrupted(const std::string& folderIn) {
    if (folderIn.empty())
        return {};
    const std::string folder = FolderWithSlash(fs::path(folderIn).lexically_normal().string());
    const int fd = HoldFolder(folder);
    if (fd < 0)
        return {};
    InterruptedSet done = FinishJournal(folder);
    ::close(fd);
    return done;
}

OutputSet::Unfinished OutputSet::UnfinishedSetIn(const std::string& folderIn) {
    if (folderIn.empty())
        return {};
    std::error_code ec;
    const fs::path folder = fs::absolute(folderIn, ec).lexically_normal();
    const std::string named = FolderWithSlash(folder.string());
    // The writer's journal is in the folder it held: this one or one above.
    fs::path dir = fs::path(named).parent_path();
    for (int depth = 0; depth < 64; ++depth) {
        const std::string held = FolderWithSlash(dir.string());
        const std::string journal = held + kJournalName;
        const auto read = velkor::platform::ReadRegularFile(journal, kMaxJournalBytes);
        std::vector<std::pair<std::string, std::string>> files;
        if (read && ReadJournal(read.bytes, files)) {
            for (const auto& [temporary, target] : files) {
                if (FolderWithSlash(fs::path(target).parent_path().lexically_normal().string()) !=
                    named)
                    continue;
                Unfinished unfinished{journal, false};
                const int fd = HoldFolder(held);
                if (fd >= 0)
                    ::close(fd);
                else
                    unfinished.busy = errno == EWOULDBLOCK;
                return unfinished;
            }
        }
        if (dir == dir.parent_path())
            break;
        dir = dir.parent_path();
    }
    return {};
}

void OutputSet::Release() {
    if (claimFd_ >= 0)
        ::close(claimFd_);
    claimFd_ = -1;
}

bool OutputSet::MakeFolder(const std::string& folder) {
    fs::path path = fs::path(folder).lexically_normal();
    if (!path.empty() && !path.has_filename())
        path = path.parent_path();  // a trailing slash
    std::vector<std::string> missing;
    std::error_code ec;
    for (fs::path p = path; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.push_back(p.string());
        if (p == p.parent_path())
            break;
    }
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path)) {
        velkor::platform::WritableFile why;
        why.status = velkor::platform::FileWriteStatus::Failed;
        why.error = ec ? ec.value() : ENOTDIR;
        Fail(folder, why);
        return false;
    }
    madeFolders_.insert(madeFolders_.begin(), missing.begin(), missing.end());
    return true;
}

OutputSet::Member* OutputSet::Start(const std::string& path) {
    velkor::platform::FileReplacement file(path);
    if (!file) {
        Fail(path, file.Failure());
        return nullptr;
    }
    members_.push_back({path, std::move(file)});
    Member*& same = byTarget_[members_.back().file.Target()];
    if (same != nullptr) {
        same->file.Abandon();
        same->superseded = true;
    }
    same = &members_.back();
    return same;
}

bool OutputSet::Finish(Member& member) {
    if (member.file.Park())
        return true;
    Fail(member.path, member.file.Failure());
    return false;
}

bool OutputSet::Add(const std::string& path, std::string_view bytes) {
    Member* member = Start(path);
    if (member == nullptr)
        return false;
    if (!member->file.Write(bytes)) {
        Fail(path, member->file.Failure());
        return false;
    }
    return Finish(*member);
}

void OutputSet::Fail(const std::string& path, const velkor::platform::WritableFile& why) {
    failures_.push_back({path, why});
}

int OutputSet::KeepEarlier(const std::function<bool(const Member&)>& keep) {
    int kept = 0;
    for (auto& m : members_) {
        if (m.superseded || !keep(m))
            continue;
        m.file.Abandon();
        m.superseded = true;
        ++kept;
    }
    return kept;
}

bool OutputSet::Commit() {
    if (done_)
        return committed_ && failures_.empty();
    // What took a file's place meanwhile (a FIFO, a folder) stops the set
    // before anything is replaced.
    if (failures_.empty()) {
        for (const auto& m : members_) {
            if (m.superseded)
                continue;
            const auto why = velkor::platform::CheckFileForWriting(m.file.Target());
            if (why.status == velkor::platform::FileWriteStatus::NotRegular)
                Fail(m.path, why);
        }
    }
    if (!failures_.empty()) {
        Abandon();
        return false;
    }
    // The files started last (the signals) go first and the first ones (the
    // report) last. In a claimed folder the journal names them all before
    // the first rename: a program killed among the renames leaves them to
    // the next claim, which puts the rest in place.
    const std::string journal = claimed_.empty() ? std::string() : claimed_ + kJournalName;
    if (!journal.empty()) {
        std::string bytes(kJournalHead);
        for (auto m = members_.rbegin(); m != members_.rend(); ++m) {
            if (m->superseded)
                continue;
            std::error_code ec;
            (bytes += fs::absolute(m->file.TemporaryPath(), ec).string()) += '\0';
            (bytes += fs::absolute(m->file.Target(), ec).string()) += '\0';
        }
        (bytes += kJournalEnd) += '\0';
        const velkor::platform::WritableFile written =
            failures_.empty() ? velkor::platform::ReplaceFileWhole(journal, bytes)
                              : velkor::platform::WritableFile{};
        if (!written)
            Fail(journal, written);
        if (!failures_.empty()) {
            Abandon();
            return false;
        }
    }
    std::size_t placed = 0;
    if (g_placedHook != nullptr)
        g_placedHook(placed);
    for (auto m = members_.rbegin(); m != members_.rend(); ++m) {
        if (m->superseded)
            continue;
        if (!m->file.Commit())
            Fail(m->path, m->file.Failure());
        else if (g_placedHook != nullptr)
            g_placedHook(++placed);
    }
    if (!journal.empty())
        ::unlink(journal.c_str());
    members_.clear();
    byTarget_.clear();
    madeFolders_.clear();
    done_ = committed_ = true;
    Release();
    return failures_.empty();
}

void OutputSet::Abandon() {
    if (done_)
        return;
    for (auto& m : members_)
        m.file.Abandon();
    members_.clear();
    byTarget_.clear();
    // Only the folders the set made, and only when nothing else is in them.
    std::error_code ec;
    for (const auto& folder : madeFolders_)
        fs::remove(folder, ec);
    madeFolders_.clear();
    done_ = true;
    Release();
}

}  // namespace seismic
