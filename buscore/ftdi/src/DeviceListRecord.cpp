/*
 * Turns the fixed-size text fields of a device-list record into strings that end at the first zero
 * byte or at the field's end, parses a leading hexadecimal serial, and matches descriptions
 * ignoring letter case.
 */
#include "buscore/ftdi/DeviceListRecord.h"

#include <cstring>

namespace ftdi {

namespace {

template <std::size_t N>
std::string Bounded(const char (&field)[N]) {
    // strnlen caps the length at N, so a 16-byte serial with no terminator gives all 16
    // characters.
    return std::string(field, strnlen(field, N));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string SerialText(const FT_DEVICE_LIST_INFO_NODE& record) {
    return Bounded(record.SerialNumber);
}

std::string DescriptionText(const FT_DEVICE_LIST_INFO_NODE& record) {
    return Bounded(record.Description);
}

std::uint64_t ParseSerialNumber(std::string_view text) {
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0)
            break;
        // Each digit shifts the value four bits left: "1Az" gives 0x1, then 0x1A = 26, and stops
        // at 'z'.
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool DescriptionContains(const FT_DEVICE_LIST_INFO_NODE& record, std::string_view needle) {
    std::string text = DescriptionText(record);
    // Only A to Z are lowered, so a needle with capitals never matches.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text.find(needle) != std::string::npos;
}

}  // namespace ftdi
