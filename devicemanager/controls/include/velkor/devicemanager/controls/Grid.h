// Wrapper of the suite's grid control, which the calibration page places in
// its grid area and calls by property and method number.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "qtcontrols/IGridControl.h"
#include "velkor/devicemanager/controls/WidgetControlWrapper.h"

class CGrid : public CWidgetControlWrapper<velkor::controls::IGridControl> {
public:
    // Result of a call by a number the control does not have.
    static constexpr std::int32_t kUnknownMember = -1;

    bool Create(const std::string& windowName, bool visible, const QRect& rect, QWidget* parent,
                int id) {
        return CreateWindow(velkor::controls::kGridControlClass, windowName, visible, rect, parent,
                            id);
    }
    bool ReplaceItem(QWidget& dialog, int id) {
        return CWidgetControlWrapper::ReplaceItem(velkor::controls::kGridControlClass, dialog, id);
    }

    // Put a property by number: 1, 2, 3, 4, 5, 7, 9 and 21 are 32-bit
    // integers, 15 and 16 doubles; either form is converted to the property's
    // type. False without a control, for an unknown number, or for a value
    // the property's type cannot hold.
    bool SetProperty(std::int32_t dispid, std::int32_t value);
    bool SetProperty(std::int32_t dispid, double value);
    // Methods by number: 23 and 25 take an array, 31 and 32 a text. -101
    // without a control, kUnknownMember for a number or argument kind the
    // control does not have.
    std::int32_t InvokeMethod(std::int32_t dispid, std::span<const float> values);
    std::int32_t InvokeMethod(std::int32_t dispid, const std::string& text);
};
