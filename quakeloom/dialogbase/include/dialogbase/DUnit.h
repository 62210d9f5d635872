// Wrapper of the unit control (embedding in a unit of the control panel).
#pragma once

#include "controls/IUnitControl.h"
#include "shared/ControlWrapper.h"

class CDUnit : public CControlWrapper<velkor::controls::IUnitControl> {
public:
    bool Create(int siteId) {
        return CControlWrapper::Create(velkor::controls::kUnitControlClass, siteId);
    }

    std::int32_t AttachWindow(std::int64_t window);
    std::int32_t DetachWindow(std::int64_t window);
    void SetEventHandler(std::function<void(std::int32_t)> onEvent1);
};
