// Proportional layout of a resizable dialog. Controls are registered once with a
// kind (which window edges they follow) and edge flags; every size change then
// moves or stretches them by the change of the client size, and places the
// proportional ones inside an area that grows and shrinks with the window.
//
// Toolkit-free: the window and its controls are reached through IScaleWindow,
// over integer rectangles in the window's client coordinates (right and bottom
// exclusive). The Qt adapter is CAutoScaleWidgetWindow.
#pragma once

#include <cstdint>
#include <vector>

struct ScaleRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    friend bool operator==(const ScaleRect&, const ScaleRect&) = default;
};

// A control of the window; 0 is no control.
using ScaleHandle = std::intptr_t;

class IScaleWindow {
public:
    virtual ~IScaleWindow() = default;
    virtual void GetClientSize(int& width, int& height) = 0;
    // false when the handle names no control (any more).
    virtual bool GetControlRect(ScaleHandle control, ScaleRect& rect) = 0;
    virtual bool MoveControl(ScaleHandle control, const ScaleRect& rect) = 0;
};

// How a control follows the window.
enum LayoutKind : unsigned {
    AnchorTopLeft = 0,       // stays; EdgeRight stretches it with the width
    AnchorBottom = 1,        // moves down; EdgeRight also stretches it
    AnchorRight = 2,         // moves right; EdgeBottom also stretches it down
    AnchorBottomRight = 3,   // moves right and down
    Proportional = 4,        // placed by its proportions in the area
    ProportionalBounds = 5,  // only widens the area while capturing
};

enum EdgeFlags : int {
    EdgeLeft = 1,
    EdgeTop = 2,
    EdgeRight = 4,
    EdgeBottom = 8,
};

class CAutoScaleXY {
public:
    CAutoScaleXY();
    virtual ~CAutoScaleXY();
    CAutoScaleXY(const CAutoScaleXY&) = delete;
    CAutoScaleXY& operator=(const CAutoScaleXY&) = delete;

    // Takes the window and its current client size as the last size.
    bool Attach(IScaleWindow& window);
    // false for a null handle, an unknown kind, or a bounds control whose
    // rectangle cannot be read while capturing.
    bool Add(ScaleHandle control, unsigned kind, int flags);
    // Ends the capture: proportions of the kind-4 controls within the area.
    void CaptureProportions();
    // Lays out for a new client size; 0 in either (minimised) changes nothing.
    // false when a control could not be reached; the moves after it are skipped.
    bool OnSize(int cx, int cy);

    // The proportional area (for tests and callers that draw it).
    ScaleRect Area() const { return {areaLeft_, areaTop_, areaRight_, areaBottom_}; }

private:
    struct ProportionalItem {
        ScaleHandle control = 0;
        int flags = 0;
        float top = 0;
        float height = 0;
        float left = 0;
        float width = 0;
        ScaleRect rect;
    };
    struct AnchoredItem {
        int flags = 0;
        ScaleHandle control = 0;
    };

    bool SnapEdges(ProportionalItem& item);
    bool MoveBy(ScaleHandle control, int a, int b, bool moveLeft, bool moveTop);
    bool PlaceProportional(ProportionalItem& item);

    bool capturing_ = true;
    IScaleWindow* window_ = nullptr;
    int lastHeight_ = 0;
    int lastWidth_ = 0;
    std::vector<ProportionalItem> proportional_;
    std::vector<AnchoredItem> anchored_[4];
    int areaLeft_ = 2147483647;
    int areaTop_ = 2147483647;
    int areaRight_ = 0;
    int areaBottom_ = 0;
};
