#pragma once

#include <cstdint>
#include <string>

#include "controls/Control.h"

namespace velkor::controls {

// The log control: one log line per call, and the suite's shared message texts.
class ILogControl : public IControl {
public:
    // Dispatch id 1. `code` carries its severity in the top bits
    // (0x000200D8 information, 0x8002xxxx warning, 0xC002xxxx fault).
    virtual void WriteMessage(std::int32_t category, std::uint32_t code,
                              const std::string& text) = 0;
    // Dispatch id 4: shared message text by number, empty for an unknown one.
    virtual std::string GetString(std::int32_t index) = 0;
};

}  // namespace velkor::controls
