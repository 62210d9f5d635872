// The FAT layer against file systems that dosfstools made: what it writes,
// mtools reads back and fsck.fat finds consistent; what mtools wrote, it reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "n104_support.h"
#include "velkor/devicemanager/n104/fat.h"
#include "velkor/devicemanager/n104/volumes.h"
#include "velkor/testing/TempDir.h"

namespace {

using n104test::ImageDevice;
using n104test::Mtools;
using n104test::RawImage;
using n104test::RunTool;
using velkor::fat::status;
using velkor::testing::TempDir;
namespace fat = velkor::fat;

// Exercises fat::volume and fat::file over ImageDevice, a sector device backed by an image file,
// across FAT12, FAT16, FAT32 and a FAT16 image inside a partition. Each test makes an image with
// mkfs.fat, often fills it with mtools and damages it through RawImage, then mounts a volume and
// opens, writes, reads and closes files. The resulting image is judged with mtype, mdir, md5sum or
// fsck.fat. WriteFile and ReadFile wrap the open, transfer and close steps and return the first
// failing status. Tests on damaged images require a corrupt status and an unchanged md5, so
// nothing is written before a refusal. The last test covers volume prefixes, registration and the
// sector callbacks. kIni is the settings text that most tests write as file content.
const std::string kIni = "[rec_param]\ncycle_rec=1\nfile_size=100\n[auto_start]\nall=0\n";

// The do/while makes the macro one statement; GTEST_SKIP returns from the test body that uses it.
#define SKIP_WITHOUT_TOOLS()                                                        \
    do {                                                                            \
        if (const std::string missing = n104test::MissingTools(); !missing.empty()) \
            GTEST_SKIP() << "needs dosfstools and mtools; missing: " << missing;    \
    } while (0)

// One image kind: its mkfs options, its size in KiB, the type that mount must report, and where
// its partition starts.
struct Layout {
    const char* name;
    std::vector<std::string> mkfs;  // options besides -C FILE KB
    int kilobytes;
    // The type that volume::type must report after mount.
    fat::fat_type type;
    std::uint64_t partitionSector;  // 0: no partition table
};

// Fat12(), Fat16(), Fat32() and kLayouts[3] index into this array, so its order must stay as it
// is.
const Layout kLayouts[] = {
    {"FAT12", {"-F", "12"}, 1440, fat::fat_type::fat12, 0},
    {"FAT16", {"-F", "16"}, 16384, fat::fat_type::fat16, 0},
    {"FAT32", {"-F", "32", "-s", "1"}, 40000, fat::fat_type::fat32, 0},
    {"FAT16 in a partition", {"-F", "16"}, 16384, fat::fat_type::fat16, 63},
};

// Makes the image; with a partition, a table whose first entry starts at
// `partitionSector` and the file system made there.
bool MakeImage(const std::string& path, const Layout& l) {
    std::vector<std::string> args{"mkfs.fat"};
    args.insert(args.end(), l.mkfs.begin(), l.mkfs.end());
    // With a partition, the file is sized first to hold the leading sectors plus the file system.
    // Sector 0 then gets a one-entry table, and mkfs.fat runs at the offset without -C, because
    // the file already exists.
    if (l.partitionSector != 0) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // For the partitioned layout: 63*512 + 16384*1024 = 32256 + 16777216 bytes.
        const std::uint64_t bytes = (l.partitionSector * 512) + std::uint64_t(l.kilobytes) * 1024;
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
            return false;
        std::uint8_t mbr[512] = {};
        // The first partition entry sits at byte 446 of sector 0. Bytes 8-11 of it hold the start
        // sector and bytes 12-15 the sector count.
        std::uint8_t* entry = mbr + 446;
        entry[4] = 0x06;
        const auto start = static_cast<std::uint32_t>(l.partitionSector);
        // kilobytes*2 counts 512-byte sectors: 16384 KiB gives 32768.
        const auto count = static_cast<std::uint32_t>(l.kilobytes * 2);
        std::memcpy(entry + 8, &start, 4);
        std::memcpy(entry + 12, &count, 4);
        // 0x55 0xAA closes the sector as the boot-sector signature.
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        const bool ok = pwrite(fd, mbr, 512, 0) == 512;
        close(fd);
        if (!ok)
            return false;
        // --offset is given in sectors; the path and the size in KiB follow as positional
        // arguments.
        args.insert(args.end(), {"--offset", std::to_string(l.partitionSector), path,
                                 std::to_string(l.kilobytes)});
    } else {
        args.insert(args.end(), {"-C", path, std::to_string(l.kilobytes)});
    }
    return RunTool(args) == 0;
}

status WriteFile(fat::volume& v, const std::string& path, const std::string& text) {
    fat::file f;
    // Create-always with write: an existing file is replaced, and a missing one is created.
    status s = v.open(f, path, fat::mode_write | fat::mode_create_always);
    if (s != status::ok)
        return s;
    std::size_t done = 0;
    s = f.write(text.data(), text.size(), done);
    // close always runs, so the handle is released even after a failed write; a write error wins
    // over the close status.
    const status closed = f.close();
    return s != status::ok ? s : closed;
}

status ReadFile(fat::volume& v, const std::string& path, std::string& text) {
    fat::file f;
    status s = v.open(f, path, fat::mode_read);
    if (s != status::ok)
        return s;
    // The buffer is sized from the file's size and trimmed to what one read returned. The close
    // result is dropped and the read status returned.
    text.assign(f.size(), '\0');
    std::size_t done = 0;
    s = f.read(text.data(), text.size(), done);
    text.resize(done);
    f.close();
    return s;
}

bool FsckClean(const std::string& image, const Layout& l, std::string* report = nullptr) {
    std::vector<std::string> args{"fsck.fat", "-n"};
    if (l.partitionSector != 0) {
        // fsck.fat has no offset: check a copy of the partition.
        const std::string part = image + ".part";
        if (RunTool({"dd", "if=" + image, "of=" + part, "bs=512",
                     "skip=" + std::to_string(l.partitionSector), "status=none"}) != 0)
            return false;
        args.push_back(part);
    } else {
        args.push_back(image);
    }
    return RunTool(args, report) == 0;
}

std::string Mtype(const std::string& image, const std::string& name, const Layout& l) {
    std::string out;
    // The byte offset lets mtools address the partition; a failure yields a marker that no content
    // equals.
    if (Mtools("mtype", image, {"::" + name}, &out, l.partitionSector * 512) != 0)
        return "<mtype failed>";
    return out;
}

class N104FatLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(N104FatLayouts, WritesConfigIniThatMtoolsReadsBackExactly) {
    SKIP_WITHOUT_TOOLS();
    const Layout& l = GetParam();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, l));
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    // mkfs.fat's type choice must agree with what mount detects from the boot record.
    EXPECT_EQ(v.type(), l.type);

    ASSERT_EQ(WriteFile(v, "config.ini", kIni), status::ok);
    EXPECT_EQ(Mtype(image, "config.ini", l), kIni);
    std::string listing;
    ASSERT_EQ(Mtools("mdir", image, {"::"}, &listing, l.partitionSector * 512), 0);
    // An 8.3 name in lower case: listed by its short name, whose case comes from byte 12.
    EXPECT_NE(listing.find("\nconfig   ini"), std::string::npos) << listing;
    std::string report;
    EXPECT_TRUE(FsckClean(image, l, &report)) << report;

    // Written again, larger then smaller: the old clusters go back to the free list.
    const std::string big(70000, 'x');
    // The upper-case name opens the file created as config.ini, so lookup ignores case for ASCII
    // names.
    ASSERT_EQ(WriteFile(v, "CONFIG.INI", big), status::ok);
    EXPECT_EQ(Mtype(image, "config.ini", l), big);
    ASSERT_EQ(WriteFile(v, "config.ini", kIni), status::ok);
    EXPECT_EQ(Mtype(image, "config.ini", l), kIni);
    EXPECT_TRUE(FsckClean(image, l, &report)) << report;

    std::string back;
    ASSERT_EQ(ReadFile(v, "config.ini", back), status::ok);
    EXPECT_EQ(back, kIni);
}

TEST_P(N104FatLayouts, LongNamesBothWays) {
    SKIP_WITHOUT_TOOLS();
    const Layout& l = GetParam();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, l));
    const std::uint64_t offset = l.partitionSector * 512;
    // A folder and a long-named file that mtools made.
    ASSERT_EQ(Mtools("mmd", image, {"::Записи прибора"}, nullptr, offset), 0);
    velkor::testing::WriteFile(dir / "src.txt", "from mtools\n");
    ASSERT_EQ(Mtools("mcopy", image, {dir / "src.txt", "::Записи прибора/Старые настройки.ini"},
                     nullptr, offset),
              0);

    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    std::string text;
    ASSERT_EQ(ReadFile(v, "/записи прибора\\старые настройки.ini", text), status::ok);
    EXPECT_EQ(text, "from mtools\n");

    // Enough long names to need numeric tails and, on FAT32, more folder clusters.
    for (int i = 0; i < 40; ++i) {
        const std::string name =
            "Записи прибора/Recording settings number " + std::to_string(i) + ".ini";
        ASSERT_EQ(WriteFile(v, name, "n=" + std::to_string(i) + "\n"), status::ok) << name;
    }
    // Mixed case in one part cannot be shown by byte 12 alone, so it needs a long entry, and mdir
    // must list it as written.
    ASSERT_EQ(WriteFile(v, "Mixed Case.Ini", "m\n"), status::ok);
    // The first, a middle and the last of the 40 names are read back.
    for (int i : {0, 17, 39}) {
        EXPECT_EQ(
            Mtype(image, "Записи прибора/Recording settings number " + std::to_string(i) + ".ini",
                  l),
            "n=" + std::to_string(i) + "\n");
    }
    std::string listing;
    ASSERT_EQ(Mtools("mdir", image, {"::"}, &listing, offset), 0);
    EXPECT_NE(listing.find("Mixed Case.Ini"), std::string::npos) << listing;
    std::string report;
    EXPECT_TRUE(FsckClean(image, l, &report)) << report;
}

