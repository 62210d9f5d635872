/*
 * Converts between byte pairs sent high byte first and 16-bit register words.
 */
#include "buscore/modules/RegisterWords.h"

void RegisterBytesToWords(const std::uint8_t* bytes, std::size_t n,
                          std::vector<std::uint16_t>& words) {
    // An odd trailing byte is dropped: 5 bytes give 2 words.
    words.resize(n / 2);
    for (std::size_t i = 0; i < n / 2; ++i) {
        // The bytes 0x12, 0x34 give the word 0x1234.
        words[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
}

void WordsToRegisterBytes(const std::uint16_t* words, std::size_t count,
                          std::vector<std::uint8_t>& bytes) {
    bytes.resize(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xFF);
    }
}
