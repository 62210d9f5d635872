/*
 * Each method forwards one call to the control through Numeric with kNoControlWindow, or, for the
 * event handler, through Invoke, which the handler is moved into.
 */
#include "dialogbase/DUnit.h"

std::int32_t CDUnit::AttachWindow(std::int64_t window) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.AttachWindow(window); });
}

std::int32_t CDUnit::DetachWindow(std::int64_t window) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.DetachWindow(window); });
}

void CDUnit::SetEventHandler(std::function<void(std::int32_t)> onEvent1) {
    Invoke([&](auto& c) { c.SetEventHandler(std::move(onEvent1)); });
}