// Firmware that knows only 8.3 names finds a name that is one apart from its
// case: the short entry carries the case in byte 12 and has no long entry.
TEST_P(N104FatLayouts, AnEightThreeNameInLowerCaseGetsNoLongEntry) {
    SKIP_WITHOUT_TOOLS();
    const Layout& l = GetParam();
    struct Case {
        std::string name;
        const char* shortName;  // 11 bytes
        int caseFlags;          // -1: the name needs a long entry
        const char* mdirStart;  // how mdir lists it
    };
    // Byte 12 of a short entry marks a lower-case base with 0x08 and a lower-case extension with
    // 0x10. A name that mixes cases within the base or the extension gets a long entry and a ~1
    // tail instead.
    const Case cases[] = {
        {"config.ini", "CONFIG  INI", 0x18, "config   ini"},
        {"CONFIG.ini", "CONFIG  INI", 0x10, "CONFIG   ini"},
        {"readme.TXT", "README  TXT", 0x08, "readme   TXT"},
        {"notes", "NOTES      ", 0x08, "notes"},
        {"REC_1.BIN", "REC_1   BIN", 0x00, "REC_1    BIN"},
        {"Config.ini", "CONFIG~1INI", -1, "CONFIG~1 INI"},
        {"config.Ini", "CONFIG~1INI", -1, "CONFIG~1 INI"},
    };
    for (const Case& c : cases) {
        // A fresh image per case keeps each name alone in the root, so the tail is always ~1.
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, l));
        const std::uint64_t offset = l.partitionSector * 512;
        {
            ImageDevice device(image);
            fat::volume v;
            ASSERT_EQ(v.mount(device), status::ok);
            ASSERT_EQ(WriteFile(v, c.name, kIni), status::ok) << c.name;
        }
        // The volume and device have left their scope before RawImage reads the image.
        RawImage raw(image, offset);
        ASSERT_TRUE(raw.Ok());
        const std::vector<std::uint64_t> entries = raw.FolderEntries(0);
        const int at = raw.FindShort(entries, c.shortName);
        ASSERT_GE(at, 0) << c.name;
        const RawImage::Entry e = raw.EntryAt(entries[static_cast<std::size_t>(at)]);
        // Attribute byte 11 equal to 0x0F marks a long-name entry; one directly before the short
        // entry belongs to it.
        const bool longBefore =
            at > 0 && raw.EntryAt(entries[static_cast<std::size_t>(at - 1)])[11] == 0x0F;
        if (c.caseFlags >= 0) {
            // Only bits 0x18 of byte 12 are compared.
            EXPECT_EQ(e[12] & 0x18, c.caseFlags) << c.name;
            EXPECT_FALSE(longBefore) << c.name;
        } else {
            EXPECT_TRUE(longBefore) << c.name;
        }
        // Read by the short name alone, as such firmware reads it.
        EXPECT_EQ(raw.Content(e), kIni) << c.name;
        std::string listing;
        ASSERT_EQ(Mtools("mdir", image, {"::"}, &listing, offset), 0);
        // Each mdir line starts with the name as listed, right after a newline.
        EXPECT_NE(listing.find("\n" + std::string(c.mdirStart)), std::string::npos)
            << c.name << "\n"
            << listing;
        EXPECT_EQ(Mtype(image, c.name, l), kIni) << c.name;
        std::string report;
        EXPECT_TRUE(FsckClean(image, l, &report)) << c.name << "\n" << report;
    }
}

// Test names come from Layout::name with spaces turned to underscores, because gtest names allow
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Images, N104FatLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& param) {
                             std::string n = param.param.name;
                             for (char& c : n)
                                 if (c == ' ')
                                     c = '_';
                             return n;
                         });

// Named views of kLayouts by index.
const Layout& Fat12() {
    return kLayouts[0];
}
const Layout& Fat16() {
    return kLayouts[1];
}
const Layout& Fat32() {
    return kLayouts[2];
}

TEST(N104Fat, FullCardStopsTheWriteAndLeavesAConsistentFileSystem) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    // 64 KiB of FAT12, far less than the 100 KiB written below.
    ASSERT_EQ(RunTool({"mkfs.fat", "-F", "12", "-C", image, "64"}), 0);
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    fat::file f;
    ASSERT_EQ(v.open(f, "big.bin", fat::mode_write | fat::mode_create_always), status::ok);
    const std::string big(100 * 1024, 'b');
    std::size_t done = 0;
    // The write stops with full after writing what fits. done counts only the bytes that reached
    // the card, and mtype must read back exactly that prefix.
    EXPECT_EQ(f.write(big.data(), big.size(), done), status::full);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, big.size());
    EXPECT_EQ(f.close(), status::ok);
    Layout l = Fat12();
    EXPECT_EQ(Mtype(image, "big.bin", l), big.substr(0, done));
    std::string report;
    EXPECT_TRUE(FsckClean(image, l, &report)) << report;
    // Nothing more fits.
    EXPECT_EQ(WriteFile(v, "more.bin", "z"), status::full);
}

TEST(N104Fat, LongTransfersOverAFragmentedCard) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    // -s 4 gives clusters of four sectors, 2048 bytes.
    ASSERT_EQ(RunTool({"mkfs.fat", "-F", "16", "-s", "4", "-C", image, "16384"}), 0);
    // Holes of one cluster between files that stay.
    velkor::testing::WriteFile(dir / "small.bin", std::string(1000, 's'));
    // Twelve 1000-byte files take one cluster each; deleting every even one leaves six one-cluster
    // holes between the odd ones.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(Mtools("mcopy", image, {dir / "small.bin", "::f" + std::to_string(i) + ".bin"}),
                  0);
    for (int i = 0; i < 12; i += 2)
        ASSERT_EQ(Mtools("mdel", image, {"::f" + std::to_string(i) + ".bin"}), 0);
    // 307323 bytes, so the last request ends partway into a sector. The pattern shifts every 2048
    // bytes, one cluster, so a misplaced cluster changes the data.
    std::string pattern(300 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>('A' + (i * 7 + i / 2048) % 26);
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    {
        fat::file f;
        ASSERT_EQ(v.open(f, "recording.bin", fat::mode_write | fat::mode_create_always),
                  status::ok);
        std::size_t done = 0;
        // Requests of several clusters, some not ending on a sector.
        for (std::size_t at = 0; at < pattern.size(); at += done) {
            // At 0 the request is 40000 and at 40000 it is 65536. The last request takes the 30715
            // bytes left after 276608.
            const std::size_t n =
                std::min<std::size_t>(pattern.size() - at, at % 3 == 0 ? 40000 : 65536);
            ASSERT_EQ(f.write(pattern.data() + at, n, done), status::ok);
            // Each write must take all n bytes, because done also advances the loop.
            ASSERT_EQ(done, n);
        }
        ASSERT_EQ(f.close(), status::ok);
    }
    EXPECT_EQ(Mtype(image, "recording.bin", kLayouts[1]), pattern);
    std::string back;
    ASSERT_EQ(ReadFile(v, "recording.bin", back), status::ok);
    EXPECT_EQ(back, pattern);
    std::string report;
    EXPECT_TRUE(FsckClean(image, kLayouts[1], &report)) << report;
}

// The FAT entry of the first cluster of a file that mtools wrote.
void PatchFirstFatEntry(const std::string& image, std::uint16_t value, std::uint32_t& cluster) {
    const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint8_t boot[512];
    ASSERT_EQ(pread(fd, boot, 512, 0), 512);
    // Boot-record fields: bytes 14-15 hold the reserved sectors, byte 16 the number of FATs, and
    // 22-23 the sectors per FAT. The fixed root follows the FATs.
    const std::uint32_t reserved = boot[14] | (boot[15] << 8);
    const std::uint32_t fatSectors = boot[22] | (boot[23] << 8);
    const std::uint32_t rootStart = reserved + boot[16] * fatSectors;
    std::uint8_t root[512];
    ASSERT_EQ(pread(fd, root, 512, rootStart * 512), 512);
    cluster = root[26] | (root[27] << 8);  // the first entry: the only file
    ASSERT_GE(cluster, 2u);
    // FAT16: two bytes per entry, in every copy of the FAT.
    for (std::uint32_t copy = 0; copy < boot[16]; ++copy) {
        // Entry n of a FAT16 table lies 2*n bytes into each copy.
        const off_t at = (reserved + copy * fatSectors) * 512 + cluster * 2;
        ASSERT_EQ(pwrite(fd, &value, 2, at), 2);
    }
    close(fd);
}

TEST(N104Fat, CorruptFatAndBootRecordGiveErrors) {
    SKIP_WITHOUT_TOOLS();
    struct Case {
        const char* what;
        std::uint16_t entry;  // 0: points to itself
    };
    for (const Case& c :
         {Case{"a chain into the reserved values", 0xFFF0},
          Case{"a chain past the last cluster", 0xFFEF}, Case{"a chain into a free cluster", 1}}) {
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, Fat16()));
        velkor::testing::WriteFile(dir / "data.bin", std::string(5000, 'd'));
        ASSERT_EQ(Mtools("mcopy", image, {dir / "data.bin", "::data.bin"}), 0);
        std::uint32_t cluster = 0;
        // Two sectors per cluster at this size: 5000 bytes take several clusters.
        std::uint16_t value = c.entry == 1 ? static_cast<std::uint16_t>(0) : c.entry;
        PatchFirstFatEntry(image, value, cluster);
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        std::string text;
        // Reading and opening to write in place both follow the chain, so both report corrupt.
        EXPECT_EQ(ReadFile(v, "data.bin", text), status::corrupt) << c.what;
        fat::file f;
        EXPECT_EQ(v.open(f, "data.bin", fat::mode_write), status::corrupt) << c.what;
        // The damage is the file's own chain alone: create-always replaces it.
        EXPECT_EQ(WriteFile(v, "data.bin", kIni), status::ok) << c.what;
        EXPECT_EQ(ReadFile(v, "data.bin", text), status::ok) << c.what;
        EXPECT_EQ(text, kIni) << c.what;
    }
    {
        // A chain that loops back on itself.
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, Fat16()));
        velkor::testing::WriteFile(dir / "data.bin", std::string(5000, 'd'));
        ASSERT_EQ(Mtools("mcopy", image, {dir / "data.bin", "::data.bin"}), 0);
        std::uint32_t cluster = 0;
        // The first call only learns the first cluster, writing 0. The second writes that cluster
        // into its own entry, so the chain points at itself.
        PatchFirstFatEntry(image, 0, cluster);
        PatchFirstFatEntry(image, static_cast<std::uint16_t>(cluster), cluster);
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        fat::file f;
        EXPECT_EQ(v.open(f, "data.bin", fat::mode_write), status::corrupt);
        EXPECT_EQ(WriteFile(v, "data.bin", kIni), status::ok);
        std::string text;
        EXPECT_EQ(ReadFile(v, "data.bin", text), status::ok);
        EXPECT_EQ(text, kIni);
    }
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat12()));
    // Zeroing bytes 510-511 removes the boot signature, so mount finds no file system and a later
    // open reports not_ready.
    const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    const std::uint8_t zero[2] = {0, 0};
    ASSERT_EQ(pwrite(fd, zero, 2, 510), 2);
    close(fd);
    ImageDevice device(image);
    fat::volume v;
    EXPECT_EQ(v.mount(device), status::no_filesystem);
    fat::file f;
    EXPECT_EQ(v.open(f, "config.ini", fat::mode_write | fat::mode_create_always),
              status::not_ready);
}

// Small files with long names, copied by mtools into `folder` ("" the root).
void CopyManyFiles(const std::string& image, const TempDir& dir, const std::string& folder,
                   int count) {
    // One mcopy call takes every source; the files are named Recording 1000.dat onward and each
    // holds its own sample line.
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        const std::string path = dir / ("Recording " + std::to_string(1000 + i) + ".dat");
        velkor::testing::WriteFile(path, "sample " + std::to_string(i) + "\n");
        args.push_back(path);
    }
    // The trailing slash makes mcopy treat the target as a folder; an empty folder gives ::/, the
    // root.
    args.push_back("::" + folder + "/");
    ASSERT_EQ(Mtools("mcopy", image, args), 0);
}

// The FAT sectors that hold the entries of a chain.
std::size_t FatSectorsOf(RawImage& raw, const std::vector<std::uint32_t>& chain) {
    std::vector<std::uint64_t> sectors;
    for (const std::uint32_t c : chain)
        sectors.push_back(raw.fatBits == 32 ? c / 128 : c / 256);
    std::sort(sectors.begin(), sectors.end());
    // Sort and unique count the distinct FAT sectors the chain touches.
    return static_cast<std::size_t>(std::unique(sectors.begin(), sectors.end()) - sectors.begin());
}

