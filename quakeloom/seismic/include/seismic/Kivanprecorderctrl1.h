// Wrapper of the signal-recorder control, which writes the ".anp" headers.
#pragma once

#include "controls/IRecorderControl.h"
#include "shared/ControlWrapper.h"

class CKivanprecorderctrl1 : public CControlWrapper<velkor::controls::IRecorderControl> {
public:
    bool Create(int siteId) {
        return CControlWrapper::Create(velkor::controls::kRecorderControlClass, siteId);
    }

    void SetOutputPath(const std::string& path);
    std::int32_t WriteHeader(const velkor::controls::AnpFieldBlock& fields);
};
