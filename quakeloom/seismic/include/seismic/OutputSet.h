// Files that belong together: a calculation's report, headers and signals, or
// the example's files. Each is written as a new file beside its place and
// waits there; Commit puts them all in place only when every one was written.
// Otherwise the earlier files all stay as they were, the new ones go, and the
// failures say which file failed and why. In a claimed folder a journal
// makes the renames one step: a program killed among them leaves the rest to
// the next claim of the folder, which puts them in place.
#pragma once

#include <deque>
#include <functional>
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

// What a set killed among its renames had left in a folder, and what was
// done with it: its files, all written whole, put in place.
struct InterruptedSet {
    bool found = false;                  // a set had been left there
    int placed = 0;                      // its files put in place now
    std::vector<WriteFailure> failures;  // those that could not be
};

enum class FolderClaim {
    Taken,
    Busy,    // another set of ours (a second program) is writing there
    Failed,  // the folder cannot be made or opened (the failure recorded)
};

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
    // Makes `folder` (as MakeFolder) and holds it for this set until it is
    // put in place or dropped: another set that claims it meanwhile (another
    // program writing there) is Busy and must not start its files, whose
    // start would take this set's waiting files for a killed writer's. A set
    // a killed run left among its renames there is finished first
    // (Interrupted()). Commit then writes a journal in the folder before its
    // first rename and removes it after the last: a kill among the renames
    // leaves the set to be finished by the next claim of the folder. Every
    // file of the set must lie below `folder`.
    FolderClaim Claim(const std::string& folder);
    const InterruptedSet& Interrupted() const { return interrupted_; }
    // What a program does at its start for a folder it writes sets to: the
    // set a killed run left there among its renames is put in place, unless
    // another program holds the folder (it finishes it then).
    static InterruptedSet FinishInterrupted(const std::string& folder);
    // A set that puts files into `folder` and is not finished: killed among
    // its renames (its journal, in `folder` or a folder above it, names files
    // of `folder`), or being put in place by another program now (`busy`).
    // The files of such a folder may be half old, half new: a header beside
    // samples of another run. Empty `journal` when there is none.
    struct Unfinished {
        std::string journal;
        bool busy = false;
    };
    static Unfinished UnfinishedSetIn(const std::string& folder);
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
    // Drops the new file of every member written so far for which `keep`
    // holds: Commit leaves the file there as it is. The number dropped.
    int KeepEarlier(const std::function<bool(const Member&)>& keep);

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

    // The journal's name in a claimed folder.
    static constexpr char kJournalName[] = ".quakeloom-set";
    // Tests: called after each file Commit puts in place, with their count
    // so far (0 once the journal is written, before the first), so that a
    // test can end the program at a chosen point.
    static void SetPlacedHookForTests(void (*hook)(std::size_t placed));

private:
    // Releases the claimed folder.
    void Release();

    std::deque<Member> members_;
    std::map<std::string, Member*> byTarget_;
    std::vector<std::string> madeFolders_;  // deepest first
    std::vector<WriteFailure> failures_;
    bool done_ = false;  // put in place or dropped
    bool committed_ = false;
    std::string claimed_;  // the folder held, with a slash; empty when none
    int claimFd_ = -1;
    InterruptedSet interrupted_;
};

}  // namespace seismic
