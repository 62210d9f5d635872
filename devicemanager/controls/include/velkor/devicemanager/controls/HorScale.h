// Wrapper of the suite's level-scale control, which the channel page places as
// its level scale and feeds with the channel's level.
#pragma once

#include <cstdint>
#include <string>

#include "qtcontrols/ILevelScaleControl.h"
#include "velkor/devicemanager/controls/WidgetControlWrapper.h"

class CHorScale : public CWidgetControlWrapper<velkor::controls::ILevelScaleControl> {
public:
    static constexpr std::int32_t kValue = 1;
    static constexpr std::int32_t kMinimum = 2;
    static constexpr std::int32_t kMaximum = 3;
    static constexpr std::int32_t kMarker = 4;

    bool Create(const std::string& windowName, bool visible, const QRect& rect, QWidget* parent,
                int id) {
        return CreateWindow(velkor::controls::kLevelScaleControlClass, windowName, visible, rect,
                            parent, id);
    }
    bool ReplaceItem(QWidget& dialog, int id) {
        return CWidgetControlWrapper::ReplaceItem(velkor::controls::kLevelScaleControlClass, dialog,
                                                  id);
    }

    // Properties by number (all doubles): kValue, kMinimum, kMaximum, kMarker.
    // False without a control, for an unknown number, or when the control
    // refuses the value (a range without length).
    bool SetProperty(std::int32_t dispid, double value);
    // -101.0 without a control; not a number for an unknown number.
    double GetProperty(std::int32_t dispid);

    void SetValue(double value) { SetProperty(kValue, value); }
    double GetValue() { return GetProperty(kValue); }
};
