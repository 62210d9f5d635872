// Wrapper of the log control.
#pragma once

#include "controls/ILogControl.h"
#include "shared/ControlWrapper.h"

// Binds the generic wrapper to the log control's class identifier. Create(siteId) hides the base
// Create, and calling it again replaces the held control.
class CDWindowslog : public CControlWrapper<velkor::controls::ILogControl> {
public:
    bool Create(int siteId) {
        return CControlWrapper::Create(velkor::controls::kLogControlClass, siteId);
    }

    void WriteMessage(std::int32_t category, std::uint32_t code, const std::string& text);
    std::string GetString(std::int32_t index);
};
