// The memory functions that change a simulated device's flash: erase (66) and
// program (67). Both take register 0 and, as data, a little-endian u32 address
// and u32 length (program: then the bytes). They answer one register: 0 when
// done, 1 when the range is not flash; a request whose data do not fit its
// length is refused with exception 3. Every device has the program region
// that a firmware update writes.
#pragma once

#include <cstdint>

#include "sim/nxxx/DeviceFlash.h"
#include "sim/nxxx/SimDevice.h"

namespace velkor::sim {

namespace FlashLayout {
inline constexpr std::uint32_t kProgramFirst = 0x2007'0000;
inline constexpr std::uint32_t kProgramSize = 0x5'0000;
}  // namespace FlashLayout

HandlerAnswer EraseFlashBlock(DeviceFlash& flash, const SlaveRequest& request);
HandlerAnswer ProgramFlashBlock(DeviceFlash& flash, const SlaveRequest& request);

}  // namespace velkor::sim
