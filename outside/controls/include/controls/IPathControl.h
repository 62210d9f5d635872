#pragma once

#include <string>

#include "controls/Control.h"

namespace velkor::controls {

// The path control: the suite's folders and settings by key.
class IPathControl : public IControl {
public:
    // Dispatch id 3: the text stored for the key, empty when none is.
    virtual std::string GetValue(const std::string& key) = 0;
    // Dispatch id 6: the folder of the key, ending in '/', empty for an unknown key.
    virtual std::string GetPath(const std::string& key) = 0;
};

}  // namespace velkor::controls
