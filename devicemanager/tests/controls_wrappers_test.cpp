/*
 * Checks the CGrid and CHorScale wrappers, which build their Qt controls through factories looked
 * up by control class and pass numbered property sets and method calls to them. The
 * ScopedControlFactory objects put counting or empty factories in place, so a test can see how
 * many controls each Create built, or what every call answers when no control is made. Other tests
 * cover how the grid's numbers map onto GridControl's points, range and appearance, and how the
 * scale's numbers map onto its level. Further tests cover how a wrapper takes over a placeholder
 * widget by its id, and how it behaves once its page is destroyed.
 */
#include <gtest/gtest.h>

#include <QFrame>
#include <QWidget>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "QtTestApp.h"
#include "controls/ControlRegistry.h"
#include "qtcontrols/GridControl.h"
#include "qtcontrols/LevelScaleControl.h"
#include "velkor/devicemanager/controls/Grid.h"
#include "velkor/devicemanager/controls/HorScale.h"
#include "velkor/devicemanager/qt/anchored_dialog.h"

using velkor::controls::GridControl;
using velkor::controls::IControl;
using velkor::controls::kGridControlClass;
using velkor::controls::kLevelScaleControlClass;
using velkor::controls::LevelScaleControl;
using velkor::controls::ScopedControlFactory;

namespace {

// Used both as a value that integer properties must refuse and as a scale level that is taken but
// reads back as 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class ControlWrappers : public ::testing::Test {
protected:
    // Fetches the shared test application first, because no QWidget can be built before one
    // exists.
    void SetUp() override { devicemanager_test::App(); }
};

// Valid only after a successful Create has given the wrapper a GridControl. Otherwise the cast
// yields null and the reference has nothing behind it.
GridControl& GridOf(CGrid& grid) {
    return *dynamic_cast<GridControl*>(grid.Control());
}
LevelScaleControl& ScaleOf(CHorScale& scale) {
    return *dynamic_cast<LevelScaleControl*>(scale.Control());
}

}  // namespace

// Counts factory calls to show that each Create asks its class's factory exactly once.
TEST_F(ControlWrappers, CreateMakesTheControlByItsClassAsAChildOfThePage) {
    int madeGrids = 0, madeScales = 0;
    ScopedControlFactory grids(kGridControlClass, [&] {
        ++madeGrids;
        return std::unique_ptr<IControl>(new GridControl());
    });
    ScopedControlFactory scales(kLevelScaleControlClass, [&] {
        ++madeScales;
        return std::unique_ptr<IControl>(new LevelScaleControl());
    });
    QWidget page;
    CGrid grid;
    CHorScale scale;
    // The bool sets visibility: true leaves the window shown, and false leaves it hidden (see the
    // scale check below). A negative origin is kept exactly as given.
    ASSERT_TRUE(grid.Create("grid", true, QRect(-5, -18, 300, 100), &page, 1000));
    ASSERT_TRUE(scale.Create("level", false, QRect(10, 156, 246, 14), &page, 7018));
    EXPECT_EQ(madeGrids, 1);
    EXPECT_EQ(madeScales, 1);

    ASSERT_NE(grid.Window(), nullptr);
    EXPECT_EQ(grid.Window()->parentWidget(), &page);
    EXPECT_EQ(grid.Window()->geometry(), QRect(-5, -18, 300, 100));
    EXPECT_EQ(velkor::qt::control_id(grid.Window()), 1000);
    EXPECT_FALSE(grid.Window()->isHidden());
    EXPECT_EQ(grid.SiteId(), 1000);
    EXPECT_EQ(velkor::qt::control_id(scale.Window()), 7018);
    EXPECT_TRUE(scale.Window()->isHidden());
}

// Factories that return an empty pointer make Create fail. Every later call then gives its
// no-window answer, and the page is left with no child widgets.
TEST_F(ControlWrappers, WithoutAControlEveryCallAnswersNoWindow) {
    ScopedControlFactory noGrid(kGridControlClass, [] { return std::unique_ptr<IControl>(); });
    ScopedControlFactory noScale(kLevelScaleControlClass,
                                 [] { return std::unique_ptr<IControl>(); });
    QWidget page;
    CGrid grid;
    CHorScale scale;
    EXPECT_FALSE(grid.Create("grid", true, QRect(0, 0, 10, 10), &page, 1000));
    EXPECT_FALSE(scale.Create("level", true, QRect(0, 0, 10, 10), &page, 7018));
    EXPECT_EQ(grid.Window(), nullptr);
    EXPECT_FALSE(grid.SetProperty(1, 0));
    EXPECT_FALSE(grid.SetProperty(15, 1.0));
    EXPECT_EQ(grid.InvokeMethod(25, std::vector<float>{1.0f}), kNoControlWindow);
    EXPECT_EQ(grid.InvokeMethod(31, std::string()), kNoControlWindow);
    EXPECT_FALSE(scale.SetProperty(CHorScale::kValue, 0.5));
    // -101.0 is the level GetValue reports when the wrapper has no control.
    EXPECT_EQ(scale.GetValue(), -101.0);
    EXPECT_TRUE(page.findChildren<QWidget*>().isEmpty());
}