TEST(N104Fat, AFullFolderIsReadOncePerSearch) {
    SKIP_WITHOUT_TOOLS();
    struct Case {
        const char* what;
        Layout layout;
        std::string folder;
    };
    const Case cases[] = {
        {"the root of a FAT32 card", Fat32(), ""},
        {"a folder of a FAT16 card",
         {"FAT16, one sector a cluster", {"-F", "16", "-s", "1"}, 16384, fat::fat_type::fat16, 0},
         "records"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, c.layout)) << c.what;
        if (!c.folder.empty()) {
            ASSERT_EQ(Mtools("mmd", image, {"::" + c.folder}), 0);
        }
        CopyManyFiles(image, dir, c.folder, 300);
        std::size_t folderSectors = 0, fatSectors = 0;
        {
            RawImage raw(image);
            ASSERT_TRUE(raw.Ok());
            std::uint32_t first = raw.rootCluster;
            if (!c.folder.empty()) {
                const std::vector<std::uint64_t> root = raw.FolderEntries(0);
                const int at = raw.FindShort(root, "RECORDS    ");
                ASSERT_GE(at, 0);
                const RawImage::Entry e = raw.EntryAt(root[static_cast<std::size_t>(at)]);
                first = RawImage::Get16(e.data() + 26);
            }
            const std::vector<std::uint32_t> chain = raw.Chain(first);
            // folderSectors counts every sector of the folder's chain, and fatSectors the FAT
            // sectors that map it.
            folderSectors = chain.size() * raw.clusterSectors;
            fatSectors = FatSectorsOf(raw, chain);
        }
        const std::string prefix = c.folder.empty() ? "" : c.folder + "/";
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        // A few sectors besides: the boot record, the root on the way, the
        // FSInfo record, the free cluster's FAT sector.
        const std::size_t bound = folderSectors + fatSectors + 6;
        device.reads = 0;
        ASSERT_EQ(WriteFile(v, prefix + "config.ini", kIni), status::ok) << c.what;
        EXPECT_LE(static_cast<std::size_t>(device.reads), bound) << c.what;
        device.reads = 0;
        std::string text;
        // The lower-case request finds Recording 1299.dat, the last of the 300 files mcopy made.
        ASSERT_EQ(ReadFile(v, prefix + "recording 1299.DAT", text), status::ok) << c.what;
        EXPECT_EQ(text, "sample 299\n");
        EXPECT_LE(static_cast<std::size_t>(device.reads), bound) << c.what;
        v.unmount();
        std::string out;
        ASSERT_EQ(Mtools("mtype", image, {"::" + prefix + "config.ini"}, &out), 0);
        EXPECT_EQ(out, kIni) << c.what;
        std::string report;
        EXPECT_TRUE(FsckClean(image, c.layout, &report)) << c.what << "\n" << report;
    }
}

// A folder whose chain comes back to one of its clusters, full so that no
// end mark stops the walk: damaged, found within a few rounds of the loop.
TEST(N104Fat, AFolderChainThatLoopsIsCorruptWithinFewReads) {
    SKIP_WITHOUT_TOOLS();
    struct Case {
        const char* what;
        int target;  // the index in the chain the last cluster leads to; -1: itself
    };
    for (const Case& c : {Case{"back to the first cluster", 0}, Case{"into the middle", 3},
                          Case{"to itself", -1}}) {
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, Fat32()));
        // 40 long-named files fill several root clusters of the one-sector-per-cluster FAT32 card.
        CopyManyFiles(image, dir, "", 40);
        std::size_t clusters = 0;
        {
            RawImage raw(image);
            ASSERT_TRUE(raw.Ok());
            const std::vector<std::uint32_t> chain = raw.Chain(raw.rootCluster);
            ASSERT_GT(chain.size(), 4u);
            clusters = chain.size();
            // Every free entry marked deleted: no end mark.
            for (const std::uint64_t at : raw.FolderEntries(0)) {
                // A 0 first byte ends a folder; marking it 0xE5 leaves the chain alone to end the
                // walk.
                if (raw.EntryAt(at)[0] == 0) {
                    const std::uint8_t deleted = 0xE5;
                    ASSERT_TRUE(raw.Write(at, &deleted, 1));
                }
            }
            // The last cluster leads back to the first, to the fourth, or to itself, so the chain
            // never ends.
            raw.SetFat(chain.back(),
                       c.target < 0 ? chain.back() : chain[static_cast<std::size_t>(c.target)]);
        }
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        device.reads = 0;
        std::string text;
        EXPECT_EQ(ReadFile(v, "absent.ini", text), status::corrupt) << c.what;
        EXPECT_EQ(WriteFile(v, "config.ini", kIni), status::corrupt) << c.what;
        // At most eight reads per cluster plus eight: the loop must be found within a few rounds.
        EXPECT_LE(static_cast<std::size_t>(device.reads), 8 * clusters + 8) << c.what;
    }
}

// A file's chain that loops, or goes on past what the size needs, is damage:
// its data is never handed out as if it were the file's.
TEST(N104Fat, AFileChainLongerThanItsSizeNeedsIsCorrupt) {
    SKIP_WITHOUT_TOOLS();
    enum class Patch { LastToFirst, FirstToItself, OneMore, HugeSizeFirstToItself };
    struct Case {
        const char* what;
        Patch patch;
    };
    for (const Case& c : {Case{"the last cluster leads back to the first", Patch::LastToFirst},
                          Case{"the first cluster leads to itself", Patch::FirstToItself},
                          Case{"one cluster more than the size needs", Patch::OneMore},
                          Case{"a size beyond the card, the first cluster leading to itself",
                               Patch::HugeSizeFirstToItself}}) {
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, Fat16()));
        std::uint32_t clusterBytes = 0;
        {
            RawImage raw(image);
            ASSERT_TRUE(raw.Ok());
            // The cluster size is read from the fresh image, so the file below takes exactly five
            // clusters.
            clusterBytes = raw.ClusterBytes();
        }
        // Five clusters, the last one partly used.
        velkor::testing::WriteFile(dir / "data.bin", std::string(4 * clusterBytes + 100, 'd'));
        ASSERT_EQ(Mtools("mcopy", image, {dir / "data.bin", "::data.bin"}), 0);
        {
            RawImage raw(image);
            const std::vector<std::uint64_t> root = raw.FolderEntries(0);
            const int at = raw.FindShort(root, "DATA    BIN");
            ASSERT_GE(at, 0);
            const std::uint64_t entry = root[static_cast<std::size_t>(at)];
            const std::vector<std::uint32_t> chain =
                raw.Chain(RawImage::Get16(raw.EntryAt(entry).data() + 26));
            ASSERT_EQ(chain.size(), 5u);
            switch (c.patch) {
                case Patch::LastToFirst:
                    raw.SetFat(chain.back(), chain.front());
                    break;
                case Patch::FirstToItself:
                    raw.SetFat(chain.front(), chain.front());
                    break;
                case Patch::OneMore:
                    // The last cluster is linked on to the next number, which is ended there,
                    // giving six clusters for a five-cluster size.
                    raw.SetFat(chain.back(), chain.back() + 1);
                    raw.SetFat(chain.back() + 1, 0xFFFF);
                    break;
                case Patch::HugeSizeFirstToItself:
                    raw.SetFat(chain.front(), chain.front());
                    // Bytes 28-31 hold the file size; 51 << 20 bytes is 51 MiB, more than this 16
                    // MiB card.
                    raw.Put32(entry + 28, 51u << 20);
                    break;
            }
        }
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        std::string text;
        // Both reading and opening for read and write must find that the chain does not fit the
        // size.
        EXPECT_EQ(ReadFile(v, "data.bin", text), status::corrupt) << c.what;
        fat::file f;
        EXPECT_EQ(v.open(f, "data.bin", fat::mode_read | fat::mode_write), status::corrupt)
            << c.what;
    }
}

// The md5 sum of a file, as md5sum prints it.
std::string Md5(const std::string& path) {
    std::string out;
    if (RunTool({"md5sum", path}, &out) != 0)
        return "<md5sum failed>";
    // md5sum prints the sum, a space and the path; only the sum is kept.
    return out.substr(0, out.find(' '));
}

// What fsck.fat -n says of an image (it only looks).
std::string FsckReport(const std::string& image, const Layout& l) {
    std::string report;
    // The exit status is dropped, because tests compare the printed report before and after.
    FsckClean(image, l, &report);
    return report;
}

