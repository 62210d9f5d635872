/*
 * Checks that DeviceIdentity orders and compares by type and then serial, and that DeviceTypeNames
 * finds the catalogued names by code and reports gaps.
 */
#include "buscore/records/DeviceIdentity.h"

#include <gtest/gtest.h>

#include <map>

#include "buscore/records/DeviceTypeNames.h"

namespace {

TEST(DeviceIdentity, OrdersByTypeThenUnsignedSerial) {
    // Strictly ascending. The type compares as a signed value (-5 before 0), and the serial
    // compares as unsigned 64 bits, so 0x8000000000000000 sorts after 0x1FFFFFFFF. Type 3 with
    // serial 0 still follows type 0.
    const DeviceIdentity ordered[] = {
        {-5, 0xFFFFFFFFFFFFFFFFull}, {0, 0}, {0, 1},    {0, 0x00000001FFFFFFFFull},
        {0, 0x8000000000000000ull},  {3, 0}, {1000, 3},
    };
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(ordered[i], ordered[i + 1]) << i;
        EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
    }
}

TEST(DeviceIdentity, EqualityNeedsTypeAndSerial) {
    const DeviceIdentity a{9, 42};
    const DeviceIdentity copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_NE((DeviceIdentity{10, 42}), a);
    // Keys that differ only in type stay two entries, so operator< separates them.
    std::map<DeviceIdentity, int> map{{{9, 42}, 1}, {{10, 42}, 2}};
    EXPECT_EQ(map.size(), 2u);
}

TEST(DeviceTypeNames, HoldsTheCatalogue) {
    EXPECT_EQ(DeviceTypeNames::All().size(), 65u);
    const std::pair<int, const char*> rows[] = {
        {0, "UNKNOWN"},  {8, "Kiv N106"},  {19, "Kiv SIMPLE_UART"}, {27, "TD 508"},
        {38, "Kiv M25"}, {46, "Kiv N130"}, {63, "Kiv N140"},        {1000, "COM"},
    };
    for (const auto& [code, name] : rows)
        EXPECT_EQ(DeviceTypeNames::Find(code), name) << code;
    // 64 and 999 sit in the gaps next to the known codes 63 and 1000. For these Find gives a false
    // value, and NameOr returns the fallback.
    for (int code : {64, 999, 1001, -1})
        EXPECT_FALSE(DeviceTypeNames::Find(code)) << code;
    EXPECT_EQ(DeviceTypeNames::NameOr(64, "?"), "?");
}

}  // namespace
