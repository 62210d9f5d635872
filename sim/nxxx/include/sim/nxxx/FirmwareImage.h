// Firmware files (".upd") for tests, benchmarks and the demo: the 0x50000-byte
// flash image of a device with its descriptor (code CRC, code length, version
// record, descriptor CRC), valid or spoiled on purpose.
#pragma once

#include <cstdint>
#include <string>

#include "sim/nxxx/RtuFrame.h"

namespace velkor::sim {

struct FirmwareImageSpec {
    enum class Flaw {
        None,
        DescriptorCrc,        // the descriptor's CRC does not match
        CodeCrc,              // the code's CRC does not match (descriptor CRC valid)
        Short,                // the file stops 16 bytes before the end
        Long,                 // 16 bytes more than the image
        CodeLengthPastImage,  // a code length beyond the image, CRCs made to match
    };

    std::string board = "KivN109i";  // UTF-8, written as CP1251
    std::uint16_t major = 1;
    std::uint16_t minor = 0;
    std::uint32_t codeLength = 0x30000;
    std::uint32_t seed = 1;  // picks the bytes of code and rest
    Flaw flaw = Flaw::None;
};

inline constexpr std::uint32_t kFirmwareImageSize = 0x50000;

// The file's bytes.
Bytes BuildFirmwareImage(const FirmwareImageSpec& spec);
// Writes the file; false when it cannot be written.
bool WriteFirmwareFile(const std::string& path, const FirmwareImageSpec& spec);

}  // namespace velkor::sim