// Writing over a file whose chain is damaged would write, or free and hand
// out again, clusters that may be another file's: the write is refused
// before anything on the card changes. Create-always replaces a file whose
// own chain alone is damaged, and refuses one whose chain runs into another
// file's; the other file survives the next write either way.
TEST(N104Fat, AWriteOverADamagedChainLeavesTheCardAsItWas) {
    SKIP_WITHOUT_TOOLS();
    enum class Patch { IntoTheBigFile, LastToFirst, FreeInside, BadInside };
    struct Case {
        const char* what;
        Patch patch;
    };
    const Case cases[] = {
        {"the entry points into a larger file's chain", Patch::IntoTheBigFile},
        {"the chain loops back to its first cluster", Patch::LastToFirst},
        {"a free cluster inside the chain", Patch::FreeInside},
        {"a cluster marked bad inside the chain", Patch::BadInside},
    };
    for (const Layout& layout : {Fat16(), Fat32()}) {
        for (const Case& c : cases) {
            const std::string what = std::string(layout.name) + ", " + c.what;
            TempDir dir;
            const std::string image = dir / "card.img";
            ASSERT_TRUE(MakeImage(image, layout)) << what;
            // 150000 bytes whose pattern shifts every 1000 bytes; the file takes more than 20
            // clusters, as asserted below.
            std::string big(150000, '\0');
            for (std::size_t i = 0; i < big.size(); ++i)
                big[i] = static_cast<char>('a' + (i * 13 + i / 1000) % 26);
            velkor::testing::WriteFile(dir / "big.bin", big);
            velkor::testing::WriteFile(dir / "keep.txt", std::string(5000, 'k'));
            ASSERT_EQ(Mtools("mcopy", image, {dir / "big.bin", "::BIG.BIN"}), 0) << what;
            ASSERT_EQ(Mtools("mcopy", image, {dir / "keep.txt", "::KEEP.TXT"}), 0) << what;
            {
                RawImage raw(image);
                ASSERT_TRUE(raw.Ok()) << what;
                const std::vector<std::uint64_t> root = raw.FolderEntries(0);
                const int bigAt = raw.FindShort(root, "BIG     BIN");
                const int keepAt = raw.FindShort(root, "KEEP    TXT");
                ASSERT_GE(bigAt, 0) << what;
                ASSERT_GE(keepAt, 0) << what;
                const auto startOf = [&](int at) {
                    const RawImage::Entry e = raw.EntryAt(root[static_cast<std::size_t>(at)]);
                    // The first cluster is built from the high word at offset 20 and the low word
                    // at 26.
                    return (std::uint32_t(RawImage::Get16(e.data() + 20)) << 16) |
                           RawImage::Get16(e.data() + 26);
                };
                const std::vector<std::uint32_t> bigChain = raw.Chain(startOf(bigAt));
                const std::vector<std::uint32_t> keepChain = raw.Chain(startOf(keepAt));
                ASSERT_GT(bigChain.size(), 20u) << what;
                ASSERT_GE(keepChain.size(), 3u) << what;
                // The bad-cluster mark for each FAT width.
                const std::uint32_t bad = layout.type == fat::fat_type::fat32 ? 0x0FFFFFF7 : 0xFFF7;
                switch (c.patch) {
                    case Patch::IntoTheBigFile: {
                        const std::uint64_t entry = root[static_cast<std::size_t>(keepAt)];
                        // KEEP.TXT's entry is pointed at BIG.BIN's eleventh cluster, so KEEP.TXT's
                        // chain becomes BIG.BIN's tail.
                        const std::uint32_t into = bigChain[10];
                        const std::uint16_t low = static_cast<std::uint16_t>(into);
                        const std::uint16_t high = static_cast<std::uint16_t>(into >> 16);
                        ASSERT_TRUE(raw.Write(entry + 26, &low, 2));
                        ASSERT_TRUE(raw.Write(entry + 20, &high, 2));
                        break;
                    }
                    case Patch::LastToFirst:
                        raw.SetFat(keepChain.back(), keepChain.front());
                        break;
                    case Patch::FreeInside:
                        raw.SetFat(keepChain[1], 0);
                        break;
                    case Patch::BadInside:
                        raw.SetFat(keepChain[1], bad);
                        break;
                }
            }
            // The md5 and fsck report are taken after the damage and before mounting; the refused
            // openings must change neither.
            const std::string md5 = Md5(image);
            const std::string report = FsckReport(image, layout);
            {
                ImageDevice device(image);
                fat::volume v;
                ASSERT_EQ(v.mount(device), status::ok) << what;
                std::string text;
                EXPECT_EQ(ReadFile(v, "KEEP.TXT", text), status::corrupt) << what;
                fat::file f;
                EXPECT_EQ(v.open(f, "keep.txt", fat::mode_write), status::corrupt) << what;
                // What the volume still held goes out with the unmount.
                v.unmount();
            }
            EXPECT_EQ(Md5(image), md5) << what;
            EXPECT_EQ(FsckReport(image, layout), report) << what;
            // The settings writer's mode.
            {
                ImageDevice device(image);
                fat::volume v;
                ASSERT_EQ(v.mount(device), status::ok) << what;
                // Create-always still refuses the entry that points into BIG.BIN. For the other
                // damage it replaces KEEP.TXT, which must read back as kIni.
                if (c.patch == Patch::IntoTheBigFile) {
                    EXPECT_EQ(WriteFile(v, "KEEP.TXT", kIni), status::corrupt) << what;
                } else {
                    EXPECT_EQ(WriteFile(v, "KEEP.TXT", kIni), status::ok) << what;
                    std::string text;
                    EXPECT_EQ(ReadFile(v, "KEEP.TXT", text), status::ok) << what;
                    EXPECT_EQ(text, kIni) << what;
                }
                v.unmount();
            }
            if (c.patch == Patch::IntoTheBigFile) {
                EXPECT_EQ(Md5(image), md5) << what;
            }
            // A new file takes free clusters only.
            const std::string after(70000, 'z');
            {
                ImageDevice device(image);
                fat::volume v;
                ASSERT_EQ(v.mount(device), status::ok) << what;
                ASSERT_EQ(WriteFile(v, "after.bin", after), status::ok) << what;
                v.unmount();
            }
            // Compared whole, not printed: 150,000 bytes would hide the rest.
            EXPECT_TRUE(Mtype(image, "BIG.BIN", layout) == big) << what << ": BIG.BIN changed";
            EXPECT_TRUE(Mtype(image, "after.bin", layout) == after)
                << what << ": after.bin does not read back";
            // fsck.fat finds nothing wrong with the new files: at most the
            // replaced chain's clusters that no entry holds any more.
            std::string afterReport = FsckReport(image, layout);
            // The report is lower-cased so the name checks do not depend on how fsck prints case.
            std::transform(afterReport.begin(), afterReport.end(), afterReport.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            EXPECT_EQ(afterReport.find("after.bin"), std::string::npos) << what << "\n"
                                                                        << afterReport;
            // For the other patches KEEP.TXT was replaced and must not be named. The
            // IntoTheBigFile entry stays damaged, so fsck may still name it.
            if (c.patch != Patch::IntoTheBigFile) {
                EXPECT_EQ(afterReport.find("keep.txt"), std::string::npos) << what << "\n"
                                                                           << afterReport;
            }
        }
    }
}

// The first cluster of a root entry, and setting it.
// The word at 20 is part of the first cluster on FAT32 only.
std::uint32_t StartOf(RawImage& raw, std::uint64_t entry) {
    const RawImage::Entry e = raw.EntryAt(entry);
    const std::uint32_t high = raw.fatBits == 32 ? RawImage::Get16(e.data() + 20) : 0;
    return (high << 16) | RawImage::Get16(e.data() + 26);
}
// Stores a first cluster into an entry, the low word at 26 and the high word at 20; returns false
// when either write fails.
bool SetStart(RawImage& raw, std::uint64_t entry, std::uint32_t cluster) {
    const auto low = static_cast<std::uint16_t>(cluster);
    const auto high = static_cast<std::uint16_t>(cluster >> 16);
    return raw.Write(entry + 26, &low, 2) && raw.Write(entry + 20, &high, 2);
}

// A chain cross-linked into another file's, yet exactly as long as its size
// needs: writing or freeing it would change the other file, so the opening
// that would do so is refused before anything on the card changes. On a
// sound card the same openings go through, with a folder on the walk.
TEST(N104Fat, AWriteOverACrossLinkedChainLeavesTheCardAsItWas) {
    SKIP_WITHOUT_TOOLS();
    enum class Link { None, SmallIntoLargesLast, LargeIntoSmallsLast };
    enum class Op { CutToNothing, CreateAlwaysAndWrite, WriteOver };
    // large is 40000 bytes whose pattern shifts every 900 bytes, so its chain is longer than
    // small's 1500 bytes.
    const std::string small(1500, 's'), large = [] {
        std::string b(40000, '\0');
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>('a' + (i * 7 + i / 900) % 26);
        return b;
    }();
    struct Case {
        const char* what;
        Link link;
        const char* file;  // the file opened
        Op op;
    };
    const Case cases[] = {
        {"small into the large's last clusters, small cut", Link::SmallIntoLargesLast, "SMALL.TXT",
         Op::CutToNothing},
        {"small into the large's last clusters, small rewritten", Link::SmallIntoLargesLast,
         "SMALL.TXT", Op::CreateAlwaysAndWrite},
        {"small into the large's last clusters, small written over", Link::SmallIntoLargesLast,
         "SMALL.TXT", Op::WriteOver},
        {"small into the large's last clusters, large rewritten", Link::SmallIntoLargesLast,
         "LARGE.BIN", Op::CreateAlwaysAndWrite},
        {"large into the small's last cluster, small cut", Link::LargeIntoSmallsLast, "SMALL.TXT",
         Op::CutToNothing},
        {"large into the small's last cluster, small rewritten", Link::LargeIntoSmallsLast,
         "SMALL.TXT", Op::CreateAlwaysAndWrite},
        {"large into the small's last cluster, small written over", Link::LargeIntoSmallsLast,
         "SMALL.TXT", Op::WriteOver},
        {"a sound card, small rewritten", Link::None, "SMALL.TXT", Op::CreateAlwaysAndWrite},
        {"a sound card, small written over", Link::None, "SMALL.TXT", Op::WriteOver},
    };
    for (const Layout& layout : {Fat16(), Fat32()}) {
        for (const Case& c : cases) {
            const std::string what = std::string(layout.name) + ", " + c.what;
            TempDir dir;
            const std::string image = dir / "card.img";
            ASSERT_TRUE(MakeImage(image, layout)) << what;
            velkor::testing::WriteFile(dir / "small.txt", small);
            velkor::testing::WriteFile(dir / "large.bin", large);
            velkor::testing::WriteFile(dir / "other.dat", "in a folder\n");
            ASSERT_EQ(Mtools("mcopy", image, {dir / "small.txt", "::SMALL.TXT"}), 0) << what;
            ASSERT_EQ(Mtools("mcopy", image, {dir / "large.bin", "::LARGE.BIN"}), 0) << what;
            ASSERT_EQ(Mtools("mmd", image, {"::REC"}), 0) << what;
            // REC and REC/OTHER.DAT give the walk of the folder tree a folder to pass through.
            ASSERT_EQ(Mtools("mcopy", image, {dir / "other.dat", "::REC/OTHER.DAT"}), 0) << what;
            {
                RawImage raw(image);
                ASSERT_TRUE(raw.Ok()) << what;
                const std::vector<std::uint64_t> root = raw.FolderEntries(0);
                const int smallAt = raw.FindShort(root, "SMALL   TXT");
                const int largeAt = raw.FindShort(root, "LARGE   BIN");
                ASSERT_GE(smallAt, 0) << what;
                ASSERT_GE(largeAt, 0) << what;
                const std::uint64_t smallEntry = root[static_cast<std::size_t>(smallAt)];
                const std::vector<std::uint32_t> smallChain = raw.Chain(StartOf(raw, smallEntry));
                const std::vector<std::uint32_t> largeChain =
                    raw.Chain(StartOf(raw, root[static_cast<std::size_t>(largeAt)]));
                ASSERT_GT(largeChain.size(), smallChain.size()) << what;
                switch (c.link) {
                    case Link::None:
                        break;
                    case Link::SmallIntoLargesLast:
                        // As many of the large file's last clusters as the small one needs.
                        ASSERT_TRUE(SetStart(raw, smallEntry,
                                             largeChain[largeChain.size() - smallChain.size()]))
                            << what;
                        break;
                    case Link::LargeIntoSmallsLast:
                        // large's last cluster is linked to small's last, so both chains end in
                        // the same cluster.
                        raw.SetFat(largeChain.back(), smallChain.back());
                        break;
                }
            }
            const std::string md5 = Md5(image);
            std::string report;
            // fsck must find each linked image damaged and the sound one clean, which pins each
            // case's starting point.
            ASSERT_EQ(FsckClean(image, layout, &report), c.link == Link::None) << what << "\n"
                                                                               << report;
            ImageDevice device(image);
            fat::volume v;
            ASSERT_EQ(v.mount(device), status::ok) << what;
            fat::file f;
            // WriteOver opens for writing alone and keeps the rest of the file. The other ops add
            // create-always, and CutToNothing then closes without writing.
            const unsigned mode =
                c.op == Op::WriteOver ? fat::mode_write : fat::mode_write | fat::mode_create_always;
            const status opened = v.open(f, c.file, mode);
            std::size_t done = 0;
            const std::string text = "written over\n";
            if (opened == status::ok && c.op != Op::CutToNothing) {
                ASSERT_EQ(f.write(text.data(), text.size(), done), status::ok) << what;
            }
            if (opened == status::ok) {
                ASSERT_EQ(f.close(), status::ok) << what;
            }
            v.unmount();
            // With a link, the opening must be refused and the image left unchanged, byte for byte
            // and in fsck's report.
            if (c.link != Link::None) {
                EXPECT_EQ(opened, status::corrupt) << what;
                EXPECT_EQ(Md5(image), md5) << what;
                EXPECT_EQ(FsckReport(image, layout), report) << what;
                continue;
            }
            ASSERT_EQ(opened, status::ok) << what;
            // Writing over puts the 13 new bytes first and keeps the rest of small: 13 + 1487 =
            // 1500 bytes.
            const std::string now = c.op == Op::WriteOver ? text + small.substr(text.size()) : text;
            EXPECT_EQ(Mtype(image, c.file, layout), now) << what;
            EXPECT_TRUE(Mtype(image, "LARGE.BIN", layout) == large)
                << what << ": LARGE.BIN changed";
            EXPECT_TRUE(FsckClean(image, layout, &report)) << what << "\n" << report;
        }
    }
}

// The walk over the folder tree that a write's opening makes ends on loops
// in other folders and files, and the write of a file they do not touch goes
// through within a bounded number of reads.
TEST(N104Fat, TheOwnersWalkEndsOnLoopsElsewhere) {
    SKIP_WITHOUT_TOOLS();
    enum class Patch { FolderChainLoops, FolderHoldsItself, OtherFileLoops };
    struct Case {
        const char* what;
        Patch patch;
    };
    const Case cases[] = {
        {"a folder whose chain comes back to its first cluster", Patch::FolderChainLoops},
        {"a folder that holds itself", Patch::FolderHoldsItself},
        {"another file whose chain comes back to its first cluster", Patch::OtherFileLoops},
    };
    for (const Layout& layout : {Fat16(), Fat32()}) {
        for (const Case& c : cases) {
            const std::string what = std::string(layout.name) + ", " + c.what;
            TempDir dir;
            const std::string image = dir / "card.img";
            ASSERT_TRUE(MakeImage(image, layout)) << what;
            ASSERT_EQ(Mtools("mmd", image, {"::REC"}), 0) << what;
            // CopyManyFiles asserts inside a void helper, which only returns from the helper, so
            // its fatal failure is checked here.
            ASSERT_NO_FATAL_FAILURE(CopyManyFiles(image, dir, "REC", 60));
            velkor::testing::WriteFile(dir / "large.bin", std::string(20000, 'l'));
            velkor::testing::WriteFile(dir / "small.txt", "small\n");
            ASSERT_EQ(Mtools("mcopy", image, {dir / "large.bin", "::REC/LARGE.BIN"}), 0) << what;
            ASSERT_EQ(Mtools("mcopy", image, {dir / "small.txt", "::SMALL.TXT"}), 0) << what;
            std::size_t clusters = 0;
            {
                RawImage raw(image);
                ASSERT_TRUE(raw.Ok()) << what;
                const std::vector<std::uint64_t> root = raw.FolderEntries(0);
                const int recAt = raw.FindShort(root, "REC        ");
                ASSERT_GE(recAt, 0) << what;
                const std::uint32_t rec = StartOf(raw, root[static_cast<std::size_t>(recAt)]);
                const std::vector<std::uint32_t> recChain = raw.Chain(rec);
                ASSERT_GE(recChain.size(), 2u) << what;
                const std::vector<std::uint64_t> inRec = raw.FolderEntries(rec);
                const int largeAt = raw.FindShort(inRec, "LARGE   BIN");
                ASSERT_GE(largeAt, 0) << what;
                const std::uint64_t largeEntry = inRec[static_cast<std::size_t>(largeAt)];
                const std::vector<std::uint32_t> largeChain = raw.Chain(StartOf(raw, largeEntry));
                // clusters counts REC's and LARGE.BIN's clusters, the chains a walk could loop on.
                clusters = recChain.size() + largeChain.size();
                switch (c.patch) {
                    case Patch::FolderChainLoops:
                        raw.SetFat(recChain.back(), recChain.front());
                        break;
                    case Patch::FolderHoldsItself: {
                        // LARGE.BIN's entry becomes a folder entry for REC itself.
                        const std::uint8_t folder = 0x10;
                        ASSERT_TRUE(raw.Write(largeEntry + 11, &folder, 1)) << what;
                        ASSERT_TRUE(SetStart(raw, largeEntry, rec)) << what;
                        break;
                    }
                    case Patch::OtherFileLoops:
                        raw.SetFat(largeChain.back(), largeChain.front());
                        break;
                }
            }
            ImageDevice device(image);
            fat::volume v;
            ASSERT_EQ(v.mount(device), status::ok) << what;
            device.reads = 0;
            // SMALL.TXT in the root is touched by none of the damage, so its rewrite must go
            // through.
            EXPECT_EQ(WriteFile(v, "SMALL.TXT", kIni), status::ok) << what;
            // Each folder read once, in runs, and the FAT sectors of the chains.
            EXPECT_LE(static_cast<std::size_t>(device.reads), clusters + 16) << what;
            v.unmount();
            EXPECT_EQ(Mtype(image, "SMALL.TXT", layout), kIni) << what;
        }
    }
}

// A stale FAT32 free-cluster count never refuses a write on a card with
// room; when it says none or cannot be right, the clusters are counted.
TEST(N104Fat, TheFat32FreeClusterCountIsOnlyAHint) {
    SKIP_WITHOUT_TOOLS();
    struct Case {
        const char* what;
        std::int64_t count;  // -1: one more than the card's clusters
        // Whether it is counted again when clusters are only given back (a
        // count that may be right is then kept, and so stays stale).
        bool countedOnFreeing;
    };
    // In FSInfo, 0xFFFFFFFF means unknown. 0 says none is free, 1 is fewer than the 70000-byte
    // file needs, and clusters+1 cannot be right.
    for (const Case& c :
         {Case{"none", 0, true}, Case{"fewer than the file needs", 1, false},
          Case{"more than the card has", -1, true}, Case{"unknown", 0xFFFFFFFF, true}}) {
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, Fat32()));
        // A file written, then cut to nothing: clusters taken, then only given back.
        for (const std::string& content : {std::string(70000, 'r'), std::string()}) {
            {
                RawImage raw(image);
                ASSERT_TRUE(raw.Ok());
                ASSERT_NE(raw.infoSector, 0u);
                // Bytes 488-491 of the FSInfo sector hold the free-cluster count, set again before
                // each of the two writes.
                raw.Put32(std::uint64_t(raw.infoSector) * 512 + 488,
                          c.count < 0 ? raw.clusters + 1 : static_cast<std::uint32_t>(c.count));
            }
            {
                ImageDevice device(image);
                fat::volume v;
                ASSERT_EQ(v.mount(device), status::ok);
                ASSERT_EQ(WriteFile(v, "record.bin", content), status::ok) << c.what;
            }
            EXPECT_EQ(Mtype(image, "record.bin", Fat32()), content) << c.what;
            // The count of 1 is kept when the file is cut to nothing, so it stays stale, and the
            // fsck check is skipped for that pass.
            if (content.empty() && !c.countedOnFreeing)
                continue;
            // fsck.fat finds nothing, the free count included.
            std::string report;
            EXPECT_TRUE(FsckClean(image, Fat32(), &report)) << c.what << "\n" << report;
            // fsck's free-cluster summary message must be absent, so the stored count agrees with
            // the FAT.
            EXPECT_EQ(report.find("Free cluster summary"), std::string::npos) << c.what << "\n"
                                                                              << report;
        }
    }
}

