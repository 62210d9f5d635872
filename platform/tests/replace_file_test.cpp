#include "velkor/platform/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "velkor/platform/atomic_file.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

using velkor::testing::FifoTrap;
using velkor::testing::FileSizeLimit;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

mode_t PermissionsOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(ReplaceFile, TheNewFileTakesThePlaceOnlyWhenWhole) {
    TempDir dir;
    const std::string file = dir / "f";
    WriteFile(file, std::string(10000, 'x'));
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    {
        FileReplacement out(file);
        ASSERT_TRUE(out) << FileWriteFailureInEnglish(out.Failure());
        EXPECT_TRUE(out.Write("new "));
        EXPECT_TRUE(out.Write("bytes"));
        // Until the commit readers see the earlier file.
        EXPECT_EQ(ReadFile(file), std::string(10000, 'x'));
        EXPECT_EQ(Names(dir.Path()).size(), 2u);
        ASSERT_TRUE(out.Commit());
        EXPECT_TRUE(out.Commit());
    }
    EXPECT_EQ(ReadFile(file), "new bytes");
    EXPECT_EQ(PermissionsOf(file), 0640u);
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"f"});

    EXPECT_TRUE(ReplaceFileWhole(file, "given mode", 0600));
    EXPECT_EQ(PermissionsOf(file), 0600u);
    const mode_t mask = umask(027);
    EXPECT_TRUE(ReplaceFileWhole(dir / "new", "a new file"));
    umask(mask);
    EXPECT_EQ(PermissionsOf(dir / "new"), 0640u);
    EXPECT_EQ(ReadFile(dir / "new"), "a new file");
}

// The stamp of what a write put in place tells it from a file another program
// puts there right after, however soon: a rename over it, or a write into it
// of the same length.
TEST(ReplaceFile, TheWrittenStampTellsTheFileFromOneWrittenRightAfter) {
    TempDir dir;
    const std::string file = dir / "list";
    FileStamp written;
    ASSERT_TRUE(WriteFileAtomically(file, "ours", std::nullopt, &written));
    EXPECT_TRUE(written.Exists);
    // The rename changes only its inode's change time.
    const FileStamp placed = StampFile(file);
    EXPECT_EQ(written.Inode, placed.Inode);
    EXPECT_EQ(written.Size, placed.Size);
    EXPECT_EQ(written.ModifiedNs, placed.ModifiedNs);

    WriteFile(dir / "theirs", "them");
    ASSERT_EQ(rename((dir / "theirs").c_str(), file.c_str()), 0);
    EXPECT_NE(written.Inode, StampFile(file).Inode);

    ASSERT_TRUE(WriteFileAtomically(file, "ours", std::nullopt, &written));
    const timespec later[2] = {{0, UTIME_OMIT}, {written.ModifiedNs / 1'000'000'000 + 1, 0}};
    WriteFile(file, "them");  // in place, as an editor that keeps the file may
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    const FileStamp now = StampFile(file);
    EXPECT_EQ(written.Inode, now.Inode);
    EXPECT_NE(written.ModifiedNs, now.ModifiedNs);
}

// A full disk (a size limit here), a replacement abandoned, a folder that
// cannot be written: the earlier file stays whole, nothing is left beside it,
// and the failure says why.
TEST(ReplaceFile, AFailureKeepsTheEarlierFileAndSaysWhy) {
    TempDir dir;
    const std::string file = dir / "f";
    const std::string earlier(16000, 'e');
    WriteFile(file, earlier);
    {
        FileSizeLimit limit(10240);
        FileReplacement out(file);
        EXPECT_FALSE(out.Write(std::string(20000, 'n')));
        EXPECT_FALSE(out.Write("more"));
        EXPECT_FALSE(out.Commit());
        EXPECT_EQ(out.Failure().status, FileWriteStatus::Failed);
        EXPECT_EQ(out.Failure().error, EFBIG);
        EXPECT_EQ(DescribeFileWriteFailure(out.Failure()), WriteErrorInRussian(EFBIG));
    }
    EXPECT_EQ(ReadFile(file), earlier);
    {
        FileReplacement out(file);
        out.Write("abandoned");
    }
    EXPECT_EQ(ReadFile(file), earlier);
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"f"});

    const WritableFile missing = ReplaceFileWhole(dir / "missing/f", "bytes");
    EXPECT_EQ(missing.status, FileWriteStatus::Failed);
    EXPECT_EQ(missing.error, ENOENT);
    if (geteuid() != 0) {
        std::filesystem::create_directory(dir / "locked");
        WriteFile(dir / "locked/f", "kept");
        ASSERT_EQ(chmod((dir / "locked").c_str(), 0500), 0);
        const WritableFile refused = ReplaceFileWhole(dir / "locked/f", "bytes");
        chmod((dir / "locked").c_str(), 0700);
        EXPECT_EQ(refused.error, EACCES);
        EXPECT_EQ(ReadFile(dir / "locked/f"), "kept");
    }
}

