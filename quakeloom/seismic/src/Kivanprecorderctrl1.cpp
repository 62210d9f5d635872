#include "seismic/Kivanprecorderctrl1.h"

void CKivanprecorderctrl1::SetOutputPath(const std::string& path) {
    Invoke([&](auto& c) { c.SetOutputPath(path); });
}

std::int32_t CKivanprecorderctrl1::WriteHeader(const velkor::controls::AnpFieldBlock& fields) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.WriteHeader(fields); });
}
