/*
 * Records controls with anchor flags, reads their rectangles from the window at Init, and on each
 * Relayout shifts or stretches them by the window's change in width and height. Init resolves each
 * record's child handle and reference rectangle, optionally appends the other direct children, and
 * replaces automatic flags. Relayout compares the new window rectangle with the reference and
 * moves the affected records inside one BeginMoves/EndMoves pair. It then makes the new rectangle
 * the reference, so each call applies only the change since the last one. Rebase re-reads the
 * reference rectangles and moves nothing.
 */
#include "velkor/devicemanager/ui/anchor_layout.h"

#include <algorithm>

bool CAnchorLayout::Add(int id, unsigned flags) {
    if (count_ >= kMaxRecords)
        return false;
    // The rectangle and handle start at zero and Init fills them in; records added after Init keep
    // handle 0, and Relayout skips them.
    records_[static_cast<std::size_t>(count_++)] = Record{id, flags, 0, 0, 0, 0, 0};
    return true;
}

void CAnchorLayout::Init(IAnchorWindow* parent) {
    parent_ = parent;
    // Without a window every record is dropped, yet the layout counts as initialised; Relayout and
    // Rebase still return early because parent_ is null.
    if (parent == nullptr) {
        count_ = 0;
        initialised_ = true;
        return;
    }
    // reference_ and current_ both start at the present window rectangle, so the first Relayout
    // measures the change from this moment.
    reference_ = current_ = parent->WindowRect();
    client_ = parent->ClientRect();

    // When the child is missing or its rectangle cannot be read, the record keeps handle 0 and its
    // earlier rectangle.
    auto place = [&](Record& record, AnchorHandle handle) {
        AnchorRect rect;
        if (handle == 0 || !parent->ChildRect(handle, rect))
            return;
        record.handle = handle;
        record.top = rect.top;
        record.left = rect.left;
        record.right = rect.right;
        record.bottom = rect.bottom;
    };

    for (int i = 0; i < count_; ++i) {
        Record& record = records_[static_cast<std::size_t>(i)];
        // Reset first, so that a repeated Init does not keep the handle of a child that is gone.
        record.handle = 0;
        place(record, parent->FindChild(record.id));
    }

    if (takeAll_) {
        for (const IAnchorWindow::Child& child : parent->Children()) {
            if (count_ >= kMaxRecords)
                break;
            // Children already taken by id are skipped, so no control is moved twice in one
            // relayout.
            const auto end = records_.begin() + count_;
            const bool recorded = std::any_of(
                records_.begin(), end, [&](const Record& r) { return r.handle == child.handle; });
            if (recorded || child.handle == 0)
                continue;
            // The child is written into the next free slot but counted only when place succeeds;
            // otherwise the next child overwrites the slot.
            Record& record = records_[static_cast<std::size_t>(count_)];
            record = Record{child.id, defaultFlags_, 0, 0, 0, 0, 0};
            place(record, child.handle);
            if (record.handle != 0)
                ++count_;
        }
    }

    // Automatic anchors by the control's place against the middle of the
    // client area (integer halves).
    const int midX = client_.Width() / 2;
    const int midY = client_.Height() / 2;
    // Example: with a client 400 wide, midX is 200; a control from 10 to 150 gets AnchorLeft only,
    // one from 250 to 390 gets AnchorRight only, and one from 150 to 250 gets both and stretches.
    for (int i = 0; i < count_; ++i) {
        Record& record = records_[static_cast<std::size_t>(i)];
        // Only flags exactly equal to AnchorAuto are replaced; AnchorAuto combined with other bits
        // is left as it is.
        if (record.flags != AnchorAuto)
            continue;
        unsigned flags = 0;
        if (record.top < midY)
            flags |= AnchorTop;
        if (record.bottom >= midY)
            flags |= AnchorBottom;
        if (record.left < midX)
            flags |= AnchorLeft;
        if (record.right >= midX)
            flags |= AnchorRight;
        record.flags = flags;
    }
    initialised_ = true;
}

