/*
 * Maps the grid control's dispatch numbers to its typed setters. The two SetProperty overloads
 * forward to each other, so a property receives its own type whichever form the caller passes. The
 * method calls go through Numeric(), whose first argument is what the call returns without a
 * control.
 */
#include "velkor/devicemanager/controls/Grid.h"

#include <cmath>
#include <limits>

namespace {

// Dispatch numbers of the grid control.
enum : std::int32_t {
    kBackColor = 1,
    kMarkerColor = 2,
    kAxisColor = 3,
    kPlotColor = 4,
    kCurveColor = 5,
    kPointCount = 7,
    kLineWidth = 9,
    kYMinimum = 15,
    kYSpan = 16,
    kMarkerSize = 21,
    kYValues = 23,
    kXValues = 25,
    kXTitle = 31,
    kYTitle = 32,
};

bool IsDoubleProperty(std::int32_t dispid) {
    return dispid == kYMinimum || dispid == kYSpan;
}

}  // namespace

bool CGrid::SetProperty(std::int32_t dispid, std::int32_t value) {
    // A double property given an integer is widened and set through the double overload.
    if (IsDoubleProperty(dispid))
        return SetProperty(dispid, static_cast<double>(value));
    auto* c = Control();
    if (!c)
        return false;
    switch (dispid) {
        case kBackColor:
            c->SetBackColor(value);
            return true;
        case kMarkerColor:
            c->SetMarkerColor(value);
            return true;
        case kAxisColor:
            c->SetAxisColor(value);
            return true;
        case kPlotColor:
            c->SetPlotColor(value);
            return true;
        case kCurveColor:
            c->SetCurveColor(value);
            return true;
        case kPointCount:
            c->SetPointCount(value);
            return true;
        case kLineWidth:
            c->SetLineWidth(value);
            return true;
        case kMarkerSize:
            c->SetMarkerSize(value);
            return true;
        default:
            return false;
    }
}

bool CGrid::SetProperty(std::int32_t dispid, double value) {
    if (!IsDoubleProperty(dispid)) {
        // An integer property takes a whole number in its range only.
        if (!(std::trunc(value) == value && value >= std::numeric_limits<std::int32_t>::min() &&
              value <= std::numeric_limits<std::int32_t>::max()))
            return false;
        // The integer overload then returns false for a number that names no property.
        return SetProperty(dispid, static_cast<std::int32_t>(value));
    }
    auto* c = Control();
    if (!c)
        return false;
    // Only 15 and 16 reach this point, so anything that is not the minimum is the span.
    if (dispid == kYMinimum)
        c->SetYMinimum(value);
    else
        c->SetYSpan(value);
    return true;
}

std::int32_t CGrid::InvokeMethod(std::int32_t dispid, std::span<const float> values) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) {
        switch (dispid) {
            case kYValues:
                // The control's own result comes back unchanged.
                return c.SetYValues(values);
            case kXValues:
                return c.SetXValues(values);
            default:
                return kUnknownMember;
        }
    });
}

std::int32_t CGrid::InvokeMethod(std::int32_t dispid, const std::string& text) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) {
        switch (dispid) {
            case kXTitle:
                return c.SetXTitle(text);
            case kYTitle:
                return c.SetYTitle(text);
            default:
                return kUnknownMember;
        }
    });
}
