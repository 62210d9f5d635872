// Files that belong together: a calculation's report, headers and signals, or
// the example's files. Each is written as a new file beside its place and
// waits there; Commit puts them all in place only when every one was written.
// Otherwise the earlier files all stay as they were, the new ones go, and the
// failures say which file failed and why.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "seismic/QuakeloomStrings.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/replace_file.h"

namespace seismic {

// A file that could not be written, and why.
struct WriteFailure {
    std::string path;
    velkor::platform::WritableFile why;
};

// "<path>: <why>" in the language.
std::string DescribeWriteFailure(const WriteFailure& failure, Language language);

class OutputSet {
public:
    struct Member {
        std::string path;  // as the caller named it
        velkor::platform::FileReplacement file;
        bool superseded = false;  // a later member replaces the same file
    };

    OutputSet() = default;
    // Drops what was not put in place.
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Creates `folder` with its parents; the folders it made go again (when
    // empty) if the set is dropped. False, the failure recorded, when it
    // cannot be made.
    bool MakeFolder(const std::string& folder);
    // Starts the new file for `path`; null, the failure recorded, when it
    // cannot be (something else than a regular file there, no room ...). A
    // file started again is the later one.
    Member* Start(const std::string& path);
    // The member is written: its file waits, holding no descriptor, under
    // its temporary name, where a writer of ours may also replace it whole.
    // False, the failure recorded, when it could not be kept.
    bool Finish(Member& member);
    // `bytes` as the whole new file for `path`.
    bool Add(const std::string& path, std::string_view bytes);
    // A member a writer of ours could not write.
    void Fail(const std::string& path, const velkor::platform::WritableFile& why);

    bool Failed() const { return !failures_.empty(); }
    // Nothing of the set was put in place (so far): the earlier files are
    // all as they were.
    bool EarlierKept() const { return !committed_; }
    const std::vector<WriteFailure>& Failures() const { return failures_; }
    std::size_t Size() const { return members_.size(); }

    // Puts every file in place when none failed; otherwise drops them all.
    // True when the whole set is in place.
    bool Commit();
    void Abandon();

private:
    std::deque<Member> members_;
    std::map<std::string, Member*> byTarget_;
    std::vector<std::string> madeFolders_;  // deepest first
    std::vector<WriteFailure> failures_;
    bool done_ = false;  // put in place or dropped
    bool committed_ = false;
};

}  // namespace seismic
