#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/MODBUS in the table form of the Modbus serial-line standard. The result
// is the CRC register with its bytes exchanged: its high byte is the first CRC
// byte on the wire. Passing a result back as `initial` continues the computation;
// every caller starts with 0xFFFF.
std::uint16_t Crc16Modbus(std::uint16_t initial, const void* data, std::size_t n);

// Reflected CRC-32 (IEEE 802.3 polynomial) started from 0xFFFFEEEE and
// complemented at the end; guards firmware image descriptors.
std::uint32_t Crc32Seeded(const void* data, std::size_t n);