// The card may be written by others between two openings (the recorder
// writes its own files): each opening acts on what the card holds then.
TEST(N104Fat, WhatOthersWroteBetweenOpeningsIsSeen) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat32()));
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    ASSERT_EQ(WriteFile(v, "config.ini", kIni), status::ok);
    std::string text;
    ASSERT_EQ(ReadFile(v, "config.ini", text), status::ok);
    // Mounted all along: mtools deletes the file and copies another in.
    ASSERT_EQ(Mtools("mdel", image, {"::config.ini"}), 0);
    velkor::testing::WriteFile(dir / "rec.dat", "recorded\n");
    ASSERT_EQ(Mtools("mcopy", image, {dir / "rec.dat", "::rec.dat"}), 0);
    // The deleted file is missing for the still-mounted volume too, and the file mtools copied in
    // is found.
    EXPECT_EQ(ReadFile(v, "config.ini", text), status::no_file);
    ASSERT_EQ(ReadFile(v, "rec.dat", text), status::ok);
    EXPECT_EQ(text, "recorded\n");
    ASSERT_EQ(WriteFile(v, "config.ini", kIni), status::ok);
    v.unmount();
    EXPECT_EQ(Mtype(image, "rec.dat", Fat32()), "recorded\n");
    EXPECT_EQ(Mtype(image, "config.ini", Fat32()), kIni);
    std::string report;
    EXPECT_TRUE(FsckClean(image, Fat32(), &report)) << report;
}

// Numeric tails of long names: the first number that no short name of the
// folder has, also after one was deleted, and the basis cut for longer tails.
TEST(N104Fat, NumericTailsTakeTheFirstFreeNumber) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat12()));
    {
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        // Eleven long names share the basis RECORD. They take ~1 to ~9, then ~10 and ~11 with the
        // basis cut to RECOR, so the short name keeps eight characters.
        for (int i = 1; i <= 11; ++i)
            ASSERT_EQ(WriteFile(v, "Recording settings " + std::to_string(i) + ".ini", "s\n"),
                      status::ok);
    }
    // Deleting number 3 frees RECORD~3; the twelfth name must take that first free number.
    ASSERT_EQ(Mtools("mdel", image, {"::Recording settings 3.ini"}), 0);
    {
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        ASSERT_EQ(WriteFile(v, "Recording settings 12.ini", "t\n"), status::ok);
    }
    std::string listing;
    ASSERT_EQ(Mtools("mdir", image, {"::"}, &listing), 0);
    for (const char* line : {"RECORD~1 INI", "RECORD~9 INI", "RECOR~10 INI", "RECOR~11 INI"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
    const std::size_t third = listing.find("RECORD~3 INI");
    ASSERT_NE(third, std::string::npos) << listing;
    // The RECORD~3 line of mdir must carry the long name ending with settings 12.ini.
    EXPECT_NE(listing.substr(third, listing.find('\n', third) - third).find("settings 12.ini"),
              std::string::npos)
        << listing;
    std::string report;
    EXPECT_TRUE(FsckClean(image, Fat12(), &report)) << report;
}

TEST(N104Fat, BadNamesAndPathsAreRefused) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat12()));
    ASSERT_EQ(Mtools("mmd", image, {"::folder"}), 0);
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    struct Case {
        std::string path;
        status expected;
    };
    // Wildcards, control bytes, the non-ASCII byte cases, dots alone and 256 characters fail as
    // names. A missing folder, or a file used as a folder, fails as a path, and a folder as target
    // is denied.
    const Case cases[] = {
        {"", status::invalid_name},
        {"/", status::invalid_name},
        {"a*b.ini", status::invalid_name},
        {"con\x01.ini", status::invalid_name},
        {"\xff\xfe.ini", status::invalid_name},
        {"ok\xd0.ini", status::invalid_name},
        {"...", status::invalid_name},
        {std::string(256, 'n'), status::invalid_name},
        {"missing/config.ini", status::no_path},
        {"config.ini/inner.ini", status::no_path},
        {"folder", status::denied},
    };
    // config.ini exists first, so config.ini/inner.ini meets a file where a folder is needed.
    ASSERT_EQ(WriteFile(v, "config.ini", kIni), status::ok);
    for (const auto& c : cases)
        EXPECT_EQ(WriteFile(v, c.path, "x"), c.expected) << c.path;
    std::string text;
    EXPECT_EQ(ReadFile(v, "absent.ini", text), status::no_file);
    // Writing into a file opened for reading, and the other way round.
    fat::file f;
    ASSERT_EQ(v.open(f, "config.ini", fat::mode_read), status::ok);
    std::size_t done = 0;
    // A read handle refuses a write with denied; once closed, the handle reports invalid_object.
    EXPECT_EQ(f.write("x", 1, done), status::denied);
    f.close();
    EXPECT_EQ(f.write("x", 1, done), status::invalid_object);
}

