/*
 * Tests configuration image files. A save writes each 16-bit word low byte first, adding .dat to a
 * name without an extension, and a load reads it back. Loads that are missing, unnamed, not
 * regular files or of a wrong size are refused with distinct codes and, on request, a reason. Also
 * pins which names have an extension and how a text splits into a file name or a path.
 */
#include "buscore/config/ConfigFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "velkor/testing/TempDir.h"

namespace {

// Word i holds 0x0102 times (i + 1) cut to 16 bits, so the first word is 0x0102 and its stored
// bytes must read 0x02 then 0x01.
ConfigurationImage Counting(std::size_t words) {
    ConfigurationImage image(words);
    for (std::size_t i = 0; i < words; ++i)
        image[i] = static_cast<std::uint16_t>(0x0102 * (i + 1));
    return image;
}

TEST(ConfigFile, RoundTripsWordsLittleEndian) {
    velkor::testing::TempDir dir;
    // 65535 words is the largest image a save accepts; 65536 is refused in SaveRefusals.
    for (std::size_t words : {1u, 7u, 300u, 65535u}) {
        const ConfigurationImage image = Counting(words);
        ASSERT_EQ(SaveConfigImage("dev", image, dir.Path()), 0) << words;
        const std::string bytes = velkor::testing::ReadFile(dir / "dev.dat");
        ASSERT_EQ(bytes.size(), words * 2) << words;
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x02);  // low byte first
        EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x01);
        // Filled beforehand so the test shows that a load replaces the contents rather than
        // appending.
        ConfigurationImage loaded{1, 2, 3};
        EXPECT_EQ(LoadConfigImage(dir / "dev.dat", loaded), 0);
        EXPECT_EQ(loaded, image) << words;
    }
}

TEST(ConfigFile, LoadRulesBySize) {
    velkor::testing::TempDir dir;
    struct Case {
        std::size_t bytes;
        int result;
        std::size_t words;
    };
    // An odd trailing byte is dropped, so 601 bytes give 300 words and 3 give 1. Fewer than 2 or
    // more than 131071 bytes give -4 and an empty image.
    for (const Case c : {Case{601, 0, 300}, Case{2, 0, 1}, Case{3, 0, 1}, Case{1, -4, 0},
                         Case{0, -4, 0}, Case{131071, 0, 65535}, Case{131072, -4, 0}}) {
        velkor::testing::WriteFile(dir / "f.dat", std::string(c.bytes, '\x11'));
        ConfigurationImage image{9};
        EXPECT_EQ(LoadConfigImage(dir / "f.dat", image), c.result) << c.bytes;
        EXPECT_EQ(image.size(), c.words) << c.bytes;
    }
    ConfigurationImage image{9};
    // A refused load leaves the image empty: -3 for a missing file, -1 for an empty name.
    EXPECT_EQ(LoadConfigImage(dir / "missing.dat", image), -3);
    EXPECT_TRUE(image.empty());
    image = {9};
    EXPECT_EQ(LoadConfigImage("", image), -1);
    EXPECT_TRUE(image.empty());
    // Only a regular file can be opened as an image; a pipe must not block.
    const std::string fifo = dir / "pipe.dat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir.Path(), fifo}) {
        image = {9};
        EXPECT_EQ(LoadConfigImage(path, image), -3) << path;
        EXPECT_TRUE(image.empty()) << path;
    }
}

// Each refusal says why, so that a program can name the file and the reason.
TEST(ConfigFile, ALoadThatFailsSaysWhy) {
    velkor::testing::TempDir dir;
    const std::string fifo = dir / "pipe.dat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    velkor::testing::WriteFile(dir / "big.dat", std::string(131072, '\x11'));
    velkor::testing::WriteFile(dir / "one.dat", "x");
    const struct {
        std::string path;
        int result;
        std::string why;
    } cases[] = {
        {dir.Path(), -3, "it is a folder"},
        {fifo, -3, "it is a FIFO, not a regular file"},
        {"/dev/zero", -3, "it is a device, not a regular file"},
        {dir / "missing.dat", -3, std::strerror(ENOENT)},
        {dir / "big.dat", -4, "its size is 131072 bytes, an image is 2 to 131071 bytes"},
        {dir / "one.dat", -4, "its size is 1 byte, an image is 2 to 131071 bytes"},
        {"", -1, "no file name"},
    };
    for (const auto& c : cases) {
        ConfigurationImage image{9};
        std::string why;
        EXPECT_EQ(LoadConfigImage(c.path, image, &why), c.result) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        EXPECT_TRUE(image.empty()) << c.path;
    }
}

