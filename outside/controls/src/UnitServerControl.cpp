#include "controls/UnitServerControl.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "velkor/platform/file_read.h"

namespace velkor::controls {
namespace {

// The whole file, or nothing when it is not a regular file (a FIFO is never
// waited on), cannot be read or is too large for the record.
std::optional<std::vector<char>> ReadAll(const std::string& file) {
    const platform::FileReadResult read =
        platform::ReadRegularFile(file, std::numeric_limits<std::uint32_t>::max());
    if (!read)
        return std::nullopt;
    return std::vector<char>(read.bytes.begin(), read.bytes.end());
}

}  // namespace

UnitServerControl::UnitServerControl()
    : UnitServerControl(std::getenv("VELKOR_UNIT_DATA") ? std::getenv("VELKOR_UNIT_DATA") : "") {}

UnitServerControl::UnitServerControl(std::string dataFile) : dataFile_(std::move(dataFile)) {}

std::int32_t UnitServerControl::OpenUnitServer() {
    if (dataFile_.empty() || !ReadAll(dataFile_))
        return kNoData;
    open_ = true;
    return kOk;
}

std::int32_t UnitServerControl::CloseUnitServer() {
    const bool wasOpen = open_;
    open_ = false;
    return wasOpen ? kOk : kNotOpen;
}

std::int32_t UnitServerControl::GetUnitDataSize(std::uint32_t* size) {
    if (!open_)
        return kNotOpen;
    const auto bytes = ReadAll(dataFile_);
    if (!bytes || !size)
        return kNoData;
    *size = static_cast<std::uint32_t>(bytes->size());
    return kOk;
}

std::int32_t UnitServerControl::ReadUnitData(UnitDataRecord* record) {
    if (!open_)
        return kNotOpen;
    const auto bytes = ReadAll(dataFile_);
    if (!bytes || !record)
        return kNoData;
    if (bytes->size() > record->size || (!bytes->empty() && !record->buffer))
        return kBufferTooSmall;
    if (!bytes->empty())
        std::memcpy(record->buffer, bytes->data(), bytes->size());
    return kOk;
}

}  // namespace velkor::controls
