/*
 * Table-driven checks of FormatLabel: which sequences turn into the number, which stay literal
 * text, and that a non-finite value prints as a dash.
 */
#include "serviceapp/widgets/LabelFormat.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct LabelCase {
    const char* pattern;
    double value;
    const char* expected;
};

TEST(LabelFormat, FillsOnlyDecimalPatternsAndPercentPairs) {
    // 500*11/19200*100 is 28.6458…, which rounds to 28.65. -0.04 to one decimal keeps its sign as
    // "-0.0". 2.25 is an exact tie and comes out as 2.2.
    const LabelCase cases[] = {
        {"Температура, °C = %.1f", 21.46, "Температура, °C = 21.5"},
        {"Тек. скв. ШИМ, %% = %.1f", 50.0, "Тек. скв. ШИМ, % = 50.0"},
        {"%.2f %%", 500.0 * 11 / 19200 * 100, "28.65 %"},
        {"%.1f", -0.04, "-0.0"},
        {"%.0f", 2617.6, "2618"},
        // Anything that is not "%.Nf" or "%%" is text, not a conversion.
        {"%s %n %d %x", 1.0, "%s %n %d %x"},
        {"100%", 1.0, "100%"},
        {"tail %.1", 1.0, "tail %.1"},
        {"%.1f and %.1f", 2.25, "2.2 and 2.2"},
        {"", 1.0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serviceapp::FormatLabel(c.pattern, c.value), c.expected) << c.pattern;
}

TEST(LabelFormat, NonFiniteValueIsADash) {
    EXPECT_EQ(serviceapp::FormatLabel("x = %.1f", std::nan("")), "x = -");
    EXPECT_EQ(serviceapp::FormatLabel("x = %.1f", INFINITY), "x = -");
}

}  // namespace
