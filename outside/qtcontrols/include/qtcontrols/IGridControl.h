// Interface of the grid control: a plot on a grid that draws a list of points
// (x ascending as given) as a curve with markers. Property and method numbers
// are the dispatch identifiers the hosts call them by.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "qtcontrols/WidgetControl.h"

namespace velkor::controls {

class IGridControl : public IWidgetControl {
public:
    // Colours, 0x00BBGGRR.
    virtual void SetBackColor(std::int32_t color) = 0;    // 1: around the plot
    virtual void SetMarkerColor(std::int32_t color) = 0;  // 2: point markers
    virtual void SetAxisColor(std::int32_t color) = 0;    // 3: axes, grid lines, labels
    virtual void SetPlotColor(std::int32_t color) = 0;    // 4: plot area
    virtual void SetCurveColor(std::int32_t color) = 0;   // 5: the line
    // Points drawn: the first `count` pairs of the two arrays (0 or less: none).
    virtual void SetPointCount(std::int32_t count) = 0;  // 7
    virtual void SetLineWidth(std::int32_t pixels) = 0;  // 9
    // Vertical range: [minimum, minimum + span]; a span that is not a finite
    // positive number lets the plot fit the points.
    virtual void SetYMinimum(double minimum) = 0;         // 15
    virtual void SetYSpan(double span) = 0;               // 16
    virtual void SetMarkerSize(std::int32_t pixels) = 0;  // 21
    // Arrays of point coordinates; result = number of values taken.
    virtual std::int32_t SetYValues(std::span<const float> values) = 0;  // 23
    virtual std::int32_t SetXValues(std::span<const float> values) = 0;  // 25
    // Axis titles (UTF-8); an empty title hides it. Result 0.
    virtual std::int32_t SetXTitle(const std::string& title) = 0;  // 31
    virtual std::int32_t SetYTitle(const std::string& title) = 0;  // 32
};

}  // namespace velkor::controls