// A link stays a link, and the new file is made beside the file it names.
TEST(ReplaceFile, ALinkStaysALinkAndItsFileIsReplaced) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    WriteFile(dir / "real/f", "old");
    std::filesystem::create_symlink("real/f", dir / "link");
    FileReplacement out(dir / "link");
    EXPECT_EQ(out.Target(), dir / "real/f");
    out.Write("via the link");
    // The temporary is beside the file, not the link.
    EXPECT_EQ(Names(dir / "real").size(), 2u);
    ASSERT_TRUE(out.Commit());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(ReadFile(dir / "real/f"), "via the link");
    EXPECT_EQ(Names(dir / "real"), std::set<std::string>{"f"});
}

TEST(ReplaceFile, WhatIsNotARegularFileIsRefusedAndLeftAsItIs) {
    TempDir dir;
    FifoTrap fifo(dir / "fifo");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink("fifo", dir / "to-fifo");
    std::filesystem::create_symlink("/dev/null", dir / "to-null");
    for (const std::string& path : {fifo.Path(), dir / "to-fifo", dir / "folder", dir / "to-null",
                                    std::string("/dev/null")}) {
        WritableFile why;
        EXPECT_TRUE(fifo.ReturnsByItself([&] { why = ReplaceFileWhole(path, "bytes"); })) << path;
        EXPECT_EQ(why.status, FileWriteStatus::NotRegular) << path;
    }
    EXPECT_EQ(std::filesystem::status(fifo.Path()).type(), std::filesystem::file_type::fifo);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "to-null"));
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"fifo", "folder", "to-fifo", "to-null"}));
}

// What a writer that was killed left is removed at the next replacement of
// the same file; a live writer's temporary, other files and other names stay.
TEST(ReplaceFile, TemporariesOfAKilledWriterGoAtTheNextWrite) {
    TempDir dir;
    const std::string file = dir / "devices.cfg";
    WriteFile(file, "earlier");
    // A writer killed mid-write.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileReplacement out(file);
        out.Write("half");
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFile(file), "earlier");
    ASSERT_EQ(Names(dir.Path()).size(), 2u);

    // One left by an earlier version of the writer, and what only looks alike.
    WriteFile(dir / ".devices.cfg.ioR7x0", "left");
    WriteFile(dir / ".devices.cfg.ioR7x", "not ours: five letters");
    WriteFile(dir / ".devices.cfg.ioR7-0", "not ours: a dash");
    WriteFile(dir / ".other.cfg.ioR7x0", "another file's");
    std::filesystem::create_directory(dir / ".devices.cfg.Folder");
    std::filesystem::create_symlink("devices.cfg", dir / ".devices.cfg.Linked");
    FileReplacement live(file);
    ASSERT_TRUE(live);
    const std::set<std::string> kept = {
        ".devices.cfg.ioR7x",  ".devices.cfg.ioR7-0", ".other.cfg.ioR7x0",
        ".devices.cfg.Folder", ".devices.cfg.Linked", "devices.cfg",
    };
    std::set<std::string> now = Names(dir.Path());
    // The live writer's own temporary is the one name beyond those kept.
    for (const auto& k : kept)
        EXPECT_EQ(now.erase(k), 1u) << k;
    ASSERT_EQ(now.size(), 1u);
    const std::string liveTemp = *now.begin();

    // Another writer of the same file meanwhile: the live one's stays.
    EXPECT_EQ(RemoveLeftTemporaries(file), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / liveTemp));
    live.Write("live");
    ASSERT_TRUE(live.Commit());
    EXPECT_EQ(ReadFile(file), "live");
    EXPECT_EQ(Names(dir.Path()), kept);
    EXPECT_TRUE(WriteFileAtomically(file, "atomic"));
    EXPECT_EQ(Names(dir.Path()), kept);
}

