// The diagnostics windows' vocabulary of value kinds: names, how a value is
// written in a cell, when a cell is alarming, and the curve colours.
#pragma once

#include <cstdint>
#include <string>

#include "buscore/records/DeviceIdentity.h"

namespace diagnostics_ui {

// Column heading and curve label of a kind ("" for 9 to 12; the kind's
// number above 34).
std::string KindName(std::uint8_t kind);
// Kinds that keep a history: 0 to 12, 15, 20, 21, 24, 25, 28, 30, above 34.
bool KeepsHistory(std::uint8_t kind);
// The cell text of a value; "-" when the value has no text (a state beyond
// its list).
std::string ValueText(std::uint8_t kind, double value);
// true when the cell is red.
bool IsAlarmValue(std::uint8_t kind, double value);
// Curve colour by curve index, 0x00BBGGRR.
std::uint32_t CurveColour(std::uint32_t curve);
// Bits a byte takes on the master's line: 8 on CAN converters, 11 on RS-485
// converters, 0 for any other master.
std::uint32_t LineBitsPerByte(const DeviceIdentity& master);

// Value conversions as a 32-bit program truncates: out-of-range and NaN
// values give 0 instead of undefined behaviour.
std::int64_t TruncateToInt64(double value);
inline std::uint32_t TruncateToUInt32(double value) {
    return static_cast<std::uint32_t>(TruncateToInt64(value));
}
inline std::int32_t TruncateToInt32(double value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(TruncateToInt64(value)));
}

// Lower-case hexadecimal, as "%I64x" writes.
std::string HexSerial(std::uint64_t serial);
// Two digits at least, as "%02u" writes.
std::string TwoDigits(unsigned value);

}  // namespace diagnostics_ui
