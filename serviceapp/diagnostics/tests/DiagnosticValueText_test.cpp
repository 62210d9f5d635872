/*
 * Table-driven checks of the diagnostics value formatting: for each value kind, ValueText must
 * give the expected text and IsAlarmValue the expected red flag. The cases cover truncation,
 * 32-bit wrap-around, UTC date formatting, enumerated labels, threshold edges and an out-of-range
 * kind. A second test checks kind names, which kinds keep history, curve colours, bits per byte of
 * each line type, and the hex and two-digit helpers.
 */
#include "serviceapp/diagnostics/DiagnosticValueText.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace diagnostics_ui;

// One row of the table: the kind and raw value fed to both functions, the text ValueText must
// return, and whether IsAlarmValue must flag it red.
struct ValueCase {
    std::uint8_t kind;
    double value;
    const char* text;
    bool red;
};

// TZ is UTC for the tests.
TEST(DiagnosticValueText, TextAndColourOfEveryValueKind) {
    // Integer kinds truncate toward zero, so 12.9 shows "12" and -5.7 shows "-5". Several kinds
    // sit on a threshold pair: kind 15 is red at -2000 but not at -1999.9, and kind 17 is red at
    // 400 but not at 399. Kind 19 shows that the alarm is judged on the raw value, so 19.99 is red
    // although its text rounds to "20.0".
    const ValueCase cases[] = {
        {0, 0, "0", true},  // no requests
        {0, 12.9, "12", false},
        {1, 0, "0", true},   // "Ответов" 0 is red
        {2, 0, "0", false},  // "Нет ответа" 0 is green
        {2, 3, "3", true},
        {6, -1, "4294967295", true},  // wraps as a 32-bit unsigned value
        {8, 0, "0", true},
        {9, -5.7, "-5", false},
        {13, 31'536'000, "01.01.1971 00:00:00", true},
        {13, 31'536'001, "01.01.1971 00:00:01", false},
        {14, -1, "31.12.1969 23:59:59", true},
        {15, -1999.9, "-1999", false},
        {15, -2000, "-2000", true},
        {16, 99, "99", false},
        {16, -100, "-100", true},
        {17, 399, "399", false},
        {17, 400, "400", true},
        {18, 0, "Задатчик", false},
        {18, 3, "Выполнена", false},
        {18, 1, "Отсутствует", true},
        {18, 4, "-", true},
        {19, 20.0, "20.0", false},
        {19, 80.0, "80.0", false},
        {19, 19.99, "20.0", true},  // red by the value itself, not its text
        {20, 80.01, "80.0", true},
        {21, 0.0, "0.0", true},  // a temperature of exactly 0.0 is red
        {21, 0.04, "0.0", false},
        {22, 4, "Синхронизирован", false},
        {22, 7, "-", true},  // beyond the list
        {23, 1.7e9, "14.11.2023 22:13:20", false},
        {24, 2500, "2500", true},
        {25, 1, "1", true},
        {25, 2, "2", false},
        {26, 5, "Ведущие часы", false},
        {26, 9, "Ведомые часы", false},
        {26, 10, "Установка часов", true},
        {27, 0, "01.01.1970 00:00:00", true},
        {28, 1999, "1999", false},
        {29, 2, "Выполнена", false},
        {29, 0, "Отсутствует", true},
        {30, 123456, "123456", false},
        {31, 3, "Нормальное", false},
        {31, 1, "Низкое", true},
        {32, 3, "Отлично", false},
        {33, 2, "Хорошо", true},
        {34, 2, "Хорошо", false},
        {34, 0, "Не поддерж.", true},
        {35, -7.2, "-7", false},
        {200, 1e300, "0", false},  // out of range: no undefined conversion
    };
    for (const auto& c : cases) {
        // The kind is streamed as int because a uint8_t would print as a character in the failure
        // message.
        EXPECT_EQ(ValueText(c.kind, c.value), c.text) << int(c.kind) << " " << c.value;
        EXPECT_EQ(IsAlarmValue(c.kind, c.value), c.red) << int(c.kind) << " " << c.value;
    }
    // A NaN temperature is shown as "-" rather than formatted as a number.
    EXPECT_EQ(ValueText(21, std::nan("")), "-");
}

TEST(DiagnosticValueText, NamesHistoryKindsColoursAndBytes) {
    EXPECT_EQ(KindName(0), "Запросов");
    EXPECT_EQ(KindName(10), "");
    EXPECT_EQ(KindName(21), "Температура, °C");
    EXPECT_EQ(KindName(34), "Состояние чувств. элемента");
    EXPECT_EQ(KindName(40), "40");
    int history = 0;
    // Counts the kinds 0..34 that keep history; 20 of those 35 must, and kind 35 must keep history
    // too.
    for (int k = 0; k <= 34; ++k)
        history += KeepsHistory(static_cast<std::uint8_t>(k)) ? 1 : 0;
    EXPECT_EQ(history, 13 + 7);
    EXPECT_TRUE(KeepsHistory(35));
    EXPECT_FALSE(KeepsHistory(13));
    // Colours are compared as 0xRRGGBB integers.
    EXPECT_EQ(CurveColour(0), 0x00009Cu);
    EXPECT_EQ(CurveColour(39), 0xFF0000u);
    EXPECT_EQ(CurveColour(41), 0x008000u);
    // Line types 6 and 25 count 8 bits a byte, types 8 and 46 count 11, and type 1000 gives 0,
    // which means the byte length is unknown.
    EXPECT_EQ(LineBitsPerByte({6, 1}), 8u);
    EXPECT_EQ(LineBitsPerByte({25, 1}), 8u);
    EXPECT_EQ(LineBitsPerByte({8, 1}), 11u);
    EXPECT_EQ(LineBitsPerByte({46, 1}), 11u);
    EXPECT_EQ(LineBitsPerByte({1000, 21}), 0u);
    // Serials are shown in lowercase hex without a prefix.
    EXPECT_EQ(HexSerial(0x1A2B), "1a2b");
    EXPECT_EQ(TwoDigits(7), "07");
}

}  // namespace