TEST(N104Fat, AFailedSectorWriteIsReported) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat12()));
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    // failWrites makes every sector write fail, so WriteFile reports disk_error.
    device.failWrites = true;
    EXPECT_EQ(WriteFile(v, "config.ini", kIni), status::disk_error);
    device.failWrites = false;
    // A data transfer that fails stops the handle there: what follows would
    // land a cluster further on. The file keeps what reached the card.
    fat::file f;
    ASSERT_EQ(v.open(f, "data.bin", fat::mode_write | fat::mode_create_always), status::ok);
    const std::string first(1024, 'a'), second(1024, 'b');
    std::size_t done = 0;
    ASSERT_EQ(f.write(first.data(), first.size(), done), status::ok);
    // failOnly set to the current write count makes only the next sector write fail.
    device.failOnly = device.writes;
    EXPECT_EQ(f.write(second.data(), second.size(), done), status::disk_error);
    // The second call fails too, because the handle stopped at the failed transfer. close still
    // succeeds, and the file keeps the first 1024 bytes.
    EXPECT_EQ(f.write(second.data(), second.size(), done), status::disk_error);
    EXPECT_EQ(f.close(), status::ok);
    v.unmount();
    EXPECT_EQ(Mtype(image, "data.bin", Fat12()), first);
    std::string report;
    EXPECT_TRUE(FsckClean(image, Fat12(), &report)) << report;
}

// ---- the volume table ----

// BIG.BIN, KEEP.TXT and REC/IN.TXT, damaged so that a new entry or a new
// cluster would land in another file's clusters, or a cross-link would hide
// behind another chain: the opening is refused before anything on the card
// changes. The same card undamaged takes the file.
TEST(N104Fat, ANewFileNeverLandsInAnotherFilesClusters) {
    SKIP_WITHOUT_TOOLS();
    enum class Patch {
        None,
        FolderRunsIntoAFile,
        RootRunsIntoAFile,
        FileClusterMarkedFree,
        FolderClusterMarkedFree,
        FolderStartsInAFile,
        FolderWithoutClusters,
        FolderBehindAFileHoldsACrossLink,
    };
    struct Case {
        const char* what;
        Patch patch;
        const char* path;  // created, or rewritten
    };
    const Case cases[] = {
        {"a sound card, a new file in REC", Patch::None, "REC/NEW.TXT"},
        {"a sound card, the settings file", Patch::None, "config.ini"},
        {"REC's chain runs on into BIG.BIN", Patch::FolderRunsIntoAFile, "REC/NEW.TXT"},
        {"the root's chain runs on into BIG.BIN", Patch::RootRunsIntoAFile, "config.ini"},
        {"a cluster of BIG.BIN marked free", Patch::FileClusterMarkedFree, "config.ini"},
        {"REC's cluster marked free, a file in REC", Patch::FolderClusterMarkedFree, "REC/NEW.TXT"},
        {"REC's cluster marked free, the settings file", Patch::FolderClusterMarkedFree,
         "config.ini"},
        {"REC starts in BIG.BIN's clusters", Patch::FolderStartsInAFile, "REC/NEW.TXT"},
        {"REC's entry has no first cluster", Patch::FolderWithoutClusters, "REC/NEW.TXT"},
        {"BIG.BIN runs into REC, whose IN.TXT shares KEEP.TXT's cluster",
         Patch::FolderBehindAFileHoldsACrossLink, "KEEP.TXT"},
    };
    // 20000 bytes whose pattern shifts every 700 bytes, taking more than five clusters on both
    // layouts.
    std::string big(20000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 11 + i / 700) % 26);
    for (const Layout& layout : {Fat16(), Fat32()}) {
        for (const Case& c : cases) {
            if (c.patch == Patch::RootRunsIntoAFile && layout.type != fat::fat_type::fat32)
                continue;  // a fixed root has no chain
            const std::string what = std::string(layout.name) + ", " + c.what;
            TempDir dir;
            const std::string image = dir / "card.img";
            ASSERT_TRUE(MakeImage(image, layout)) << what;
            velkor::testing::WriteFile(dir / "big.bin", big);
            velkor::testing::WriteFile(dir / "keep.txt", std::string(100, 'k'));
            velkor::testing::WriteFile(dir / "in.txt", std::string(100, 'i'));
            ASSERT_EQ(Mtools("mcopy", image, {dir / "big.bin", "::BIG.BIN"}), 0) << what;
            ASSERT_EQ(Mtools("mcopy", image, {dir / "keep.txt", "::KEEP.TXT"}), 0) << what;
            ASSERT_EQ(Mtools("mmd", image, {"::REC"}), 0) << what;
            ASSERT_EQ(Mtools("mcopy", image, {dir / "in.txt", "::REC/IN.TXT"}), 0) << what;
            {
                RawImage raw(image);
                ASSERT_TRUE(raw.Ok()) << what;
                const std::vector<std::uint64_t> root = raw.FolderEntries(0);
                const int bigAt = raw.FindShort(root, "BIG     BIN");
                const int keepAt = raw.FindShort(root, "KEEP    TXT");
                const int recAt = raw.FindShort(root, "REC        ");
                ASSERT_TRUE(bigAt >= 0 && keepAt >= 0 && recAt >= 0) << what;
                const std::uint64_t recEntry = root[static_cast<std::size_t>(recAt)];
                const std::vector<std::uint32_t> bigChain =
                    raw.Chain(StartOf(raw, root[static_cast<std::size_t>(bigAt)]));
                const std::uint32_t keep = StartOf(raw, root[static_cast<std::size_t>(keepAt)]);
                const std::vector<std::uint32_t> recChain = raw.Chain(StartOf(raw, recEntry));
                const std::vector<std::uint64_t> inRec = raw.FolderEntries(recChain.front());
                const int inAt = raw.FindShort(inRec, "IN      TXT");
                // BIG.BIN needs more than five clusters, so bigChain[3] lies inside it.
                ASSERT_TRUE(bigChain.size() > 5 && inAt >= 0) << what;
                switch (c.patch) {
                    case Patch::None:
                        break;
                    case Patch::FolderRunsIntoAFile:
                        raw.SetFat(recChain.back(), bigChain[3]);
                        break;
                    case Patch::RootRunsIntoAFile:
                        raw.SetFat(raw.Chain(raw.rootCluster).back(), bigChain[3]);
                        break;
                    case Patch::FileClusterMarkedFree:
                        raw.SetFat(bigChain[3], 0);
                        break;
                    case Patch::FolderClusterMarkedFree:
                        raw.SetFat(recChain.back(), 0);
                        break;
                    case Patch::FolderStartsInAFile:
                        ASSERT_TRUE(SetStart(raw, recEntry, bigChain[3])) << what;
                        break;
                    case Patch::FolderWithoutClusters:
                        ASSERT_TRUE(SetStart(raw, recEntry, 0)) << what;
                        break;
                    case Patch::FolderBehindAFileHoldsACrossLink:
                        // BIG.BIN's chain runs on into REC's first cluster, and IN.TXT is pointed
                        // at KEEP.TXT's cluster. The cross-link thus sits in a folder reached only
                        // through another file's chain.
                        raw.SetFat(bigChain.back(), recChain.front());
                        ASSERT_TRUE(SetStart(raw, inRec[static_cast<std::size_t>(inAt)], keep))
                            << what;
                        break;
                }
            }
            const std::string md5 = Md5(image);
            status written = status::ok;
            {
                ImageDevice device(image);
                fat::volume v;
                ASSERT_EQ(v.mount(device), status::ok) << what;
                written = WriteFile(v, c.path, kIni);
                v.unmount();
            }
            // Every damage case must be refused and leave the image byte for byte as before.
            if (c.patch != Patch::None) {
                EXPECT_EQ(written, status::corrupt) << what;
                EXPECT_EQ(Md5(image), md5) << what;
                continue;
            }
            EXPECT_EQ(written, status::ok) << what;
            EXPECT_EQ(Mtype(image, c.path, layout), kIni) << what;
            EXPECT_TRUE(Mtype(image, "BIG.BIN", layout) == big) << what << ": BIG.BIN changed";
            std::string report;
            EXPECT_TRUE(FsckClean(image, layout, &report)) << what << "\n" << report;
        }
    }
}

// On FAT12 and FAT16 the word at offset 20 of an entry is no part of its
// first cluster (fsck.fat finds such a card clean): files and folders with a
// non-zero word there are read, and a create-always over a file frees its
// old chain.
TEST(N104Fat, TheHighClusterWordCountsOnlyOnFat32) {
    SKIP_WITHOUT_TOOLS();
    std::string data(5000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + (i * 13 + i / 300) % 26);
    for (const Layout& layout : {Fat12(), Fat16()}) {
        const std::string what = layout.name;
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, layout)) << what;
        velkor::testing::WriteFile(dir / "data.bin", data);
        velkor::testing::WriteFile(dir / "in.txt", "in the folder\n");
        ASSERT_EQ(Mtools("mcopy", image, {dir / "data.bin", "::DATA.BIN"}), 0) << what;
        ASSERT_EQ(Mtools("mmd", image, {"::REC"}), 0) << what;
        ASSERT_EQ(Mtools("mcopy", image, {dir / "in.txt", "::REC/IN.TXT"}), 0) << what;
        {
            RawImage raw(image);
            ASSERT_TRUE(raw.Ok()) << what;
            const std::vector<std::uint64_t> root = raw.FolderEntries(0);
            const int dataAt = raw.FindShort(root, "DATA    BIN");
            const int recAt = raw.FindShort(root, "REC        ");
            ASSERT_TRUE(dataAt >= 0 && recAt >= 0) << what;
            // 0x0102 is written at offset 20 of DATA.BIN's and REC's entries.
            const std::uint16_t word = 0x0102;
            ASSERT_TRUE(raw.Write(root[static_cast<std::size_t>(dataAt)] + 20, &word, 2)) << what;
            ASSERT_TRUE(raw.Write(root[static_cast<std::size_t>(recAt)] + 20, &word, 2)) << what;
        }
        std::string report;
        // fsck.fat must already call the image clean, so the word at 20 alone is under test.
        ASSERT_TRUE(FsckClean(image, layout, &report)) << what << "\n" << report;
        {
            ImageDevice device(image);
            fat::volume v;
            ASSERT_EQ(v.mount(device), status::ok) << what;
            std::string text;
            EXPECT_EQ(ReadFile(v, "DATA.BIN", text), status::ok) << what;
            EXPECT_TRUE(text == data) << what << ": DATA.BIN read wrong";
            EXPECT_EQ(ReadFile(v, "REC/IN.TXT", text), status::ok) << what;
            EXPECT_EQ(text, "in the folder\n") << what;
            // Create-always over DATA.BIN frees the old chain found through the low word; the fsck
            // check after it shows no lost clusters.
            EXPECT_EQ(WriteFile(v, "DATA.BIN", kIni), status::ok) << what;
            EXPECT_EQ(WriteFile(v, "REC/NEW.TXT", kIni), status::ok) << what;
            v.unmount();
        }
        EXPECT_EQ(Mtype(image, "DATA.BIN", layout), kIni) << what;
        EXPECT_TRUE(FsckClean(image, layout, &report)) << what << "\n" << report;
    }
}

