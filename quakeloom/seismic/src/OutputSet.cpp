#include "seismic/OutputSet.h"

#include <cerrno>
#include <filesystem>

namespace seismic {

namespace fs = std::filesystem;

std::string DescribeWriteFailure(const WriteFailure& failure, Language language) {
    return failure.path + ": " +
           (language == Language::Russian
                ? velkor::platform::DescribeFileWriteFailure(failure.why)
                : velkor::platform::FileWriteFailureInEnglish(failure.why));
}

OutputSet::~OutputSet() {
    Abandon();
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
    // report) last, so a program killed among the renames leaves no report
    // that speaks of signals not yet there.
    for (auto m = members_.rbegin(); m != members_.rend(); ++m)
        if (!m->superseded && !m->file.Commit())
            Fail(m->path, m->file.Failure());
    members_.clear();
    byTarget_.clear();
    madeFolders_.clear();
    done_ = committed_ = true;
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
}

}  // namespace seismic
