// The recorder page's rules: the card list's lines and their parsing back,
// the gauge, the transfer bars, short card names, the settings files that
// travel with a copy, the calibration text, the empty settings file and the
// private folder of the temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "velkor/devicemanager/recorder/page_model.h"

namespace {

using namespace velkor::recorder;

// Every test file carries the same fixed timestamp, so all the expected lines share one date and
// time prefix.
card_file File(const std::string& name, std::uint32_t size) {
    return {name, size, {2015, 3, 7, 9, 5, 2}};
}

// The parsed column is the line's KB value × 1024, truncated. 1023 bytes show as "1.00" and read
// back as 1024, and "0.00" is rejected as zero, giving 0.
TEST(RecorderPageModel, LinesShowDateNameAndSizeAndParseBack) {
    struct Case {
        std::uint32_t size;
        std::string unit;
        std::string line;
        std::uint64_t parsed;  // what the line gives back: KB x 1024, cut
    };
    // 12636 / 1024 = 12.3398 shows as "12.34"; 12.34 × 1024 = 12636.16 truncates back to 12636, so
    // this size survives the round trip.
    const Case cases[] = {
        {12636, "Kb", "07.03.2015 ( 09:05:02 ) REC1.DAT ( 12.34 Kb )", 12636},
        {0, "Kb", "07.03.2015 ( 09:05:02 ) REC1.DAT ( 0.00 Kb )", 0},
        {1023, "Кбайт", "07.03.2015 ( 09:05:02 ) REC1.DAT ( 1.00 Кбайт )", 1024},
        {10485760, "Kb", "07.03.2015 ( 09:05:02 ) REC1.DAT ( 10240.00 Kb )", 10485760},
    };
    for (const Case& c : cases) {
        const std::string line = card_line(File("REC1.DAT", c.size), c.unit);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(name_of_line(line), "REC1.DAT");
        EXPECT_EQ(size_of_line(line), c.parsed) << line;
    }
}

TEST(RecorderPageModel, BrokenLinesGiveNoNameAndNoSize) {
    // Each line must give size 0; the empty name is checked only for lines that have no " (".
    for (const char* line : {"", "no brackets", "07.03.2015 ( 09:05:02 ) NAME", "( abc Kb )"}) {
        EXPECT_EQ(size_of_line(line), 0u) << line;
        if (std::string(line).find(" (") == std::string::npos) {
            EXPECT_EQ(name_of_line(line), "") << line;
        }
    }
}

TEST(RecorderPageModel, GaugeNumbersAndText) {
    card_directory d;
    d.status = directory_status::ok;
    // (205823 + 1024) / 2048 = 100.9995 floors to 100. The two files floor to 3072 KB and 2048 KB
    // (2098175 / 1024 = 2048.999), which make 5 MB, so the bar is 5 × 1000 / 100 = 50.
    d.capacity_sectors = 2048 * 100 + 1023;  // 100 MB and not quite half a megabyte
    d.files = {File("A.DAT", 3 * 1048576), File("B.DAT", 2 * 1048576 + 1023)};
    const gauge g = gauge_of(d);
    EXPECT_EQ(g.total_mb, 100);
    EXPECT_EQ(g.used_mb, 5);
    EXPECT_EQ(g.free_mb, 95);
    EXPECT_EQ(g.position, 50);
    EXPECT_EQ(g.free_kb(), 95 * 1024);
    EXPECT_EQ(gauge_text(g, {"Size ", "Used", "Empty", "MB"}),
              "Size : 100, Used: 5, Empty: 95 (MB)");
    EXPECT_EQ(gauge_text(g, {"Разм", "Исп", "Св", "МБ"}), "Разм: 100, Исп: 5, Св: 95 (МБ)");

    // The card's size to the nearest megabyte: a 2 GiB card less the
    // recorder's 128 reserved sectors is 2048, not 2047. The free space the
    // dialogs get is never more than the card has: whole megabytes by bytes.
    struct Case {
        // sectors, bytes in one file, then the expected total, shown free space and free_kb().
        std::uint64_t sectors;
        std::uint32_t used;
        int total, free_mb, free_kb;
    } const cases[] = {
        {4'194'304 - 128, 0, 2048, 2048, 2047 * 1024},
        {4'194'304 - 128, 1048576, 2048, 2047, 2046 * 1024},
        {2048 * 100 + 1024, 0, 101, 101, 100 * 1024},
        {20480 - 128, 0, 10, 10, 9 * 1024},
    };
    for (const Case& c : cases) {
        card_directory card;
        card.status = directory_status::ok;
        card.capacity_sectors = c.sectors;
        if (c.used != 0)
            card.files = {File("A.DAT", c.used)};
        const gauge shown = gauge_of(card);
        EXPECT_EQ(shown.total_mb, c.total) << c.sectors;
        EXPECT_EQ(shown.free_mb, c.free_mb) << c.sectors;
        EXPECT_EQ(shown.free_kb(), c.free_kb) << c.sectors;
    }
    card_directory two_gib;
    two_gib.status = directory_status::ok;
    two_gib.capacity_sectors = 4'194'304 - 128;
    EXPECT_EQ(gauge_text(gauge_of(two_gib), {"Size ", "Used", "Empty", "MB"}),
              "Size : 2048, Used: 0, Empty: 2048 (MB)");

    // The status stays default and the capacity 0, so total_mb is 0 and the position guard
    // applies.
    card_directory unknown;  // no capacity: no division, the bar stays at 0
    unknown.files = d.files;
    EXPECT_EQ(gauge_of(unknown).position, 0);

    // The room the gauge keeps: no card's text is longer, not even files
    // beyond an unknown size.
    const gauge_words words{"Size ", "Used", "Empty", "MB"};
    const std::string widest = widest_gauge_text(words);
    card_directory huge;
    huge.status = directory_status::ok;
    huge.capacity_sectors = std::uint64_t{1} << 40;
    // Each file floors to 4194303 KB; 300 of them make 1228799 MB, which is capped at
    // gauge_max_mb. With capacity 0, the unknown card shows used 1048576 and free −1048576, as
    // long as the widest text.
    huge.files.assign(300, File("A.DAT", 0xFFFFFFFFu));  // more than 1 TB
    unknown.files = huge.files;
    for (const card_directory& card : {d, huge, unknown})
        EXPECT_LE(gauge_text(gauge_of(card), words).size(), widest.size());
    EXPECT_EQ(widest, "Size : 1048576, Used: 1048576, Empty: -1048576 (MB)");
}

TEST(RecorderPageModel, ProgressStepsOfBothBars) {
    struct Case {
        std::uint64_t bytes, current, done, total;
        int current_position;
        std::string current_text;
        int total_position;
        std::string total_text;
    };
    // Columns: bytes of this file, its size, bytes done before it, total size, then the expected
    // positions and texts.
    const Case cases[] = {
        {504, 1008, 0, 2016, 500, "F  ---  50.00 %", 250, "25.00 %"},
        {1008, 1008, 1008, 2016, 1000, "F  ---  100.00 %", 1000, "100.00 %"},
        // A 0-byte file: its bar at 0 %, no division by zero.
        {1, 0, 0, 0, 0, "F  ---  0.00 %", 1000, "100.00 %"},
        {0, 0, 500, 1000, 0, "F  ---  0.00 %", 500, "50.00 %"},
        // More bytes than the size read from the list line: the bars stay full.
        {2000, 1000, 0, 1000, 1000, "F  ---  100.00 %", 1000, "100.00 %"},
    };
    for (const Case& c : cases) {
        const progress_view v = progress_step("F", c.bytes, c.current, c.done, c.total);
        EXPECT_EQ(v.current_position, c.current_position) << c.bytes << "/" << c.current;
        EXPECT_EQ(v.current_text, c.current_text);
        EXPECT_EQ(v.total_position, c.total_position);
        EXPECT_EQ(v.total_text, c.total_text);
    }
}

TEST(RecorderPageModel, ShortCardNames) {
    struct Case {
        std::string pc, card;
    };
    const Case cases[] = {
        {"recording.data", "recordi~.da~"},
        {"measurement_2015.txt", "measure~.txt"},
        {"short.dat", "short.dat"},
        {"exactly8.abc", "exactly8.abc"},
        {"noextension_long", "noexten~"},
        {"a.b.verylong", "a.b.ve~"},
        {".hidden", ".hidden"},
        {"запись_длинная.txt", "запись_~.txt"},  // counted in characters
    };
    for (const Case& c : cases)
        EXPECT_EQ(short_card_name(c.pc), c.card) << c.pc;
}

// No two files of one upload share a card name: the first keeps its short
// name, a later one takes the first numbered name that neither another file
// of the upload nor a file on the card has. A file on the card under a
// file's own short name is replaced, as by any upload.
TEST(RecorderPageModel, TheFilesOfOneUploadNeverShareACardName) {
    struct Case {
        const char* what;
        std::vector<std::string> pc;
        std::vector<std::string> card;
        std::vector<std::string> names;
    };
    // Columns: the PC names, the names already on the card, and the expected card names in upload
    // order.
    const Case cases[] = {
        {"the user's three files",
         {"recording.data", "recording.datx", "recordings.dat"},
         {},
         {"recordi~.da~", "record~1.da~", "recordi~.dat"}},
        {"a numbered name on the card is left alone",
         {"recording.data", "recording.datx"},
         {"RECORD~1.DA~", "recordi~.da~"},
         {"recordi~.da~", "record~2.da~"}},
        {"a PC file named as the numbered name keeps it",
         {"recording.data", "recording.datx", "record~1.da~"},
         {},
         {"recordi~.da~", "record~2.da~", "record~1.da~"}},
        {"letter case aside, as on the card",
         {"DATA.TXT", "data.txt"},
         {},
         {"DATA.TXT", "data~1.txt"}},
        {"no extension", {"noextension_a", "noextension_b"}, {}, {"noexten~", "noexte~1"}},
        {"distinct names stay", {"a.dat", "b.dat"}, {"a.dat"}, {"a.dat", "b.dat"}},
        {"ten of one name",
         {"measure_01.txt", "measure_02.txt", "measure_03.txt", "measure_04.txt", "measure_05.txt",
          "measure_06.txt", "measure_07.txt", "measure_08.txt", "measure_09.txt", "measure_10.txt",
          "measure_11.txt"},
         {},
         {"measure~.txt", "measur~1.txt", "measur~2.txt", "measur~3.txt", "measur~4.txt",
          "measur~5.txt", "measur~6.txt", "measur~7.txt", "measur~8.txt", "measur~9.txt",
          "measu~10.txt"}},
    };
    for (const Case& c : cases) {
        card_directory card;
        card.status = directory_status::ok;
        for (const std::string& name : c.card)
            card.files.push_back(File(name, 10));
        EXPECT_EQ(upload_card_names(c.pc, card), c.names) << c.what;
    }
}

TEST(RecorderPageModel, SettingsFilesTravelWithACopyExceptOnType12) {
    const std::vector<std::string> names = {
        "REC0001.DAT", "CALIBR.CFG", "config.par", "REC0002.DAT",
        "DAC.DAT",     "INFO.DAC",   "info.adc",   "DAC (1).DAT",
    };
    const std::vector<bool> one = {true, false, false, false, false, false, false, false};
    // Only the first file is selected by the user; on type 14 the settings names are added, while
    // "info.adc" and "DAC (1).DAT" stay unselected.
    EXPECT_EQ(copy_selection(names, one, 14),
              (std::vector<bool>{true, true, true, false, true, true, false, false}));
    // On type 12 the selection comes back as given.
    EXPECT_EQ(copy_selection(names, one, 12), one);
}

TEST(RecorderPageModel, CalibrationTextHasFiveCrLfLinesPerChannelInCp1251) {
    const std::vector<calibration_channel> two = {{"Канал 1", "м/с2", 0.5F, -0.25F, 1000.0F},
                                                  {"ch2", "V", 1e-6F, 0.0F, 9.80665F}};
    const std::string text = calibration_text(two);
    // The first channel's name and unit appear as CP1251 bytes; the numbers use "%g" form.
    EXPECT_EQ(text,
              "\xCA\xE0\xED\xE0\xEB 1\r\n\xEC/\xF1"
              "2\r\n0.5\r\n-0.25\r\n1000\r\n"
              "ch2\r\nV\r\n1e-06\r\n0\r\n9.80665\r\n");
    std::size_t lines = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos;
         at = text.find("\r\n", at + 2))
        ++lines;
    // Two channels of five CRLF lines each.
    EXPECT_EQ(lines, 10u);
    EXPECT_FALSE(has_placeholder(two));
    auto no_server = two;
    // One placeholder in one field of one channel is enough.
    no_server[1].reference = kNoServerValue;
    EXPECT_TRUE(has_placeholder(no_server));
}