// Numbers seen here: 1 sets the background, 4 the plot, 2 the marker, 21 the marker size and 9 the
// line width. 7 sets the point count, 25 takes the x values, 23 the y values, and 15 and 16 set
// the vertical range.
TEST_F(ControlWrappers, GridTakesTheCalibrationPagesCallsByNumber) {
    QWidget page;
    CGrid grid;
    ASSERT_TRUE(grid.Create("", true, QRect(0, 0, 580, 160), &page, 1000));
    // The page's set-up, in its order.
    for (auto [dispid, value] : std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 0xF0F0F0},
                                                                                   {3, 12749312},
                                                                                   {5, 12749312},
                                                                                   {4, 16774615},
                                                                                   {2, 14335},
                                                                                   {21, 15},
                                                                                   {9, 2}})
        EXPECT_TRUE(grid.SetProperty(dispid, value)) << dispid;
    // Methods 31 and 32 take a string and answer 0 when a control is present.
    EXPECT_EQ(grid.InvokeMethod(31, std::string()), 0);
    EXPECT_EQ(grid.InvokeMethod(32, std::string()), 0);
    // A curve: count, measured (x), reference (y), then the vertical range.
    const std::vector<float> measured{0.0f, 1.0f, 2.0f, 4.0f};
    const std::vector<float> reference{-1.0f, 3.0f, 5.0f, 9.0f};
    // The count of 4 must be set before the arrays, which each answer with the number of values
    // they took.
    EXPECT_TRUE(grid.SetProperty(7, 4));
    EXPECT_EQ(grid.InvokeMethod(25, measured), 4);
    EXPECT_EQ(grid.InvokeMethod(23, reference), 4);
    // -1.0 - 0.1 * 10.0 is -2.0, the low end read back below.
    EXPECT_TRUE(grid.SetProperty(15, -1.0 - 0.1 * 10.0));
    EXPECT_TRUE(grid.SetProperty(16, 1.2 * 10.0));

    const GridControl& c = GridOf(grid);
    // Points pair the measured array as x with the reference array as y, index by index.
    EXPECT_EQ(c.Points(), (QList<QPointF>{{0, -1}, {1, 3}, {2, 5}, {4, 9}}));
    EXPECT_DOUBLE_EQ(c.YRange().low, -2.0);
    EXPECT_DOUBLE_EQ(c.YRange().high, 10.0);
    // Colours are read with red in the low byte: 14335 is 0x0037FF, which gives (255, 55, 0), the
    // marker colour checked below.
    EXPECT_EQ(c.Appearance().back, QColor(240, 240, 240));
    EXPECT_EQ(c.Appearance().axis, QColor(0, 138, 194));
    EXPECT_EQ(c.Appearance().curve, QColor(0, 138, 194));
    EXPECT_EQ(c.Appearance().plot, QColor(215, 245, 255));
    EXPECT_EQ(c.Appearance().marker, QColor(255, 55, 0));
    EXPECT_EQ(c.Appearance().markerSize, 15);
    EXPECT_EQ(c.Appearance().lineWidth, 2);
}

