/*
 * Checks the earthquake parameters report built from a three-station network. SmallNetwork fills a
 * ReportInput from an origin time text, computing distances, P arrivals and S-P delays with the
 * seismic functions. ReportText gives the text for a time bias, and WriteParametersReport writes
 * it into a folder. The tests compare against a golden file and check the head, column padding,
 * depth wording, old or unreadable times, line ends and a failing write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "seismic/ArrivalTimes.h"
#include "seismic/DateTimeText.h"
#include "seismic/ParametersReport.h"
#include "velkor/platform/text.h"
#include "velkor/testing/TempDir.h"

namespace seismic {
namespace {

using ::testing::HasSubstr;
using velkor::testing::ReadFile;

ReportInput SmallNetwork(const std::string& time) {
    ReportInput in;
    // A negative altitude is a depth; 5.5 is the magnitude and the time text is repeated in the
    // report head.
    in.hypocenter = {52.9, 159.4, -30000, 5.5f, time};
    in.origin = ParseDateTime(time);
    in.stations = {
        {1, "Петропавловск", "PET", 53.0233, 158.65, 100},
        {2, "Карымшина-12", "KRM", 52.8283, 158.1308, 200},
        {3, "Мильково-Северная", "MKV", 54.68, 158.62, 110},
    };
    // The P velocity is 6.0; SVelocity derives the S velocity from the whole region.
    const RegionParams region{6.0f, 1.73f};
    in.distances = ComputeDistances(in.stations, in.hypocenter);
    const auto p = ComputePArrivals(in.distances, in.origin, region.PVelocity);
    in.pArrivals = p.dates;
    in.pTexts = p.texts;
    in.spDelays = ComputeSPDelays(in.distances, SVelocity(region), region.PVelocity);
    return in;
}

TEST(ParametersReport, BytesMatchTheGoldenFile) {
    velkor::testing::TempDir tmp;
    // The writer creates both missing folder levels.
    const std::string folder = tmp / "out/deeper";  // created by the writer
    ASSERT_TRUE(WriteParametersReport(folder, SmallNetwork("15.03.2013 10:20:30.500"), 0));
    EXPECT_EQ(ReadFile(folder + "/Параметры.txt"),
              ReadFile(QUAKELOOM_TEST_DATA "/report_golden.txt"));
}

TEST(ParametersReport, LayoutOfTheHeadAndTheLines) {
    const std::string text = ReportText(SmallNetwork("15.03.2013 10:20:30.500"), -180);
    // rfind(..., 0) == 0 checks that the text starts with the head.
    EXPECT_EQ(text.rfind("Параметры землетрясения магнитудой 5.5 c эпицентром 52.900000 с.ш. "
                         "159.400000 в.д., произошедшем 15.03.2013 10:20:30.500 (41348.430909) "
                         "на глубине 30 км\n\n",
                         0),
              0u);
    // The widest label is 20 characters: 10 blanks after the head's title, 5 after a
    // label of 12 + 3 characters, none after the widest.
    EXPECT_THAT(text, HasSubstr("\n#\tСейсмостанция" + std::string(10, ' ') +
                                "\t\tРасстояние, км\t\tP-фаза\t\t\t\t\t\t\t\t\t\tS-фаза\n"));
    EXPECT_THAT(text, HasSubstr("\n2\tКарымшина-12 (KRM)" + std::string(5, ' ') + "\t\t"));
    EXPECT_THAT(text, HasSubstr("\n3\tМильково-Северная (MKV)\t\t"));
    // Bias -180: the seconds columns are the local seconds plus three hours.
    EXPECT_THAT(text, HasSubstr("(15.03.2013 10:20:"));
    EXPECT_THAT(text, HasSubstr(" s, "));
}

// A negative altitude is a depth; a hypocentre above ground is said to be so.
TEST(ParametersReport, DepthOrHeightOfTheHypocentre) {
    const std::pair<double, const char*> cases[] = {
        {-30000, ") на глубине 30 км\n\n"},
        {30000, ") на высоте 30 км над землёй\n\n"},
        {0, ") на глубине 0 км\n\n"},
        {-1500.5, ") на глубине 2 км\n\n"},
    };
    for (const auto& [altitude, said] : cases) {
        ReportInput in = SmallNetwork("15.03.2013 10:20:30.500");
        in.hypocenter.Altitude = altitude;
        const std::string text = ReportText(in, 0);
        // Only the head, up to and including the first blank line, is searched; -1500.5 m gives 2
        // km, so the depth is rounded to the nearest kilometre.
        EXPECT_EQ(text.substr(0, text.find("\n\n") + 2).find(said) != std::string::npos, true)
            << altitude << ": " << text.substr(0, text.find('\n'));
    }
}

TEST(ParametersReport, ArrivalsBefore1970HaveNoSecondsColumns) {
    const std::string text = ReportText(SmallNetwork("01.01.1960 00:00:00.000"), 0);
    // No seconds columns are written for times before 1970.
    EXPECT_THAT(text, ::testing::Not(HasSubstr(" ns)")));
    EXPECT_THAT(text, HasSubstr(" (01.01.1960 00:00:"));
    // A time without its parts: origin 0.0, and the calculation goes on.
    EXPECT_THAT(ReportText(SmallNetwork("garbage"), 0),
                HasSubstr("произошедшем garbage (0.000000)"));
}

TEST(ParametersReport, Cp1251WithCrLf) {
    velkor::testing::TempDir tmp;
    ASSERT_TRUE(WriteParametersReport(tmp.Path(), SmallNetwork("15.03.2013 10:20:30.500"), 0));
    const std::string bytes = ReadFile(tmp / "Параметры.txt");
    // The first line feed comes right after a carriage return.
    EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1);
    // No bare line feed pairs remain in the file.
    EXPECT_EQ(bytes.find("\n\n"), std::string::npos);
    EXPECT_EQ(bytes.substr(0, 9), "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xFB");  // "Параметры"
    EXPECT_EQ(
        velkor::platform::Cp1251ToUtf8(bytes).find("Петропавловск (PET)") == std::string::npos,
        false);
    // Writing under /proc fails, and the writer reports it by returning false.
    EXPECT_FALSE(WriteParametersReport("/proc/no-such-place", SmallNetwork("x"), 0));
}

}  // namespace
}  // namespace seismic
