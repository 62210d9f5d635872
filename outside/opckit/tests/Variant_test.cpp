/*
 * Tests for the kit's Variant and read-line code. ChangeType must follow a table of conversions
 * and refuse unknown types, and a failed change must leave the value as it was. File times must
 * become OLE dates, and FileTimeNow must follow the overriding clock. A line made by
 * FormatReadLine must parse back through ParseReadLine with its name, quality, time stamp and
 * value intact. Each conversion row is a Conversion run through one loop.
 */
#include "velkor/opckit/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velkor/opckit/Protocol.h"
#include "velkor/platform/clock.h"

namespace velkor::opckit {
namespace {

// One table row. The loop checks expected only when rc is kVariantOk; on failure it compares the
// value with from instead.
struct Conversion {
    Variant from;
    VARTYPE to;
    int rc;
    Variant expected;
};

TEST(Variant, ChangeTypeFollowsTheAutomationRules) {
    // Empty converts to zero or empty text. A narrowing out of range gives kVariantOverflow, as
    // does I4(40000) to I2. Single to integer rounds half to even, so 2.5 gives 2 and 3.5 gives 4.
    // Text parsing skips the spaces around " 42 ".
    const Conversion cases[] = {
        {Variant(), VT_R4, kVariantOk, Variant::R4(0.0f)},
        {Variant(), VT_BSTR, kVariantOk, Variant::Text("")},
        {Variant(), VT_I8, kVariantOk, Variant::I8(0)},
        {Variant(), VT_DATE, kVariantOk, Variant::Date(0.0)},
        {Variant::I4(-5), VT_I2, kVariantOk, Variant::I2(-5)},
        {Variant::I4(40000), VT_I2, kVariantOverflow, Variant()},
        {Variant::I4(-1), VT_UI4, kVariantOverflow, Variant()},
        {Variant::UI4(4000000000u), VT_I8, kVariantOk, Variant::I8(4000000000)},
        {Variant::R4(2.5f), VT_I4, kVariantOk, Variant::I4(2)},  // half to even
        {Variant::R4(3.5f), VT_I4, kVariantOk, Variant::I4(4)},
        {Variant::R4(-1e20f), VT_I4, kVariantOverflow, Variant()},
        {Variant::I2(-7), VT_BSTR, kVariantOk, Variant::Text("-7")},
        {Variant::R4(1.5f), VT_BSTR, kVariantOk, Variant::Text("1.5")},
        {Variant::Text(" 42 "), VT_UI2, kVariantOk, Variant::UI2(42)},
        {Variant::Text("1.25"), VT_R4, kVariantOk, Variant::R4(1.25f)},
        {Variant::Text("abc"), VT_I4, kVariantMismatch, Variant()},
        {Variant::Text("2016-03-05 14:07:09"), VT_DATE, kVariantOk,
         Variant::Date(42434.0 + (14 * 3600 + 7 * 60 + 9) / 86400.0)},
        {Variant::Date(42434.5), VT_BSTR, kVariantOk, Variant::Text("2016-03-05 12:00:00")},
        {Variant::I8(3000000), VT_DATE, kVariantOverflow, Variant()},
        {Variant::I4(1), VT_EMPTY, kVariantOk, Variant()},
    };
    for (const Conversion& c : cases) {
        // The case is changed on a copy so that c.from stays for the failure comparison.
        Variant v = c.from;
        const int rc = ChangeType(v, c.to);
        EXPECT_EQ(rc, c.rc) << TypeName(c.from.vt) << " -> " << TypeName(c.to);
        // Expected dates come from a division, such as 50829/86400 of a day for 14:07:09, so they
        // are compared within 1e-9 days rather than exactly.
        if (rc == kVariantOk && c.to != VT_DATE)
            EXPECT_EQ(v, c.expected) << TypeName(c.from.vt) << " -> " << TypeName(c.to);
        else if (rc == kVariantOk)
            EXPECT_NEAR(v.date, c.expected.date, 1e-9);
        else
            EXPECT_EQ(v, c.from) << "a failed change leaves the value alone";
    }
}

TEST(Variant, UnknownTypesAreRefused) {
    Variant v = Variant::I4(1);
    EXPECT_EQ(ChangeType(v, 15), kVariantBadType);
    EXPECT_EQ(ChangeType(v, 5), kVariantBadType);  // VT_R8 is not one of the kit's
    // Both refused calls must leave v unchanged.
    EXPECT_EQ(v, Variant::I4(1));
}

TEST(Variant, FileTimesBecomeOleDatesAndTheClockGivesNow) {
    // 2016-03-05 14:07:09 UTC.
    platform::SYSTEMTIME st{2016, 3, 0, 5, 14, 7, 9, 0};
    platform::FILETIME ft;
    ASSERT_TRUE(platform::SystemTimeToFileTime(st, ft));
    Variant v;
    ASSERT_TRUE(VariantFromFileTime(ft, v));
    EXPECT_EQ(v.vt, VT_DATE);
    EXPECT_EQ(ToText(v), "2016-03-05 14:07:09");
    EXPECT_FALSE(VariantFromFileTime(platform::ToFileTime(0x7FFF000000000000ULL), v))
        << "past the last OLE date";

    platform::VirtualClock clock;
    // While scoped lives, FileTimeNow must report the wall time set on clock, so the result can be
    // compared exactly with ft.
    platform::ScopedClock scoped(clock);
    clock.SetWall(platform::WallTime(std::chrono::seconds(1457186829)));  // the same instant
    EXPECT_EQ(FileTimeNow(), ft);
}

// What the server writes of a leaf, a client reads back as it was: floats a
// register can hold (NaN, infinities, the largest single) included.
TEST(ReadLine, EveryValueAServerSendsIsReadBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Variant values[] = {
        Variant::R4(nan),
        Variant::R4(std::numeric_limits<float>::max()),
        Variant::R4(-std::numeric_limits<float>::max()),
        Variant::R4(std::numeric_limits<float>::infinity()),
        Variant::R4(-std::numeric_limits<float>::infinity()),
        Variant::R4(std::numeric_limits<float>::denorm_min()),
        Variant::R4(-0.0f),
        Variant::R4(0.1f),
        Variant::I8(std::numeric_limits<std::int64_t>::min()),
        Variant::UI4(0xFFFFFFFFu),
        Variant::I2(-32768),
        Variant::Date(2958465.5),
        Variant::Text("a\tb\\c\n"),
        Variant(),
    };
    for (const Variant& v : values) {
        LeafState state;
        state.value = v;
        state.quality = kQualityBad;
        // The bad quality and the fixed time stamp are the same for every value, so any change to
        // them after the round trip comes from the line format.
        state.timeStamp = platform::ToFileTime(133'000'000'000'000'000ull);
        // The name mixes non-ASCII bytes with an escaped dot, to check that both come back byte
        // for byte.
        const std::string line = FormatReadLine("L.D.Темп\\.вход", state);
        ReadItem item;
        ASSERT_TRUE(ParseReadLine(line, item)) << line;
        EXPECT_EQ(item.fullName, "L.D.Темп\\.вход");
        EXPECT_EQ(item.state.quality, kQualityBad);
        EXPECT_EQ(item.state.timeStamp, state.timeStamp);
        // NaN never equals itself, so this case checks the type and isnan instead of using
        // operator==.
        if (v.vt == VT_R4 && std::isnan(v.fltVal)) {
            EXPECT_EQ(item.state.value.vt, VT_R4);
            EXPECT_TRUE(std::isnan(item.state.value.fltVal)) << line;
        } else {
            EXPECT_EQ(item.state.value, v) << line;
            // -0.0f compares equal to 0.0f, so the sign is checked separately to catch a lost
            // minus.
            if (v.vt == VT_R4) {
                EXPECT_EQ(std::signbit(item.state.value.fltVal), std::signbit(v.fltVal)) << line;
            }
        }
    }
    // These hand-written lines must be refused: a value above the largest single must not round to
    // infinity, and a truncated "nan(" must not parse.
    ReadItem item;
    EXPECT_FALSE(ParseReadLine("V\tx\t4\t192\t0\t3.5e+38", item)) << "no single holds it";
    EXPECT_FALSE(ParseReadLine("V\tx\t4\t192\t0\tnan(", item));
}

}  // namespace
}  // namespace velkor::opckit
