/*
 * Tests the anchor layout against a fake window, and the DPI cache against fixed DPI sources. Each
 * layout test records control ids with anchor flags through Add, or takes all children. Init then
 * reads the window and the children's starting rectangles. The test resizes the fake window, calls
 * Relayout and reads back where MoveChild put each child. The fake client area is the window size
 * less 16 by 38, so a 416 by 338 window gives the 400 by 300 client most tests start from.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "velkor/devicemanager/ui/anchor_layout.h"
#include "velkor/devicemanager/ui/dpi_cache.h"

namespace {

// A window whose children are plain rectangles; handles are 1-based indices.
class FakeWindow : public IAnchorWindow {
public:
    explicit FakeWindow(AnchorRect window) : window_(window) {}

    // A handle is the child's 1-based position in insertion order, so the first child gets 1 and 0
    // stays free to mean no child.
    AnchorHandle AddChild(int id, AnchorRect rect) {
        children_.push_back({id, rect});
        return static_cast<AnchorHandle>(children_.size());
    }
    // Unlike ChildRect this does no range check; the tests pass only handles that AddChild
    // returned.
    AnchorRect Rect(AnchorHandle h) const { return children_[static_cast<size_t>(h - 1)].rect; }
    void Resize(int width, int height) {
        window_.right = window_.left + width;
        window_.bottom = window_.top + height;
    }

    // The window rectangle keeps its offset: Resize moves only the right and bottom edges, so a
    // window at (100, 100) stays there.
    AnchorRect WindowRect() override { return window_; }
    AnchorRect ClientRect() override {
        // A frame of 8 pixels each side and a 30-pixel caption.
        return {0, 0, window_.Width() - 16, window_.Height() - 38};
    }
    AnchorHandle FindChild(int id) override {
        for (size_t i = 0; i < children_.size(); ++i)
            if (children_[i].id == id)
                return static_cast<AnchorHandle>(i + 1);
        // 0 tells the layout the id has no child, as for id 99 in the test without a window.
        return 0;
    }
    std::vector<Child> Children() override {
        std::vector<Child> out;
        for (size_t i = 0; i < children_.size(); ++i)
            out.push_back({children_[i].id, static_cast<AnchorHandle>(i + 1)});
        return out;
    }
    // Rejects 0 and handles past the end, so an unknown handle reports failure rather than
    // indexing outside the vector.
    bool ChildRect(AnchorHandle h, AnchorRect& rect) override {
        if (h < 1 || static_cast<size_t>(h) > children_.size())
            return false;
        rect = Rect(h);
        return true;
    }
    // One count per call, so a test can check that a Relayout opened exactly one batch of moves.
    void BeginMoves() override { ++batches; }
    void MoveChild(AnchorHandle h, const AnchorRect& rect) override {
        children_[static_cast<size_t>(h - 1)].rect = rect;
        ++moves;
    }

    // Public counters read by the tests; moves also counts MoveChild calls a test makes itself.
    int batches = 0;
    int moves = 0;

private:
    struct Entry {
        int id;
        AnchorRect rect;
    };
    AnchorRect window_;
    std::vector<Entry> children_;
};

// Rectangles are half-open: two controls where one's right equals the other's left do not overlap.
bool Overlap(const AnchorRect& a, const AnchorRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

TEST(AnchorLayout, AutomaticAnchorsFollowThePlaceAgainstTheMiddle) {
    FakeWindow window({100, 100, 516, 438});  // client 400 x 300, middle (200, 150)
    const AnchorHandle topLeft = window.AddChild(1, {10, 10, 100, 40});
    const AnchorHandle spanning = window.AddChild(2, {10, 50, 390, 80});
    const AnchorHandle bottomRight = window.AddChild(3, {300, 260, 390, 290});
    const AnchorHandle onMiddle = window.AddChild(4, {150, 100, 200, 150});
    CAnchorLayout layout;
    for (int id = 1; id <= 4; ++id)
        ASSERT_TRUE(layout.Add(id, AnchorAuto));
    layout.Init(&window);

    // With the client middle at (200, 150), a child wholly left of and above it gets Left and Top,
    // while one spanning the middle on an axis gets both edges of that axis.
    EXPECT_EQ(layout.At(0).flags, AnchorLeft | AnchorTop);
    EXPECT_EQ(layout.At(1).flags, AnchorLeft | AnchorRight | AnchorTop);
    EXPECT_EQ(layout.At(2).flags, AnchorRight | AnchorBottom);
    // Right and bottom exactly on the middle count as at or past it.
    EXPECT_EQ(layout.At(3).flags, AnchorLeft | AnchorRight | AnchorTop | AnchorBottom);

    // The window grows from 416 by 338 to 516 by 378, so the client grows by 100 by 40. The
    // spanning child's right goes from 390 to 490, the bottom-right child moves by (100, 40), and
    // the middle child, anchored on all sides, grows to right 300 and bottom 190.
    window.Resize(416 + 100, 338 + 40);
    layout.Relayout();
    EXPECT_EQ(window.Rect(topLeft), (AnchorRect{10, 10, 100, 40}));         // stays
    EXPECT_EQ(window.Rect(spanning), (AnchorRect{10, 50, 490, 80}));        // stretched by all
    EXPECT_EQ(window.Rect(bottomRight), (AnchorRect{400, 300, 490, 330}));  // follows the corner
    EXPECT_EQ(window.Rect(onMiddle), (AnchorRect{150, 100, 300, 190}));
    EXPECT_EQ(layout.WidthChange(), 100);
    EXPECT_EQ(layout.HeightChange(), 40);
    EXPECT_EQ(layout.Client(), (AnchorRect{0, 0, 500, 340}));
    EXPECT_EQ(layout.Changes(), EdgeRightMoved | EdgeBottomMoved);
    // The reference becomes the window rectangle after the resize, so the next Relayout measures
    // changes from here.
    EXPECT_EQ(layout.Reference(), (AnchorRect{100, 100, 616, 478}));
    EXPECT_EQ(window.batches, 1);
}

// Each combination of anchors on one axis, for a growth and a shrink.
TEST(AnchorLayout, AxisRules) {
    struct Case {
        unsigned flags;
        int change;
        AnchorRect expected;
    };
    const AnchorRect start{100, 100, 200, 150};
    // Each case changes both axes by the same amount. An axis with neither anchor moves the
    // control by half the change, so 40 moves it 20 and -30 moves it -15. An axis with both
    // anchors moves only the right or bottom edge, by the full change.
    const Case cases[] = {
        {AnchorLeft | AnchorTop, 40, {100, 100, 200, 150}},
        {AnchorRight | AnchorTop, 40, {140, 100, 240, 150}},
        {AnchorLeft | AnchorRight | AnchorTop, 40, {100, 100, 240, 150}},
        {AnchorTop, 40, {120, 100, 220, 150}},
        {AnchorLeft | AnchorTop | AnchorBottom, 40, {100, 100, 200, 190}},
        {AnchorLeft | AnchorBottom, 40, {100, 140, 200, 190}},
        {AnchorLeft, 40, {100, 120, 200, 170}},
        // Shrinking moves by negative changes in the same way.
        {AnchorRight | AnchorBottom, -30, {70, 70, 170, 120}},
        {AnchorLeft | AnchorRight | AnchorTop | AnchorBottom, -30, {100, 100, 170, 120}},
        {0, -30, {85, 85, 185, 135}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " change " << c.change);
        // A fresh window and layout per case, so no reference rectangle carries over between
        // cases.
        FakeWindow window({0, 0, 416, 338});
        const AnchorHandle h = window.AddChild(7, start);
        CAnchorLayout layout;
        layout.Add(7, c.flags);
        layout.Init(&window);
        window.Resize(416 + c.change, 338 + c.change);
        layout.Relayout();
        EXPECT_EQ(window.Rect(h), c.expected);
    }
}

TEST(AnchorLayout, CentredControlDoesNotDriftOnOddSteps) {
    FakeWindow window({0, 0, 416, 338});
    const AnchorHandle h = window.AddChild(5, {100, 100, 200, 150});
    CAnchorLayout layout;
    layout.Add(5, AnchorTop);  // no horizontal anchor: centred
    layout.Init(&window);
    // One pixel wider: the centred control should move half a pixel, which shows as 100. At two
    // pixels it reaches 101, so the half from the first step is not lost; the record's left is a
    // double, read back as 101.0.
    window.Resize(417, 338);
    layout.Relayout();
    EXPECT_EQ(window.Rect(h).left, 100);  // half a pixel, truncated
    window.Resize(418, 338);
    layout.Relayout();
    EXPECT_EQ(window.Rect(h), (AnchorRect{101, 100, 201, 150}));
    EXPECT_DOUBLE_EQ(layout.At(0).left, 101.0);
}

TEST(AnchorLayout, ExplicitRectangleAndMovesWithoutResize) {
    FakeWindow window({0, 0, 416, 338});
    const AnchorHandle h = window.AddChild(5, {300, 200, 390, 290});
    CAnchorLayout layout;
    layout.Add(5, AnchorRight | AnchorBottom);
    layout.Init(&window);
    // The window only moves: nothing changes size, nothing is moved.
    const AnchorRect moved{50, 60, 466, 398};
    // The explicit rectangle stands in for WindowRect. It is the start size shifted, so all four
    // edges count as moved, yet no child moves.
    layout.Relayout(&moved);
    EXPECT_EQ(window.moves, 0);
    EXPECT_EQ(layout.Changes(), EdgeLeftMoved | EdgeTopMoved | EdgeRightMoved | EdgeBottomMoved);
    const AnchorRect wider{50, 60, 486, 398};
    // This is 20 wider than the moved reference, so the right-anchored child goes from 300 to 320
    // in one MoveChild.
    layout.Relayout(&wider);
    EXPECT_EQ(window.Rect(h), (AnchorRect{320, 200, 410, 290}));
    EXPECT_EQ(window.moves, 1);
}

// After the controls were placed anew (their texts fitted, the window grown),
// the layout lays out from where they are now, not from where Init saw them.
TEST(AnchorLayout, RebaseTakesTheControlsWhereTheyWerePutAnew) {
    FakeWindow window({0, 0, 416, 338});  // client 400 x 300
    const AnchorHandle left = window.AddChild(1, {10, 10, 100, 30});
    const AnchorHandle right = window.AddChild(2, {300, 10, 390, 30});
    CAnchorLayout layout;
    layout.Add(1, AnchorAuto);
    layout.Add(2, AnchorAuto);
    layout.Rebase();  // nothing before Init
    layout.Init(&window);

    // The test moves the children itself and widens the window by 40. Rebase then takes these
    // rectangles and the 440-wide client as the new start.
    window.MoveChild(left, {10, 10, 140, 30});
    window.MoveChild(right, {330, 10, 420, 30});
    window.Resize(456, 338);
    layout.Rebase();
    EXPECT_EQ(layout.Reference(), window.WindowRect());
    EXPECT_EQ(layout.Client(), (AnchorRect{0, 0, 440, 300}));
    EXPECT_EQ(layout.At(1).flags, unsigned(AnchorTop | AnchorRight)) << "the anchors stay";

    // 20 more: the right child moves from its rebased 330 to 350, and the left child keeps its
    // rebased width of 130 instead of Init's 90.
    window.Resize(476, 338);
    layout.Relayout();
    EXPECT_EQ(window.Rect(right), (AnchorRect{350, 10, 440, 30}));
    EXPECT_EQ(window.Rect(left), (AnchorRect{10, 10, 140, 30}));
}

TEST(AnchorLayout, AtMost256RecordsAndTheRestStays) {
    FakeWindow window({0, 0, 416, 338});
    std::vector<AnchorHandle> handles;
    for (int i = 0; i < 257; ++i)
        handles.push_back(window.AddChild(1000 + i, {300, 10, 390, 20}));
    CAnchorLayout layout;
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(layout.Add(1000 + i, AnchorRight | AnchorTop));
    // The 257th Add is refused; the test at the end of the take-all case shows the limit is
    // kMaxRecords.
    EXPECT_FALSE(layout.Add(1256, AnchorRight | AnchorTop));
    layout.Init(&window);
    window.Resize(426, 338);
    layout.Relayout();
    // The 10-pixel growth moves only recorded children with the right edge; the unrecorded 257th
    // stays at 300.
    EXPECT_EQ(window.Rect(handles[255]).left, 310);
    EXPECT_EQ(window.Rect(handles[256]).left, 300);  // the 257th is not laid out
}

TEST(AnchorLayout, TakeAllChildrenAddsUnrecordedOnesUpToTheLimit) {
    FakeWindow window({0, 0, 416, 338});
    const AnchorHandle recorded = window.AddChild(1, {10, 10, 100, 40});
    const AnchorHandle taken = window.AddChild(2, {10, 50, 390, 80});
    CAnchorLayout layout;
    // Id 1 keeps its own flags. SetTakeAllChildren adds the unrecorded id 2 after it with
    // AnchorLeftRightTop, so Add's records come first.
    layout.Add(1, AnchorRight | AnchorTop);
    layout.SetTakeAllChildren(true, AnchorLeftRightTop);
    layout.Init(&window);
    ASSERT_EQ(layout.Count(), 2);
    EXPECT_EQ(layout.At(1).id, 2);
    EXPECT_EQ(layout.At(1).flags, AnchorLeftRightTop);
    window.Resize(436, 338);
    layout.Relayout();
    // After 20 of growth, the recorded child moves right by 20 and the taken one stretches its
    // right from 390 to 410.
    EXPECT_EQ(window.Rect(recorded), (AnchorRect{30, 10, 120, 40}));
    EXPECT_EQ(window.Rect(taken), (AnchorRect{10, 50, 410, 80}));

    // With 300 children and no records, taking all stops at kMaxRecords.
    FakeWindow crowded({0, 0, 416, 338});
    for (int i = 0; i < 300; ++i)
        crowded.AddChild(i, {0, 0, 10, 10});
    CAnchorLayout all;
    all.SetTakeAllChildren(true, AnchorAuto);
    all.Init(&crowded);
    EXPECT_EQ(all.Count(), CAnchorLayout::kMaxRecords);
}

TEST(AnchorLayout, NoWindowNoRecordsAndNoRelayoutBeforeInit) {
    CAnchorLayout layout;
    layout.Add(1, AnchorAuto);
    layout.Relayout();  // before Init: nothing, no crash
    EXPECT_FALSE(layout.Initialised());
    // Init without a window leaves no records even though id 1 was added, and the later Relayout
    // does nothing.
    layout.Init(nullptr);
    EXPECT_EQ(layout.Count(), 0);
    layout.Relayout();

    // A recorded id without a child is kept but never moved.
    FakeWindow window({0, 0, 416, 338});
    CAnchorLayout missing;
    missing.Add(99, AnchorRight);
    missing.Init(&window);
    window.Resize(500, 400);
    missing.Relayout();
    EXPECT_EQ(window.moves, 0);
}

// A dialog like the sensor editor: a list filling the window, buttons below it
// on the left and OK / Cancel on the right. Laid out at 96 and 144 DPI (the
// dialog's own geometry scaled as the toolkit does), then at a second, larger
// size: every control keeps its distances to the edges it is anchored to, and
// no two controls overlap.
TEST(AnchorLayout, DialogAtTwoSizesAndTwoDpis) {
    // The test runs once per DPI. The geometry is scaled from 96-DPI values, so the expected
    // automatic flags are the same at both DPIs.
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(testing::Message() << dpi << " DPI");
        DpiCache cache([dpi] { return DpiValues{dpi, dpi}; });
        auto sx = [&](int v) { return cache.ScaleX(v); };
        auto sy = [&](int v) { return cache.ScaleY(v); };
        // cw and ch are client sizes; the fake window adds its 16 by 38 frame.
        const int cw = sx(400), ch = sy(300);
        FakeWindow window({0, 0, cw + 16, ch + 38});
        struct Control {
            int id;
            AnchorRect rect;
            unsigned expectedFlags;
            AnchorHandle handle = 0;
        };
        std::vector<Control> controls = {
            {104,
             {sx(8), sy(8), cw - sx(8), ch - sy(40)},
             AnchorLeft | AnchorRight | AnchorTop | AnchorBottom},
            {10001, {sx(8), ch - sy(32), sx(88), ch - sy(8)}, AnchorLeft | AnchorBottom},
            {10002, {sx(96), ch - sy(32), sx(176), ch - sy(8)}, AnchorLeft | AnchorBottom},
            {1, {cw - sx(176), ch - sy(32), cw - sx(96), ch - sy(8)}, AnchorRight | AnchorBottom},
            {2, {cw - sx(88), ch - sy(32), cw - sx(8), ch - sy(8)}, AnchorRight | AnchorBottom},
        };
        CAnchorLayout layout;
        for (Control& c : controls) {
            c.handle = window.AddChild(c.id, c.rect);
            layout.Add(c.id, AnchorAuto);
        }
        layout.Init(&window);
        for (size_t i = 0; i < controls.size(); ++i)
            EXPECT_EQ(layout.At(static_cast<int>(i)).flags, controls[i].expectedFlags)
                << controls[i].id;

        // First the start size, where nothing should move, then 640 by 480 scaled. Each distance
        // to an anchored right or bottom edge is compared with the one at cw by ch.
        for (const auto& [w, h] : {std::pair{sx(400), sy(300)}, std::pair{sx(640), sy(480)}}) {
            window.Resize(w + 16, h + 38);
            layout.Relayout();
            for (const Control& c : controls) {
                const AnchorRect now = window.Rect(c.handle);
                if (c.expectedFlags & AnchorLeft) {
                    EXPECT_EQ(now.left, c.rect.left) << c.id;
                }
                if (c.expectedFlags & AnchorTop) {
                    EXPECT_EQ(now.top, c.rect.top) << c.id;
                }
                if (c.expectedFlags & AnchorRight) {
                    EXPECT_EQ(w - now.right, cw - c.rect.right) << c.id;
                }
                if (c.expectedFlags & AnchorBottom) {
                    EXPECT_EQ(h - now.bottom, ch - c.rect.bottom) << c.id;
                }
                // No control may reach past the client's right or bottom.
                EXPECT_LE(now.right, w);
                EXPECT_LE(now.bottom, h);
            }
            for (size_t i = 0; i < controls.size(); ++i)
                for (size_t j = i + 1; j < controls.size(); ++j)
                    EXPECT_FALSE(
                        Overlap(window.Rect(controls[i].handle), window.Rect(controls[j].handle)))
                        << controls[i].id << " / " << controls[j].id;
        }
    }
}

TEST(DpiCache, ScalesBy96AndReadsOnce) {
    struct Case {
        int size, dpi, expected;
    };
    // Scale gives size times dpi over 96, and these halves round up: 150 at 120 is 187.5, giving
    // 188; 1 at 144 is 1.5, giving 2; -2 at 144 is exactly -3.
    const Case cases[] = {{16, 96, 16}, {16, 144, 24}, {22, 144, 33}, {150, 120, 188},
                          {3, 120, 4},  {1, 144, 2},   {-2, 144, -3}, {0, 144, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(DpiCache::Scale(c.size, c.dpi), c.expected) << c.size << " at " << c.dpi;

    int reads = 0;
    // The source runs lazily and only once. Its x and y scale each axis apart, so 16 becomes 24
    // across at 144 but stays 16 down at 96.
    DpiCache cache([&] {
        ++reads;
        return DpiValues{144, 96};
    });
    EXPECT_EQ(reads, 0);  // read on first use
    EXPECT_EQ(cache.ScaleX(16), 24);
    EXPECT_EQ(cache.ScaleY(16), 16);
    EXPECT_EQ(reads, 1);

    // Zero and negative readings fall back to 96 on each axis.
    DpiCache bogus([] { return DpiValues{0, -5}; });
    EXPECT_EQ(bogus.DpiX(), 96);
    EXPECT_EQ(bogus.DpiY(), 96);

    // The default source is process-wide and used by caches built without one. Clearing it with an
    // empty function brings back 96, so later caches in the process are not scaled by 120.
    DpiCache::SetDefaultSource([] { return DpiValues{120, 120}; });
    DpiCache fromDefault;
    EXPECT_EQ(fromDefault.ScaleX(96), 120);
    DpiCache::SetDefaultSource({});
    DpiCache plain;
    EXPECT_EQ(plain.ScaleY(20), 20);
}

}  // namespace
