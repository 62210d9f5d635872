/*
 * Hands a program its unit data from a file named at construction or in $VELKOR_UNIT_DATA.
 * OpenUnitServer only checks that the file is a regular file within kMaxUnitDataBytes.
 * GetUnitDataSize checks the file again and takes its size without reading it. ReadUnitData reads
 * the whole file into the caller's buffer. Each refusal goes through ReportOnce, so the same text
 * naming the same file is told on standard error only once per run.
 */
#include "controls/UnitServerControl.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "ReportOnce.h"
#include "velkor/platform/file_read.h"

namespace velkor::controls {
namespace {

// Says once why the data file cannot be used.
void Refuse(const std::string& file, const platform::FileReadResult& why) {
    std::string line = file + ": " + platform::FileReadFailureInEnglish(why);
    // For the too-large case the limit is added. A 1048577-byte file is told with ", unit data is
    // at most 1048576 bytes".
    if (why.status == platform::FileReadStatus::TooLarge)
        line += ", unit data is at most " + std::to_string(UnitServerControl::kMaxUnitDataBytes) +
                " bytes";
    detail::ReportOnce(line + "; the unit data is not used");
}

// The size of the data, looked at without reading it; nothing (and one line)
// when the file is not a regular file of unit data's size. A FIFO is never
// waited on.
std::optional<std::uint32_t> SizeOf(const std::string& file) {
    const platform::OpenedFile opened =
        platform::OpenRegularFile(file, UnitServerControl::kMaxUnitDataBytes);
    if (!opened) {
        // The open's outcome is copied into a read result so that Refuse words a refused open the
        // same way as a refused read.
        platform::FileReadResult why;
        why.status = opened.status;
        why.error = opened.error;
        why.size = opened.size;
        why.type = opened.type;
        Refuse(file, why);
        return std::nullopt;
    }
    close(opened.fd);
    // A file larger than kMaxUnitDataBytes is refused above, so the size fits in 32 bits.
    return static_cast<std::uint32_t>(opened.size);
}

std::optional<std::vector<char>> ReadAll(const std::string& file) {
    const platform::FileReadResult read =
        platform::ReadRegularFile(file, UnitServerControl::kMaxUnitDataBytes);
    if (!read) {
        Refuse(file, read);
        return std::nullopt;
    }
    return std::vector<char>(read.bytes.begin(), read.bytes.end());
}

}  // namespace

UnitServerControl::UnitServerControl()
    : UnitServerControl(std::getenv("VELKOR_UNIT_DATA") ? std::getenv("VELKOR_UNIT_DATA") : "") {}

UnitServerControl::UnitServerControl(std::string dataFile) : dataFile_(std::move(dataFile)) {}

std::int32_t UnitServerControl::OpenUnitServer() {
    if (dataFile_.empty() || !SizeOf(dataFile_))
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
    const auto bytes = SizeOf(dataFile_);
    // A null size pointer is answered with kNoData, but only after the file has been checked.
    if (!bytes || !size)
        return kNoData;
    *size = *bytes;
    return kOk;
}

std::int32_t UnitServerControl::ReadUnitData(UnitDataRecord* record) {
    if (!open_)
        return kNotOpen;
    const auto bytes = ReadAll(dataFile_);
    if (!bytes || !record)
        return kNoData;
    // A buffer smaller than the data gets nothing copied: 9 bytes of data into a 4-byte record
    // gives kBufferTooSmall. An empty file needs no buffer at all.
    if (bytes->size() > record->size || (!bytes->empty() && !record->buffer))
        return kBufferTooSmall;
    if (!bytes->empty())
        std::memcpy(record->buffer, bytes->data(), bytes->size());
    return kOk;
}

}  // namespace velkor::controls
