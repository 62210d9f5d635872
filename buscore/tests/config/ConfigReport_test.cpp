/*
 * Tests how a configuration image and its descriptor image become text: single values,
 * allowed-value lists, and two HTML reports compared byte for byte with stored fixtures. Also
 * covers the walk over structures and how the output files are written. An ImageBuilder lays out
 * both images, Entry cuts one parameter's descriptor entry out of them, and GoldenDevice builds a
 * device with every parameter type plus awkward structures. Time texts depend on the time zone, so
 * tests that show times set one first.
 */
#include "buscore/config/ConfigReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "buscore/config/ConfigFile.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/config/ParamDescriptor.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/TimeZone.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using TimeZone = velkor::testing::ScopedTimeZone;

// The descriptor entry of one parameter, as the builder lays it out.
Bytes Entry(ParamType type, std::uint16_t count, ImageBuilder::List list = {}) {
    ImageBuilder b;
    b.Structure(700, "s", "d").Param(type, count, true, "p", {}, std::move(list));
    const auto desc = b.Descriptors();
    // Takes the bytes of the lone structure at offset 0, with its length read from its header, and
    // drops everything before the first parameter descriptor.
    Bytes bytes = StructureBytes(desc, {0, ReadStructureHeader(desc, 0).length});
    return Bytes(bytes.begin() + kFirstParamDescriptorOffset, bytes.end());
}

// Each case pins the exact text for one type, including the limits of the integer types, float
// digits and times before 1970.
TEST(FormatParamValue, EveryType) {
    using B = ImageBuilder;
    const auto names = B::List::Names({"ноль", "один", "два"});
    struct Case {
        ParamType type;
        std::uint16_t count;
        Bytes value;
        std::string text;
    };
    const Case cases[] = {
        {ParamType::Text, 32, B::Text("Датчик", 32), "Датчик"},
        {ParamType::Text, 32, B::Text(std::string(32, 'z'), 32), std::string(16, 'z')},
        {ParamType::Text, 4, B::Text("abcdefgh", 8), "abcd"},  // never past the parameter
        {ParamType::TextList, 16, B::Text("один", 16), "один"},
        {ParamType::Int16, 1, B::Bytes(std::int16_t{-32768}), "-32768"},
        {ParamType::Int32, 1, B::Bytes(std::int32_t{INT32_MIN}), "-2147483648"},
        {ParamType::Int32List, 1, B::Bytes(std::int32_t{-7}), "-7"},
        {ParamType::UInt16, 1, B::Bytes(std::uint16_t{65535}), "65535"},
        {ParamType::UInt32, 1, B::Bytes(std::uint32_t{4294967295u}), "4294967295"},
        {ParamType::Float, 1, B::Bytes(0.1f), "0.1"},
        {ParamType::Float, 1, B::Bytes(-21.25f), "-21.25"},
        {ParamType::Float, 1, B::Bytes(123456.0f), "123456"},
        {ParamType::Float, 1, B::Bytes(1234567.0f), "1234567"},
        {ParamType::Float, 1, B::Bytes(0.1234567f), "0.1234567"},
        {ParamType::Float, 1, B::Bytes(0.1234568f), "0.1234568"},
        {ParamType::Float, 1, B::Bytes(0.010197162f), "0.010197162"},
        {ParamType::Float, 1, B::Bytes(1e-5f), "1e-05"},
        {ParamType::FloatList, 1, B::Bytes(2.5f), "2.5"},
        {ParamType::NameIndex, 1, B::Bytes(std::int32_t{2}), "два"},
        {ParamType::NameIndex, 1, B::Bytes(std::int32_t{5}), ""},
        {ParamType::NameIndex, 1, B::Bytes(std::int32_t{-1}), ""},
        {ParamType::Time, 1, B::Bytes(std::int32_t{0}), "Thu Jan 01 00:00:00 1970\n"},
        {ParamType::Time, 1, B::Bytes(std::int32_t{1700000000}), "Tue Nov 14 22:13:20 2023\n"},
        {ParamType::Time, 1, B::Bytes(std::int32_t{-86400}), "Wed Dec 31 00:00:00 1969\n"},
        {ParamType::Time, 1, B::Bytes(std::int32_t{INT32_MIN}), "Fri Dec 13 20:45:52 1901\n"},
        {ParamType::Hex32, 1, B::Bytes(std::uint32_t{0xDEADBEEF}), "0xdeadbeef"},
        {ParamType::Int64, 1, B::Bytes(std::int64_t{-5000000000}), "-5000000000"},
        {ParamType::Hex64, 1, B::Bytes(std::uint64_t{0x1A2B00000000FFull}), "0x1a2b00000000ff"},
        {ParamType::Ipv4, 1, B::Bytes(std::uint32_t{0x01020304}), "1.2.3.4"},
        {ParamType::Mac, 1, Bytes{0x00, 0x1A, 0x2B, 0xFF, 0x04, 0x05}, "00-1A-2B-FF-04-05"},
        {ParamType::DeviceType, 1, B::Bytes(std::int32_t{11}), "Kiv N109i"},
        {ParamType::DeviceType, 1, B::Bytes(std::int32_t{64}), "64"},
        {ParamType::DeviceType, 1, B::Bytes(std::int32_t{1000}), "1000"},
        {ParamType::DeviceType, 1, B::Bytes(std::int32_t{-1}), "-1"},
        {ParamType::FloatPair, 1, B::Bytes(1.5f, -2.0f), "1.5 - -2"},
        {ParamType::FloatPair, 1, B::Bytes(0.1234567f, 0.1234568f), "0.1234567 - 0.1234568"},
        {ParamType::None, 1, B::Bytes(std::int32_t{1}), ""},
        {static_cast<ParamType>(19), 1, B::Bytes(std::int32_t{1}), ""},
    };
    // Times print in asctime form with its newline, so UTC is fixed here to keep them the same on
    // any machine.
    const TimeZone utc("UTC");
    for (const Case& c : cases) {
        // Only NameIndex entries get the name list. That is where index 2 finds its name and 5 or
        // -1 find none.
        const Bytes entry =
            Entry(c.type, c.count, c.type == ParamType::NameIndex ? names : ImageBuilder::List{});
        EXPECT_EQ(FormatParamValue(entry, c.value, static_cast<unsigned>(c.type)), c.text)
            << static_cast<int>(c.type) << " " << c.text;
    }
}