TEST(RecorderPageModel, EmptyConfigIsEightyZeroBytes) {
    EXPECT_EQ(empty_config(), std::string(80, '\0'));
    for (const char* name : {"dac.dat", "DAC.DAT", "Dac.Dat"})
        EXPECT_TRUE(is_generator_file(name)) << name;
    for (const char* name : {"dac.da", "xdac.dat", "DAC.DAT2"})
        EXPECT_FALSE(is_generator_file(name)) << name;
}

TEST(RecorderPageModel, ACardLacksItsSettingsFileOnlyWhenTheListingSaysSo) {
    struct Case {
        directory_status status;
        std::vector<std::string> names;
        bool lacks;
    };
    // Columns: the listing status, the names on the card, and whether the settings file counts as
    // missing.
    const Case cases[] = {
        {directory_status::ok, {"REC1.DAT", "INFO.DAC"}, true},
        {directory_status::ok, {"REC1.DAT", "CONFIG.PAR"}, false},
        {directory_status::ok, {"Config.Par"}, false},
        {directory_status::empty_card, {}, true},
        {directory_status::failed, {"REC1.DAT"}, false},  // cut short: unknown
        {directory_status::unsupported_format, {}, false},
    };
    for (const Case& c : cases) {
        card_directory d;
        d.status = c.status;
        for (const auto& n : c.names)
            d.files.push_back(File(n, 80));
        EXPECT_EQ(lacks_settings_file(d), c.lacks) << static_cast<int>(c.status);
    }
}

