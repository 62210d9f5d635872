// Anchored layout of a resizable window: each control is recorded with anchor
// flags, and every change of the window's size moves or stretches the controls
// by the change of the window's width and height, all in one deferred
// repositioning.
//
// Toolkit-free: the window is reached through IAnchorWindow, over integer
// rectangles (right and bottom exclusive). The Qt adapter is AnchorWidgetWindow.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct AnchorRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    friend bool operator==(const AnchorRect&, const AnchorRect&) = default;
};

// A child window of the parent; 0 is none.
using AnchorHandle = std::intptr_t;

class IAnchorWindow {
public:
    struct Child {
        int id = 0;
        AnchorHandle handle = 0;
    };

    virtual ~IAnchorWindow() = default;
    // The window's rectangle (its position among its parent's windows) and
    // its client rectangle (left and top 0).
    virtual AnchorRect WindowRect() = 0;
    virtual AnchorRect ClientRect() = 0;
    // The direct child with the control id, 0 when none.
    virtual AnchorHandle FindChild(int id) = 0;
    // The direct children in their order.
    virtual std::vector<Child> Children() = 0;
    // A child's rectangle in the window's client coordinates; false when the
    // child is gone.
    virtual bool ChildRect(AnchorHandle child, AnchorRect& rect) = 0;
    // Deferred repositioning: every MoveChild between Begin and End is shown at once.
    virtual void BeginMoves() {}
    virtual void MoveChild(AnchorHandle child, const AnchorRect& rect) = 0;
    virtual void EndMoves() {}
};

enum AnchorFlags : unsigned {
    AnchorTop = 16,
    AnchorBottom = 32,
    AnchorLeft = 64,
    AnchorRight = 128,
    AnchorAuto = 256,  // replaced at Init by anchors chosen from the control's place
    AnchorLeftRightTop = AnchorLeft | AnchorRight | AnchorTop,
};

// Change bits of a relayout: which edges of the window moved.
enum AnchorEdges : unsigned {
    EdgeTopMoved = 16,
    EdgeBottomMoved = 32,
    EdgeLeftMoved = 64,
    EdgeRightMoved = 128,
};

class CAnchorLayout {
public:
    static constexpr int kMaxRecords = 256;

    struct Record {
        int id = 0;
        unsigned flags = 0;
        // Doubles, so that the half-steps of centred controls do not drift;
        // truncated to integers only when the control is moved.
        double top = 0;
        double left = 0;
        double right = 0;
        double bottom = 0;
        AnchorHandle handle = 0;
    };

    // Appends a record with no window yet; false when 256 records exist.
    bool Add(int id, unsigned flags);
    // Takes the window: reference rectangles, the recorded controls' windows
    // and rectangles, the other direct children when the take-all option is
    // set, and anchors for the automatic records. Without a window the layout
    // keeps no records.
    void Init(IAnchorWindow* parent);
    // Lays out for the window's new rectangle (none: its current one). Nothing
    // before Init.
    void Relayout(const AnchorRect* window_rect = nullptr);
    // Takes the window's present rectangle and the recorded controls' present
    // rectangles as the new reference, after the controls were placed anew
    // (their texts fitted). The records and their anchors stay; no child is
    // taken. Nothing before Init.
    void Rebase();

    void SetTakeAllChildren(bool take, unsigned default_flags) {
        takeAll_ = take;
        defaultFlags_ = default_flags;
    }

    bool Initialised() const { return initialised_; }
    int Count() const { return count_; }
    const Record& At(int index) const { return records_[static_cast<std::size_t>(index)]; }
    const AnchorRect& Reference() const { return reference_; }
    const AnchorRect& Client() const { return client_; }
    unsigned Changes() const { return changes_; }
    int WidthChange() const { return dx_; }
    int HeightChange() const { return dy_; }

private:
    static AnchorRect Truncated(const Record& r);

    AnchorRect reference_;
    bool initialised_ = false;
    AnchorRect current_;
    AnchorRect client_;
    unsigned changes_ = 0;
    int dx_ = 0;
    int dy_ = 0;
    IAnchorWindow* parent_ = nullptr;
    int count_ = 0;
    std::array<Record, kMaxRecords> records_{};
    bool takeAll_ = false;
    unsigned defaultFlags_ = AnchorAuto;
};
