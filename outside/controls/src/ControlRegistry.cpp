/*
 * Maps class ids to factories that build the suite's controls. One registry per process is built
 * on first use, holding the path, log, unit, unit-server and recorder controls. Register replaces
 * or removes an entry under the mutex. Create copies the factory under the lock and calls it after
 * the lock is released. ScopedControlFactory swaps one entry for the life of a scope and then puts
 * back what was there before, so an entry that was absent becomes absent again.
 */
#include "controls/ControlRegistry.h"

#include "controls/AnpRecorderControl.h"
#include "controls/LogControl.h"
#include "controls/PathControl.h"
#include "controls/UnitControl.h"
#include "controls/UnitServerControl.h"

namespace velkor::controls {

namespace {
template <class T>
ControlFactory Make() {
    // Each call of the returned factory default-constructs a new T, so a control reads its
    // environment defaults when it is created, not when it is registered.
    return [] { return std::unique_ptr<IControl>(new T()); };
}
}  // namespace

ControlRegistry::ControlRegistry() {
    // The data-server control is not among them: it comes with the data server.
    factories_[kPathControlClass] = Make<PathControl>();
    factories_[kLogControlClass] = Make<LogControl>();
    factories_[kUnitControlClass] = Make<UnitControl>();
    factories_[kUnitServerControlClass] = Make<UnitServerControl>();
    factories_[kRecorderControlClass] = Make<AnpRecorderControl>();
}

ControlRegistry& ControlRegistry::Instance() {
    static ControlRegistry registry;
    return registry;
}

// A null factory erases the entry rather than storing an empty one. This is how
// ScopedControlFactory restores a class that had no factory before it.
void ControlRegistry::Register(const std::string& classId, ControlFactory factory) {
    std::lock_guard lock(mutex_);
    if (factory)
        factories_[classId] = std::move(factory);
    else
        factories_.erase(classId);
}

ControlFactory ControlRegistry::Factory(const std::string& classId) const {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(classId);
    return it == factories_.end() ? ControlFactory() : it->second;
}

std::unique_ptr<IControl> ControlRegistry::Create(const std::string& classId) const {
    ControlFactory factory = Factory(classId);
    return factory ? factory() : nullptr;
}

ScopedControlFactory::ScopedControlFactory(std::string classId, ControlFactory factory)
    : classId_(std::move(classId)), previous_(ControlRegistry::Instance().Factory(classId_)) {
    ControlRegistry::Instance().Register(classId_, std::move(factory));
}

ScopedControlFactory::~ScopedControlFactory() {
    ControlRegistry::Instance().Register(classId_, std::move(previous_));
}

}  // namespace velkor::controls