TEST(FormatParamValue, ShortValuesGiveNothing) {
    const Bytes entry = Entry(ParamType::Int64, 1);
    // Each listed type gets a value one byte shorter than its element size and must yield an empty
    // text rather than read past the value.
    for (unsigned type : {2u, 3u, 6u, 11u, 13u, 16u, 18u})
        EXPECT_EQ(FormatParamValue(entry, Bytes(ParamElementSize(type) - 1, 0x41), type), "")
            << type;
    // An empty value for a text parameter also gives nothing.
    EXPECT_EQ(FormatParamValue(Entry(ParamType::Text, 8), Bytes{}, 1), "");
}

TEST(FormatParamValue, LocalTimeAndPreEpochTimes) {
    // MSK-3 is the POSIX form of three hours east of UTC, so time 0 shows 03:00. The second before
    // 21:00 UTC on the last day of 1969 shows 23:59:59, and INT32_MAX shows 06:14:07.
    const TimeZone moscow("MSK-3");
    EXPECT_EQ(FormatAscTime(0), "Thu Jan 01 03:00:00 1970\n");
    EXPECT_EQ(FormatAscTime(-3 * 3600 - 1), "Wed Dec 31 23:59:59 1969\n");
    EXPECT_EQ(FormatAscTime(INT32_MAX), "Tue Jan 19 06:14:07 2038\n");
}