// A file whose size claims more bytes than can be read gives -5. The test is skipped where that
// kernel file is absent or not 4096 bytes.
TEST(ConfigFile, LoadOfFewerBytesThanTheSizeClaims) {
    // Kernel attribute files claim a page but hold a few bytes.
    const char* file = "/sys/devices/system/cpu/online";
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) != 4096 || ec)
        GTEST_SKIP() << "no " << file;
    ConfigurationImage image{9};
    EXPECT_EQ(LoadConfigImage(file, image), -5);
    EXPECT_TRUE(image.empty());
}

TEST(ConfigFile, SaveRefusals) {
    velkor::testing::TempDir dir;
    const std::string folder = dir.Path();
    const ConfigurationImage one{1};
    // The codes are -1 for a bad name, -2 for an image of zero or more than 65535 words, and -3
    // for a missing folder.
    EXPECT_EQ(SaveConfigImage("", one, folder), -1);
    EXPECT_EQ(SaveConfigImage("a", {}, folder), -2);
    EXPECT_EQ(SaveConfigImage("a", ConfigurationImage(65536), folder), -2);
    EXPECT_EQ(SaveConfigImage("a", one, folder + "/no/such/folder"), -3);
    // A name is one path element: it cannot climb out of or into folders.
    for (const char* name : {"..", ".", "../escape", "sub/x", "/etc/x"})
        EXPECT_EQ(SaveConfigImage(name, one, folder), -1) << name;
    // The ../escape name must not have written a file one folder up.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(dir.Path()).parent_path() / "escape.dat"));
}

TEST(ConfigFile, ExtensionRules) {
    struct Case {
        const char* path;
        bool has;
    };
    // A name has an extension when the text after its last dot holds no space and no slash. So
    // 'a.b c' and 'dir.d/dev' have none, while 'a b.c' and 'dev.' do.
    for (const Case c :
         {Case{"dev", false}, Case{"dev.bin", true}, Case{"dev.", true}, Case{".rc", true},
          Case{"a.b c", false}, Case{"a b.c", true}, Case{"a.b c.d", true},
          Case{"dir.d/dev", false}, Case{"dir/dev.x", true}, Case{"KivN109 № 0x1a2b", false},
          Case{"v1.2 (copy)", false}, Case{"", false}}) {
        EXPECT_EQ(HasExtension(c.path), c.has) << c.path;
        EXPECT_EQ(AddExtension(c.path, ".dat"), std::string(c.path) + (c.has ? "" : ".dat"))
            << c.path;
    }
    velkor::testing::TempDir dir;
    // A trailing slash on the folder is accepted, and a name with spaces and a non-ASCII sign
    // still gets .dat.
    ASSERT_EQ(SaveConfigImage("KivN109 № 0x1a2b", {1}, dir.Path() + "/"), 0);
    ASSERT_EQ(SaveConfigImage("backup.bin", {1}, dir.Path()), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "KivN109 № 0x1a2b.dat"));
    EXPECT_TRUE(std::filesystem::exists(dir / "backup.bin"));
}

TEST(ConfigFile, FileNameOrPath) {
    struct Case {
        const char* text;
        const char* fileName;
        const char* path;
    };
    // A text holding a slash is taken as a path; anything else is a bare file name.
    for (const Case c : {Case{"KivN109 № 0x1a2b", "KivN109 № 0x1a2b", ""},
                         Case{"/home/u/dev.dat", "", "/home/u/dev.dat"},
                         Case{"sub/dev", "", "sub/dev"}, Case{"", "", ""}}) {
        const ConfigFileName n(c.text);
        EXPECT_EQ(n.fileName, c.fileName) << c.text;
        EXPECT_EQ(n.path, c.path) << c.text;
    }
    // No separator is added after an empty folder, and none is doubled after a trailing slash.
    EXPECT_EQ(AppendPathElement("", "a"), "a");
    EXPECT_EQ(AppendPathElement("/x", "a"), "/x/a");
    EXPECT_EQ(AppendPathElement("/x/", "a"), "/x/a");
}

}  // namespace