std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
}

// A file of a set waits parked, holding no descriptor, and goes in place at
// its commit with what a writer of ours left under its temporary name; one
// abandoned, or taken by the cleaner meanwhile, leaves the earlier file.
TEST(ReplaceFile, AParkedFileGoesInPlaceOnlyAtItsCommit) {
    TempDir dir;
    const std::string file = dir / "f";
    WriteFile(file, "earlier");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const std::size_t descriptors = OpenDescriptors();
    {
        FileReplacement out(file);
        ASSERT_TRUE(out.Write("new"));
        ASSERT_TRUE(out.Park());
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_FALSE(out.Write("more"));
        EXPECT_EQ(ReadFile(out.TemporaryPath()), "new");
        EXPECT_EQ(ReadFile(file), "earlier");
        // Another writer of ours replaces the parked file whole.
        ASSERT_TRUE(ReplaceFileWhole(out.TemporaryPath(), "rewritten"));
        ASSERT_TRUE(out.Commit());
    }
    EXPECT_EQ(ReadFile(file), "rewritten");
    EXPECT_EQ(PermissionsOf(file), 0640u);
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"f"});

    {
        FileReplacement out(file);
        out.Write("dropped");
        ASSERT_TRUE(out.Park());
    }
    EXPECT_EQ(ReadFile(file), "rewritten");
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"f"});

    FileReplacement out(file);
    out.Write("taken");
    ASSERT_TRUE(out.Park());
    EXPECT_EQ(RemoveLeftTemporaries(file), 1);
    EXPECT_FALSE(out.Commit());
    EXPECT_EQ(out.Failure().error, ENOENT);
    EXPECT_EQ(ReadFile(file), "rewritten");
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"f"});
}

// A writer killed while it replaced a parked temporary whole (the header
// writer of a set) leaves a temporary of that temporary: it goes at the next
// write of the file too, unless a live writer holds it.
TEST(ReplaceFile, TemporariesOfATemporaryGoToo) {
    TempDir dir;
    const std::string file = dir / "sig0007.anp";
    WriteFile(file, "earlier");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileReplacement out(file);
        out.Write("new");
        out.Park();
        FileReplacement header(out.TemporaryPath());
        header.Write("half");
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(Names(dir.Path()).size(), 3u);
    WriteFile(dir / "..sig0007.anp.ab12CD.ef34GH.x", "not ours: one more part");
    WriteFile(dir / "..sig0007.anp.ab12CD", "not ours: one part short");
    // A live writer of a temporary's temporary keeps its file.
    FileReplacement heldOuter(dir / ".sig0007.anp.Held00");
    ASSERT_TRUE(heldOuter.Write("x") && heldOuter.Commit());
    FileReplacement held(dir / ".sig0007.anp.Held00");
    ASSERT_TRUE(held);
    const std::string heldName = std::filesystem::path(held.TemporaryPath()).filename();
    ASSERT_TRUE(heldName.starts_with("..sig0007.anp.Held00.")) << heldName;

    EXPECT_EQ(RemoveLeftTemporaries(file), 3);
    EXPECT_EQ(Names(dir.Path()),
              (std::set<std::string>{"sig0007.anp", "..sig0007.anp.ab12CD.ef34GH.x",
                                     "..sig0007.anp.ab12CD", heldName}));
    EXPECT_EQ(ReadFile(file), "earlier");
}

