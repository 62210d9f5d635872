// Finding and checking a device's firmware file in an update folder, over
// files the image builder writes into a temporary folder.
#include "buscore/modules/FirmwareFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/nxxx/FirmwareImage.h"
#include "velkor/testing/TempDir.h"

namespace {

using velkor::sim::FirmwareImageSpec;
using Flaw = FirmwareImageSpec::Flaw;

// `strncpy` pads a shorter name with zeros. A 16-character name would fill the field with no
// terminating zero, which is the case the prefix test builds by hand.
DeviceVersionInfo Device(const char* board, std::uint16_t major) {
    DeviceVersionInfo v;
    v.major = major;
    std::strncpy(v.boardName, board, sizeof v.boardName);
    return v;
}

FirmwareImageSpec Spec(const char* board = "KivN109i", std::uint16_t major = 1,
                       Flaw flaw = Flaw::None, std::uint16_t minor = 0) {
    FirmwareImageSpec s;
    s.board = board;
    s.major = major;
    s.minor = minor;
    s.flaw = flaw;
    return s;
}

struct File {
    std::string name;
    FirmwareImageSpec spec;
};

struct Outcome {
    bool found = false;
    bool folderMissing = false;
    bool noFile = false;
    bool damaged = false;
    std::uint16_t major = 0;  // of the version record
    std::uint16_t minor = 0;
    std::string file;  // the file examined last
};

// Runs one search and gathers its flags, the major and minor of the version record, and the file
// name from `GetPath`. An empty path gives an empty name.
Outcome Find(const std::string& folder, const DeviceVersionInfo& device) {
    CFirmwareFile f;
    f.FindForDevice(folder, device);
    return {f.IsFound(),
            f.IsFolderMissing(),
            f.IsFileMissing(),
            f.IsDamaged(),
            f.GetVersionInfo().major,
            f.GetVersionInfo().minor,
            std::filesystem::path(f.GetPath()).filename().string()};
}

TEST(FirmwareFile, SelectsTheFileOfTheDevicesBoardAndMajor) {
    const DeviceVersionInfo n109i = Device("KivN109i", 1);
    // The version record and the name follow the last file examined, even without a match. A file
    // of another major reports major 2 and is neither damaged nor missing. Among valid files the
    // first by name wins, so `_a` is taken before `_b`. A damaged file seen before a valid one
    // leaves both found and damaged set.
    const struct {
        const char* name;
        std::vector<File> files;
        Outcome expected;
    } cases[] = {
        {"a valid file",
         {{"KivN109i_v1.upd", Spec()}},
         {true, false, false, false, 1, 0, "KivN109i_v1.upd"}},
        {"letters in any case",
         {{"KIVN109I.UPD", Spec()}},
         {true, false, false, false, 1, 0, "KIVN109I.UPD"}},
        {"no file", {}, {false, false, true, false, 0, 0, ""}},
        {"only another board's files",
         {{"KivN110.upd", Spec("KivN110")}},
         {false, false, true, false, 0, 0, ""}},
        {"descriptor CRC",
         {{"KivN109i.upd", Spec("KivN109i", 1, Flaw::DescriptorCrc)}},
         {false, false, false, true, 0, 0, "KivN109i.upd"}},
        {"code CRC",
         {{"KivN109i.upd", Spec("KivN109i", 1, Flaw::CodeCrc)}},
         {false, false, false, true, 0, 0, "KivN109i.upd"}},
        {"short",
         {{"KivN109i.upd", Spec("KivN109i", 1, Flaw::Short)}},
         {false, false, false, true, 0, 0, "KivN109i.upd"}},
        {"long",
         {{"KivN109i.upd", Spec("KivN109i", 1, Flaw::Long)}},
         {false, false, false, true, 0, 0, "KivN109i.upd"}},
        {"code length past the image",
         {{"KivN109i.upd", Spec("KivN109i", 1, Flaw::CodeLengthPastImage)}},
         {false, false, false, true, 0, 0, "KivN109i.upd"}},
        {"another major only",
         {{"KivN109i.upd", Spec("KivN109i", 2)}},
         {false, false, false, false, 2, 0, "KivN109i.upd"}},
        // The name fits the pattern, the descriptor names another board.
        {"another board behind the pattern",
         {{"KivN109i-x.upd", Spec("KivN109iX")}},
         {false, false, false, false, 0, 0, "KivN109i-x.upd"}},
        {"the first of two valid files by name",
         {{"KivN109i_b.upd", Spec("KivN109i", 1, Flaw::None, 2)},
          {"KivN109i_a.upd", Spec("KivN109i", 1, Flaw::None, 1)}},
         {true, false, false, false, 1, 1, "KivN109i_a.upd"}},
        {"a damaged file, then a valid one",
         {{"KivN109i_1.upd", Spec("KivN109i", 1, Flaw::CodeCrc)},
          {"KivN109i_2.upd", Spec("KivN109i", 1, Flaw::None, 7)}},
         {true, false, false, true, 1, 7, "KivN109i_2.upd"}},
        {"another major, then the right one",
         {{"KivN109i_1.upd", Spec("KivN109i", 3)},
          {"KivN109i_2.upd", Spec("KivN109i", 1, Flaw::None, 4)}},
         {true, false, false, false, 1, 4, "KivN109i_2.upd"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so no case sees another's files.
        velkor::testing::TempDir dir;
        for (const auto& f : c.files)
            ASSERT_TRUE(velkor::sim::WriteFirmwareFile(dir / f.name, f.spec)) << c.name;
        const Outcome o = Find(dir.Path(), n109i);
        EXPECT_EQ(o.found, c.expected.found) << c.name;
        EXPECT_EQ(o.folderMissing, c.expected.folderMissing) << c.name;
        EXPECT_EQ(o.noFile, c.expected.noFile) << c.name;
        EXPECT_EQ(o.damaged, c.expected.damaged) << c.name;
        EXPECT_EQ(o.major, c.expected.major) << c.name;
        EXPECT_EQ(o.minor, c.expected.minor) << c.name;
        EXPECT_EQ(o.file, c.expected.file) << c.name;
    }

    velkor::testing::TempDir dir;
    // A missing folder sets only the folder flag, not the no-file flag.
    const Outcome missing = Find(dir / "absent", n109i);
    EXPECT_TRUE(missing.folderMissing);
    EXPECT_FALSE(missing.noFile);
}

TEST(FirmwareFile, ABoardNameThatIsNoPlainPrefixSelectsNothing) {
    velkor::testing::TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(dir / "sub/x.upd", Spec("x")));
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(dir / "..x.upd", Spec("..x")));
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(dir / "K1x.upd", Spec("K?x")));
    // These names carry path parts, wildcard or escape characters, a control byte, or nothing at
    // all. None of them may select a file, not even `sub/x.upd`, `..x.upd`, or `K1x.upd`, which
    // such names could reach if taken as a path or a pattern.
    for (const char* board : {"", "sub/", "..", "..x", "K?x", "*", "K[1]x", "K\\x", "K\x01x"}) {
        const Outcome o = Find(dir.Path(), Device(board, 1));
        EXPECT_TRUE(o.noFile) << board;
        EXPECT_FALSE(o.found) << board;
        EXPECT_TRUE(o.file.empty()) << board;
    }
    // Sixteen characters without a terminating zero are the whole name.
    DeviceVersionInfo full = Device("", 1);
    // All 16 bytes are filled, so no terminating zero is left in the field.
    std::memcpy(full.boardName, "ABCDEFGHIJKLMNOP", 16);
    ASSERT_TRUE(
        velkor::sim::WriteFirmwareFile(dir / "ABCDEFGHIJKLMNOP.upd", Spec("ABCDEFGHIJKLMNOP")));
    EXPECT_TRUE(Find(dir.Path(), full).found);
}

