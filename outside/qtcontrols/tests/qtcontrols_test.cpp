/*
 * Tests the two drawing controls through their public calls and through pictures grabbed from
 * their widgets. Every test runs after App has made the single QApplication that widget creation
 * needs. Grid tests cover colours, point selection, range fitting, clamping and painting at
 * extreme ranges; level-scale tests cover fill and marker fractions, refused ranges and the
 * painted bar. One test also saves screenshots of both controls to a directory set at build time.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "controls/ControlRegistry.h"
#include "qtcontrols/GridControl.h"
#include "qtcontrols/LevelScaleControl.h"

using namespace velkor::controls;

namespace {

QApplication& App() {
    // argc and argv are static because QApplication keeps references to them for its whole life;
    // the application is never deleted, so it lasts across all tests.
    static int argc = 1;
    static char name[] = "qtcontrols_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class QtControls : public ::testing::Test {
protected:
    // Makes sure the QApplication exists before any test constructs a control.
    void SetUp() override { App(); }
};

// The calls a calibration page makes, with three points.
void DrawCalibration(GridControl& grid) {
    grid.SetBackColor(0xF0F0F0);
    grid.SetAxisColor(12749312);
    grid.SetCurveColor(12749312);
    grid.SetPlotColor(16774615);
    grid.SetMarkerColor(14335);
    grid.SetMarkerSize(15);
    grid.SetLineWidth(2);
    grid.SetXTitle("");
    grid.SetYTitle("");
    const std::vector<float> measured{0.0f, 1.5f, 3.0f};
    const std::vector<float> reference{0.0f, 10.0f, 20.0f};
    grid.SetPointCount(3);
    grid.SetXValues(measured);
    grid.SetYValues(reference);
    // Gives the vertical range -2..22 that the grid test below expects.
    grid.SetYMinimum(0.0 - 0.1 * 20.0);
    grid.SetYSpan(1.2 * 20.0);
}

}  // namespace

TEST_F(QtControls, RegistryCreatesBothByClassAndKeepsAFake) {
    {
        // A fake registered first stays.
        ScopedControlFactory fake(kLevelScaleControlClass,
                                  [] { return std::unique_ptr<IControl>(); });
        RegisterWidgetControls();
        // The fake factory returns an empty pointer, so a null result shows that
        // RegisterWidgetControls left it in place.
        EXPECT_EQ(ControlRegistry::Instance().Create(kLevelScaleControlClass), nullptr);
    }
    // Called again after the fake's scope; the checks below expect real controls of both classes.
    RegisterWidgetControls();
    auto grid = ControlRegistry::Instance().Create(kGridControlClass);
    auto scale = ControlRegistry::Instance().Create(kLevelScaleControlClass);
    ASSERT_NE(dynamic_cast<IGridControl*>(grid.get()), nullptr);
    ASSERT_NE(dynamic_cast<ILevelScaleControl*>(scale.get()), nullptr);
    EXPECT_NE(dynamic_cast<IGridControl*>(grid.get())->Widget(), nullptr);
    EXPECT_NE(dynamic_cast<ILevelScaleControl*>(scale.get())->Widget(), nullptr);
}

TEST_F(QtControls, ColoursAreTakenAsBlueGreenRed) {
    struct Case {
        std::int32_t ref;
        int r, g, b;
    };
    // Each case pairs a colour reference with the red, green and blue the conversion must give; -1
    // checks that the sign bit is ignored and every channel byte reads 255.
    for (const Case& c : {Case{12749312, 0, 138, 194}, Case{16774615, 215, 245, 255},
                          Case{14335, 255, 55, 0}, Case{-1, 255, 255, 255}, Case{0, 0, 0, 0}}) {
        EXPECT_EQ(ColorFromRef(c.ref), QColor(c.r, c.g, c.b)) << c.ref;
    }
}

TEST_F(QtControls, GridDrawsThePointsWithTheColoursAndRangeGiven) {
    GridControl grid;
    DrawCalibration(grid);

    // The floats 1.5, 10 and 20 are exact as doubles, so the points compare equal.
    EXPECT_EQ(grid.Points(), (QList<QPointF>{{0, 0}, {1.5, 10}, {3, 20}}));
    EXPECT_DOUBLE_EQ(grid.YRange().low, -2.0);
    EXPECT_DOUBLE_EQ(grid.YRange().high, 22.0);
    // Fitted x range: 0..3 with 5% room on each side, -0.15..3.15.
    EXPECT_LT(grid.XRange().low, 0.0);
    EXPECT_GT(grid.XRange().high, 3.0);

    const GridControl::Look& look = grid.Appearance();
    EXPECT_EQ(look.back, QColor(240, 240, 240));
    EXPECT_EQ(look.plot, QColor(215, 245, 255));
    EXPECT_EQ(look.curve, QColor(0, 138, 194));
    EXPECT_EQ(look.axis, QColor(0, 138, 194));
    EXPECT_EQ(look.marker, QColor(255, 55, 0));
    EXPECT_EQ(look.lineWidth, 2);
    EXPECT_EQ(look.markerSize, 15);
    EXPECT_TRUE(look.xTitle.isEmpty());

    grid.SetXTitle("Измерено");
    EXPECT_EQ(grid.Appearance().xTitle, QString::fromUtf8("Измерено"));

    // The picture shows it: the plot area's colour, a marker on the middle
    // point and the curve between points.
    grid.Widget()->resize(580, 160);
    const QImage image = grid.Widget()->grab().toImage();
    // A pixel near the right edge inside the plot area shows the plot colour; the top-left corner
    // lies in the margin and shows the back colour.
    EXPECT_EQ(image.pixelColor(image.width() - 12, image.height() / 2 - 20), QColor(215, 245, 255));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(240, 240, 240));
    // Any pixel exactly in the marker colour counts; the curve and axes use another colour here.
    bool markerSeen = false;
    for (int y = 0; y < image.height() && !markerSeen; ++y)
        for (int x = 0; x < image.width() && !markerSeen; ++x)
            markerSeen = image.pixelColor(x, y) == QColor(255, 55, 0);
    EXPECT_TRUE(markerSeen);
}

TEST_F(QtControls, GridTakesBadInputWithoutHarm) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::int32_t count;
        std::vector<float> xs, ys;
        double yMin, ySpan;
        QList<QPointF> points;
        double yLow, yHigh;  // expected vertical range; NaN: fitted around the points
    };
    // Fitted cases only check that each point lies strictly inside the range: span zero with y 5
    // and 5 gives 4.5..5.5, and an infinite minimum with y 4 and 6 gives 3.8..6.2.
    const std::vector<Case> cases{
        {"count above the arrays", 10, {1, 2}, {5, 6, 7}, 0, 10, {{1, 5}, {2, 6}}, 0, 10},
        {"negative count", -4, {1, 2}, {5, 6}, 0, 10, {}, 0, 10},
        {"count below the arrays", 1, {1, 2}, {5, 6}, 0, 10, {{1, 5}}, 0, 10},
        {"points not finite",
         3,
         {1, nan, 3},
         {5, 6, std::numeric_limits<float>::infinity()},
         0,
         10,
         {{1, 5}},
         0,
         10},
        {"empty arrays", 5, {}, {}, 0, 10, {}, 0, 10},
        {"span zero", 2, {1, 2}, {5, 5}, 5, 0, {{1, 5}, {2, 5}}, kNaN, kNaN},
        {"span not a number", 2, {1, 2}, {4, 6}, 0, kNaN, {{1, 4}, {2, 6}}, kNaN, kNaN},
        {"minimum infinite", 2, {1, 2}, {4, 6}, -kInf, 10, {{1, 4}, {2, 6}}, kNaN, kNaN},
        {"span negative", 2, {1, 2}, {4, 6}, 0, -3, {{1, 4}, {2, 6}}, kNaN, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridControl grid;
        // Order as a host may call them: the count last as well as first.
        grid.SetXValues(c.xs);
        grid.SetYValues(c.ys);
        grid.SetYMinimum(c.yMin);
        grid.SetYSpan(c.ySpan);
        grid.SetPointCount(c.count);
        EXPECT_EQ(grid.Points(), c.points);
        const double low = grid.YRange().low, high = grid.YRange().high;
        // Every case, bad or not, must leave a finite range with low below high, which the
        // painter's pixel mappings depend on.
        ASSERT_TRUE(std::isfinite(low) && std::isfinite(high));
        EXPECT_LT(low, high);
        if (!std::isnan(c.yLow)) {
            EXPECT_DOUBLE_EQ(low, c.yLow);
            EXPECT_DOUBLE_EQ(high, c.yHigh);
        } else {
            for (const QPointF& p : c.points) {
                EXPECT_LT(low, p.y());
                EXPECT_GT(high, p.y());
            }
        }
    }
}

TEST_F(QtControls, GridCutsHugeArraysAndOddSizes) {
    GridControl grid;
    std::vector<float> many(GridControl::kMaxPoints + 10, 1.0f);
    // kMaxPoints + 10 values go in and kMaxPoints are taken.
    EXPECT_EQ(grid.SetXValues(many), static_cast<std::int32_t>(GridControl::kMaxPoints));
    EXPECT_EQ(grid.SetYValues({}), 0);
    grid.SetMarkerSize(1 << 30);
    grid.SetLineWidth(-7);
    // 1 << 30 is clamped to kMaxPixels and -7 to 0.
    EXPECT_EQ(grid.Appearance().markerSize, GridControl::kMaxPixels);
    EXPECT_EQ(grid.Appearance().lineWidth, 0);
    // Every value the same: the ranges still have length.
    const std::vector<float> same{2.0f, 2.0f};
    grid.SetXValues(same);
    grid.SetYValues(same);
    grid.SetPointCount(2);
    // Equal x and y values of 2 give ranges of 1.8..2.2 rather than zero length.
    EXPECT_LT(grid.XRange().low, grid.XRange().high);
    EXPECT_LT(grid.YRange().low, grid.YRange().high);
    grid.Widget()->resize(200, 80);
    EXPECT_FALSE(grid.Widget()->grab().isNull());
    // Ranges at the ends of what a double resolves still paint and return.
    for (auto [low, span] :
         std::vector<std::pair<double, double>>{{1e16, 2.0}, {-1e300, 1e300}, {0.0, 1e-300}}) {
        grid.SetYMinimum(low);
        grid.SetYSpan(span);
        EXPECT_FALSE(grid.Widget()->grab().isNull()) << low << " " << span;
    }
}

TEST_F(QtControls, ControlsOutliveTheirWindows) {
    GridControl grid;
    LevelScaleControl scale;
    {
        QWidget parent;
        // Reparenting hands both widgets to a parent that is destroyed at the end of this block,
        // taking them with it.
        grid.Widget()->setParent(&parent);
        scale.Widget()->setParent(&parent);
    }
    // The QPointer members notice the destruction, so Widget() reports null.
    EXPECT_EQ(grid.Widget(), nullptr);
    EXPECT_EQ(scale.Widget(), nullptr);
    // Calls on a control whose window went with its parent do nothing.
    DrawCalibration(grid);
    EXPECT_EQ(grid.Points().size(), 3);
    scale.SetValue(0.5);
    EXPECT_DOUBLE_EQ(scale.GetValue(), 0.5);
}

TEST_F(QtControls, LevelScaleShowsTheLevelWithinItsRange) {
    struct Case {
        const char* name;
        double min, max, value, marker;
        double read, fill, markerAt;
    };
    const std::vector<Case> cases{
        {"half", 0, 1, 0.5, kNaN, 0.5, 0.5, -1},
        {"above range", 0, 1, 3.0, kNaN, 3.0, 1.0, -1},
        {"below range", 0, 1, -2.0, kNaN, -2.0, 0.0, -1},
        {"not a number", 0, 1, kNaN, kNaN, 0.0, 0.0, -1},
        {"infinite", 0, 1, kInf, kNaN, kInf, 1.0, -1},
        {"other range", -10, 10, 5, 0, 5, 0.75, 0.5},
        {"marker outside", 0, 1, 0.2, 1.5, 0.2, 0.2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LevelScaleControl scale;
        // The order keeps each call valid against the other end's current value: a negative
        // minimum is below the default maximum 1, otherwise the maximum goes first.
        ASSERT_TRUE(c.min < 0 ? scale.SetMinimum(c.min) && scale.SetMaximum(c.max)
                              : scale.SetMaximum(c.max) && scale.SetMinimum(c.min));
        scale.SetMarker(c.marker);
        scale.SetValue(c.value);
        // NaN reads back as the minimum, 0, while values beyond the range and infinity read back
        // unchanged.
        EXPECT_EQ(scale.GetValue(), c.read);
        EXPECT_DOUBLE_EQ(scale.FillFraction(), c.fill);
        EXPECT_DOUBLE_EQ(scale.MarkerFraction(), c.markerAt);
    }
}

TEST_F(QtControls, LevelScaleRefusesARangeWithoutLength) {
    LevelScaleControl scale;
    EXPECT_DOUBLE_EQ(scale.GetMinimum(), 0.0);
    EXPECT_DOUBLE_EQ(scale.GetMaximum(), 1.0);
    // 1 and 2 leave no length below the maximum 1; NaN and infinity are not finite.
    for (double bad : {1.0, 2.0, kNaN, kInf})
        EXPECT_FALSE(scale.SetMinimum(bad)) << bad;
    // 0 and -1 are not above the minimum 0.
    for (double bad : {0.0, -1.0, kNaN, kInf, -kInf})
        EXPECT_FALSE(scale.SetMaximum(bad)) << bad;
    // Refused calls leave the range as it was.
    EXPECT_DOUBLE_EQ(scale.GetMinimum(), 0.0);
    EXPECT_DOUBLE_EQ(scale.GetMaximum(), 1.0);
}

TEST_F(QtControls, PicturesOfBothControls) {
    const QString dir = QTCONTROLS_SCREENSHOT_DIR;
    ASSERT_TRUE(QDir().mkpath(dir));

    GridControl grid;
    DrawCalibration(grid);
    grid.Widget()->resize(580, 160);
    EXPECT_TRUE(grid.Widget()->grab().save(dir + "/grid-control.png"));

    LevelScaleControl scale;
    scale.SetMarker(0.8);
    scale.SetValue(0.9);
    scale.Widget()->resize(492, 28);
    // At 492 by 28 the bar spans x 1..490, 490 pixels long and 19 high; the fill is round(0.9 *
    // 490) = 441 and the marker round(0.8 * 490) = 392, so normal runs to x 392, alarm to x 441,
    // and the marker line stands at x 393.
    const QImage image = scale.Widget()->grab().toImage();
    EXPECT_TRUE(image.save(dir + "/level-scale-control.png"));
    // Filled in the normal colour before the marker and the alarm colour after.
    EXPECT_EQ(image.pixelColor(100, 5), QColor(0, 170, 60));
    EXPECT_EQ(image.pixelColor(430, 5), QColor(220, 40, 20));
    EXPECT_EQ(image.pixelColor(480, 5), QColor(250, 250, 250));
    // The marker line at 0.8 of the bar.
    bool markerSeen = false;
    for (int x = 388; x <= 398; ++x)
        markerSeen = markerSeen || image.pixelColor(x, 5) == QColor(40, 40, 40);
    EXPECT_TRUE(markerSeen);
    // A page that only shows disables the scale: the bar turns grey.
    scale.Widget()->setEnabled(false);
    // isEnabled is read at paint time, so disabling alone switches the fill to grey on the next
    // grab.
    EXPECT_EQ(scale.Widget()->grab().toImage().pixelColor(100, 5), QColor(160, 160, 160));
}
