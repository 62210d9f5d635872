// Wrapper of the signal-recorder control, which writes the ".anp" headers.
#pragma once

#include "controls/IRecorderControl.h"
#include "shared/ControlWrapper.h"
#include "velkor/platform/file_write.h"

class CKivanprecorderctrl1 : public CControlWrapper<velkor::controls::IRecorderControl> {
public:
    bool Create(int siteId) {
        return CControlWrapper::Create(velkor::controls::kRecorderControlClass, siteId);
    }

    void SetOutputPath(const std::string& path);
    std::int32_t WriteHeader(const velkor::controls::AnpFieldBlock& fields);
    // Why the last WriteHeader of `path` failed: the control's own reason
    // where it gives one, else what stands in the way, if anything.
    velkor::platform::WritableFile HeaderFailure(const std::string& path) const;
};