TEST(FirmwareFile, FilesThatAreNoRegularFilesAreDamagedAndNeverBlock) {
    velkor::testing::TempDir dir;
    std::filesystem::create_directory(dir / "KivN109i_dir.upd");
    // Opening a fifo for reading waits for a writer, so the test would hang if the search opened
    // it that way.
    ASSERT_EQ(mkfifo((dir / "KivN109i_fifo.upd").c_str(), 0600), 0);
    const Outcome o = Find(dir.Path(), Device("KivN109i", 1));
    EXPECT_FALSE(o.found);
    EXPECT_TRUE(o.damaged);

    CFirmwareFile f;
    // A missing file reads as -1 and a file that is not regular as -2. Otherwise the result is the
    // byte count, here 16 past the image size.
    EXPECT_EQ(f.ReadFile(dir / "nothing.upd"), -1);
    EXPECT_EQ(f.ReadFile(dir / "KivN109i_fifo.upd"), -2);
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(dir / "long.upd", Spec("KivN109i", 1, Flaw::Long)));
    EXPECT_EQ(f.ReadFile(dir / "long.upd"), static_cast<int>(CFirmwareFile::kImageSize + 16));
}

TEST(FirmwareFile, CopiesOnlyWhatLiesInTheImage) {
    velkor::testing::TempDir dir;
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(dir / "KivN109i.upd", Spec()));
    CFirmwareFile f;
    f.FindForDevice(dir.Path(), Device("KivN109i", 1));
    ASSERT_TRUE(f.IsFound());
    // Rebuilds the same image from the same spec to compare against what was copied.
    const auto image = velkor::sim::BuildFirmwareImage(Spec());
    std::uint8_t block[128] = {};
    // A copy must lie wholly inside the image: the last 128 bytes pass, but one byte further
    // fails. An offset near the 32-bit top is refused as well, even though it would wrap around in
    // 32-bit sums.
    ASSERT_TRUE(f.CopyImage(CFirmwareFile::kImageSize - 128, 128, block));
    EXPECT_EQ(0, std::memcmp(block, image.data() + CFirmwareFile::kImageSize - 128, 128));
    EXPECT_FALSE(f.CopyImage(CFirmwareFile::kImageSize - 127, 128, block));
    EXPECT_FALSE(f.CopyImage(0xFFFFFFFFu, 2, block));
}

}  // namespace
