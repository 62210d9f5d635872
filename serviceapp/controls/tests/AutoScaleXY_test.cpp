#include <gtest/gtest.h>

#include <map>

#include "serviceapp/controls/AutoScaleXY.h"

namespace {

// A window of rectangles; a handle that is not in the map has no control.
class FakeWindow : public IScaleWindow {
public:
    void GetClientSize(int& w, int& h) override {
        w = width;
        h = height;
    }
    bool GetControlRect(ScaleHandle c, ScaleRect& r) override {
        const auto it = rects.find(c);
        if (it == rects.end())
            return false;
        r = it->second;
        return true;
    }
    bool MoveControl(ScaleHandle c, const ScaleRect& r) override {
        const auto it = rects.find(c);
        if (it == rects.end())
            return false;
        it->second = r;
        ++moves;
        return true;
    }

    int width = 400;
    int height = 300;
    std::map<ScaleHandle, ScaleRect> rects;
    int moves = 0;
};

TEST(AutoScaleXY, AnchoredControlsFollowTheEdgesTheyAreTiedTo) {
    struct Case {
        unsigned kind;
        int flags;
        ScaleRect expected;  // from {10, 20, 60, 40} after +100 wide, +50 high
    };
    const Case cases[] = {
        {AnchorTopLeft, 0, {10, 20, 60, 40}},
        {AnchorTopLeft, EdgeRight, {10, 20, 160, 40}},
        {AnchorBottom, 0, {10, 70, 60, 90}},
        {AnchorBottom, EdgeRight, {10, 70, 160, 90}},
        {AnchorRight, 0, {110, 20, 160, 40}},
        {AnchorRight, EdgeBottom, {110, 20, 160, 90}},
        {AnchorBottomRight, 0, {110, 70, 160, 90}},
        // Flags a kind does not use change nothing.
        {AnchorBottomRight, EdgeLeft | EdgeTop | EdgeRight | EdgeBottom, {110, 70, 160, 90}},
    };
    FakeWindow window;
    CAutoScaleXY layout;
    ASSERT_TRUE(layout.Attach(window));
    ScaleHandle h = 1;
    for (const Case& c : cases) {
        window.rects[h] = {10, 20, 60, 40};
        ASSERT_TRUE(layout.Add(h++, c.kind, c.flags));
    }
    layout.CaptureProportions();
    EXPECT_TRUE(layout.OnSize(500, 350));
    h = 1;
    for (const Case& c : cases) {
        const ScaleRect& r = window.rects[h++];
        EXPECT_EQ(r, c.expected) << "kind " << c.kind << " flags " << c.flags << ": " << r.left
                                 << "," << r.top << "," << r.right << "," << r.bottom;
    }
    // Back to the first size: every control returns to where it was.
    EXPECT_TRUE(layout.OnSize(400, 300));
    for (ScaleHandle i = 1; i < h; ++i)
        EXPECT_EQ(window.rects[i], (ScaleRect{10, 20, 60, 40})) << i;
}

TEST(AutoScaleXY, AMinimisedWindowChangesNothing) {
    FakeWindow window;
    CAutoScaleXY layout;
    layout.Attach(window);
    window.rects[7] = {300, 250, 390, 290};
    layout.Add(7, AnchorBottomRight, 0);
    layout.CaptureProportions();
    for (auto [cx, cy] : {std::pair{0, 0}, std::pair{0, 300}, std::pair{400, 0}})
        EXPECT_TRUE(layout.OnSize(cx, cy));
    EXPECT_EQ(window.moves, 0);
    // Restored to the size it had: nothing moves either.
    EXPECT_TRUE(layout.OnSize(400, 300));
    EXPECT_EQ(window.rects[7], (ScaleRect{300, 250, 390, 290}));
}

TEST(AutoScaleXY, ProportionalControlsKeepTheirSharesAndStickToTheArea) {
    FakeWindow window;
    CAutoScaleXY layout;
    layout.Attach(window);
    // Two controls side by side that fill the area, a third that only widens it.
    window.rects[1] = {10, 10, 110, 60};
    window.rects[2] = {110, 10, 310, 60};
    window.rects[3] = {10, 60, 20, 110};
    ASSERT_TRUE(layout.Add(1, Proportional, EdgeLeft | EdgeTop | EdgeBottom));   // 11
    ASSERT_TRUE(layout.Add(2, Proportional, EdgeTop | EdgeRight | EdgeBottom));  // 14
    ASSERT_TRUE(layout.Add(3, ProportionalBounds, 0));
    EXPECT_EQ(layout.Area(), (ScaleRect{10, 10, 310, 110}));
    layout.CaptureProportions();
    // Snapped to the area's edges while capturing.
    EXPECT_EQ(window.rects[1], (ScaleRect{10, 10, 110, 110}));
    EXPECT_EQ(window.rects[2], (ScaleRect{110, 10, 310, 110}));

    EXPECT_TRUE(layout.OnSize(700, 400));  // area 600 x 200
    EXPECT_EQ(layout.Area(), (ScaleRect{10, 10, 610, 210}));
    EXPECT_EQ(window.rects[1], (ScaleRect{10, 10, 210, 210}));
    EXPECT_EQ(window.rects[2], (ScaleRect{210, 10, 610, 210}));
    EXPECT_EQ(window.rects[3], (ScaleRect{10, 60, 20, 110}));  // never moved
}

TEST(AutoScaleXY, RefusesWhatItCannotPlace) {
    FakeWindow window;
    CAutoScaleXY layout;
    layout.Attach(window);
    window.rects[1] = {0, 0, 10, 10};
    EXPECT_FALSE(layout.Add(0, AnchorTopLeft, 0));
    EXPECT_FALSE(layout.Add(1, 6, 0));
    EXPECT_FALSE(layout.Add(99, ProportionalBounds, 0));  // no such control
    layout.CaptureProportions();
    // After the capture a proportional control is taken and never moved.
    EXPECT_TRUE(layout.Add(1, Proportional, EdgeRight));
    EXPECT_TRUE(layout.OnSize(800, 600));
    EXPECT_EQ(window.rects[1], (ScaleRect{0, 0, 10, 10}));
    EXPECT_EQ(window.moves, 0);
}

TEST(AutoScaleXY, AVanishedControlStopsTheMovesAfterIt) {
    FakeWindow window;
    CAutoScaleXY layout;
    layout.Attach(window);
    window.rects[1] = {0, 0, 10, 10};
    window.rects[2] = {0, 0, 10, 10};
    window.rects[3] = {0, 0, 10, 10};
    layout.Add(1, AnchorBottomRight, 0);
    layout.Add(2, AnchorBottomRight, 0);
    layout.Add(3, AnchorBottomRight, 0);
    layout.CaptureProportions();
    window.rects.erase(2);
    EXPECT_FALSE(layout.OnSize(410, 300));
    EXPECT_EQ(window.rects[1], (ScaleRect{10, 0, 20, 10}));
    EXPECT_EQ(window.rects[3], (ScaleRect{0, 0, 10, 10}));
    // The size was taken all the same: the next change counts from it.
    window.rects[2] = {0, 0, 10, 10};
    EXPECT_TRUE(layout.OnSize(420, 300));
    EXPECT_EQ(window.rects[1], (ScaleRect{20, 0, 30, 10}));
    EXPECT_EQ(window.rects[3], (ScaleRect{10, 0, 20, 10}));
}

}  // namespace
