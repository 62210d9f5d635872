/*
 * Tests the loading and saving of the station list, region parameters and hypocentre parameters.
 * Each test writes file text into a TempDir and checks one of three things: the record read back,
 * the exact text a save produced, or the LoadFailure and the message DescribeFailure makes from it
 * in Russian and in the neutral language. A refused load is checked to leave the caller's records
 * as they were. Stations are appended to the vector passed in, never replacing it. LoadCase sends
 * a table case to the loader of its kind, so one table covers all three files. The last tests
 * cover declared encodings, missing folders, symbolic links and FIFOs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "seismic/AnaData.h"
#include "seismic/SeismicFiles.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace seismic {
namespace {

using ::testing::HasSubstr;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Which of the three files a case of a table is.
enum Kind { Stations, Region, Hypocenter };

// Writes `body` inside the root element of the file of `kind` at `path` and
// reads it into the record of its kind: whether it was taken.
bool LoadCase(const std::string& path, Kind kind, const std::string& body,
              std::vector<SeismicStation>& stations, RegionParams& region,
              HypocenterParams& hypocenter, LoadFailure& failure) {
    // Indexed by Kind, so the order must match the enum: Stations 0, Region 1, Hypocenter 2.
    static const char* const roots[] = {"Seismostations", "RegionParameters",
                                        "HypocenterParameters"};
    // For kind Region and body <PVelocity Value="6"/>, this writes <RegionParameters><PVelocity
    // Value="6"/></RegionParameters>. There is no XML declaration, which the loaders take as UTF-8
    // text.
    WriteFile(path, std::string("<") + roots[kind] + ">" + body + "</" + roots[kind] + ">");
    if (kind == Stations)
        return LoadStations(path, stations, &failure);
    if (kind == Region)
        return LoadRegion(path, region, &failure);
    // The hypocentre loader takes a warning callback and a language before the failure
    // out-parameter; with nullptr no magnitude warning reaches anyone.
    return LoadHypocenter(path, hypocenter, nullptr, Language::Russian, &failure);
}

TEST(StationFile, WrittenLayoutAndRoundTrip) {
    TempDir tmp;
    // kStationFileName is the name the program itself uses for this file.
    const std::string path = tmp / kStationFileName;
    const std::vector<SeismicStation> stations = {
        DefaultStation(),
        {-12, "Начики", "NAC", 55.1234567, -158.98765432, 1234.5678},
    };
    ASSERT_TRUE(SaveStations(path, stations));
    // Compared whole, this fixes the layout. It has a declaration line, four-space indents,
    // attributes in a fixed order, and quotes in a name escaped as &quot;. Doubles keep every
    // significant digit with no trailing zeros, so 0 is written as "0".
    EXPECT_EQ(ReadFile(path),
              "<?xml version=\"1.0\"?>\n"
              "<Seismostations>\n"
              "    <Seismostation ID=\"0\" Name=\"Пункт-1 &quot;Опорный&quot;\" "
              "ShortName=\"PNT_1\" Latitude=\"0\" Longitude=\"0\" Altitude=\"0\" />\n"
              "    <Seismostation ID=\"-12\" Name=\"Начики\" ShortName=\"NAC\" "
              "Latitude=\"55.1234567\" Longitude=\"-158.98765432\" Altitude=\"1234.5678\" />\n"
              "</Seismostations>\n");

    // A record already in the vector shows that loading appends and does not replace.
    std::vector<SeismicStation> read = {{99, "already there", "", 0, 0, 0}};
    ASSERT_TRUE(LoadStations(path, read));
    ASSERT_EQ(read.size(), 3u);  // appended
    EXPECT_EQ(read[1], stations[0]);
    EXPECT_EQ(read[2], stations[1]);  // every digit: 158.1308 is not 158.131, 14 m away
}

TEST(StationFile, IdentifiersAndMissingAttributes) {
    TempDir tmp;
    const std::string path = tmp / "s.xml";
    // Attributes may be missing, and the child element's name is not checked: AnyName counts as a
    // station.
    WriteFile(path,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Seismostations>\n"
              "  <Seismostation ID=\"0x1F\" Name=\"Ключи\"/>\n"
              "  <Seismostation ID=\" -12\"/>\n"
              "  <AnyName Latitude=\" +1e1 \"/>\n"
              "</Seismostations>\n");
    std::vector<SeismicStation> read;
    ASSERT_TRUE(LoadStations(path, read));
    ASSERT_EQ(read.size(), 3u);
    // The ID is read with a hex prefix: "0x1F" gives 31.
    EXPECT_EQ(read[0].ID, 31);
    EXPECT_EQ(read[0].Name, "Ключи");
    EXPECT_EQ(read[0].ShortName, "");
    // A blank before the sign is allowed.
    EXPECT_EQ(read[1].ID, -12);
    // A missing ID gives 0, a missing ShortName "".
    EXPECT_EQ(read[2].ID, 0);
    // Blanks on both sides, a plus sign and an exponent: " +1e1 " gives 10.
    EXPECT_EQ(read[2].Latitude, 10.0);
}

TEST(StationFile, BadAndEmptyFiles) {
    TempDir tmp;
    struct Case {
        const char* what;
        const char* content;  // null: no file
        bool loads;
    };
    // A missing file and malformed XML are refused. A file with no root, an empty root, or a root
    // of another name all load as an empty list, returning true with nothing appended.
    const Case cases[] = {
        {"missing", nullptr, false},
        {"malformed", "<Seismostations><Seismostation ID=\"1\"></Seismostations>", false},
        {"no root element", "<?xml version=\"1.0\"?>\n", true},
        {"empty root", "<Seismostations/>", true},
        {"other root", "<Stations><Seismostation ID=\"1\"/></Stations>", true},
    };
    for (const auto& c : cases) {
        const std::string path = tmp / (std::string(c.what) + ".xml");
        if (c.content)
            WriteFile(path, c.content);
        std::vector<SeismicStation> read;
        EXPECT_EQ(LoadStations(path, read), c.loads) << c.what;
        // Even the failing cases append nothing partial.
        EXPECT_TRUE(read.empty()) << c.what;
    }
}

TEST(RegionFile, ValuesAsFloatsAndRoundTrip) {
    TempDir tmp;
    const std::string path = tmp / kRegionFileName;
    // Elements are matched by name and unknown ones are skipped. A repeated element overrides the
    // earlier one, so PVelocity ends at 6.0 and not 5.
    WriteFile(path,
              "<RegionParameters><PVelocity Value=\"5\"/><Other Value=\"9\"/>"
              "<VelocityRatio Value=\"1.73\"/><PVelocity Value=\"6.0\"/></RegionParameters>");
    RegionParams region;
    ASSERT_TRUE(LoadRegion(path, region));
    EXPECT_EQ(region.PVelocity, 6.0f);  // the last one counts
    EXPECT_EQ(region.VelocityRatio, 1.73f);

    // A float is written as the float it is, not as the widened double.
    ASSERT_TRUE(SaveRegion(path, RegionParams{6.f, 1.73f}));
    // Compared whole, so any extra digit of the widened double would fail the check.
    EXPECT_EQ(ReadFile(path),
              "<?xml version=\"1.0\"?>\n<RegionParameters>\n    <PVelocity Value=\"6\" />\n"
              "    <VelocityRatio Value=\"1.73\" />\n</RegionParameters>\n");

    // The defaults of a first start are written as they are, and read back
    // they are refused: no travel time comes from a speed of 0.
    ASSERT_TRUE(SaveRegion(path, RegionParams{0.f, 0.f}));
    EXPECT_EQ(ReadFile(path),
              "<?xml version=\"1.0\"?>\n<RegionParameters>\n    <PVelocity Value=\"0\" />\n"
              "    <VelocityRatio Value=\"0\" />\n</RegionParameters>\n");
    region = {3.f, 2.f};
    LoadFailure failure;
    EXPECT_FALSE(LoadRegion(path, region, &failure));
    // 0 is outside the range: the lower bound is exclusive ("above 0"), the upper inclusive (20
    // km/s).
    EXPECT_EQ(DescribeFailure(failure, Language::Russian),
              "поле PVelocity содержит «0», а должно быть больше 0 и не больше 20 км/с");
    // Elements without a Value attribute count as not given, which is a different text from a
    // value out of range.
    WriteFile(path, "<RegionParameters><PVelocity/><VelocityRatio/></RegionParameters>");
    EXPECT_FALSE(LoadRegion(path, region, &failure));
    EXPECT_EQ(DescribeFailure(failure, Language::Neutral),
              "the field PVelocity is not given, but it must be above 0 and at most 20 km/s");
    EXPECT_EQ(region.PVelocity, 3.f);
    // A missing file gives false; the failure out-parameter is optional.
    EXPECT_FALSE(LoadRegion(tmp / "missing.xml", region));
}

TEST(HypocenterFile, RoundTripAndDefaults) {
    TempDir tmp;
    const std::string path = tmp / kHypocenterFileName;
    HypocenterParams h;
    SetDefaultHypocenter(h);
    EXPECT_EQ(h.Magnitude, 0.1f);  // what it reads back as, without a word
    ASSERT_TRUE(SaveHypocenter(path, h));
    int warnings = 0;
    HypocenterParams defaults;
    ASSERT_TRUE(LoadHypocenter(path, defaults, [&](const std::string&) { ++warnings; }));
    EXPECT_EQ(defaults.Magnitude, 0.1f);
    EXPECT_EQ(h.Time, "01.01.1970 00:00:00.000");
    // Altitude is in metres, as the range texts say.
    h = {52.9, 159.4, -30000, 5.5f, "15.03.2013 10:20:30.500"};
    ASSERT_TRUE(SaveHypocenter(path, h));
    EXPECT_EQ(ReadFile(path),
              "<?xml version=\"1.0\"?>\n<HypocenterParameters>\n"
              "    <Latitude Value=\"52.9\" />\n    <Longitude Value=\"159.4\" />\n"
              "    <Altitude Value=\"-30000\" />\n    <Magnitude Value=\"5.5\" />\n"
              "    <Time Value=\"15.03.2013 10:20:30.500\" />\n</HypocenterParameters>\n");
    HypocenterParams read;
    ASSERT_TRUE(LoadHypocenter(path, read, [&](const std::string&) { ++warnings; }));
    // Doubles come back equal, not merely near, because they are written with every digit they
    // need.
    EXPECT_EQ(read.Latitude, 52.9);
    EXPECT_EQ(read.Altitude, -30000);
    EXPECT_EQ(read.Magnitude, 5.5f);
    EXPECT_EQ(read.Time, "15.03.2013 10:20:30.500");
    EXPECT_EQ(warnings, 0);
    // A missing file is refused even with a null callback.
    EXPECT_FALSE(LoadHypocenter(tmp / "none.xml", read, nullptr));
}

TEST(HypocenterFile, MagnitudeLimits) {
    TempDir tmp;
    const std::string path = tmp / "h.xml";
    struct Case {
        const char* body;
        float magnitude;
        int warnings;
    };
    // Above 9 is lowered to 9 and below 0.1 raised to 0.1, each with one warning; the bounds
    // themselves pass silently. <Magnitude/> sets 0.1 without a warning, a file without Magnitude
    // keeps the 7 already there, and of two elements the last counts.
    const Case cases[] = {
        {"<Magnitude Value=\"12.5\"/>", 9.f, 1},
        {"<Magnitude Value=\"9\"/>", 9.f, 0},
        {"<Magnitude Value=\"0.05\"/>", 0.1f, 1},
        {"<Magnitude Value=\"-7\"/>", 0.1f, 1},
        {"<Magnitude Value=\"0.1\"/>", 0.1f, 0},
        {"<Magnitude/>", 0.1f, 0},
        {"<Latitude Value=\"1\"/>", 7.f, 0},  // no Magnitude: kept
        {"<Magnitude Value=\"3\"/><Magnitude Value=\"4\"/>", 4.f, 0},
    };
    for (const auto& c : cases) {
        WriteFile(path, std::string("<HypocenterParameters>") + c.body + "</HypocenterParameters>");
        // Start values differ from every expected one, so each check shows what the load changed.
        HypocenterParams h{1.5, 2.5, -10, 7.f, "keep"};
        std::vector<std::string> texts;
        // Each warning text is collected, so its count can be compared to the case.
        ASSERT_TRUE(LoadHypocenter(path, h, [&](const std::string& t) { texts.push_back(t); }));
        EXPECT_EQ(h.Magnitude, c.magnitude) << c.body;
        EXPECT_EQ(static_cast<int>(texts.size()), c.warnings) << c.body;
        // Fields absent from the body keep their values.
        EXPECT_EQ(h.Longitude, 2.5);
        EXPECT_EQ(h.Time, "keep");
        // Only the 12.5 case is lowered to 9 with a warning, so only its text is compared.
        if (!texts.empty() && c.magnitude == 9.f) {
            EXPECT_EQ(texts[0],
                      "Значение магнитуды моделируемого землетрясения задано равным 12.5. "
                      "Используемая в программе шкала Рихтера для задания магнитуд имеет "
                      "максимальное значение, равное 9,0.\n\nДля моделируемого землетрясения "
                      "будет задана магнитуда = 9,0");
        }
    }
    // Raised to the scale's start, the magnitude is said as typed, not rounded.
    WriteFile(path, "<HypocenterParameters><Magnitude Value=\"-7\"/></HypocenterParameters>");
    HypocenterParams h;
    std::string text;
    // The neutral language is passed as the fourth argument, after the callback.
    ASSERT_TRUE(LoadHypocenter(
        path, h, [&](const std::string& t) { text = t; }, Language::Neutral));
    EXPECT_EQ(text,
              "The magnitude of the simulated earthquake is set to -7. The Richter scale the "
              "program uses for magnitudes has a minimum value of 0.1.\n\nThe simulated "
              "earthquake will be given the magnitude 0.1");
    // 9.04 is above 9 by 0.04: the warning quotes "9.04" as typed, with a point, while the scale's
    // own 9,0 in the same text has a comma.
    WriteFile(path, "<HypocenterParameters><Magnitude Value=\"9.04\"/></HypocenterParameters>");
    ASSERT_TRUE(LoadHypocenter(path, h, [&](const std::string& t) { text = t; }));
    EXPECT_THAT(text, HasSubstr("задано равным 9.04. "));
}

// A number or time is taken only whole: read by its leading characters,
// "52,9" would be 52 and "10:20:30,500" 10:20:30.000. The file is refused
// naming the field and its text, and the record keeps what it had.
TEST(XmlFiles, AValueThatIsNotWholeIsRefusedNamingItsField) {
    TempDir tmp;
    struct Case {
        Kind kind;
        const char* body;  // inside the root element
        const char* russian;
        const char* neutral;
    };
    // Each case has a body and the expected failure. The Russian text is matched as a substring;
    // the neutral one is compared whole, or skipped when null.
    const Case cases[] = {
        {Hypocenter, "<Latitude Value=\"52,9\"/>", "поле Latitude содержит «52,9», а не число",
         "the field Latitude holds «52,9», not a number"},
        {Hypocenter, "<Latitude Value=\"\"/>", "поле Latitude содержит «», а не число",
         "the field Latitude holds «», not a number"},
        {Hypocenter, "<Altitude Value=\"-30 km\"/>", "поле Altitude содержит «-30 km»", nullptr},
        {Hypocenter, "<Longitude Value=\"inf\"/>", "поле Longitude содержит «inf»", nullptr},
        {Hypocenter, "<Longitude Value=\"0x10\"/>", "поле Longitude содержит «0x10»", nullptr},
        {Hypocenter, "<Latitude Value=\"1e400\"/>", "поле Latitude содержит «1e400»", nullptr},
        {Hypocenter, "<Magnitude Value=\"\"/>", "поле Magnitude содержит «», а не число", nullptr},
        {Hypocenter, "<Magnitude Value=\"5.5.1\"/>", "поле Magnitude содержит «5.5.1»", nullptr},
        {Hypocenter, "<Time Value=\"15.03.2013 10:20:30,500\"/>",
         "поле Time содержит «15.03.2013 10:20:30,500», а не дату и время вида "
         "«ДД.ММ.ГГГГ чч:мм:сс.ммм»",
         "the field Time holds «15.03.2013 10:20:30,500», not a date and time "
         "«DD.MM.YYYY hh:mm:ss.fff»"},
        {Hypocenter, "<Time Value=\"15.03.2013 10.20.30\"/>",
         "поле Time содержит «15.03.2013 10.20.30»", nullptr},
        {Hypocenter, "<Time/>", "поле Time содержит «»", nullptr},
        {Region, "<PVelocity Value=\"6.0\"/><VelocityRatio Value=\"1,73\"/>",
         "поле VelocityRatio содержит «1,73», а не число",
         "the field VelocityRatio holds «1,73», not a number"},
        {Region, "<PVelocity Value=\"6 км/с\"/>", "поле PVelocity содержит «6 км/с»", nullptr},
        {Stations,
         "<Seismostation ID=\"1\" Latitude=\"53\"/><Seismostation ID=\"2\" Latitude=\"52,9\"/>",
         "поле Latitude сейсмостанции № 2 содержит «52,9», а не число",
         "the field Latitude of seismic station no. 2 holds «52,9», not a number"},
        {Stations, "<Seismostation Longitude=\"\"/>",
         "поле Longitude сейсмостанции № 1 содержит «», а не число", nullptr},
        {Stations, "<Seismostation ID=\"12a\"/>",
         "поле ID сейсмостанции № 1 содержит «12a», а не целое число",
         "the field ID of seismic station no. 1 holds «12a», not a whole number"},
        {Stations, "<Seismostation ID=\"abc\"/>", "поле ID сейсмостанции № 1 содержит «abc»",
         nullptr},
        // A whole number all the same: said to be beyond the range, not "not a whole number".
        {Stations, "<Seismostation ID=\"4294967296\"/>",
         "поле ID сейсмостанции № 1 содержит «4294967296», а должно быть от -2147483648 до "
         "2147483647",
         nullptr},
        {Stations, "<Seismostation ID=\"99999999999\"/>",
         "поле ID сейсмостанции № 1 содержит «99999999999», а должно быть от -2147483648 до "
         "2147483647",
         "the field ID of seismic station no. 1 holds «99999999999», but it must be from "
         "-2147483648 to 2147483647"},
        {Stations, "<Seismostation ID=\"-0x80000001\"/>", "«-0x80000001», а должно быть от",
         nullptr},
    };
    // Every case starts from fresh records with known values, so the checks after a refusal show
    // nothing was changed.
    for (const auto& c : cases) {
        std::vector<SeismicStation> stations = {DefaultStation()};
        RegionParams region{5.f, 1.5f};
        HypocenterParams hypocenter{1.5, 2.5, -10, 7.f, "01.01.2000 00:00:00"};
        // Copied so the fields can be compared after the load.
        const HypocenterParams before = hypocenter;
        LoadFailure failure;
        ASSERT_FALSE(
            LoadCase(tmp / "file.xml", c.kind, c.body, stations, region, hypocenter, failure))
            << c.body;
        EXPECT_TRUE(failure.Refused()) << c.body;
        EXPECT_FALSE(failure.Damaged()) << c.body;  // the user's to mend, not kept aside
        EXPECT_THAT(DescribeFailure(failure, Language::Russian), HasSubstr(c.russian)) << c.body;
        if (c.neutral) {
            EXPECT_EQ(DescribeFailure(failure, Language::Neutral), c.neutral) << c.body;
        }
        // In the two-station case station 1 is valid, yet it is not appended either: the list is
        // taken whole or not at all.
        EXPECT_EQ(stations.size(), 1u) << c.body;
        EXPECT_EQ(region.PVelocity, 5.f) << c.body;
        EXPECT_EQ(region.VelocityRatio, 1.5f) << c.body;
        EXPECT_EQ(hypocenter.Latitude, before.Latitude) << c.body;
        EXPECT_EQ(hypocenter.Magnitude, before.Magnitude) << c.body;
        EXPECT_EQ(hypocenter.Time, before.Time) << c.body;
    }
}

// Whole values in every form the files may hold them.
TEST(XmlFiles, WholeValuesAreTaken) {
    TempDir tmp;
    const std::string path = tmp / "h.xml";
    // Blanks around a number, a negative exponent form, a plus sign, a leading point and a leap
    // day are all taken.
    WriteFile(path,
              "<HypocenterParameters><Latitude Value=\" 52.9 \"/><Longitude Value=\"-1.5E2\"/>"
              "<Altitude Value=\"+3000\"/><Magnitude Value=\".5\"/>"
              "<Time Value=\"29.02.2012 23:59:59.999\"/></HypocenterParameters>");
    HypocenterParams h;
    ASSERT_TRUE(LoadHypocenter(path, h, nullptr));
    EXPECT_EQ(h.Latitude, 52.9);
    EXPECT_EQ(h.Longitude, -150.0);
    EXPECT_EQ(h.Altitude, 3000.0);
    EXPECT_EQ(h.Magnitude, 0.5f);
    EXPECT_EQ(h.Time, "29.02.2012 23:59:59.999");
}

// A number the calculation cannot use (a latitude beyond the pole, a
// longitude with a digit too many, metres typed for kilometres) is refused
// naming the field, the station and the text; the ends of each range are taken.
TEST(XmlFiles, ANumberOutsideWhatTheCalculationCanUseIsRefused) {
    TempDir tmp;
    struct Case {
        Kind kind;
        const char* body;
        const char* refused;  // null: taken
    };
    // The first cases of each kind sit on both ends of its ranges, which are taken. Stations allow
    // latitude ±90, longitude ±180 and altitude -15000 to 9000 m. The hypocentre allows altitude
    // -1000000 to 9000 m. PVelocity goes up to 20 and VelocityRatio runs from 1 to 100.
    const Case cases[] = {
        {Stations, "<Seismostation Latitude=\"-90\" Longitude=\"180\" Altitude=\"-15000\"/>",
         nullptr},
        {Stations, "<Seismostation Latitude=\"90\" Longitude=\"-180\" Altitude=\"9000\"/>",
         nullptr},
        {Stations, "<Seismostation Latitude=\"53\"/><Seismostation Latitude=\"95\"/>",
         "поле Latitude сейсмостанции № 2 содержит «95», а должно быть от -90 до 90 градусов"},
        {Stations, "<Seismostation Longitude=\"1158.131\"/>",
         "поле Longitude сейсмостанции № 1 содержит «1158.131», а должно быть от -180 до 180 "
         "градусов"},
        {Stations, "<Seismostation Longitude=\"-180.5\"/>", "содержит «-180.5»"},
        {Stations, "<Seismostation Altitude=\"100000\"/>",
         "поле Altitude сейсмостанции № 1 содержит «100000», а должно быть от -15000 до 9000 м"},
        {Hypocenter,
         "<Latitude Value=\"-90\"/><Longitude Value=\"-180\"/><Altitude Value=\"-1000000\"/>",
         nullptr},
        {Hypocenter, "<Latitude Value=\"90\"/><Longitude Value=\"180\"/><Altitude Value=\"9000\"/>",
         nullptr},
        {Hypocenter, "<Latitude Value=\"-90.01\"/>",
         "поле Latitude содержит «-90.01», а должно быть от -90 до 90 градусов"},
        {Hypocenter, "<Longitude Value=\"540\"/>", "поле Longitude содержит «540»"},
        {Hypocenter, "<Altitude Value=\"30000\"/>",
         "поле Altitude содержит «30000», а должно быть от -1000000 до 9000 м"},
        {Hypocenter, "<Altitude Value=\"-1.2e6\"/>", "поле Altitude содержит «-1.2e6»"},
        {Region, "<PVelocity Value=\"20\"/><VelocityRatio Value=\"1\"/>", nullptr},
        {Region, "<PVelocity Value=\"0.5\"/><VelocityRatio Value=\"100\"/>", nullptr},
        {Region, "<PVelocity Value=\"6000\"/><VelocityRatio Value=\"1.73\"/>",
         "поле PVelocity содержит «6000», а должно быть больше 0 и не больше 20 км/с"},
        {Region, "<PVelocity Value=\"-6\"/>", "поле PVelocity содержит «-6»"},
        {Region, "<PVelocity Value=\"6\"/><VelocityRatio Value=\"0.58\"/>",
         "поле VelocityRatio содержит «0.58», а должно быть от 1 до 100"},
        {Region, "<PVelocity Value=\"6\"/>",
         "поле VelocityRatio не задано, а должно быть от 1 до 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<SeismicStation> stations;
        RegionParams region;
        HypocenterParams hypocenter{1.5, 2.5, -10, 7.f, "01.01.2000 00:00:00"};
        LoadFailure failure;
        const bool loaded =
            LoadCase(tmp / "file.xml", c.kind, c.body, stations, region, hypocenter, failure);
        // On a mismatch the failure text is printed, so the cause is seen at once.
        EXPECT_EQ(loaded, c.refused == nullptr) << DescribeFailure(failure, Language::Russian);
        if (c.refused == nullptr)
            continue;
        EXPECT_TRUE(failure.Refused());
        EXPECT_FALSE(failure.Damaged());  // the user's to mend, not kept aside
        EXPECT_THAT(DescribeFailure(failure, Language::Russian), HasSubstr(c.refused));
        EXPECT_TRUE(stations.empty());
        // RegionParams is default-constructed here with PVelocity 0, and a refused region load
        // leaves it so.
        EXPECT_EQ(region.PVelocity, 0.f);
        EXPECT_EQ(hypocenter.Latitude, 1.5);
        EXPECT_EQ(hypocenter.Altitude, -10.0);
    }
    // The neutral text of a station range failure is checked whole once, with the unit in words.
    WriteFile(tmp / "s.xml", "<Seismostations><Seismostation Latitude=\"95\"/></Seismostations>");
    std::vector<SeismicStation> stations;
    LoadFailure failure;
    ASSERT_FALSE(LoadStations(tmp / "s.xml", stations, &failure));
    EXPECT_EQ(DescribeFailure(failure, Language::Neutral),
              "the field Latitude of seismic station no. 1 holds «95», but it must be from -90 "
              "to 90 degrees");
}

// A file declared in windows-1251 is read in it; another encoding, or bytes
// that are not UTF-8 in a file that does not say otherwise, is refused
// naming it: the names would become folders with broken names.
TEST(XmlFiles, TheDeclaredEncodingIsHonoured) {
    TempDir tmp;
    const std::string path = tmp / "s.xml";
    const std::string name1251 = "\xCA\xEB\xFE\xF7\xE8";  // "Ключи"
    // Two declarations are taken: the plain windows-1251 one, and one with a byte order mark,
    // single quotes, blanks around '=' and the name CP1251.
    for (const char* declaration : {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>",
                                    "\xEF\xBB\xBF<?xml version='1.0' encoding = 'CP1251' ?>"}) {
        WriteFile(path, std::string(declaration) + "<Seismostations><Seismostation Name=\"" +
                            name1251 + "\" ShortName=\"KLY\"/></Seismostations>");
        std::vector<SeismicStation> read;
        ASSERT_TRUE(LoadStations(path, read)) << declaration;
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].Name, "Ключи") << declaration;
    }
    // A byte order mark followed by a UTF-8 declaration is read as UTF-8; the time without
    // milliseconds is taken too.
    WriteFile(path,
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>"
              "<HypocenterParameters><Time Value=\"01.02.2003 04:05:06\"/>"
              "</HypocenterParameters>");
    HypocenterParams h;
    ASSERT_TRUE(LoadHypocenter(path, h, nullptr));
    EXPECT_EQ(h.Time, "01.02.2003 04:05:06");

    struct Case {
        std::string bytes;
        Refusal refusal;
        const char* russian;
        const char* neutral;
    };
    // The byte number is the zero-based offset of the first bad byte. In the third case
    // <Seismostations> (16) plus <Seismostation (14) plus  Name=" (7) gives 37, the name's first
    // byte. The fourth adds a 38-byte declaration, giving 75.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"KOI8-R\"?><Seismostations/>", Refusal::Encoding,
         "файл объявлен в кодировке «KOI8-R», а программа читает только UTF-8 и windows-1251",
         "the file declares the encoding «KOI8-R», but the program reads only UTF-8 and "
         "windows-1251"},
        {"\xFF\xFE<\0S\0/\0>\0", Refusal::Encoding, "в кодировке «UTF-16»", nullptr},
        {"<Seismostations><Seismostation Name=\"" + name1251 + "\"/></Seismostations>",
         Refusal::NotUtf8, "текст не в кодировке UTF-8 (байт 37)",
         "the text is not UTF-8 (byte 37); a file in windows-1251 must declare it: "
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Seismostations><Seismostation Name=\"\xD0\"/>"
         "</Seismostations>",
         Refusal::NotUtf8, "(байт 75)", nullptr},
    };
    for (const auto& c : cases) {
        WriteFile(path, c.bytes);
        std::vector<SeismicStation> read;
        LoadFailure failure;
        EXPECT_FALSE(LoadStations(path, read, &failure)) << c.russian;
        EXPECT_TRUE(read.empty());
        EXPECT_EQ(failure.refusal, c.refusal) << c.russian;
        EXPECT_FALSE(failure.Damaged()) << c.russian;
        EXPECT_THAT(DescribeFailure(failure, Language::Russian), HasSubstr(c.russian));
        if (c.neutral) {
            EXPECT_EQ(DescribeFailure(failure, Language::Neutral), c.neutral);
        }
        // The same bytes go through the region and hypocentre loaders, which give the same
        // encoding refusal whatever the root element is.
        RegionParams region{};
        // Reset so a field left by the previous load cannot make the check pass.
        failure = {};
        EXPECT_FALSE(LoadRegion(path, region, &failure));
        EXPECT_EQ(failure.refusal, c.refusal) << "region " << c.russian;
        HypocenterParams hypocenter{};
        failure = {};
        EXPECT_FALSE(LoadHypocenter(path, hypocenter, nullptr, Language::Russian, &failure));
        EXPECT_EQ(failure.refusal, c.refusal) << "hypocentre " << c.russian;
    }
}

TEST(XmlFiles, WritingIntoAMissingFolderFails) {
    TempDir tmp;
    // The folder is never created: a save does not make parent folders.
    const std::string path = tmp / "gone/h.xml";  // folder missing
    EXPECT_FALSE(SaveHypocenter(path, HypocenterParams{}));
    // An empty station list fails the same way.
    EXPECT_FALSE(SaveStations(tmp / "gone/s.xml", {}));
}

// Each file that is a symbolic link stays a link: the file it names gets
// what is saved.
TEST(XmlFiles, AFileThatIsALinkStaysALink) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "elsewhere");
    // One saver per file kind, each a lambda over the path, so the loop treats them alike.
    const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> writers = {
        {"stations.xml", [](const std::string& p) { return SaveStations(p, {SeismicStation{}}); }},
        {"region.xml",
         [](const std::string& p) {
             return SaveRegion(p, RegionParams{1.f, 2.f});
         }},
        {"hypocenter.xml",
         [](const std::string& p) { return SaveHypocenter(p, HypocenterParams{}); }},
    };
    for (const auto& [name, save] : writers) {
        const std::string target = tmp / (std::string("elsewhere/") + name);
        WriteFile(target, "old");
        // The link in tmp names the file in elsewhere, which holds "old".
        std::filesystem::create_symlink(target, tmp / name);
        ASSERT_TRUE(save(tmp / name)) << name;
        // After the save the name is still a link, and the target holds the new XML: the save
        // writes through the link rather than replacing it.
        EXPECT_TRUE(std::filesystem::is_symlink(tmp / name)) << name;
        EXPECT_THAT(ReadFile(target), HasSubstr("<?xml")) << name;
    }
}

// The configurator's input files and signal data are regular files: a FIFO
// of that name is refused at once, never waited on.
TEST(XmlFiles, AFifoIsRefusedWithoutWaiting) {
    TempDir tmp;
    // The FIFO is made at the path the loaders are given.
    velkor::testing::FifoTrap fifo(tmp / "fifo");
    ASSERT_TRUE(fifo.Made());
    std::vector<SeismicStation> stations;
    RegionParams region{};
    HypocenterParams hypocenter{};
    LoadFailure failure;
    AnaData samples;
    bool loaded = true, opened = true;
    // All four reads run inside ReturnsByItself, which the test expects to be true.
    EXPECT_TRUE(fifo.ReturnsByItself([&] {
        // The || chain stops at the first load that succeeds, so loaded ends false only when all
        // three return false.
        loaded = LoadStations(fifo.Path(), stations) || LoadRegion(fifo.Path(), region, &failure) ||
                 LoadHypocenter(fifo.Path(), hypocenter, nullptr);
        opened = samples.Open(fifo.Path());
    }));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(opened);
    // Only LoadRegion is given the failure, so this problem comes from it.
    EXPECT_EQ(failure.problem, FileProblem::NotRegular);
}

}  // namespace
}  // namespace seismic
