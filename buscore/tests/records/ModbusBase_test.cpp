#include "buscore/records/ModbusBase.h"

#include <gtest/gtest.h>

#include <chrono>

#include "buscore/records/NonCopyable.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

static_assert(!std::is_copy_constructible_v<CNonCopyable>);
static_assert(!std::is_copy_assignable_v<CNonCopyable>);
static_assert(std::has_virtual_destructor_v<CNonCopyable>);

TEST(ModbusBase, TakeLogMovesLinesInOrderWithLocalTime) {
    // 2023-11-14 22:13:20 UTC; the tests run with TZ=UTC.
    VirtualClock clock;
    ScopedClock scoped(clock);
    CModbusBase base;
    base.AddLog("первая");
    clock.Advance(1500ms);
    base.AddLogEntry(LogEntry{{2020, 1, 3, 2, 3, 4, 5, 6}, "готовая"});
    base.AddLog("третья");

    std::vector<LogEntry> out{LogEntry{{}, "old"}};
    base.TakeLog(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].text, "первая");
    EXPECT_EQ(out[0].time, (velkor::platform::SYSTEMTIME{2023, 11, 2, 14, 22, 13, 20, 0}));
    // The same instant in UTC, whatever the zone: 1'700'000'000 s after 1970.
    EXPECT_EQ(out[0].utcTicks, velkor::platform::kUnixEpochAsFileTime + 17'000'000'000'000'000ULL);
    EXPECT_EQ(out[1].time.wYear, 2020);  // a ready entry keeps its own time
    EXPECT_EQ(out[2].time.wSecond, 21);
    EXPECT_EQ(out[2].time.wMilliseconds, 500);

    base.TakeLog(out);
    EXPECT_TRUE(out.empty());  // taken once only, and `out` is emptied first
}

TEST(ModbusBase, CopyAssignmentReplacesEntriesAndKeepsBothUsable) {
    CModbusBase a, b;
    a.AddLog("a1");
    b.AddLog("b1");
    b.AddLog("b2");
    a = b;
    b.AddLog("b3");  // the copy owns its own lock and entries
    std::vector<LogEntry> out;
    a.TakeLog(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "b1");
    EXPECT_EQ(out[1].text, "b2");
    b.TakeLog(out);
    EXPECT_EQ(out.size(), 3u);
}

TEST(ModbusBase, CopyConstructionCopiesEntriesAndSelfAssignmentKeepsThem) {
    CModbusBase a;
    a.AddLog("a1");
    CModbusBase copy(a);
    a.AddLog("a2");
    const CModbusBase& alias = a;
    a = alias;  // must neither lock its own lock twice nor lose entries
    std::vector<LogEntry> out;
    copy.TakeLog(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "a1");
    a.TakeLog(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].text, "a2");
}

}  // namespace