// Lists expand into one text per item, and a name-index list prefixes each name with its index.
// Free-valued types give one fixed line, and None or an unknown type gives none.
TEST(FormatParamText, EveryKind) {
    struct Case {
        ParamType type;
        ImageBuilder::List list;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {ParamType::FloatList, ImageBuilder::List::Floats({0.5f, 1e7f}), {"0.5", "1e+07"}},
        {ParamType::FloatList,
         ImageBuilder::List::Floats({0.1234567f, 0.1234568f}),
         {"0.1234567", "0.1234568"}},
        {ParamType::Int32List, ImageBuilder::List::Integers({-1, 9600}), {"-1", "9600"}},
        {ParamType::TextList, ImageBuilder::List::Names({"А", "Б"}), {"А", "Б"}},
        {ParamType::NameIndex, ImageBuilder::List::Names({"А", "Б"}), {"0 - А", "1 - Б"}},
        {ParamType::FloatPair, {}, {"Произвольные значения: X, Y"}},
        {ParamType::Text, {}, {"Произвольное значение"}},
        {ParamType::Float, {}, {"Произвольное значение"}},
        {ParamType::Time, {}, {"Произвольное значение"}},
        {ParamType::DeviceType, {}, {"Произвольное значение"}},
        {ParamType::None, {}, {}},
        {static_cast<ParamType>(31), {}, {}},
    };
    for (const Case& c : cases) {
        const auto type = static_cast<unsigned>(c.type);
        EXPECT_EQ(FormatParamText(Entry(c.type, 1, c.list), type), c.texts) << type;
    }
}

TEST(FormatParamText, ListCountBeyondTheEntryStopsAtItsEnd) {
    ImageBuilder::List list = ImageBuilder::List::Names({"A", "B"});
    // The list claims far more items than it holds, so the read must stop at the two names
    // present.
    list.declaredCount = 0xFFFFFFFF;
    EXPECT_EQ(FormatParamText(Entry(ParamType::TextList, 1, list), 9),
              (std::vector<std::string>{"A", "B"}));
}

// A device exercising every parameter type and the walk's special cases.
ImageBuilder GoldenDevice() {
    using B = ImageBuilder;
    ImageBuilder b;
    b.Identification(11, 0x1A2Bull, 1700000000, 17).Rs485Interface(115200, 2, 0);
    // Names with <, & and quotes test the escaping in the reports. The last parameter has a type
    // outside the known ones.
    b.Structure(700, "Все <типы>", "Имя & \"описание\" устройства")
        .Param(ParamType::Text, 6, true, "Текст <b>", B::Text("a<b>&c", 6))
        .Param(ParamType::Int16, 1, true, "int16", B::Bytes(std::int16_t{-2}))
        .Param(ParamType::Int32, 1, true, "int32", B::Bytes(std::int32_t{-3}))
        .Param(ParamType::UInt16, 1, false, "uint16", B::Bytes(std::uint16_t{4}))
        .Param(ParamType::UInt32, 1, false, "uint32", B::Bytes(std::uint32_t{5}))
        .Param(ParamType::Float, 1, true, "float", B::Bytes(6.5f))
        .Param(ParamType::FloatList, 1, true, "float list", B::Bytes(2.0f),
               B::List::Floats({1.0f, 2.0f}))
        .Param(ParamType::Int32List, 1, true, "int list", B::Bytes(std::int32_t{8}),
               B::List::Integers({8, 16}))
        .Param(ParamType::TextList, 4, true, "text list", B::Text("x&y", 4),
               B::List::Names({"x&y", "<z>"}))
        .Param(ParamType::NameIndex, 1, true, "index", B::Bytes(std::int32_t{1}),
               B::List::Names({"нет", "\"да\""}))
        .Param(ParamType::Time, 1, false, "time", B::Bytes(std::int32_t{-86400}))
        .Param(ParamType::Hex32, 1, false, "hex32", B::Bytes(std::uint32_t{0xABC}))
        .Param(ParamType::Int64, 1, false, "int64", B::Bytes(std::int64_t{-13}))
        .Param(ParamType::Hex64, 1, false, "hex64", B::Bytes(std::uint64_t{0xE}))
        .Param(ParamType::Ipv4, 1, true, "ip", B::Bytes(std::uint32_t{0xC0A80001}))
        .Param(ParamType::Mac, 1, true, "mac", Bytes{1, 2, 3, 4, 5, 0xAB})
        .Param(ParamType::DeviceType, 1, false, "device", B::Bytes(std::int32_t{3}))
        .Param(ParamType::FloatPair, 1, true, "pair", B::Bytes(0.25f, 4.0f))
        .Param(static_cast<ParamType>(25), 1, false, "unknown");
    // Structure 186 appears in the register map only when its flag is true, as WalkRules counts.
    b.Structure(186, "Скрытая", "Служебная")
        .Param(ParamType::UInt32, 1, true, "h", B::Bytes(std::uint32_t{1}));
    // A structure with a header and no parameters still gets its group row.
    b.Structure(701, "Пустая", "Без параметров");
    // A channel with no descriptor still gets a group row in the configuration report.
    b.Channel("нет описания").WithoutDescriptor();
    // The last value reaches past its structure.
    b.Structure(702, "Обрез", "Короткая")
        .Param(ParamType::UInt32, 1, true, "u", B::Bytes(std::uint32_t{7}))
        .Param(ParamType::Int64, 1, true, "cut", B::Bytes(std::int64_t{1}))
        .ConfigurationLength(9);
    return b;
}

