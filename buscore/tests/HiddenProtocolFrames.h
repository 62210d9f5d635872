// The address-assignment protocol's frames as they go over the wire, worked
// out by hand once: both the bus core and the simulated line must produce and
// accept exactly these bytes (the check is sent low byte of the CRC register
// first, as in a Modbus RTU frame).
#pragma once

#include <cstdint>
#include <vector>

namespace hidden_frames {

// The discovery broadcast.
inline const std::vector<std::uint8_t> kDiscovery = {0xEB, 0xAA, 0xFE, 0xEF, 0x11, 0x22,
                                                     0x33, 0x44, 0x55, 0x66, 0x18, 0x78};

inline constexpr std::uint64_t kSerial = 0x0011223344556677;

// A device with serial kSerial answering from address 5.
inline const std::vector<std::uint8_t> kAnswerFrom5 = {0xED, 0x05, 0x77, 0x66, 0x55, 0x44,
                                                       0x33, 0x22, 0x11, 0x00, 0xC5, 0x2B};

// The device with serial kSerial moved to address 3.
inline const std::vector<std::uint8_t> kAssign3 = {0xEB, 0x77, 0x66, 0x55, 0x44, 0x33,
                                                   0x22, 0x11, 0x00, 0x03, 0xD4, 0x7D};

}  // namespace hidden_frames
