// Wrapper of the path control.
#pragma once

#include "controls/IPathControl.h"
#include "shared/ControlWrapper.h"

// Binds the generic wrapper to the path control's class identifier, so callers supply only a site
// number.
class CDKivPath : public CControlWrapper<velkor::controls::IPathControl> {
public:
    // Returns false, leaving no control, when the registry makes nothing or makes something that
    // is not an IPathControl.
    bool Create(int siteId) {
        return CControlWrapper::Create(velkor::controls::kPathControlClass, siteId);
    }

    std::string GetValue(const std::string& key);
    std::string GetPath(const std::string& key);
};
