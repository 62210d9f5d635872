// Interface of the level-scale control: a horizontal bar that shows a level
// within a range, with an optional marker line (a threshold). Property
// numbers are the dispatch identifiers the hosts call them by.
#pragma once

#include "qtcontrols/WidgetControl.h"

namespace velkor::controls {

class ILevelScaleControl : public IWidgetControl {
public:
    // 1: the level. Not a number shows an empty bar (it reads back as the
    // minimum); a level beyond the range fills the bar up to that end.
    virtual void SetValue(double value) = 0;
    virtual double GetValue() const = 0;
    // 2 and 3: the range, 0 to 1 at first. A range whose ends are not finite,
    // or whose maximum is not above its minimum, is refused (result false).
    virtual bool SetMinimum(double minimum) = 0;
    virtual double GetMinimum() const = 0;
    virtual bool SetMaximum(double maximum) = 0;
    virtual double GetMaximum() const = 0;
    // 4: the marker; not a number removes it. The bar turns to the alarm colour
    // where it passes the marker.
    virtual void SetMarker(double marker) = 0;
    virtual double GetMarker() const = 0;
};

}  // namespace velkor::controls
