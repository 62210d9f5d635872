/*
 * Checks how headers are parsed and round-tripped through the recorder control, how sample files
 * are read, and how a folder of templates is listed.
 */
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "controls/AnpRecorderControl.h"
#include "seismic/AnaData.h"
#include "seismic/AnpHeader.h"
#include "seismic/SignalTemplate.h"
#include "velkor/testing/TempDir.h"

namespace {

using velkor::testing::TempDir;
using velkor::testing::WriteFile;

TEST(GetAnpValue, ValueEndsAtTabOrLineFeed) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
    };
    // A value skips blanks after the key and stops at the first TAB or line feed. When no line
    // feed follows, the value runs to the end of the text, TABs included.
    const Case cases[] = {
        {"FRQ 100\nGAIN 2\n", "FRQ", "100"},
        {"FRQ   100   \n", "FRQ", "100"},
        {"FRQ 100\tHz\n", "FRQ", "100"},          // what follows a TAB is not read
        {"FRQ\t100\n", "FRQ", ""},                // a TAB right after the key ends the value
        {"GAIN 2\nFRQ 1000.5", "FRQ", "1000.5"},  // no line feed: to the end of the text
        {"FRQ 7\tx", "FRQ", "7\tx"},              // ... also when a TAB was found
        {"X\n", "FRQ", ""},
        {"TypeAdc 19\nDC 0\n", "DC", "0"},  // case-sensitive: "dc" of TypeAdc is not DC
        {"\tFRQ \t\n", "FRQ", ""},
    };
    // Each failure prints the text of its case.
    for (const auto& c : cases)
        EXPECT_EQ(GetAnpValue(c.text, c.key), c.value) << c.text;
}

TEST(AnpHeader, ParsesTheCommentAndEveryKey) {
    struct Case {
        const char* what;
        std::string text;
        AnpHeader::Field field;
        std::string value;
    };
    // Text before the COMMENT line becomes the comment. With no COMMENT line, no key is read.
    // Values are cut to 19 characters. In the second case, the DATE given is the one before
    // COMMENT, "5".
    const Case cases[] = {
        {"comment line", "Канал 1\nCOMMENT x\nFRQ 100\n", AnpHeader::kComment, "Канал 1"},
        {"key in the comment", "DATE 5\nCOMMENT x\nDATE 01-01-2013\n", AnpHeader::kDate, "5"},
        {"comment over lines", "a\nb\nc COMMENT\nFRQ 1\n", AnpHeader::kComment, "a\nb\nc"},
        {"keyword first", "COMMENT\nFRQ 1\n", AnpHeader::kComment, ""},
        {"absent key", "c\nCOMMENT\nFRQ 1\n", AnpHeader::kSerial, ""},
        {"long value cut", "c\nCOMMENT\nAFCH 12345678901234567890XYZ\n", AnpHeader::kAfch,
         "1234567890123456789"},
        {"no keyword", "c\nFRQ 100\n", AnpHeader::kFrq, ""},
        {"empty", "", AnpHeader::kComment, ""},
    };
    for (const auto& c : cases) {
        AnpHeader h;
        h.ParseText(c.text);
        EXPECT_EQ(h.Get(c.field), c.value) << c.what;
    }
}

TEST(AnpHeader, FrequencyAsANumber) {
    struct Case {
        const char* frq;
        double hz;
    };
    // The leading number is read, so "100Hz" gives 100. Letters or an empty value give 0.
    const Case cases[] = {{"1000.5", 1000.5}, {"100Hz", 100.0}, {"abc", 0.0}, {"", 0.0}};
    for (const auto& c : cases) {
        AnpHeader h;
        h.ParseText(std::string("c\nCOMMENT\nFRQ ") + c.frq + "\n");
        EXPECT_EQ(h.Frequency(), c.hz) << c.frq;
    }
}

TEST(AnpHeader, WrittenByTheRecorderReadsBackTheSameFields) {
    TempDir tmp;
    AnpHeader written;
    // The values are set by index in the order of the Field enumeration, so this test exercises
    // all 21 fields.
    const char* values[21] = {"PNT_1-2Y",
                              "1",
                              "0.000305",
                              "100",
                              "t m",
                              "0.1",
                              "45",
                              "f2",
                              "11:55:00.000",
                              "01-01-2013",
                              "6",
                              "19",
                              "0",
                              "123456789012345",
                              "10",
                              "1.5",
                              "2",
                              "3",
                              "0",
                              "Сейсмо",
                              "0"};
    for (int i = 0; i < 21; ++i)
        written.Set(static_cast<AnpHeader::Field>(i), values[i]);
    velkor::controls::AnpRecorderControl recorder;
    recorder.SetOutputPath(tmp / "sig0006.anp");
    // The control must return 0 for success before the header is read back.
    ASSERT_EQ(recorder.WriteHeader(written.ToFieldBlock()), 0);

    AnpHeader read;
    read.Parse(tmp / "sig0006.anp");
    EXPECT_EQ(read, written);
    EXPECT_EQ(read.Get(AnpHeader::kAfch), "Сейсмо");  // CP1251 in the file, UTF-8 here
}