class GoldenReport : public ::testing::Test {
protected:
    // Reads a stored fixture from the folder the build names in VELKOR_CONFIG_TEST_DATA.
    static std::string Golden(const std::string& name) {
        return velkor::testing::ReadFile(std::string(VELKOR_CONFIG_TEST_DATA) + "/" + name);
    }
    // VELKOR_UPDATE_GOLDEN=1 rewrites the fixtures from the current output.
    static void Update(const std::string& name, const std::string& bytes) {
        // Runs before the comparison, so an updating run compares the output with itself and
        // passes.
        if (std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr)
            velkor::testing::WriteFile(std::string(VELKOR_CONFIG_TEST_DATA) + "/" + name, bytes);
    }
    // UTC keeps the report's time field the same on every machine.
    TimeZone tz_{"UTC"};
    velkor::testing::TempDir dir_;
};

TEST_F(GoldenReport, ConfigurationReport) {
    const ImageBuilder b = GoldenDevice();
    ASSERT_EQ(
        WriteConfigReport("KivN109 № 0x1a2b", b.Configuration(), b.Descriptors(), dir_.Path()), 0);
    // The name has no extension, so .html is added to it.
    const std::string written = velkor::testing::ReadFile(dir_ / "KivN109 № 0x1a2b.html");
    Update("config_report.html", written);
    EXPECT_EQ(written, Golden("config_report.html"));
    // The first 11 bytes are the 3-byte UTF-8 byte order mark, the 6-byte <HTML> tag and CR LF.
    // The file ends in the 9 bytes of </HTML> and CR LF.
    EXPECT_EQ(written.substr(0, 11), "\xEF\xBB\xBF<HTML>\r\n");
    EXPECT_EQ(written.substr(written.size() - 9), "</HTML>\r\n");
}

TEST_F(GoldenReport, RegisterMapReport) {
    const ImageBuilder b = GoldenDevice();
    ASSERT_EQ(
        WriteRegisterMapReport("map.htm", b.Configuration(), b.Descriptors(), false, dir_.Path()),
        0);
    // map.htm already has an extension, so the file keeps its name.
    const std::string written = velkor::testing::ReadFile(dir_ / "map.htm");
    Update("register_map_report.html", written);
    EXPECT_EQ(written, Golden("register_map_report.html"));
}