void CAnchorLayout::Rebase() {
    if (!initialised_ || parent_ == nullptr)
        return;
    // A record whose child is gone keeps its old rectangle and its handle.
    reference_ = current_ = parent_->WindowRect();
    client_ = parent_->ClientRect();
    for (int i = 0; i < count_; ++i) {
        Record& record = records_[static_cast<std::size_t>(i)];
        AnchorRect rect;
        if (record.handle == 0 || !parent_->ChildRect(record.handle, rect))
            continue;
        record.top = rect.top;
        record.left = rect.left;
        record.right = rect.right;
        record.bottom = rect.bottom;
    }
}

// The cast truncates toward zero, so a centred edge at 10.5 is placed at 10 while the double keeps
// the half for the next step.
AnchorRect CAnchorLayout::Truncated(const Record& r) {
    return {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right),
            static_cast<int>(r.bottom)};
}

namespace {

// One axis: both anchors stretch, the far anchor alone moves, the near anchor
// alone keeps the place, none keeps the control centred.
bool ApplyAxis(double& nearEdge, double& farEdge, bool nearAnchor, bool farAnchor, int change) {
    // Returns false only for a near anchor alone, which keeps the control in place on this axis
    // and lets the caller skip MoveChild.
    if (nearAnchor && farAnchor) {
        farEdge += change;
    } else if (farAnchor) {
        nearEdge += change;
        farEdge += change;
    } else if (nearAnchor) {
        return false;
    } else {
        // An odd change is split into halves: a change of 7 moves both edges by 3.5, and a later
        // change of 1 brings them to a whole 4.
        nearEdge += change / 2.0;
        farEdge += change / 2.0;
    }
    return true;
}

}  // namespace

void CAnchorLayout::Relayout(const AnchorRect* window_rect) {
    if (!initialised_ || parent_ == nullptr)
        return;
    // A rectangle passed in is used instead of asking the window.
    const AnchorRect now = window_rect != nullptr ? *window_rect : parent_->WindowRect();
    current_ = now;
    changes_ = 0;
    if (now.left != reference_.left)
        changes_ |= EdgeLeftMoved;
    if (now.top != reference_.top)
        changes_ |= EdgeTopMoved;
    if (now.right != reference_.right)
        changes_ |= EdgeRightMoved;
    if (now.bottom != reference_.bottom)
        changes_ |= EdgeBottomMoved;
    // Only the size change counts: reference 100..500 and now 80..560 give dx_ = 80, while a pure
    // move gives 0.
    dx_ = now.Width() - reference_.Width();
    dy_ = now.Height() - reference_.Height();
    // The client rectangle follows by the same change instead of being read again.
    client_.right += dx_;
    client_.bottom += dy_;

    // An axis is adjusted only when an edge on it moved and its size changed, so moving the window
    // alone moves no control.
    const bool horizontal = (changes_ & (EdgeLeftMoved | EdgeRightMoved)) != 0 && dx_ != 0;
    const bool vertical = (changes_ & (EdgeTopMoved | EdgeBottomMoved)) != 0 && dy_ != 0;
    parent_->BeginMoves();
    for (int i = 0; i < count_; ++i) {
        Record& record = records_[static_cast<std::size_t>(i)];
        if (record.handle == 0)
            continue;
        bool moved = false;
        if (horizontal)
            moved |= ApplyAxis(record.left, record.right, (record.flags & AnchorLeft) != 0,
                               (record.flags & AnchorRight) != 0, dx_);
        if (vertical)
            moved |= ApplyAxis(record.top, record.bottom, (record.flags & AnchorTop) != 0,
                               (record.flags & AnchorBottom) != 0, dy_);
        // MoveChild is called only for a control that changed on some axis.
        if (moved)
            parent_->MoveChild(record.handle, Truncated(record));
    }
    parent_->EndMoves();
    // The new rectangle becomes the reference; each record's doubles carry the accumulated
    // positions.
    reference_ = now;
}
