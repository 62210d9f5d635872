#pragma once

#include <cstdint>
#include <functional>

#include "controls/Control.h"

namespace velkor::controls {

// The unit control: embeds a small measurement program's window in a unit of
// the suite's control panel.
class IUnitControl : public IControl {
public:
    // Dispatch id 2: 0 when the program runs inside a unit.
    virtual std::int32_t AttachWindow(std::int64_t window) = 0;
    // Dispatch id 22.
    virtual std::int32_t DetachWindow(std::int64_t window) = 0;
    // Event 1 of the control, raised on the thread that uses the control.
    virtual void SetEventHandler(std::function<void(std::int32_t)> onEvent1) = 0;
};

}  // namespace velkor::controls