TEST(ConfigReport, WalkRules) {
    const ImageBuilder b = GoldenDevice();
    const auto image = b.Configuration();
    const auto desc = b.Descriptors();
    // Counts lines that contain the needle, each line at most once.
    auto count = [](const HtmlWriter& h, const std::string& needle) {
        int n = 0;
        for (const auto& line : h.Lines())
            n += line.find(needle) != std::string::npos;
        return n;
    };
    const HtmlWriter config = BuildConfigReport("x", image, desc);
    const HtmlWriter map = BuildRegisterMapReport("x", image, desc, false);
    const HtmlWriter map186 = BuildRegisterMapReport("x", image, desc, true);
    // Group rows are the COLSPAN=6 lines. The map has one fewer unless its flag adds structure
    // 186.
    EXPECT_EQ(count(config, "COLSPAN=6"), 6);  // the channel has no descriptor
    EXPECT_EQ(count(map, "COLSPAN=6"), 5);
    EXPECT_EQ(count(map186, "COLSPAN=6"), 6);
    EXPECT_EQ(count(config, "Пустая (Без параметров), ID = 0x2bd"), 1);
    // One table of the fixed width, and no raw <b> from the parameter name, which must come out
    // escaped.
    EXPECT_EQ(count(config, "<TABLE ALIGN=\"center\" BORDER=1 WIDTH=950>"), 1);
    EXPECT_EQ(count(config, "<b>"), 0);
}

TEST(ConfigReport, ZeroLengthHeadersAreSteppedOverByFourWords) {
    // A(6 words), a zero-length type-0 header, then B: in both images the
    // pair steps over four words; in the configuration alone (a type the
    // descriptors lack) the configuration steps over four words.
    for (const bool inDescriptors : {true, false}) {
        // A starts at word 0 and takes 6 words, and the zero-length header takes 4, so B's address
        // is 10, shown as 0x0a.
        ImageBuilder b;
        b.Structure(700, "A", "a").Param(ParamType::UInt32, 1, true, "u");
        b.Separator();
        if (!inDescriptors)
            b.WithoutDescriptor();
        b.Structure(701, "B", "b").Param(ParamType::UInt32, 1, true, "v");
        const HtmlWriter h = BuildConfigReport("x", b.Configuration(), b.Descriptors());
        std::vector<std::string> groups;
        for (const auto& line : h.Lines())
            if (line.find("COLSPAN=6") != std::string::npos)
                groups.push_back(line);
        // Exactly two group rows: the zero-length header gets none.
        ASSERT_EQ(groups.size(), 2u) << inDescriptors;
        EXPECT_NE(groups[0].find(">A (a), ID = 0x2bc, адрес = 0x00 (00)<"), std::string::npos);
        EXPECT_NE(groups[1].find(">B (b), ID = 0x2bd, адрес = 0x0a (10)<"), std::string::npos)
            << groups[1];
    }
}

TEST(ConfigReport, AnEntryOfCountZeroEndsTheParameterList) {
    // Rows stop at the empty entry although more entries and values follow;
    // the group row stays.
    ImageBuilder b;
    b.Structure(700, "S", "s")
        .Param(ParamType::UInt32, 1, true, "first", ImageBuilder::Bytes(std::uint32_t{5}))
        .Param(ParamType::UInt32, 0, true, "empty")
        .Param(ParamType::UInt32, 1, true, "hidden", ImageBuilder::Bytes(std::uint32_t{6}));
    // Both reports must follow the same rule.
    for (const HtmlWriter& h :
         {BuildConfigReport("x", b.Configuration(), b.Descriptors()),
          BuildRegisterMapReport("x", b.Configuration(), b.Descriptors(), false)}) {
        std::string all;
        for (const auto& line : h.Lines())
            all += line;
        EXPECT_NE(all.find(">S (s), ID = 0x2bc, адрес = 0x00 (00)<"), std::string::npos);
        EXPECT_NE(all.find(">first<"), std::string::npos);
        EXPECT_EQ(all.find(">empty<"), std::string::npos);
        EXPECT_EQ(all.find(">hidden<"), std::string::npos);
    }
}

