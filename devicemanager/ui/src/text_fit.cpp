#include "velkor/devicemanager/ui/text_fit.h"

#include <algorithm>
#include <cstddef>

namespace {

enum class Axis { x, y };

int& Near(AnchorRect& r, Axis a) {
    return a == Axis::x ? r.left : r.top;
}
int& Far(AnchorRect& r, Axis a) {
    return a == Axis::x ? r.right : r.bottom;
}

// Room of `amount` from `cut` on: what starts there moves, what spans it
// grows (and `grown`, which ends there, and every frame that ends there too,
// so that frames of one column stay even), except the items of `keep`: they
// only move when they start there.
void Insert(std::vector<TextFitItem>& items, Axis axis, int cut, int amount,
            const TextFitItem* grown, const std::vector<bool>& keep) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        AnchorRect& r = items[i].rect;
        const bool ends_here = Far(r, axis) == cut && items[i].frame;
        if (Near(r, axis) >= cut) {
            Near(r, axis) += amount;
            Far(r, axis) += amount;
        } else if (((Far(r, axis) > cut || ends_here) && !keep[i]) || &items[i] == grown) {
            Far(r, axis) += amount;
        }
    }
}

bool Inside(const AnchorRect& frame, const AnchorRect& r) {
    return r.left > frame.left && r.left < frame.right && r.top > frame.top && r.top < frame.bottom;
}

// One step: the first shortage found is mended. False when there is none.
bool MendOne(std::vector<TextFitItem>& items, int margin_x, int margin_y) {
    const std::vector<bool> none(items.size(), false);
    for (TextFitItem& item : items) {
        if (item.passive)
            continue;
        if (item.needWidth > item.rect.Width()) {
            Insert(items, Axis::x, item.rect.right, item.needWidth - item.rect.Width(), &item,
                   none);
            return true;
        }
        if (item.needHeight > item.rect.Height()) {
            Insert(items, Axis::y, item.rect.bottom, item.needHeight - item.rect.Height(), &item,
                   none);
            return true;
        }
    }
    for (std::size_t f = 0; f < items.size(); ++f) {
        const TextFitItem& frame = items[f];
        if (!frame.frame || frame.passive)
            continue;
        // Controls under the caption move down below it, with what follows.
        for (const TextFitItem& item : items) {
            if (&item == &frame || item.passive || !Inside(frame.rect, item.rect))
                continue;
            const int top = frame.rect.top + frame.frameTop;
            if (item.rect.top < top) {
                Insert(items, Axis::y, item.rect.top, top - item.rect.top, nullptr, none);
                return true;
            }
        }
        int right = 0;
        int bottom = 0;
        std::vector<bool> held(items.size(), false);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i == f || items[i].passive || !Inside(frame.rect, items[i].rect))
                continue;
            held[i] = true;
            right = std::max(right, items[i].rect.right + margin_x);
            bottom = std::max(bottom, items[i].rect.bottom + margin_y);
        }
        // The frame grows at its edge; the controls it holds keep their size.
        if (right > frame.rect.right) {
            Insert(items, Axis::x, frame.rect.right, right - frame.rect.right, &frame, held);
            return true;
        }
        if (bottom > frame.rect.bottom) {
            Insert(items, Axis::y, frame.rect.bottom, bottom - frame.rect.bottom, &frame, held);
            return true;
        }
    }
    return false;
}

}  // namespace

bool FitTexts(std::vector<TextFitItem>& items, int margin_x, int margin_y) {
    // Every step grows something and shrinks nothing; each shortage is mended
    // by a bounded number of steps.
    const std::size_t limit = 8 * items.size() * items.size() + 16;
    for (std::size_t step = 0; step < limit; ++step)
        if (!MendOne(items, margin_x, margin_y))
            return true;
    return false;
}

AnchorRect TextFitBounds(const std::vector<TextFitItem>& items) {
    AnchorRect bounds;
    bool any = false;
    for (const TextFitItem& item : items) {
        if (item.passive)
            continue;
        if (!any) {
            bounds = item.rect;
            any = true;
            continue;
        }
        bounds.left = std::min(bounds.left, item.rect.left);
        bounds.top = std::min(bounds.top, item.rect.top);
        bounds.right = std::max(bounds.right, item.rect.right);
        bounds.bottom = std::max(bounds.bottom, item.rect.bottom);
    }
    return bounds;
}