// A file parked whole by a writer killed before its commit is put in place
// later with the earlier file's mode; nothing but a temporary of that very
// file is ever renamed, and never over what is not a regular file.
TEST(ReplaceFile, AParkedFileOfAKilledWriterIsPutInPlaceLater) {
    TempDir dir;
    const std::string file = dir / "sig0001.ana";
    WriteFile(file, "earlier");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    std::string parked;
    {
        FileReplacement out(file);
        ASSERT_TRUE(out.Write("new") && out.Park());
        parked = out.TemporaryPath();
        ASSERT_EQ(::link(parked.c_str(), (parked + "-kept").c_str()), 0);  // as a kill leaves it
    }
    ASSERT_EQ(::rename((parked + "-kept").c_str(), parked.c_str()), 0);
    WriteFile(dir / "other", "x");
    WriteFile(dir / ".other.Ab12Cd", "another file's");
    struct Case {
        std::string temporary, target;
        int error;
    };
    const Case refused[] = {
        {dir / ".other.Ab12Cd", file, EINVAL},        // a temporary of another file
        {dir / "other", file, EINVAL},                // no temporary at all
        {dir / ".sig0001.ana.Zz99Zz", file, ENOENT},  // already put in place
    };
    for (const Case& c : refused) {
        const WritableFile placed = PlaceParkedFile(c.temporary, c.target);
        EXPECT_FALSE(placed) << c.temporary;
        EXPECT_EQ(placed.error, c.error) << c.temporary;
    }
    EXPECT_EQ(ReadFile(file), "earlier");
    ASSERT_TRUE(PlaceParkedFile(parked, file));
    EXPECT_EQ(ReadFile(file), "new");
    EXPECT_EQ(PermissionsOf(file), 0640u);
    EXPECT_FALSE(std::filesystem::exists(parked));

    // A FIFO that took the file's place meanwhile stays; the parked file goes.
    FileReplacement out(dir / "report.txt");
    ASSERT_TRUE(out.Write("report") && out.Park());
    FifoTrap fifo(dir / "report.txt");
    ASSERT_TRUE(fifo.Made());
    const WritableFile placed = PlaceParkedFile(out.TemporaryPath(), dir / "report.txt");
    EXPECT_EQ(placed.status, FileWriteStatus::NotRegular);
    EXPECT_FALSE(std::filesystem::exists(out.TemporaryPath()));
}

TEST(ReplaceFile, TheAtomicWriterCleansUpToo) {
    TempDir dir;
    const std::string file = dir / "settings.ini";
    WriteFile(dir / ".settings.ini.Ab12Cd", "left by a kill");
    ASSERT_TRUE(WriteFileAtomically(file, "whole"));
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"settings.ini"});
}

// A file and a link to a FIFO take turns at the name: opening the name never
// opens the FIFO (its reader would see a writer come and go), whatever the
// moment of the swap.
TEST(FileWrite, OpeningNeverOpensWhatALinkSwappedInNames) {
    TempDir dir;
    FifoTrap fifo(dir / "fifo");
    ASSERT_TRUE(fifo.Made());
    const int reader = open(fifo.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string name = dir / "out";
    const std::string other = dir / "other";
    WriteFile(name, "");
    std::filesystem::create_symlink("fifo", other);
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop)
            renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < 2000; ++i) {
        const WritableFile file = OpenFileForWriting(name, WriteMode::Append);
        if (file.fd >= 0) {
            struct stat st {};
            EXPECT_EQ(fstat(file.fd, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            close(file.fd);
        }
    }
    stop = true;
    swapper.join();
    pollfd p{reader, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a writer opened the FIFO";
    close(reader);
}

}  // namespace
}  // namespace velkor::platform