TEST(ConfigReport, HostileDescriptorsEndTheWalk) {
    // Zero-length headers, lists of four billion items and garbage words all
    // finish with a document.
    ImageBuilder::List huge = ImageBuilder::List::Names({"a"});
    // A name index whose list claims 0xFFFFFFFF items must not stall the map.
    huge.declaredCount = 0xFFFFFFFF;
    ImageBuilder b;
    b.Structure(700, "s", "d")
        .Param(ParamType::NameIndex, 1, true, "n", {}, huge)
        .Param(ParamType::Int32, 1, true, "after");
    auto image = b.Configuration();
    auto desc = b.Descriptors();
    const HtmlWriter h = BuildRegisterMapReport("x", image, desc, false);
    // The last line is the report's closing paragraph, so the walk reached the end.
    EXPECT_EQ(h.Lines().back(),
              "<P>Данная таблица адресов регистров MODBUS получена с помощью программы "
              "KivNxxxServiceWork</P>\n");
    // Fifty zero words make both images nothing but zero-length headers.
    const ConfigurationImage zeros(50, 0);
    EXPECT_FALSE(BuildConfigReport("x", zeros, zeros).Lines().empty());
    ConfigurationImage garbage(3000);
    // Fills 3000 words with a pattern that varies from word to word.
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<std::uint16_t>(i * 40503u);
    EXPECT_FALSE(BuildConfigReport("x", garbage, garbage).Lines().empty());
}

TEST(ConfigReport, ResultCodesAndPaths) {
    velkor::testing::TempDir dir;
    const std::string folder = dir.Path();
    const ImageBuilder b = GoldenDevice();
    const auto image = b.Configuration();
    const auto desc = b.Descriptors();
    // The codes are -1 for an empty or climbing name, -2 for an empty image, -3 for empty
    // descriptors and -4 for a missing folder.
    EXPECT_EQ(WriteConfigReport("", image, desc, folder), -1);
    EXPECT_EQ(WriteConfigReport("../up", image, desc, folder), -1);
    EXPECT_EQ(WriteConfigReport("a", {}, desc, folder), -2);
    EXPECT_EQ(WriteConfigReport("a", image, {}, folder), -3);
    EXPECT_EQ(WriteRegisterMapReport("a", image, desc, false, folder + "/none"), -4);
    EXPECT_EQ(WriteRegisterMapReport("a", image, desc, false, folder), 0);
    // The register map also takes .html when the name has no extension.
    EXPECT_TRUE(std::filesystem::exists(dir / "a.html"));
}

// What is in the place of a backup or a report and is not a regular file is
// left as it is, at once (a FIFO nobody reads never holds the window), and
// said in one line that names the file and what it is.
TEST(ConfigOutputFiles, WhatIsNotARegularFileIsLeftAtOnceAndSaid) {
    const ImageBuilder b = GoldenDevice();
    const auto image = b.Configuration();
    const auto desc = b.Descriptors();
    using Writer = std::function<int(const std::string& folder, std::string* why)>;
    struct Case {
        const char* file;
        Writer write;
        int fifoResult;
        int folderResult;
    };
    // Each writer comes with the codes it returns for a FIFO and for a folder in the place of its
    // file. HtmlWriter::Save gives -1 for a FIFO and the errno value EISDIR for a folder.
    const Case cases[] = {
        {"dev.dat",
         [&](const std::string& folder, std::string* why) {
             return SaveConfigImage("dev", image, folder, why);
         },
         -3, -3},
        {"dev.html",
         [&](const std::string& folder, std::string* why) {
             return WriteConfigReport("dev", image, desc, folder, why);
         },
         -4, -4},
        {"dev.html",
         [&](const std::string& folder, std::string* why) {
             return WriteRegisterMapReport("dev", image, desc, true, folder, why);
         },
         -4, -4},
        {"page.html",
         [&](const std::string& folder, std::string* why) {
             return BuildConfigReport("dev", image, desc).Save(folder + "/page.html", why);
         },
         -1, EISDIR},
    };
    for (const Case& c : cases) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(c.file) + (fifo ? " as a FIFO" : " as a folder"));
            velkor::testing::TempDir dir;
            const std::string path = dir / c.file;
            // The trap is made at the target path only in the FIFO case. Otherwise it sits on an
            // unused name and the target becomes a folder.
            velkor::testing::FifoTrap trap(fifo ? path : dir / "unused");
            ASSERT_TRUE(trap.Made());
            if (!fifo) {
                ASSERT_TRUE(std::filesystem::create_directory(path));
            }
            std::string why;
            int result = 0;
            // The write must come back without anyone reading the FIFO, and it must set the reason
            // text.
            EXPECT_TRUE(trap.ReturnsByItself([&] { result = c.write(dir.Path(), &why); }));
            EXPECT_EQ(result, fifo ? c.fifoResult : c.folderResult);
            EXPECT_EQ(why, "Файл " + path + " не записан: " +
                               (fifo ? "это канал FIFO, а не обычный файл" : "это папка"));
            struct stat st {};
            // lstat checks the entry itself, which must still be a FIFO or a folder after the
            // refused write.
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
        }
    }
}