// A method number given the wrong argument type also answers kUnknownMember: 23 and 25 when given
// a string, and 31 and 32 when given a float vector.
TEST_F(ControlWrappers, GridRefusesUnknownNumbersAndValuesItsPropertiesCannotHold) {
    QWidget page;
    CGrid grid;
    ASSERT_TRUE(grid.Create("", true, QRect(0, 0, 100, 50), &page, 1000));
    ASSERT_TRUE(grid.SetProperty(7, 3));
    for (std::int32_t unknown : {0, 6, 8, 17, 22, 99, -1}) {
        EXPECT_FALSE(grid.SetProperty(unknown, 1)) << unknown;
        EXPECT_FALSE(grid.SetProperty(unknown, 1.0)) << unknown;
    }
    for (std::int32_t unknown : {0, 24, 31, 32, 100})
        EXPECT_EQ(grid.InvokeMethod(unknown, std::vector<float>{1.0f}), CGrid::kUnknownMember)
            << unknown;
    for (std::int32_t unknown : {0, 23, 25, 33})
        EXPECT_EQ(grid.InvokeMethod(unknown, std::string("x")), CGrid::kUnknownMember) << unknown;
    // Integer properties take whole numbers within 32 bits only.
    for (double bad : {kNaN, 2.5, 1e20, -1e20, std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(grid.SetProperty(7, bad)) << bad;
    // Doubles given as integers convert.
    EXPECT_TRUE(grid.SetProperty(15, std::int32_t{-3}));
    // The integer 6 converts to the double 6.0 for the high end of the range.
    EXPECT_TRUE(grid.SetProperty(16, std::int32_t{6}));
    // A double converts to an integer only when it is whole: 3.0 is taken, while 2.5 was refused
    // above.
    EXPECT_TRUE(grid.SetProperty(9, 3.0));

    const GridControl& c = GridOf(grid);
    EXPECT_DOUBLE_EQ(c.YRange().low, -3.0);
    EXPECT_DOUBLE_EQ(c.YRange().high, 3.0);
    EXPECT_EQ(c.Appearance().lineWidth, 3);
    // Nothing else changed: still three points asked for, no arrays given.
    EXPECT_TRUE(c.Points().isEmpty());
}

// Each case sets one number and reads it back. A refused set leaves the old value, and a taken NaN
// level reads 0.
TEST_F(ControlWrappers, LevelScaleTakesTheLevelByNumber) {
    QWidget page;
    CHorScale scale;
    ASSERT_TRUE(scale.Create("", true, QRect(10, 156, 246, 14), &page, 7018));
    struct Case {
        std::int32_t dispid;
        double value;
        bool taken;
        double read;
    };
    for (const Case& c :
         {Case{CHorScale::kValue, 0.25, true, 0.25}, Case{CHorScale::kValue, kNaN, true, 0.0},
          Case{CHorScale::kMaximum, 2.0, true, 2.0}, Case{CHorScale::kMinimum, 2.0, false, 0.0},
          Case{CHorScale::kMaximum, kNaN, false, 2.0}, Case{CHorScale::kMarker, 1.5, true, 1.5},
          Case{CHorScale::kValue, 1.0, true, 1.0}}) {
        EXPECT_EQ(scale.SetProperty(c.dispid, c.value), c.taken) << c.dispid << " " << c.value;
        EXPECT_EQ(scale.GetProperty(c.dispid), c.read) << c.dispid << " " << c.value;
    }
    // The last level is 1.0 and the range runs from 0 to 2, so the fill is (1 - 0) / (2 - 0) =
    // 0.5.
    EXPECT_DOUBLE_EQ(ScaleOf(scale).FillFraction(), 0.5);
    EXPECT_FALSE(scale.SetProperty(0, 1.0));
    EXPECT_FALSE(scale.SetProperty(5, 1.0));
    // Reading an unknown number answers NaN.
    EXPECT_TRUE(std::isnan(scale.GetProperty(5)));
}

// The placeholder is found among the page's children by its control id. The control takes over its
// geometry, id and disabled state, and the placeholder itself is gone.
TEST_F(ControlWrappers, ReplaceItemPutsTheControlWhereThePlaceholderWas) {
    QWidget page;
    auto* placeholder = new QFrame(&page);
    placeholder->setGeometry(20, 312, 492, 28);
    placeholder->setEnabled(false);
    velkor::qt::set_control_id(placeholder, 7018);
    CHorScale scale;
    CGrid grid;
    // Without a matching id, ReplaceItem fails and builds no window.
    EXPECT_FALSE(grid.ReplaceItem(page, 15001));  // no such item
    EXPECT_FALSE(grid.HasWindow());
    ASSERT_TRUE(scale.ReplaceItem(page, 7018));
    const QList<QWidget*> children = page.findChildren<QWidget*>();
    ASSERT_EQ(children.size(), 1);
    EXPECT_EQ(children.front(), scale.Window());
    EXPECT_EQ(scale.Window()->geometry(), QRect(20, 312, 492, 28));
    EXPECT_EQ(velkor::qt::control_id(scale.Window()), 7018);
    EXPECT_FALSE(scale.Window()->isEnabled());
}

// When the page is destroyed first, the Qt parent deletes the control windows, and each wrapper
// then reports no window.
TEST_F(ControlWrappers, APageDestroyedFirstLeavesTheWrappersSafe) {
    CGrid grid;
    CHorScale scale;
    {
        QWidget page;
        ASSERT_TRUE(grid.Create("", true, QRect(0, 0, 100, 50), &page, 1000));
        ASSERT_TRUE(scale.Create("", true, QRect(0, 0, 100, 10), &page, 7018));
    }
    EXPECT_EQ(grid.Window(), nullptr);
    EXPECT_EQ(scale.Window(), nullptr);
    // Sets and calls are still accepted after that: the grid answers 2 for two values, just as it
    // does with a live window.
    EXPECT_TRUE(grid.SetProperty(7, 2));
    EXPECT_EQ(grid.InvokeMethod(25, std::vector<float>{1.0f, 2.0f}), 2);
    EXPECT_TRUE(scale.SetProperty(CHorScale::kValue, 0.5));
    // DestroyWindow can still be called on wrappers whose windows are already gone, and it leaves
    // HasWindow false.
    grid.DestroyWindow();
    scale.DestroyWindow();
    EXPECT_FALSE(grid.HasWindow());
}
