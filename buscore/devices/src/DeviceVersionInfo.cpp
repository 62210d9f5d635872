/*
 * Builds the version record from ten register words: major, minor, then the board name with each
 * word's low byte first.
 */
#include "buscore/devices/DeviceVersionInfo.h"

DeviceVersionInfo DeviceVersionInfoFromWords(const std::uint16_t* words) {
    DeviceVersionInfo v;
    v.major = words[0];
    v.minor = words[1];
    for (std::size_t i = 0; i < 8; ++i) {
        v.boardName[2 * i] = static_cast<char>(words[2 + i] & 0xFF);
        v.boardName[2 * i + 1] = static_cast<char>(words[2 + i] >> 8);
    }
    return v;
}
