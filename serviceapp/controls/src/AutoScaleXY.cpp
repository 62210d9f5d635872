/*
 * Repositions a window's controls when its client area is resized, working only through the
 * IScaleWindow it is attached to. Anchored controls are kept in lists by kind and are shifted or
 * stretched by the change in client size. Proportional controls store their position and size as
 * fractions of a bounding area and are placed again from those fractions. Attach must come first,
 * because it records the starting client size and every later call goes through that window.
 * Controls are added next, CaptureProportions then takes the fractions and ends capturing, and
 * OnSize does all the moving after that.
 */
#include "serviceapp/controls/AutoScaleXY.h"

#include <algorithm>
#include <cmath>

namespace {

// The single-precision product cut toward zero; an extent that is not a number
// (an area of zero size while capturing) places the edge on the area's edge.
int Trunc(float proportion, float extent) {
    // Example: a share of 0.5 of an extent of 301 is 150.5, which is cut to 150; a negative
    // product is also cut toward zero.
    const float v = std::trunc(proportion * extent);
    if (!std::isfinite(v))
        return 0;
    // A finite value is clamped to a fixed range before the cast to int.
    return static_cast<int>(std::clamp(v, -2147483520.0f, 2147483520.0f));
}

}  // namespace

CAutoScaleXY::CAutoScaleXY() = default;

CAutoScaleXY::~CAutoScaleXY() = default;

bool CAutoScaleXY::Attach(IScaleWindow& window) {
    window_ = &window;
    // The client size at attach time is the base that the first OnSize delta is measured from.
    window.GetClientSize(lastWidth_, lastHeight_);
    return true;
}

// Anchored kinds index anchored_ directly by their value and need no window. Proportional kinds
// read the control's rectangle and widen the area to include it.
bool CAutoScaleXY::Add(ScaleHandle control, unsigned kind, int flags) {
    if (control == 0)
        return false;
    if (kind <= AnchorBottomRight) {
        anchored_[kind].push_back({flags, control});
        return true;
    }
    if (kind != Proportional && kind != ProportionalBounds)
        return false;
    // After CaptureProportions a proportional control is accepted but not recorded, so it is never
    // moved.
    if (!capturing_)
        return true;
    ScaleRect rect;
    if (window_ == nullptr || !window_->GetControlRect(control, rect))
        return false;
    // A ProportionalBounds control only widens the area; only Proportional controls are placed
    // later.
    if (kind == Proportional)
        proportional_.push_back({control, flags, 0, 0, 0, 0, rect});
    areaLeft_ = std::min(areaLeft_, rect.left);
    areaTop_ = std::min(areaTop_, rect.top);
    areaRight_ = std::max(areaRight_, rect.right);
    areaBottom_ = std::max(areaBottom_, rect.bottom);
    return true;
}

void CAutoScaleXY::CaptureProportions() {
    if (!proportional_.empty() && window_ != nullptr) {
        const float h = static_cast<float>(areaBottom_ - areaTop_);
        const float w = static_cast<float>(areaRight_ - areaLeft_);
        // A flat area gives its controls no share of that direction.
        const float rh = h > 0 ? 1.0f / h : 0.0f;
        const float rw = w > 0 ? 1.0f / w : 0.0f;
        for (ProportionalItem& item : proportional_) {
            // A control whose rectangle cannot be read keeps its earlier shares.
            if (!window_->GetControlRect(item.control, item.rect))
                continue;
            // Snapping comes first, so a flagged edge is measured at the area's edge. With an area
            // 10..310 wide, a control from 110 to 310 gets a left share of 100/300 and a width
            // share of 200/300.
            SnapEdges(item);
            item.top = static_cast<float>(item.rect.top - areaTop_) * rh;
            item.height = static_cast<float>(item.rect.bottom - item.rect.top) * rh;
            item.left = static_cast<float>(item.rect.left - areaLeft_) * rw;
            item.width = static_cast<float>(item.rect.right - item.rect.left) * rw;
        }
    }
    capturing_ = false;
}

