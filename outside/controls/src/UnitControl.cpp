/*
 * Keeps the one window attached to a unit and forwards the unit's event to a single handler. A
 * control with an empty unit name refuses to attach with 1, and then also refuses every detach.
 */
#include "controls/UnitControl.h"

#include <cstdlib>

namespace velkor::controls {

UnitControl::UnitControl()
    : UnitControl(std::getenv("VELKOR_UNIT") ? std::getenv("VELKOR_UNIT") : "") {}

UnitControl::UnitControl(std::string unit) : unit_(std::move(unit)) {}

std::int32_t UnitControl::AttachWindow(std::int64_t window) {
    if (unit_.empty())
        return 1;
    attached_ = window;
    isAttached_ = true;
    return 0;
}

std::int32_t UnitControl::DetachWindow(std::int64_t window) {
    // Only the window last attached can be detached, and only once. A second detach, or a detach
    // of any other window, answers 1.
    if (!isAttached_ || attached_ != window)
        return 1;
    isAttached_ = false;
    return 0;
}

void UnitControl::SetEventHandler(std::function<void(std::int32_t)> onEvent1) {
    onEvent1_ = std::move(onEvent1);
}

void UnitControl::RaiseEvent(std::int32_t value) {
    if (onEvent1_)
        onEvent1_(value);
}

}  // namespace velkor::controls