// A short name may start with a dot; only "." and ".." name a folder and its
// parent. A dot-named file that shares another file's cluster is seen, and
// the write into the other file is refused before anything changes; the
// folders' own "." and ".." entries still let a write through.
TEST(N104Fat, ADotNamedFileSharingAClusterIsSeen) {
    SKIP_WITHOUT_TOOLS();
    for (const Layout& layout : {Fat12(), Fat16(), Fat32()}) {
        for (const bool shared : {true, false}) {
            const std::string what = std::string(layout.name) + (shared ? ", shared" : ", apart");
            TempDir dir;
            const std::string image = dir / "card.img";
            ASSERT_TRUE(MakeImage(image, layout)) << what;
            velkor::testing::WriteFile(dir / "keep.txt", std::string(100, 'k'));
            velkor::testing::WriteFile(dir / "hid.txt", std::string(100, 'h'));
            ASSERT_EQ(Mtools("mmd", image, {"::REC"}), 0) << what;
            ASSERT_EQ(Mtools("mcopy", image, {dir / "keep.txt", "::REC/KEEP.TXT"}), 0) << what;
            ASSERT_EQ(Mtools("mcopy", image, {dir / "hid.txt", "::REC/HID.TXT"}), 0) << what;
            {
                RawImage raw(image);
                ASSERT_TRUE(raw.Ok()) << what;
                const std::vector<std::uint64_t> root = raw.FolderEntries(0);
                const int recAt = raw.FindShort(root, "REC        ");
                ASSERT_GE(recAt, 0) << what;
                const std::vector<std::uint64_t> rec =
                    raw.FolderEntries(StartOf(raw, root[static_cast<std::size_t>(recAt)]));
                const int keepAt = raw.FindShort(rec, "KEEP    TXT");
                const int hidAt = raw.FindShort(rec, "HID     TXT");
                ASSERT_TRUE(keepAt >= 0 && hidAt >= 0) << what;
                const std::uint64_t hid = rec[static_cast<std::size_t>(hidAt)];
                // HID.TXT is renamed to a short name that starts with a dot; it must count as a
                // file, not as . or .. of the folder.
                ASSERT_TRUE(raw.Write(hid, ".HID    TXT", 11)) << what;
                const std::uint32_t keep = StartOf(raw, rec[static_cast<std::size_t>(keepAt)]);
                if (shared) {
                    // When shared, the dot-named file starts at KEEP.TXT's cluster, so rewriting
                    // KEEP.TXT would free a cluster the other file holds.
                    ASSERT_TRUE(SetStart(raw, hid, keep)) << what;
                }
            }
            const std::string md5 = Md5(image);
            status written = status::ok;
            {
                ImageDevice device(image);
                fat::volume v;
                ASSERT_EQ(v.mount(device), status::ok) << what;
                written = WriteFile(v, "REC/KEEP.TXT", kIni);
                v.unmount();
            }
            if (shared) {
                EXPECT_EQ(written, status::corrupt) << what;
                EXPECT_EQ(Md5(image), md5) << what;
            } else {
                EXPECT_EQ(written, status::ok) << what;
                EXPECT_EQ(Mtype(image, "REC/KEEP.TXT", layout), kIni) << what;
            }
        }
    }
}

// A settings write cut short, the file there or not yet, by a card pulled
// out (every write from the n-th on fails) or by one failed transfer, at
// every point: fsck.fat finds no file damaged (at most clusters that no
// entry holds, or FAT copies that differ), the other file is whole and the
// next write goes through.
TEST(N104Fat, AnInterruptedRewriteLeavesACardTheNextRewriteTakes) {
    SKIP_WITHOUT_TOOLS();
    const std::string old(5000, 'o'), other(3000, 't'), now(3000, 'n');
    // Each layout runs with and without an old CONFIG.INI, so both a rewrite and a first write are
    // cut short.
    for (const auto& [layout, there] : {std::pair{Fat16(), true}, std::pair{Fat32(), true},
                                        std::pair{Fat16(), false}, std::pair{Fat32(), false}}) {
        TempDir dir;
        const std::string pristine = dir / "pristine.img", image = dir / "card.img";
        ASSERT_TRUE(MakeImage(pristine, layout));
        velkor::testing::WriteFile(dir / "config.ini", old);
        velkor::testing::WriteFile(dir / "other.bin", other);
        if (there) {
            ASSERT_EQ(Mtools("mcopy", pristine, {dir / "config.ini", "::CONFIG.INI"}), 0);
        }
        ASSERT_EQ(Mtools("mcopy", pristine, {dir / "other.bin", "::OTHER.BIN"}), 0);
        // A clean run counts the sector writes a whole rewrite takes; every point from 0 to that
        // count is then tried.
        int writes = 0;
        {
            ASSERT_EQ(RunTool({"cp", pristine, image}), 0);
            ImageDevice device(image);
            fat::volume v;
            ASSERT_EQ(v.mount(device), status::ok);
            ASSERT_EQ(WriteFile(v, "config.ini", now), status::ok);
            writes = device.writes;
        }
        ASSERT_GE(writes, 4);
        for (const bool pulled : {true, false}) {
            for (int n = 0; n < writes; ++n) {
                const std::string what =
                    std::string(layout.name) + (there ? ", rewrite" : ", first write") +
                    (pulled ? ", pulled at write " : ", write failed: ") + std::to_string(n);
                ASSERT_EQ(RunTool({"cp", pristine, image}), 0);
                {
                    ImageDevice device(image);
                    (pulled ? device.failFrom : device.failOnly) = n;
                    fat::volume v;
                    ASSERT_EQ(v.mount(device), status::ok) << what;
                    EXPECT_NE(WriteFile(v, "config.ini", now), status::ok) << what;
                    v.unmount();
                }
                std::string report = FsckReport(image, layout);
                std::transform(report.begin(), report.end(), report.begin(), [](unsigned char ch) {
                    return static_cast<char>(std::tolower(ch));
                });
                // The lower-cased report must name neither file, which leaves only lost clusters
                // or differing FAT copies.
                EXPECT_EQ(report.find("config.ini"), std::string::npos) << what << "\n" << report;
                EXPECT_EQ(report.find("other.bin"), std::string::npos) << what << "\n" << report;
                EXPECT_EQ(Mtype(image, "OTHER.BIN", layout), other) << what;
                ImageDevice device(image);
                fat::volume v;
                ASSERT_EQ(v.mount(device), status::ok) << what;
                // A fresh mount must then write config.ini in full.
                EXPECT_EQ(WriteFile(v, "config.ini", now), status::ok) << what;
                v.unmount();
                EXPECT_EQ(Mtype(image, "config.ini", layout), now) << what;
            }
        }
    }
}

// Boot records whose geometry does not fit the card: the volume is bounded
// by its partition, and FATs too short for their clusters, FAT32 records
// with a 16-bit FAT size and FAT32 volumes with more clusters than cluster
// numbers can name are no file system.
TEST(N104Fat, BootRecordsThatDoNotFitTheirCard) {
    SKIP_WITHOUT_TOOLS();
    const auto put16 = [](RawImage& raw, std::uint64_t at, std::uint16_t v) {
        return raw.Write(at, &v, 2);
    };
    {
        // A FAT12 FAT of two sectors holds 682 entries: 681 clusters is half
        // an entry too many, 680 fit.
        for (const std::uint32_t clusters : {681u, 680u}) {
            TempDir dir;
            const std::string image = dir / "card.img";
            // A 360 KiB FAT12 image has two FAT sectors, as asserted next.
            ASSERT_EQ(RunTool({"mkfs.fat", "-F", "12", "-C", image, "360"}), 0);
            RawImage raw(image);
            ASSERT_TRUE(raw.Ok());
            ASSERT_EQ(raw.fatSectors, 2u);
            // Bytes 19-20 hold the 16-bit total sector count; dataStart plus n clusters' sectors
            // makes the volume exactly n clusters.
            ASSERT_TRUE(
                put16(raw, 19,
                      static_cast<std::uint16_t>(raw.dataStart + clusters * raw.clusterSectors)));
            ImageDevice device(image);
            fat::volume v;
            EXPECT_EQ(v.mount(device), clusters == 681 ? status::no_filesystem : status::ok)
                << clusters << " clusters";
        }
    }
    {
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, Fat32()));
        {
            RawImage raw(image);
            ASSERT_TRUE(raw.Ok());
            // Bytes 22-23 are the 16-bit FAT size, which a FAT32 record leaves 0; a value of 1
            // must make mount refuse.
            ASSERT_TRUE(put16(raw, 22, 1));
        }
        ImageDevice device(image);
        fat::volume v;
        EXPECT_EQ(v.mount(device), status::no_filesystem)
            << "a FAT32 record with a 16-bit FAT size";
    }
    {
        // 2^28 clusters of one sector, and a FAT with room for them: only the
        // boot record is read.
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, Fat32()));
        {
            RawImage raw(image);
            ASSERT_TRUE(raw.Ok());
            // (2^28 + 2)/128 + 1 FAT sectors hold 2^28 entries plus the two reserved ones. Offset
            // 36 is FAT32's 32-bit FAT size and 32 the 32-bit total sector count.
            const std::uint32_t fatSectors = (0x10000000u + 2) / 128 + 1;
            raw.Put32(36, fatSectors);
            // Total sectors are the reserved ones, two FATs and 2^28 one-sector clusters.
            raw.Put32(32, raw.reserved + 2 * fatSectors + 0x10000000u);
        }
        ImageDevice device(image);
        fat::volume v;
        EXPECT_EQ(v.mount(device), status::no_filesystem) << "2^28 FAT32 clusters";
    }
    {
        // A boot record that claims 40 sectors more than its partition, every
        // cluster inside the partition taken: a new file finds the card full
        // and what follows the partition stays as it was.
        TempDir dir;
        const std::string image = dir / "card.img";
        const Layout& l = kLayouts[3];
        ASSERT_TRUE(MakeImage(image, l));
        const std::uint64_t partBytes = std::uint64_t(l.kilobytes) * 1024;
        const std::uint64_t after = l.partitionSector * 512 + partBytes;
        // 64 sectors of N follow the partition and must be unchanged after the write.
        const std::string next(64 * 512, 'N');
        {
            const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, next.data(), next.size(), static_cast<off_t>(after)),
                      static_cast<ssize_t>(next.size()));
            close(fd);
            RawImage raw(image, l.partitionSector * 512);
            ASSERT_TRUE(raw.Ok());
            // 16384*2 + 40 = 32808 sectors, 40 past the partition's 32768. The 16-bit count is
            // zeroed, so the 32-bit one is used.
            const std::uint32_t total = l.kilobytes * 2 + 40;
            ASSERT_TRUE(put16(raw, 19, 0));
            raw.Put32(32, total);
            // Every cluster inside the partition is marked bad, so a new file finds none free.
            for (std::uint32_t c = 2; c < raw.clusters + 2; ++c)
                raw.SetFat(c, 0xFFF7);
        }
        const std::string md5 = Md5(image);
        {
            ImageDevice device(image);
            fat::volume v;
            ASSERT_EQ(v.mount(device), status::ok);
            EXPECT_EQ(WriteFile(v, "config.ini", kIni), status::full);
            v.unmount();
        }
        std::string tail(next.size(), '\0');
        const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pread(fd, tail.data(), tail.size(), static_cast<off_t>(after)),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
        EXPECT_TRUE(tail == next) << "the sectors after the partition changed";
    }
}