// A backup or a report that cannot be written whole (a full disk: a size
// limit here) keeps the earlier file and says why; a name that is a symbolic
// link stays one, and the file it names is what is replaced.
TEST(ConfigOutputFiles, AWriteThatFailsKeepsTheEarlierFileAndALinkStaysOne) {
    const ImageBuilder b = GoldenDevice();
    const auto image = b.Configuration();
    const auto desc = b.Descriptors();
    using Writer = std::function<int(const std::string& folder, std::string* why)>;
    struct Case {
        const char* file;
        Writer write;
    };
    const Case cases[] = {
        {"dev.dat", [&](const std::string& folder,
                        std::string* why) { return SaveConfigImage("dev", image, folder, why); }},
        {"dev.html",
         [&](const std::string& folder, std::string* why) {
             return WriteConfigReport("dev", image, desc, folder, why);
         }},
        {"dev.html",
         [&](const std::string& folder, std::string* why) {
             return WriteRegisterMapReport("dev", image, desc, true, folder, why);
         }},
        {"page.html",
         [&](const std::string& folder, std::string* why) {
             return BuildConfigReport("dev", image, desc).Save(folder + "/page.html", why);
         }},
    };
    // The earlier file, which the failed write must leave as it was, is 16000 bytes against the
    // 64-byte limit below.
    const std::string earlier(16000, 'e');
    for (const Case& c : cases) {
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (linked ? " through a link" : ""));
            velkor::testing::TempDir dir;
            const std::string path = dir / c.file;
            std::filesystem::create_directory(dir / "kept");
            // Through a link, the content lives in kept/ and the name in the folder is a relative
            // symbolic link to it.
            const std::string file = linked ? dir / ("kept/" + std::string(c.file)) : path;
            velkor::testing::WriteFile(file, earlier);
            if (linked)
                std::filesystem::create_symlink(std::string("kept/") + c.file, path);
            // Lists every entry under the folder, sorted, so a file left behind by a failed or
            // finished write would change the list.
            const auto names = [&] {
                std::vector<std::string> all;
                for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
                    all.push_back(e.path().string());
                std::sort(all.begin(), all.end());
                return all;
            };
            const auto before = names();

            std::string why;
            int result = 0;
            {
                // The limit holds only inside this block, so the second write runs without it.
                velkor::testing::FileSizeLimit full(64);
                result = c.write(dir.Path(), &why);
            }
            EXPECT_NE(result, 0);
            // The reason names the path as given, which is the link when there is one, not its
            // target.
            EXPECT_EQ(why, "Файл " + path + " не записан: файл слишком велик");
            EXPECT_EQ(velkor::testing::ReadFile(file), earlier);
            // A failed write must neither replace the link with a regular file nor make a link
            // where none was.
            EXPECT_EQ(std::filesystem::is_symlink(path), linked);
            EXPECT_EQ(names(), before);

            // Without the limit the write succeeds, replaces the content of the file the link
            // names, and adds no entries.
            ASSERT_EQ(c.write(dir.Path(), &why), 0);
            const std::string written = velkor::testing::ReadFile(file);
            // The new content is larger than the old limit, so it was written in full.
            EXPECT_GT(written.size(), 64u);
            EXPECT_NE(written, earlier);
            EXPECT_EQ(std::filesystem::is_symlink(path), linked);
            EXPECT_EQ(names(), before);
        }
    }
}

}  // namespace
