// The unit control stand-in. The control panel runs a program inside one of
// its units by giving it the unit's name in $VELKOR_UNIT; a program started any
// other way is not inside a unit and AttachWindow answers 1.
#pragma once

#include <string>

#include "controls/IUnitControl.h"

namespace velkor::controls {

class UnitControl final : public IUnitControl {
public:
    UnitControl();
    explicit UnitControl(std::string unit);

    std::int32_t AttachWindow(std::int64_t window) override;
    std::int32_t DetachWindow(std::int64_t window) override;
    void SetEventHandler(std::function<void(std::int32_t)> onEvent1) override;

    // Raises event 1 (what the unit does when its state changes).
    void RaiseEvent(std::int32_t value);
    const std::string& Unit() const { return unit_; }

private:
    std::string unit_;
    std::int64_t attached_ = 0;
    bool isAttached_ = false;
    std::function<void(std::int32_t)> onEvent1_;
};

}  // namespace velkor::controls