TEST(AnpHeader, Cp1251FileWithCrLf) {
    TempDir tmp;
    // CR before each line feed is dropped, and the two blanks after FRQ are skipped.
    WriteFile(tmp / "a.anp", "\xCA\xE0\xED\xE0\xEB\r\nCOMMENT\r\nFRQ  50\r\nDATE 02-03-2004\r\n");
    AnpHeader h;
    h.Parse(tmp / "a.anp");
    EXPECT_EQ(h.Get(AnpHeader::kComment), "Канал");
    EXPECT_EQ(h.Get(AnpHeader::kFrq), "50");
    EXPECT_EQ(h.Get(AnpHeader::kDate), "02-03-2004");

    // A missing file or a folder leaves the header equal to a default-built one.
    for (const std::string& missing : {tmp / "none.anp", tmp.Path()}) {
        AnpHeader empty;
        empty.Parse(missing);
        EXPECT_EQ(empty, AnpHeader()) << missing;
    }
}

TEST(AnaData, SamplesRoundTripAndPartialSamplesAreDropped) {
    TempDir tmp;
    const float samples[] = {1.5f, -2.25f, 3e-8f, 1e30f};
    AnaWriter w;
    ASSERT_TRUE(w.Open(tmp / "s.ana"));
    ASSERT_TRUE(w.Write(samples, 2));
    ASSERT_TRUE(w.Write(samples + 2, 2));
    ASSERT_TRUE(w.Close());

    AnaData data;
    ASSERT_TRUE(data.Open(tmp / "s.ana"));
    ASSERT_EQ(data.Count(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(data.Samples()[i], samples[i]);

    // 11 bytes hold two whole 4-byte floats. The last 3 bytes are dropped.
    WriteFile(tmp / "odd.ana", std::string(reinterpret_cast<const char*>(samples), 11));
    AnaData odd;
    ASSERT_TRUE(odd.Open(tmp / "odd.ana"));
    EXPECT_EQ(odd.Count(), 2u);

    WriteFile(tmp / "empty.ana", "");
    AnaData empty;
    ASSERT_TRUE(empty.Open(tmp / "empty.ana"));
    EXPECT_EQ(empty.Count(), 0u);

    // After the move, the source no longer counts as open.
    AnaData moved = std::move(data);
    EXPECT_EQ(moved.Count(), 4u);
    EXPECT_FALSE(data.IsOpen());
    // Opening fails for a missing path and for a folder.
    EXPECT_FALSE(AnaData().Open(tmp / "missing.ana"));
    EXPECT_FALSE(AnaData().Open(tmp.Path()));
}

// Writes a header with CRLF line ends and a sample file of `samples` zero floats, 4 bytes each.
void WriteTemplate(const std::string& folder, const std::string& base, const char* frq,
                   std::size_t samples) {
    WriteFile(folder + "/" + base + ".anp", "c\r\nCOMMENT\r\nFRQ " + std::string(frq) + "\r\n");
    WriteFile(folder + "/" + base + ".ana", std::string(samples * 4, '\0'));
}

TEST(SignalTemplates, FolderListedInNameOrderWithHeadersAndDurations) {
    TempDir tmp;
    const std::string dir = tmp.Path();
    WriteTemplate(dir, "sig0004", "100", 50);
    WriteTemplate(dir, "SIG0002", "100", 200);
    WriteTemplate(dir, "sig0001", "100", 100);
    WriteTemplate(dir, "sig0003", "abc", 30);
    WriteFile(dir + "/lonely.ana", "1234");                  // no header: skipped
    WriteFile(dir + "/notes.ana.txt", "x");                  // not a sample file
    // Of the extra entries, lonely.ana has no header, notes.ana.txt does not end in ".ana", and
    // folder.ana is a folder. This leaves four templates.
    std::filesystem::create_directory(dir + "/folder.ana");  // a folder: skipped

    // The list starts with one stale element, to show that loading clears it first.
    std::vector<SignalTemplate> list(1);
    seismic::LoadSignalTemplates(dir + "/", list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(std::filesystem::path(list[0].anaPath).filename(), "sig0001.ana");
    // SIG0002 sorts between sig0001 and sig0003 because case is ignored.
    EXPECT_EQ(std::filesystem::path(list[1].anaPath).filename(), "SIG0002.ana");
    EXPECT_EQ(std::filesystem::path(list[3].anpPath).filename(), "sig0004.anp");
    EXPECT_EQ(list[0].frequency, 100.0);
    // 100 samples at 100 Hz give 1.0 s, and 200 samples give 2.0 s.
    EXPECT_EQ(list[0].duration, 1.0);
    EXPECT_EQ(list[1].duration, 2.0);
    EXPECT_EQ(list[2].frequency, 0.0);  // FRQ of letters
    // Letters for FRQ give a frequency of 0, so 30 samples give an infinite duration.
    EXPECT_TRUE(std::isinf(list[2].duration));
    EXPECT_EQ(list[0].samples.Count(), 100u);

    // A folder that does not exist leaves the list empty.
    seismic::LoadSignalTemplates(tmp / "missing", list);
    EXPECT_TRUE(list.empty());
}

}  // namespace
