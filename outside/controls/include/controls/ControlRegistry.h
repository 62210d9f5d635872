// Which class identifier creates which control. The suite's own stand-ins are
// registered from the start; a component that brings a control of its own (or
// a test with a fake) registers it under its class identifier.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "controls/Control.h"

namespace velkor::controls {

class ControlRegistry {
public:
    static ControlRegistry& Instance();

    // Replaces any factory of that class; an empty factory removes it.
    void Register(const std::string& classId, ControlFactory factory);
    ControlFactory Factory(const std::string& classId) const;

    // Null when the class is unknown or its factory gives nothing.
    std::unique_ptr<IControl> Create(const std::string& classId) const;

private:
    ControlRegistry();
    mutable std::mutex mutex_;
    std::map<std::string, ControlFactory> factories_;
};

// Registers a factory for its lifetime and puts the previous one back (tests).
class ScopedControlFactory {
public:
    ScopedControlFactory(std::string classId, ControlFactory factory);
    ~ScopedControlFactory();
    ScopedControlFactory(const ScopedControlFactory&) = delete;
    ScopedControlFactory& operator=(const ScopedControlFactory&) = delete;

private:
    std::string classId_;
    ControlFactory previous_;
};

}  // namespace velkor::controls