bool CAutoScaleXY::SnapEdges(ProportionalItem& item) {
    if (item.flags & EdgeLeft)
        item.rect.left = areaLeft_;
    if (item.flags & EdgeTop)
        item.rect.top = areaTop_;
    if (item.flags & EdgeRight)
        item.rect.right = areaRight_;
    if (item.flags & EdgeBottom)
        item.rect.bottom = areaBottom_;
    return window_->MoveControl(item.control, item.rect);
}

bool CAutoScaleXY::MoveBy(ScaleHandle control, int a, int b, bool moveLeft, bool moveTop) {
    ScaleRect r;
    if (!window_->GetControlRect(control, r))
        return false;
    if (moveLeft)
        r.left += a;
    r.right += a;
    if (moveTop)
        r.top += b;
    r.bottom += b;
    return window_->MoveControl(control, r);
}

// The shares are turned back into pixels against the current area. Snapping afterwards keeps
// flagged edges exactly on the area's edges, whatever the truncation did.
bool CAutoScaleXY::PlaceProportional(ProportionalItem& item) {
    const float h = static_cast<float>(areaBottom_ - areaTop_);
    const float w = static_cast<float>(areaRight_ - areaLeft_);
    item.rect.top = areaTop_ + Trunc(item.top, h);
    item.rect.bottom = item.rect.top + Trunc(item.height, h);
    item.rect.left = areaLeft_ + Trunc(item.left, w);
    item.rect.right = item.rect.left + Trunc(item.width, w);
    return SnapEdges(item);
}

bool CAutoScaleXY::OnSize(int cx, int cy) {
    // A zero size, as from a minimised window, is ignored without being recorded, so restoring the
    // old size gives a zero delta.
    if (cx == 0 || cy == 0)
        return true;
    if (window_ == nullptr)
        return false;
    // Deltas are taken from the last size OnSize accepted, so going back to an earlier size puts
    // anchored controls back exactly where they were.
    const int dx = cx - lastWidth_;
    const int dy = cy - lastHeight_;
    bool ok = true;
    // Once a control is missing, the moves after it are left out.
    const auto step = [&ok](auto&& move) {
        if (ok)
            ok = move();
    };
    // A top-left control stays put unless EdgeRight makes its right edge follow the window's
    // width.
    for (const AnchoredItem& item : anchored_[AnchorTopLeft]) {
        if (item.flags & EdgeRight)
            step([&] { return MoveBy(item.control, dx, 0, false, false); });
    }
    for (const AnchoredItem& item : anchored_[AnchorBottom]) {
        if (item.flags & EdgeRight)
            step([&] { return MoveBy(item.control, dx, dy, false, true); });
        else
            step([&] { return MoveBy(item.control, 0, dy, true, true); });
    }
    // With EdgeBottom, a right-anchored control moves across and stretches downward; without it,
    // the control only moves across.
    for (const AnchoredItem& item : anchored_[AnchorRight]) {
        if (item.flags & EdgeBottom)
            step([&] { return MoveBy(item.control, dx, dy, true, false); });
        else
            step([&] { return MoveBy(item.control, dx, 0, true, true); });
    }
    for (const AnchoredItem& item : anchored_[AnchorBottomRight])
        step([&] { return MoveBy(item.control, dx, dy, true, true); });
    // Only the area's right and bottom edges follow the window; its top-left corner stays where
    // the capture put it. Example: an area 10..310 wide in a window widened from 400 to 700
    // becomes 10..610.
    areaRight_ += dx;
    areaBottom_ += dy;
    for (ProportionalItem& item : proportional_)
        step([&] { return PlaceProportional(item); });
    // The new size is recorded even when a move failed, so the next change is counted from it.
    lastWidth_ = cx;
    lastHeight_ = cy;
    return ok;
}
