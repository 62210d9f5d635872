// Outputs written whole or not at all: the bytes go to a new file beside the
// target (beside the file a symbolic link names, so the link stays one), which
// is flushed and renamed over the target only when everything was written. A
// full disk, a size limit or a kill mid-write leave the earlier file as it was.
//
// The temporary is ".<name>.XXXXXX" beside the target, held under an
// exclusive flock while it is written. A writer that was killed leaves it
// behind unlocked: the next replacement of the same target removes such
// leftovers (only ours: regular files of our user, by that name or as the
// temporary of such a temporary, that no live writer holds).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "velkor/platform/file_settle.h"
#include "velkor/platform/file_write.h"

namespace velkor::platform {

class FileReplacement {
public:
    FileReplacement() = default;
    // Starts replacing `path`. A folder, a FIFO, a device or a socket there
    // is refused (status NotRegular) and left as it is. `mode` gives the new
    // file's permissions; without it the file keeps those of the file it
    // replaces, and a new one gets 0666 less the umask.
    explicit FileReplacement(const std::string& path, std::optional<mode_t> mode = std::nullopt);
    // Abandons a replacement that was not committed: the temporary goes.
    ~FileReplacement();
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Nothing has failed so far.
    explicit operator bool() const { return failure_.status == FileWriteStatus::Ok; }

    // Appends to the new file; false once any step failed (the later writes
    // do nothing).
    bool Write(std::string_view bytes);
    // Flushes the new file and puts it in the target's place. False (the
    // earlier file untouched, no temporary left) when it or any earlier step
    // failed.
    bool Commit();
    // For a set of files put in place together once all are written: flushes
    // the new file and gives up its descriptor and lock, so that a set of
    // hundreds holds none. The file waits under TemporaryPath(), where a
    // writer of ours may replace it whole, until Commit or Abandon; the
    // cleaner of leftovers may take it meanwhile (Commit then fails). False,
    // the new file dropped, when it or an earlier step failed.
    bool Park();
    // Drops the new file; the earlier one stays.
    void Abandon();

    // Why a step failed: the status and errno, as the file writers report them
    // (FileWriteFailureInEnglish, DescribeFileWriteFailure).
    const WritableFile& Failure() const { return failure_; }
    // The file that is replaced (through links).
    const std::string& Target() const { return target_; }
    // After a Commit: the stamp of the file it put in place, as it was put
    // there. A reader that compares it with what stands at the path later
    // sees a change another program made since, however soon it came.
    const FileStamp& Written() const { return written_; }
    // The new file's name until it is put in place or dropped.
    const std::string& TemporaryPath() const { return temp_; }

private:
    friend bool WriteFileAtomically(const std::string&, std::string_view, std::optional<mode_t>,
                                    FileStamp*);
    FileReplacement(const std::string& path, std::optional<mode_t> mode, bool refuseNotRegular);
    void Start(const std::string& path);
    void Fail(int error);

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    std::optional<mode_t> mode_;
    bool regularOnly_ = true;
    bool parked_ = false;
    bool committed_ = false;
    FileStamp written_;
    WritableFile failure_;
};

// `bytes` as the whole new content of `path`, through a FileReplacement: Ok,
// or why the earlier file was kept.
WritableFile ReplaceFileWhole(const std::string& path, std::string_view bytes,
                              std::optional<mode_t> mode = std::nullopt);

// Puts in place a file that a replacement of `target` (through links) had
// written whole and parked when its writer was killed, before its commit: a
// set of files that had all been written and was being put in place. Only a
// regular file of ours named as a temporary of `target`, and only over a
// regular file or nothing; it gets the mode of the file it replaces. Ok, or
// why not (ENOENT: it is not there, already put in place or removed).
WritableFile PlaceParkedFile(const std::string& temporary, const std::string& target);

// Removes the temporaries that replacements of `path` (through links) left
// behind when their writer was killed, and those of a writer that was
// replacing such a temporary whole; one still held by a live writer stays.
// Done by every replacement before it starts; the number removed.
int RemoveLeftTemporaries(const std::string& path);

}  // namespace velkor::platform
