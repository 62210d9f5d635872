#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Register data travel high byte first; in memory they are host 16-bit words.

// n received bytes -> n / 2 words (a trailing odd byte is ignored).
void RegisterBytesToWords(const std::uint8_t* bytes, std::size_t n,
                          std::vector<std::uint16_t>& words);

// count words -> 2 * count bytes, each word high byte first.
void WordsToRegisterBytes(const std::uint16_t* words, std::size_t count,
                          std::vector<std::uint8_t>& bytes);
