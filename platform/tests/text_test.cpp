/*
 * Checks the text conversions. These cover CP1251 to and from UTF-8, UTF-16 to and from UTF-8
 * including fixed-size fields, code-point counting, blank trimming, and number formatting whose
 * text must parse back to the same value. Reversible mappings are tested in both directions from
 * one table.
 */
#include "velkor/platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace velkor::platform {
namespace {

TEST(Cp1251, KnownBytesMapToTheirLetters) {
    struct Case {
        std::string cp1251;
        std::string utf8;
    };
    const Case cases[] = {
        {"abc", "abc"},       {"\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"\xA8\xB8", "Ёё"},   {"\xB9 5", "№ 5"},
        {"\xB0\x43", "°C"},   {"\x88", "€"},
        {"\x98", "\xC2\x98"}, {"", ""},
    };
    // Each pair is converted both ways, so every byte and its letter must map onto each other.
    for (const auto& c : cases) {
        EXPECT_EQ(Cp1251ToUtf8(c.cp1251), c.utf8) << c.utf8;
        EXPECT_EQ(Utf8ToCp1251(c.utf8), c.cp1251) << c.utf8;
    }
}

TEST(Cp1251, EveryByteRoundTrips) {
    std::string all;
    // Builds one string holding every byte value from 1 to 255.
    for (int b = 1; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
}

// Invalid UTF-8 and code points with no CP1251 byte each become one replacement character. It is
// '?' when none is given, and the second argument chooses another, so the three-byte encoded
// surrogate gives three '*'.
TEST(Cp1251, UnmappableAndMalformedInputBecomesReplacement) {
    EXPECT_EQ(Utf8ToCp1251("日本"), "??");
    EXPECT_EQ(Utf8ToCp1251("a\xFF"
                           "b"),
              "a?b");
    EXPECT_EQ(Utf8ToCp1251("\xD0"), "?");                 // truncated sequence
    EXPECT_EQ(Utf8ToCp1251("\xC0\x80"), "??");            // overlong NUL
    EXPECT_EQ(Utf8ToCp1251("\xED\xA0\x80", '*'), "***");  // encoded surrogate
}

TEST(Cp1251, FieldEndsAtNulOrWidth) {
    const char withNul[8] = {'\xC0', 'B', 0, 'x', 'x', 'x', 'x', 'x'};
    // The field stops at its first NUL and ignores the bytes after it; a field with no NUL is read
    // to its full width.
    EXPECT_EQ(Cp1251FieldToUtf8(withNul, sizeof withNul), "АB");
    const char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(Cp1251FieldToUtf8(full, sizeof full), "abcd");
}

TEST(Utf16, ConvertsBothWaysIncludingSurrogatePairs) {
    const std::u16string wide = u"Мастер COM3 \U0001F600";
    const std::string narrow = "Мастер COM3 \xF0\x9F\x98\x80";
    EXPECT_EQ(Utf16ToUtf8(wide), narrow);
    EXPECT_EQ(Utf8ToUtf16(narrow), wide);
    // A lone high surrogate is not an error; it comes out as a replacement character.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Utf16, FieldsAreCutWithoutSplittingPairsAndNulFilled) {
    char16_t field[4] = {u'x', u'x', u'x', u'x'};
    // A four-unit field keeps one unit for the NUL, so the two-unit pair does not fit after "ab"
    // and is dropped whole rather than split, and the rest is zero-filled.
    Utf8ToUtf16Field("ab\xF0\x9F\x98\x80", field, 4);  // room for 3 units: "ab" only
    EXPECT_EQ(Utf16FieldToUtf8(field, 4), "ab");
    EXPECT_EQ(field[2], 0);
    EXPECT_EQ(field[3], 0);
    Utf8ToUtf16Field("Ок", field, 4);
    EXPECT_EQ(Utf16FieldToUtf8(field, 4), "Ок");
}

TEST(Utf8, LengthCountsCodePoints) {
    EXPECT_EQ(Utf8Length("Мастер"), 6u);
    EXPECT_EQ(Utf8Length(""), 0u);
    EXPECT_EQ(Utf8Length("a\xF0\x9F\x98\x80"), 2u);
}

TEST(Text, TrimBlanksDropsSpacesAndTabsAroundOnly) {
    EXPECT_EQ(TrimBlanks(" \t 12 34\t "), "12 34");
    EXPECT_EQ(TrimBlanks("x"), "x");
    EXPECT_EQ(TrimBlanks(" \t "), "");
    EXPECT_EQ(TrimBlanks(""), "");
    // Only spaces and tabs count as blanks, so CR and LF are kept.
    EXPECT_EQ(TrimBlanks("\r\n"), "\r\n");
}

TEST(Text, ShortestTextReadsBackAsTheSameValueOfItsType) {
    struct FloatCase {
        float value;
        std::string text;
    };
    const FloatCase floats[] = {
        {0.1f, "0.1"},
        {0.1234567f, "0.1234567"},
        {0.1234568f, "0.1234568"},
        {1234567.0f, "1234567"},
        {1e-5f, "1e-05"},
        {1e7f, "1e+07"},
        {-21.25f, "-21.25"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},  // the smallest subnormal
    };
    // Each text must also parse back to exactly the same value, so the shortest form is also
    // exact: 0.1f gives "0.1", but the same value widened to double needs 17 digits.
    for (const auto& c : floats) {
        EXPECT_EQ(ShortestText(c.value), c.text);
        EXPECT_EQ(std::strtof(c.text.c_str(), nullptr), c.value) << c.text;
    }
    struct DoubleCase {
        double value;
        std::string text;
    };
    const DoubleCase doubles[] = {
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {0.010197162129779282, "0.010197162129779282"},
        {1e300, "1e+300"},
    };
    for (const auto& c : doubles) {
        EXPECT_EQ(ShortestText(c.value), c.text);
        EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value) << c.text;
    }
    EXPECT_EQ(ShortestText(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(ShortestText(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(ShortestText(std::numeric_limits<float>::quiet_NaN()), "nan");
}

}  // namespace
// Whole numbers such as 100000 are written in full rather than as 1e+05, while 1e15 and 1e300 take
// exponent form.
TEST(Text, NumberTextGivesWholeNumbersInFull) {
    const std::pair<double, std::string> cases[] = {
        {100000.0, "100000"},  {1500.0, "1500"},
        {-5.0, "-5"},          {0.5, "0.5"},
        {1e15, "1e+15"},       {1e300, "1e+300"},
        {std::nan(""), "nan"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(NumberText(value), text) << value;
}

// Valid UTF-8 passes through unchanged. Bytes outside a valid sequence, control bytes such as ESC,
// and a sequence cut off at the end each become \x and two lowercase hex digits.
TEST(Text, PrintableBytesGivesValidUtf8Only) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xd0\x9a\xd0\xb0\xd0\xbd\xd0\xb0\xd0\xbb",
         "\xd0\x9a\xd0\xb0\xd0\xbd\xd0\xb0\xd0\xbb"},  // Cyrillic kept
        {"\xca\xe0\xed", "\\xca\\xe0\\xed"},           // a code page's bytes
        {"a\x1b[2Jb", "a\\x1b[2Jb"},                   // a terminal's escape
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},              // a replacement character written
        {"cut \xd0", "cut \\xd0"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(PrintableBytes(text), shown) << shown;
}

}  // namespace velkor::platform
