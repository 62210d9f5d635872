#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "controls/Control.h"

namespace velkor::controls {

// The 21 keys of a recorded signal's header, in the order of the header's fields.
inline constexpr std::size_t kAnpFieldCount = 21;
inline constexpr std::array<const char*, kAnpFieldCount> kAnpKeys = {
    "COMMENT",  "GAIN",  "ABSVOLT", "FRQ",     "TMI",     "FRL",       "FRH",
    "FORMAT",   "START", "DATE",    "CHANNEL", "TypeAdc", "NumberAdc", "Serial",
    "MAXLEVEL", "SENSE", "CONVERT", "AMPL",    "REFER",   "AFCH",      "DC"};
// Each field is a CP1251 text of at most 19 bytes and its terminating NUL.
inline constexpr std::size_t kAnpFieldBytes = 20;
using AnpFieldBlock = std::array<std::array<char, kAnpFieldBytes>, kAnpFieldCount>;

// The signal-recorder control: writes the text header of a recorded signal.
class IRecorderControl : public IControl {
public:
    // Dispatch id 1 (property): the full path of the header file to write.
    virtual void SetOutputPath(const std::string& path) = 0;
    // Dispatch id 3: writes the header from the 21 fields; 0 on success.
    virtual std::int32_t WriteHeader(const AnpFieldBlock& fields) = 0;
};

}  // namespace velkor::controls
