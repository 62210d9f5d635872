// Room for texts: a control too small for its text grows and its row and
// column make room for it; frames hold what starts inside them; nothing comes
// to overlap.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "velkor/devicemanager/ui/text_fit.h"

namespace text_fit_test {
namespace {

// Builds a plain control from the rect it has now and the width and height its text needs; a need
// of 0 asks for no room, so the rect alone decides.
TextFitItem Item(AnchorRect r, int need_width = 0, int need_height = 0) {
    TextFitItem item;
    item.rect = r;
    item.needWidth = need_width;
    item.needHeight = need_height;
    return item;
}

// Built on Item, so a caption's width need goes in needWidth and top becomes frameTop; in the
// caption case below, a frame at top 5 with frameTop 20 pushes a control at 15 down to 25.
TextFitItem Frame(AnchorRect r, int top, int need_width = 0) {
    TextFitItem item = Item(r, need_width);
    item.frame = true;
    item.frameTop = top;
    return item;
}

bool Overlap(const AnchorRect& a, const AnchorRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Inclusive on all four sides, so an inner rect may touch the outer's edges and still count as
// held.
bool Contains(const AnchorRect& outer, const AnchorRect& inner) {
    return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top &&
           inner.bottom <= outer.bottom;
}

TEST(TextFit, ShortagesAreMendedByRowsAndColumns) {
    struct Case {
        const char* what;
        std::vector<TextFitItem> items;
        std::vector<AnchorRect> expected;
    };
    // Worked numbers, first case: the label 10..100 needs 130, so it ends at 140; the edit beside
    // it keeps its 10-pixel gap and its width, 150..340; the second row's edit moves to 150 too,
    // so the column stays aligned; the full-width row below grows its right edge by the same 40.
    // In the check-box case the height need of 20 takes the bottom to 30, and the next row keeps
    // its 6-pixel gap, starting at 36.
    const Case cases[] = {
        {"a label of a column grows: the edits of every row move, the column stays aligned",
         {Item({10, 10, 100, 24}, 130), Item({110, 10, 300, 24}), Item({10, 30, 100, 44}, 60),
          Item({110, 30, 300, 44}), Item({10, 60, 300, 74})},
         {{10, 10, 140, 24},
          {150, 10, 340, 24},
          {10, 30, 100, 44},
          {150, 30, 340, 44},
          {10, 60, 340, 74}}},
        {"a check box too low: the rows below it move down, the neighbours beside it stay",
         {Item({10, 10, 100, 24}, 0, 20), Item({110, 10, 300, 24}), Item({10, 30, 300, 44})},
         {{10, 10, 100, 30}, {110, 10, 300, 24}, {10, 36, 300, 50}}},
        {"a frame grows with the label it holds, and what is right of it moves",
         {Frame({5, 5, 150, 60}, 10), Item({10, 20, 140, 34}, 180), Item({160, 20, 250, 34})},
         {{5, 5, 200, 60}, {10, 20, 190, 34}, {210, 20, 300, 34}}},
        {"controls past a frame's bottom: the frame grows under them, they keep their size",
         {Frame({5, 5, 300, 60}, 10), Item({20, 40, 50, 70}), Item({60, 40, 90, 70}),
          Frame({5, 70, 300, 120}, 10)},
         {{5, 5, 300, 74}, {20, 40, 50, 70}, {60, 40, 90, 70}, {5, 84, 300, 134}}},
        {"frames of one column grow together",
         {Frame({5, 5, 300, 60}, 10), Item({280, 20, 320, 34}), Frame({5, 70, 300, 120}, 10),
          Item({20, 80, 100, 94})},
         {{5, 5, 325, 60}, {280, 20, 320, 34}, {5, 70, 325, 120}, {20, 80, 100, 94}}},
        {"a frame's caption wider than the frame",
         {Frame({5, 5, 100, 60}, 10, 130), Item({110, 5, 200, 20})},
         {{5, 5, 135, 60}, {145, 5, 235, 20}}},
        {"a control under the frame's caption moves below it",
         {Frame({5, 5, 300, 60}, 20), Item({20, 15, 80, 30}), Item({20, 40, 80, 50})},
         {{5, 5, 300, 70}, {20, 25, 80, 40}, {20, 50, 80, 60}}},
        {"what fits stays",
         {Frame({5, 5, 300, 60}, 10), Item({10, 20, 140, 34}, 100, 14)},
         {{5, 5, 300, 60}, {10, 20, 140, 34}}},
    };
    // FitTexts changes the vector in place, so each case works on a copy of its const items.
    for (const Case& c : cases) {
        std::vector<TextFitItem> items = c.items;
        ASSERT_TRUE(FitTexts(items, 5, 4)) << c.what;
        ASSERT_EQ(items.size(), c.expected.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i].rect, c.expected[i]) << c.what << ", item " << i;
    }
}

TEST(TextFit, HiddenControlsMoveAlongAndNeedNothing) {
    std::vector<TextFitItem> items = {Item({10, 10, 100, 24}, 150), Item({110, 10, 300, 24})};
    // Its 900 by 900 need is never met, yet success is expected; it only moves by the 60 pixels
    // its row's label grew, 120 to 180, and keeps its width of 80.
    TextFitItem hidden = Item({120, 30, 200, 44}, 900, 900);
    hidden.passive = true;
    items.push_back(hidden);
    ASSERT_TRUE(FitTexts(items, 5, 4));
    EXPECT_EQ(items[2].rect, (AnchorRect{180, 30, 260, 44}));
    // The bounds end at bottom 24, so the passive item at 30..44 is not counted in them; the right
    // edge 360 is the moved neighbour's.
    EXPECT_EQ(TextFitBounds(items), (AnchorRect{10, 10, 360, 24}));
}

// Random grids of controls in frames: afterwards every text has its room,
// frames hold their controls, and nothing overlaps that did not before.
TEST(TextFit, RandomLayoutsEndWithRoomAndWithoutNewOverlaps) {
    // A fixed seed makes every round repeatable, and the round number in each message names the
    // layout that failed.
    std::mt19937 random(20240611);
    for (int round = 0; round < 200; ++round) {
        std::vector<TextFitItem> items;
        // Between 0 and 2 frames; the loop below makes one group more than that, and the last
        // group gets no frame.
        const int frames = static_cast<int>(random() % 3);
        int y = 5;
        for (int f = 0; f <= frames; ++f) {
            const int rows = 1 + static_cast<int>(random() % 3);
            const int top = y;
            // The caption need runs up to 499 pixels, more than the frame's 395, so some frames
            // must widen.
            TextFitItem frame =
                Frame({5, top, 400, top + 12 + rows * 20}, 10, static_cast<int>(random() % 500));
            const bool framed = f < frames;
            if (framed)
                items.push_back(frame);
            for (int r = 0; r < rows; ++r) {
                int x = 12;
                const int row_top = top + 12 + r * 20;
                for (int column = 0; column < 3; ++column) {
                    // Widths of 40..119, with needs of 0..159 by 0..21 on rows 14 high and 20
                    // apart, so many controls must grow in one or both directions.
                    const int width = 40 + static_cast<int>(random() % 80);
                    items.push_back(Item({x, row_top, x + width, row_top + 14},
                                         static_cast<int>(random() % 160),
                                         static_cast<int>(random() % 22)));
                    x += width + 6;
                }
            }
            // The next group starts 4 pixels below this frame's bottom, which is top + 12 + rows *
            // 20.
            y = top + 16 + rows * 20;
        }
        // Only pairs that were apart before fitting are checked afterwards; a frame and its
        // controls overlap from the start and so are left out.
        std::vector<std::pair<std::size_t, std::size_t>> apart;
        for (std::size_t a = 0; a < items.size(); ++a)
            for (std::size_t b = a + 1; b < items.size(); ++b)
                if (!Overlap(items[a].rect, items[b].rect))
                    apart.push_back({a, b});
        ASSERT_TRUE(FitTexts(items, 5, 4)) << round;
        for (const TextFitItem& item : items) {
            EXPECT_GE(item.rect.Width(), item.needWidth) << round;
            EXPECT_GE(item.rect.Height(), item.needHeight) << round;
        }
        for (const auto& [a, b] : apart)
            EXPECT_FALSE(Overlap(items[a].rect, items[b].rect)) << round << ": " << a << "/" << b;
        // Starting inside is judged strictly, on the fitted rects, from each item's top-left
        // corner; such an item must then lie wholly within the frame.
        for (const TextFitItem& frame : items) {
            if (!frame.frame)
                continue;
            for (const TextFitItem& item : items) {
                const bool starts_inside = &item != &frame && item.rect.left > frame.rect.left &&
                                           item.rect.left < frame.rect.right &&
                                           item.rect.top > frame.rect.top &&
                                           item.rect.top < frame.rect.bottom;
                if (starts_inside) {
                    EXPECT_TRUE(Contains(frame.rect, item.rect)) << round;
                }
            }
        }
    }
}

}  // namespace
}  // namespace text_fit_test
