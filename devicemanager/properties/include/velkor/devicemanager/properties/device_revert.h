// Cancel's step of a device page: its memento put back on the device's
// worker, and what could not be put back, as the dialog names it. Include it
// after the suite's other headers: it opens velkor::std.
#pragma once

#include <functional>
#include <memory>

#include "velkor/devicemanager/properties/tab_model.h"
#include "velkor/devicemanager/std/device.h"

namespace velkor::properties {

// The device's result in the dialog's terms.
revert_result unrestored_of(const ::velkor::std::device::restore_result& result);

// What a device page's Revert returns for its memento.
::std::function<revert_result()> revert_step(
    ::std::shared_ptr<::velkor::memento<::velkor::std::device>> saved);

}  // namespace velkor::properties
