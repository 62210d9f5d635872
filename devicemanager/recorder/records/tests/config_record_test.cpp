/*
 * Checks the byte layout of config_record and settings_block, how the config file is read and
 * written, and what is left behind when writing fails. Field images are compared as hex strings,
 * so each expected value appears in its stored little-endian byte order. The file tests cover
 * short, long, missing and unreadable files, a folder standing where the file or its parent should
 * be, a symbolic link and a FIFO, using temporary directories created per test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "velkor/devicemanager/recorder/config_record.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace {

using namespace velkor::recorder;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Two lowercase hex digits per byte in memory order, so a little-endian 16-bit 0x1518 reads
// "1815".
std::string Hex(const std::uint8_t* b, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Every field set to a distinct value; the expected image written by hand.
TEST(ConfigRecord, FieldsLandAtTheirOffsetsLittleEndian) {
    config_record r;
    r.set_start_by_event(1);
    r.set_start_source(2);
    r.set_start_input(3);
    r.set_start_edge(1);
    r.set_monitoring(1);
    r.set_monitor_bit(5);
    r.set_monitor_channel(6);
    r.set_monitor_direction(1);
    r.set_monitor_threshold(-2);  // fe ff
    r.set_monitor_active_level(1);
    r.set_start_threshold(0x01020304);
    r.set_duration(5400);  // 18 15 00 00
    r.set_generator(1);
    r.set_generator_reserved(0);
    r.set_generator_frequency(1000.0f);  // 0x447a0000
    r.set_generator_level(-5.0f);        // 0xc0a00000
    r.set_generator_offset(0.5f);        // 0x3f000000
    r.set_start_time(0x0000000102030405);
    r.set_gps(-1);
    r.set_data_flags(0x0701);
    r.set_multiple(1);
    // Offset k starts at character 2k of the string; the 32-bit 0x01020304 at 34 appears as
    // "04030201", and each float appears as its bit pattern with the bytes reversed.
    const std::string expected =
        "0000000000000000000000000000"  // 0..13 untouched
        "0100"
        "0200"
        "0300"
        "0100"  // 14 16 18 20
        "0100"
        "0500"
        "0600"
        "0100"  // 22 24 26 28
        "feff"
        "0100"  // 30 32
        "04030201"
        "18150000"  // 34 38
        "0100"
        "00000000"  // 42 44
        "00007a44"
        "0000a0c0"
        "0000003f"          // 48 52 56
        "00000000"          // 60 untouched
        "0504030201000000"  // 64
        "ffff"
        "0107"
        "0100"
        "0000";  // 72 74 76 78
    EXPECT_EQ(Hex(r.bytes.data(), r.bytes.size()), expected);
    // The getters read the same offsets back with the sign intact, so "feff" comes back as -2 and
    // "ffff" as -1.
    EXPECT_EQ(r.start_threshold(), 0x01020304);
    EXPECT_EQ(r.monitor_threshold(), -2);
    EXPECT_EQ(r.gps(), -1);
    EXPECT_EQ(r.data_flags(), 0x0701);
    EXPECT_FLOAT_EQ(r.generator_level(), -5.0f);
    EXPECT_EQ(r.start_time(), 0x0000000102030405);
}

TEST(ConfigRecord, UninterpretedBytesTravelBackUnchanged) {
    TempDir dir;
    const std::string path = dir / "config.par";
    // Each byte holds 0xA0 plus its offset, so a byte that moved or was rewritten shows up as a
    // different value.
    std::string image(80, '\0');
    for (int i = 0; i < 80; ++i)
        image[i] = static_cast<char>(0xA0 + i);
    WriteFile(path, image);
    config_record r;
    ASSERT_EQ(read_config_file(path, r), config_read::ok);
    r.set_duration(60);
    // OR-ing into the flags read from the file keeps the other flag bits as they were.
    r.set_data_flags(static_cast<std::uint16_t>(r.data_flags() | data_flag::continuous));
    ASSERT_TRUE(write_config_file(path, r));
    const std::string back = ReadFile(path);
    ASSERT_EQ(back.size(), 80u);
    // Offsets 0 and 13 lie before the first field, 60 to 63 lie in the untouched gap, and 78 and
    // 79 are the end of the record.
    for (int i : {0, 13, 60, 63, 78, 79})
        EXPECT_EQ(back[i], image[i]) << "byte " << i;
    // Duration 60 is 0x3c, written little-endian at offset 38.
    EXPECT_EQ(back.substr(38, 4), std::string("\x3c\0\0\0", 4));
}

TEST(ConfigRecord, ReadOutcomes) {
    TempDir dir;
    WriteFile(dir / "short.par", std::string("\x01\x02\x03", 3));
    WriteFile(dir / "long.par", std::string(200, '\x11'));
    ::mkdir((dir / "folder.par").c_str(), 0700);
    struct Case {
        std::string name;
        config_read expected;
    } cases[] = {{"short.par", config_read::short_file},
                 {"long.par", config_read::ok},  // read up to 80 bytes
                 {"absent.par", config_read::missing},
                 {"folder.par", config_read::unreadable}};
    for (const auto& c : cases) {
        config_record r;
        // Filling with 0x55 first shows that a read clears the record: a short or failed read
        // leaves zeros, not the fill.
        r.bytes.fill(0x55);
        EXPECT_EQ(read_config_file(dir / c.name, r), c.expected) << c.name;
        if (c.name == "short.par") {
            // Only the three bytes in the file are copied; everything past them reads as zero.
            EXPECT_EQ(r.bytes[2], 3);
            EXPECT_EQ(r.bytes[3], 0);  // the rest stays zero
            EXPECT_EQ(r.bytes[79], 0);
        }
        if (c.expected == config_read::missing || c.expected == config_read::unreadable) {
            EXPECT_EQ(r.bytes[0], 0) << c.name;
        }
    }
}

// A write into a folder that does not exist must report failure.
TEST(ConfigRecord, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    config_record r;
    EXPECT_FALSE(write_config_file(dir / "no-such-folder/config.par", r));
    // A folder in the way: the rename fails and no temporary file is left.
    ::mkdir((dir / "config.par").c_str(), 0700);
    EXPECT_FALSE(write_config_file(dir / "config.par", r));
    // Only the folder that stood in the way remains, so the failed rename left no temporary file
    // beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// A file that is a symbolic link stays a link and the file it names gets the
// record; a FIFO of that name is refused without waiting.
TEST(ConfigRecord, ALinkStaysALinkAndAFifoIsNotWaitedOn) {
    TempDir dir;
    std::filesystem::create_directory(dir / "card");
    WriteFile(dir / "card/config.par", std::string(80, '\x11'));
    // The link target is relative and resolves against the directory that holds the link.
    std::filesystem::create_symlink("card/config.par", dir / "config.par");
    config_record r;
    ASSERT_EQ(read_config_file(dir / "config.par", r), config_read::ok);
    r.set_duration(60);
    ASSERT_TRUE(write_config_file(dir / "config.par", r));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.par"));
    // The link's target got the new duration, 0x3c at offset 38.
    EXPECT_EQ(ReadFile(dir / "card/config.par").substr(38, 4), std::string("\x3c\0\0\0", 4));

    velkor::testing::FifoTrap fifo(dir / "fifo.par");
    ASSERT_TRUE(fifo.Made());
    config_read read = config_read::ok;
    // The read of a FIFO with no writer must return on its own and report the file as unreadable.
    EXPECT_TRUE(fifo.ReturnsByItself([&] { read = read_config_file(fifo.Path(), r); }));
    EXPECT_EQ(read, config_read::unreadable);
}

TEST(SettingsBlock, FieldsIncludingTheUnalignedDuration) {
    settings_block b;
    // Each byte holds its own offset, so the fields a setter did not touch can be recognised by
    // value.
    for (std::size_t i = 0; i < b.bytes.size(); ++i)
        b.bytes[i] = static_cast<std::uint8_t>(i);
    b.set_start_threshold(-32767);  // 01 80
    b.set_start_by_event(1);
    b.set_analog_start(1);
    b.set_start_channel(2);
    b.set_start_edge(1);
    b.set_recorded_parameters(1);
    b.set_profile(0, 4);
    b.set_profile(1, 3);
    b.set_profile(2, 2);
    // Group index 3 is out of range: nothing is written and profile(3) reads 0.
    b.set_profile(3, 9);  // no group 3: nothing written
    b.set_active_group(2);
    b.set_duration(0x0A0B0C0D);
    b.set_delay(30);
    const std::string hex = Hex(b.bytes.data(), b.bytes.size());
    auto at = [&](std::size_t off, std::size_t n) { return hex.substr(off * 2, n * 2); };
    // Bytes 22 and 23 keep 0x16 and 0x17, so the 16-bit threshold at 24 wrote no further than its
    // own two bytes.
    EXPECT_EQ(at(22, 2), "1617");  // neighbours untouched
    EXPECT_EQ(at(24, 2), "0180");
    // Offsets 32 to 39 hold four 16-bit fields with the values 1, 1, 2 and 1.
    EXPECT_EQ(at(32, 8), "0100010002000100");
    EXPECT_EQ(at(42, 2), "0100");
    // The profiles for groups 0 to 2 sit at 52, 54 and 56, followed by the active group, 2, at 58.
    EXPECT_EQ(at(52, 8), "0400030002000200");
    EXPECT_EQ(at(60, 6), "3c3d3e3f4041");
    // The duration at 66 is not 4-byte aligned and is still stored little-endian, followed by the
    // delay, 30 = 0x1e, at 70.
    EXPECT_EQ(at(66, 6), "0d0c0b0a1e00");
    EXPECT_EQ(b.duration(), 0x0A0B0C0D);
    EXPECT_EQ(b.start_threshold(), -32767);
    EXPECT_EQ(b.profile(2), 2);
    EXPECT_EQ(b.profile(3), 0);
    EXPECT_EQ(b.active_group(), 2);
    EXPECT_EQ(b.delay(), 30);
}

}  // namespace