// The room an upload has: the card's size less its files, where the listing
// gives a size; a file of the same name (letter case aside) gives its room.
TEST(RecorderPageModel, FreeSpaceOnlyWhereTheRecorderGaveTheCardsSize) {
    struct Case {
        const char* what;
        directory_status status;
        std::uint64_t sectors;
        std::optional<std::uint64_t> free;
    };
    // Four sectors are 2048 bytes, less the files' 1000 and 24; a single sector of 512 bytes is
    // less than 1024 and clamps to 0.
    const Case cases[] = {
        {"listed", directory_status::ok, 4, 2048 - 1000 - 24},
        {"files beyond the size", directory_status::ok, 1, 0},
        {"no size", directory_status::ok, 0, std::nullopt},
        {"empty card", directory_status::empty_card, 4, std::nullopt},
        {"listing cut short", directory_status::failed, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        card_directory d;
        d.status = c.status;
        d.capacity_sectors = c.sectors;
        d.files = {File("REC1.DAT", 1000), File("config.par", 24)};
        EXPECT_EQ(free_bytes(d), c.free) << c.what;
        // The lookup ignores letter case and does not depend on the listing's status.
        EXPECT_EQ(replaced_bytes(d, "CONFIG.PAR"), 24u) << c.what;
        EXPECT_EQ(replaced_bytes(d, "REC2.DAT"), 0u) << c.what;
    }
    // 73400320 is 70 × 1048576, and 66060288 is 63 × 1048576.
    EXPECT_EQ(megabytes(73400320), "70.00");
    EXPECT_EQ(megabytes(66060288), "63.00");
}

TEST(RecorderPageModel, PrivateFolderIsUnreadableByOthersUniqueAndRemoved) {
    // A per-process directory, passed through VELKOR_RUNTIME_DIR; the test expects each folder to
    // be made directly inside it.
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("rpage-model-" + std::to_string(::getpid()));
    std::filesystem::remove_all(runtime);
    ::setenv("VELKOR_RUNTIME_DIR", runtime.c_str(), 1);
    std::filesystem::path kept;
    {
        private_folder a, b;
        ASSERT_FALSE(a.path().empty()) << a.error();
        ASSERT_FALSE(b.path().empty()) << b.error();
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(a.path().parent_path(), runtime);
        struct stat st {};
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        // Only the owner may read, write or enter the folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const auto f1 = a.make_file("temp14.par");
        const auto f2 = a.make_file("temp14.par");
        ASSERT_FALSE(f1.empty());
        EXPECT_NE(f1, f2);
        // make_file keeps only the first three characters of its prefix.
        EXPECT_EQ(f1.filename().string().substr(0, 3), "tem");
        std::string error;
        ASSERT_TRUE(write_file(f1, empty_config(), error)) << error;
        EXPECT_EQ(std::filesystem::file_size(f1), 80u);
        kept = a.path();
    }
    // Leaving the scope runs both destructors, which remove the folders together with their files.
    EXPECT_FALSE(std::filesystem::exists(kept));
    ::unsetenv("VELKOR_RUNTIME_DIR");
    std::filesystem::remove_all(runtime);
}

}  // namespace
