/*
 * Builds a synthetic firmware image for tests: seeded pseudo-random code bytes, then a trailer of
 * code CRC, code length, version and board name, sealed by a descriptor CRC. The spec's flaw
 * plants one chosen defect, and WriteFirmwareFile writes the result to a file.
 */
#include "sim/nxxx/FirmwareImage.h"

#include <algorithm>
#include <fstream>

#include "buscore/records/Crc.h"
#include "velkor/platform/text.h"

namespace velkor::sim {

namespace {

// Trailer offsets: the 56-byte descriptor runs from the code CRC at 0x4FFC4 up to the descriptor
// CRC at 0x4FFFC (0x4FFC4 + 56).
constexpr std::uint32_t kCodeCrc = 0x4FFC4;
constexpr std::uint32_t kCodeLength = 0x4FFC8;
constexpr std::uint32_t kVersion = 0x4FFCC;
constexpr std::uint32_t kDescriptorCrc = 0x4FFFC;
constexpr std::uint32_t kDescriptorSize = 56;

// Stores v little-endian, lowest byte at `at`.
void PutU32(Bytes& image, std::uint32_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Bytes BuildFirmwareImage(const FirmwareImageSpec& spec) {
    using Flaw = FirmwareImageSpec::Flaw;
    Bytes image(kFirmwareImageSize);
    // A xorshift32 sequence from the seed, keeping each state's top byte, so the same seed always
    // yields the same code bytes.
    std::uint32_t x = spec.seed * 2654435761u + 1;
    for (std::uint32_t i = 0; i < kCodeCrc; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<std::uint8_t>(x >> 24);
    }
    const bool pastImage = spec.flaw == Flaw::CodeLengthPastImage;
    // The CRC can cover at most the code area, so the length is clamped to kCodeCrc.
    const std::uint32_t codeLength =
        pastImage ? kFirmwareImageSize + 0x100 : std::min(spec.codeLength, kCodeCrc);
    // A code length past the image has no CRC of its own; any value will do.
    std::uint32_t codeCrc = pastImage ? 0 : Crc32Seeded(image.data(), codeLength);
    // Flipping the lowest bit makes the stored CRC wrong by exactly one bit.
    if (spec.flaw == Flaw::CodeCrc)
        codeCrc ^= 1;
    PutU32(image, kCodeCrc, codeCrc);
    PutU32(image, kCodeLength, codeLength);
    // Major then minor, each a little-endian 16-bit value; the board name follows in at most 16
    // CP1251 bytes, the rest staying zero.
    image[kVersion] = static_cast<std::uint8_t>(spec.major);
    image[kVersion + 1] = static_cast<std::uint8_t>(spec.major >> 8);
    image[kVersion + 2] = static_cast<std::uint8_t>(spec.minor);
    image[kVersion + 3] = static_cast<std::uint8_t>(spec.minor >> 8);
    const std::string name = platform::Utf8ToCp1251(spec.board);
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), image.begin() + kVersion + 4);
    // Computed only after every descriptor field is written, since its 56 bytes cover all of them.
    std::uint32_t descriptorCrc = Crc32Seeded(image.data() + kCodeCrc, kDescriptorSize);
    if (spec.flaw == Flaw::DescriptorCrc)
        descriptorCrc ^= 1;
    PutU32(image, kDescriptorCrc, descriptorCrc);
    // Resizing comes last, so the trailer sits at its usual offsets before the image is cut or
    // padded with 0xA5.
    if (spec.flaw == Flaw::Short)
        image.resize(kFirmwareImageSize - 16);
    if (spec.flaw == Flaw::Long)
        image.resize(kFirmwareImageSize + 16, 0xA5);
    return image;
}

bool WriteFirmwareFile(const std::string& path, const FirmwareImageSpec& spec) {
    const Bytes image = BuildFirmwareImage(spec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    // The stream's state after the write reports a failure to open or to write.
    return static_cast<bool>(out);
}

}  // namespace velkor::sim
