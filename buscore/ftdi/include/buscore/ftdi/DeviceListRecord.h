// Reading a device-list record: its texts are bounded by their fields even
// when a library fills a field to the last byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "buscore/ftdi/FtdiTypes.h"

namespace ftdi {

std::string SerialText(const FT_DEVICE_LIST_INFO_NODE& record);
std::string DescriptionText(const FT_DEVICE_LIST_INFO_NODE& record);
// The hexadecimal number at the start of the text; parsing stops at the first
// character that is not a hexadecimal digit, and gives 0 when there is none.
// The watcher files a converter and its master names itself by this one rule.
std::uint64_t ParseSerialNumber(std::string_view text);
inline std::uint64_t SerialNumberOf(const FT_DEVICE_LIST_INFO_NODE& record) {
    return ParseSerialNumber(SerialText(record));
}
// `needle` (lower case) is in the lower-cased description.
bool DescriptionContains(const FT_DEVICE_LIST_INFO_NODE& record, std::string_view needle);
inline bool IsOpen(const FT_DEVICE_LIST_INFO_NODE& record) {
    return (record.Flags & FT_FLAGS_OPENED) != 0;
}
inline bool IsHighSpeed(const FT_DEVICE_LIST_INFO_NODE& record) {
    return (record.Flags & FT_FLAGS_HISPEED) != 0;
}

}  // namespace ftdi
