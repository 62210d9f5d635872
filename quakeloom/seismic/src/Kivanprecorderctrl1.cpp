/*
 * Passes output-path and header-writing calls through to the wrapped control. A failed header is
 * explained by the control's own recorded failure or, when it has none, by a fresh check of the
 * path.
 */
#include "seismic/Kivanprecorderctrl1.h"

#include "controls/AnpRecorderControl.h"

void CKivanprecorderctrl1::SetOutputPath(const std::string& path) {
    Invoke([&](auto& c) { c.SetOutputPath(path); });
}

std::int32_t CKivanprecorderctrl1::WriteHeader(const velkor::controls::AnpFieldBlock& fields) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.WriteHeader(fields); });
}

velkor::platform::WritableFile CKivanprecorderctrl1::HeaderFailure(const std::string& path) const {
    if (const auto* anp = dynamic_cast<const velkor::controls::AnpRecorderControl*>(Control());
        anp != nullptr && !anp->LastFailure())
        return anp->LastFailure();
    velkor::platform::WritableFile why = velkor::platform::CheckFileForWriting(path);
    // Any problem the check finds is reported as Failed, keeping the rest of what the check
    // returned.
    if (why)
        why.status = velkor::platform::FileWriteStatus::Failed;
    return why;
}
