/*
 * Drives a CLevelSlider inside the shared Qt test application. Positions set by the program must
 * be rounded, clamped into the range and never reported. Key presses by the user must reach the
 * handler. The fixture registers the handler before it configures the slider, so any signal
 * leaking out of the setters would show up in `fired`.
 */
#include "serviceapp/widgets/LevelSlider.h"

#include <gtest/gtest.h>

#include <QSlider>
#include <QTest>
#include <vector>

#include "QtTestApp.h"

namespace {

class LevelSliderTest : public ::testing::Test {
protected:
    void SetUp() override {
        level.OnPositionChanged([this](double x) { fired.push_back(x); });
        level.SetRangeMin(1.0);
        level.SetRangeMax(1000.0);
        // A step of 1 makes an arrow key move the knob by 1 and a page key by 10.
        level.SetProp22(1.0);
        level.resize(400, 24);
    }

    QApplication& app = serviceapp_test::App();
    CLevelSlider level;
    std::vector<double> fired;
};

TEST_F(LevelSliderTest, ProgramSetsThePositionWithinTheRangeSilently) {
    const std::pair<double, double> cases[] = {
        {500.0, 500}, {1.0, 1}, {1000.0, 1000}, {0.0, 1}, {5000.0, 1000}, {333.6, 334}, {-7, 1},
    };
    for (const auto& [set, read] : cases) {
        level.SetPosition(set);
        EXPECT_EQ(level.GetPosition(), read) << set;
    }
    level.SetRangeMax(10.0);  // clamps the knob, silently too
    // The last case left the knob at 1, which is already inside 1 to 10.
    EXPECT_EQ(level.GetPosition(), 1);
    EXPECT_TRUE(fired.empty());
}

TEST_F(LevelSliderTest, UserMovesAreReported) {
    level.SetPosition(500.0);
    level.show();
    QTest::keyClick(level.Slider(), Qt::Key_Right);
    QTest::keyClick(level.Slider(), Qt::Key_End);
    QTest::keyClick(level.Slider(), Qt::Key_Home);
    // Right moves 500 to 501, End jumps to the maximum and Home to the minimum, and each move is
    // reported once.
    EXPECT_EQ(fired, (std::vector<double>{501, 1000, 1}));
    level.SetPosition(400.0);
    // The programmatic move to 400 adds nothing to `fired`.
    EXPECT_EQ(fired.size(), 3u);
    QTest::keyClick(level.Slider(), Qt::Key_PageUp);
    EXPECT_EQ(fired.back(), 410);  // a page is ten steps
}

}  // namespace
