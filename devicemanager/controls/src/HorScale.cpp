/*
 * Forwards the level scale's four numbered double properties to its control. Minimum and maximum
 * pass on the control's refusal, while value and marker always report success when a control
 * exists.
 */
#include "velkor/devicemanager/controls/HorScale.h"

#include <limits>

bool CHorScale::SetProperty(std::int32_t dispid, double value) {
    auto* c = Control();
    if (!c)
        return false;
    switch (dispid) {
        case kValue:
            c->SetValue(value);
            return true;
        case kMinimum:
            // The control's result is returned, and the header says it refuses a range without
            // length.
            return c->SetMinimum(value);
        case kMaximum:
            return c->SetMaximum(value);
        case kMarker:
            c->SetMarker(value);
            return true;
        default:
            return false;
    }
}

double CHorScale::GetProperty(std::int32_t dispid) {
    // The no-control result is -101 as a double, and an unknown number gives NaN, which std::isnan
    // detects.
    return Numeric<double>(static_cast<double>(kNoControlWindow), [&](auto& c) {
        switch (dispid) {
            case kValue:
                return c.GetValue();
            case kMinimum:
                return c.GetMinimum();
            case kMaximum:
                return c.GetMaximum();
            case kMarker:
                return c.GetMarker();
            default:
                return std::numeric_limits<double>::quiet_NaN();
        }
    });
}
