// What a line-diagnostics run reads from the simulated devices: the figures of
// their interface, synchronisation and status structures moving with time, and
// devices that answer only every other request.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/nxxx/SimDevice.h"

namespace velkor::sim {

// From now on a function-3 read of the device sets, before it is answered,
// the words it covers in the device's RS-485 and CAN interface (122, 45),
// network and line synchronisation (530, 549) and status (328) structures to
// their figures at that moment on the suite's clock (steady time for what
// drifts and swings, wall time for clocks). Only the words of the block read
// change, so the configuration holds what each structure was last read as.
// The figures differ from device to device (by serial).
void MoveDiagnosticFigures(SimDevice& device);

// The device drops every other answer to `functions`, the first one answered:
// half of its exchanges get no answer.
void DropEveryOtherAnswer(SimDevice& device,
                          const std::vector<std::uint8_t>& functions = {3, 4, 71});

}  // namespace velkor::sim