// FAT32 with mirroring off reads and writes its active FAT alone.
TEST(N104Fat, Fat32WithMirroringOffUsesItsActiveFat) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat32()));
    velkor::testing::WriteFile(dir / "keep.txt", std::string(3000, 'k'));
    ASSERT_EQ(Mtools("mcopy", image, {dir / "keep.txt", "::KEEP.TXT"}), 0);
    std::string fat0;
    {
        RawImage raw(image);
        ASSERT_TRUE(raw.Ok());
        ASSERT_EQ(raw.fats, 2u);
        const std::uint8_t flags = 0x81;  // mirroring off, FAT #1 active
        ASSERT_TRUE(raw.Write(40, &flags, 1));
        // FAT #0 is copied before mounting; it must be byte for byte the same afterwards, so every
        // FAT update went to FAT #1.
        fat0.assign(std::size_t(raw.fatSectors) * 512, '\0');
        raw.Read(std::uint64_t(raw.reserved) * 512, fat0.data(), fat0.size());
    }
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    const std::string text(5000, 'w');
    ASSERT_EQ(WriteFile(v, "written.bin", text), status::ok);
    std::string back;
    EXPECT_EQ(ReadFile(v, "written.bin", back), status::ok);
    EXPECT_TRUE(back == text);
    EXPECT_EQ(ReadFile(v, "KEEP.TXT", back), status::ok);
    EXPECT_EQ(back, std::string(3000, 'k'));
    v.unmount();
    RawImage raw(image);
    std::string now(fat0.size(), '\0');
    raw.Read(std::uint64_t(raw.reserved) * 512, now.data(), now.size());
    EXPECT_TRUE(now == fat0) << "FAT #0 changed";
}

// A file open once is neither written nor freed through a second handle,
// and not read while the first one writes it.
TEST(N104Fat, ASecondHandleNeitherWritesNorFreesAnOpenFile) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat16()));
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    ASSERT_EQ(WriteFile(v, "config.ini", kIni), status::ok);
    const unsigned write = fat::mode_write, create = fat::mode_write | fat::mode_create_always,
                   read = fat::mode_read;
    struct Case {
        unsigned first, second;
        status expected;
    };
    // Two reads share the file. A create or write beside a read, and any open while one writes, is
    // denied.
    for (const Case& c :
         {Case{read, create, status::denied}, Case{read, write, status::denied},
          Case{read, read, status::ok}, Case{write, create, status::denied},
          Case{write, read, status::denied}, Case{create, create, status::denied}}) {
        const std::string what = std::to_string(c.first) + " then " + std::to_string(c.second);
        fat::file first, second;
        ASSERT_EQ(v.open(first, "config.ini", c.first), status::ok) << what;
        // CONFIG.INI names the same file, so the check goes by file, not by spelling.
        EXPECT_EQ(v.open(second, "CONFIG.INI", c.second), c.expected) << what;
        // second is closed whatever its open returned, so the reopen below starts from a closed
        // handle.
        second.close();
        EXPECT_EQ(first.close(), status::ok) << what;
        // Closed, the file is anyone's again.
        EXPECT_EQ(v.open(second, "config.ini", c.second), status::ok) << what;
        EXPECT_EQ(second.close(), status::ok) << what;
    }
    // Another file is not held up.
    fat::file first, second;
    ASSERT_EQ(v.open(first, "config.ini", read), status::ok);
    EXPECT_EQ(v.open(second, "other.ini", create), status::ok);
    second.close();
    first.close();
    EXPECT_EQ(WriteFile(v, "config.ini", kIni), status::ok);
    std::string text;
    EXPECT_EQ(ReadFile(v, "config.ini", text), status::ok);
    EXPECT_EQ(text, kIni);
}

// A long name refused on a full card leaves the folder as it was, and an
// entry written over a folder's end mark keeps what lies behind it gone.
TEST(N104Fat, FolderEntriesStayWhereTheyBelong) {
    SKIP_WITHOUT_TOOLS();
    {
        TempDir dir;
        const std::string image = dir / "card.img";
        // 256 KiB of FAT12, one sector a cluster, so REC's single cluster holds 16 entries.
        ASSERT_EQ(RunTool({"mkfs.fat", "-F", "12", "-s", "1", "-C", image, "256"}), 0);
        ASSERT_EQ(Mtools("mmd", image, {"::REC"}), 0);
        // REC's one cluster holds 16 entries: ".", ".." and 14 files.
        std::vector<std::string> args;
        for (int i = 0; i < 14; ++i) {
            const std::string path = dir / ("F" + std::to_string(i) + ".TXT");
            velkor::testing::WriteFile(path, "f\n");
            args.push_back(path);
        }
        args.push_back("::REC/");
        ASSERT_EQ(Mtools("mcopy", image, args), 0);
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        fat::file f;
        // fill.bin takes every free cluster, leaving none for a new folder cluster.
        ASSERT_EQ(v.open(f, "fill.bin", fat::mode_write | fat::mode_create_always), status::ok);
        const std::string fill(512 * 1024, 'x');
        std::size_t done = 0;
        EXPECT_EQ(f.write(fill.data(), fill.size(), done), status::full);
        ASSERT_EQ(f.close(), status::ok);
        const std::string md5 = Md5(image);
        // The long name needs more entries than REC's full cluster has, and no cluster is free, so
        // the write reports full. The unchanged md5 shows no partial entries were left.
        EXPECT_EQ(WriteFile(v, "REC/a name that needs long entries.txt", kIni), status::full);
        v.unmount();
        EXPECT_EQ(Md5(image), md5);
        std::string report;
        EXPECT_TRUE(FsckClean(image, Fat12(), &report)) << report;
    }
    {
        TempDir dir;
        const std::string image = dir / "card.img";
        ASSERT_TRUE(MakeImage(image, Fat16()));
        for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) {
            velkor::testing::WriteFile(dir / name, std::string(name) + "\n");
            ASSERT_EQ(Mtools("mcopy", image, {dir / name, std::string("::") + name}), 0);
        }
        {
            // B's entry becomes the end mark: C lies behind it.
            RawImage raw(image);
            const std::vector<std::uint64_t> root = raw.FolderEntries(0);
            const int bAt = raw.FindShort(root, "B       TXT");
            ASSERT_GE(bAt, 0);
            const std::uint8_t zero = 0;
            // A 0 first byte marks the end of the folder, so C.TXT lies hidden behind it.
            ASSERT_TRUE(raw.Write(root[static_cast<std::size_t>(bAt)], &zero, 1));
        }
        ImageDevice device(image);
        fat::volume v;
        ASSERT_EQ(v.mount(device), status::ok);
        // NEW.TXT is written at or after the end mark; both the volume and mdir must still miss
        // C.TXT afterwards.
        ASSERT_EQ(WriteFile(v, "NEW.TXT", kIni), status::ok);
        std::string text;
        EXPECT_EQ(ReadFile(v, "C.TXT", text), status::no_file);
        v.unmount();
        std::string listing;
        ASSERT_EQ(Mtools("mdir", image, {"-b", "::"}, &listing), 0);
        EXPECT_EQ(listing.find("C.TXT"), std::string::npos) << listing;
        EXPECT_NE(listing.find("NEW.TXT"), std::string::npos) << listing;
    }
}

// An entry with a size but no first cluster holds nothing to read or write
// over; create-always replaces it.
TEST(N104Fat, ASizeWithoutClustersIsDamage) {
    SKIP_WITHOUT_TOOLS();
    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat16()));
    velkor::testing::WriteFile(dir / "keep.txt", std::string(1500, 'k'));
    ASSERT_EQ(Mtools("mcopy", image, {dir / "keep.txt", "::KEEP.TXT"}), 0);
    {
        RawImage raw(image);
        const std::vector<std::uint64_t> root = raw.FolderEntries(0);
        const int at = raw.FindShort(root, "KEEP    TXT");
        ASSERT_GE(at, 0);
        // The first cluster becomes 0 while the entry keeps its 1500-byte size.
        ASSERT_TRUE(SetStart(raw, root[static_cast<std::size_t>(at)], 0));
    }
    ImageDevice device(image);
    fat::volume v;
    ASSERT_EQ(v.mount(device), status::ok);
    fat::file f;
    EXPECT_EQ(v.open(f, "KEEP.TXT", fat::mode_write), status::corrupt);
    std::string text;
    EXPECT_EQ(ReadFile(v, "KEEP.TXT", text), status::corrupt);
    EXPECT_EQ(WriteFile(v, "KEEP.TXT", kIni), status::ok);
    EXPECT_EQ(ReadFile(v, "KEEP.TXT", text), status::ok);
    EXPECT_EQ(text, kIni);
}

// Fits ImageDevice to the drive's read callback: the context holds the device's address, and each
// call reads one sector, ignoring the drive number.
bool ReadSector(int, std::uint32_t sector, std::uint8_t* buffer, std::uintptr_t context) {
    return reinterpret_cast<ImageDevice*>(context)->read(sector, 1, buffer);
}
// The write counterpart of ReadSector: one sector per call to the device whose address the context
// holds.
bool WriteSector(int, std::uint32_t sector, const std::uint8_t* buffer, std::uintptr_t context) {
    return reinterpret_cast<ImageDevice*>(context)->write(sector, 1, buffer);
}

TEST(N104Volumes, PrefixesNameVolumesAndCallbackDrivesServeThem) {
    SKIP_WITHOUT_TOOLS();
    namespace n104 = velkor::n104;
    struct Split {
        std::string path;
        int volume;
        std::string rest;
    };
    // One to three digits and a colon name volumes 0 to 199, and 200 or more gives -1 with the
    // path kept whole. Any other form is no prefix: volume 0 with the path unchanged.
    for (const Split& c :
         {Split{"config.ini", 0, "config.ini"}, Split{"12:config.ini", 12, "config.ini"},
          Split{"199:a", 199, "a"}, Split{"200:a", -1, "200:a"}, Split{"0:x", 0, "x"},
          Split{"ab:x", 0, "ab:x"}, Split{"1234:x", 0, "1234:x"}, Split{":x", 0, ":x"}}) {
        std::string_view rest;
        EXPECT_EQ(n104::split_volume(c.path, rest), c.volume) << c.path;
        EXPECT_EQ(std::string(rest), c.rest) << c.path;
    }

    TempDir dir;
    const std::string image = dir / "card.img";
    ASSERT_TRUE(MakeImage(image, Fat12()));
    ImageDevice device(image);
    auto volume = std::make_shared<fat::volume>();
    // Volume 150 reaches its sectors only through the drive callbacks.
    ASSERT_EQ(n104::register_volume(150, volume), status::ok);
    fat::file f;
    // Callbacks unset: the drive reads and writes nothing.
    n104::set_drive_callbacks(nullptr, nullptr, 0);
    EXPECT_EQ(n104::open_file(f, "150:config.ini", fat::mode_write | fat::mode_create_always),
              status::not_ready);
    n104::set_drive_callbacks(&ReadSector, &WriteSector, reinterpret_cast<std::uintptr_t>(&device));
    ASSERT_EQ(n104::open_file(f, "150:config.ini", fat::mode_write | fat::mode_create_always),
              status::ok);
    std::size_t done = 0;
    ASSERT_EQ(f.write(kIni.data(), kIni.size(), done), status::ok);
    EXPECT_EQ(f.close(), status::ok);
    EXPECT_EQ(Mtype(image, "config.ini", Fat12()), kIni);

    // 151 is a valid number with no registered volume, while 250 is out of range.
    EXPECT_EQ(n104::open_file(f, "151:config.ini", fat::mode_read), status::not_enabled);
    EXPECT_EQ(n104::open_file(f, "250:config.ini", fat::mode_read), status::invalid_drive);
    // Not a prefix: the path names volume 0, which has no volume object here.
    EXPECT_EQ(n104::open_file(f, "ab:config.ini", fat::mode_read), status::not_enabled);
    n104::unregister_volume(150);
    // Unregistering unmounts the volume object, which the shared_ptr keeps alive for this check.
    EXPECT_FALSE(volume->mounted());
    EXPECT_EQ(n104::open_file(f, "150:config.ini", fat::mode_read), status::not_enabled);
    // The callbacks are cleared so no later code calls them with this test's device address.
    n104::set_drive_callbacks(nullptr, nullptr, 0);
}

}  // namespace
