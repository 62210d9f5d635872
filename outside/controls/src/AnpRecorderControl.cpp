#include "controls/AnpRecorderControl.h"

#include <cstring>

#include "velkor/platform/replace_file.h"

namespace velkor::controls {
namespace {

std::string FieldText(const std::array<char, kAnpFieldBytes>& field) {
    std::string text(field.data(), strnlen(field.data(), kAnpFieldBytes - 1));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return text;
}

}  // namespace

std::string AnpRecorderControl::HeaderText(const AnpFieldBlock& fields) {
    std::string text = FieldText(fields[0]) + "\r\n";
    for (std::size_t i = 0; i < kAnpFieldCount; ++i) {
        std::string key = kAnpKeys[i];
        key.resize(std::max<std::size_t>(key.size() + 1, 10), ' ');
        text += key + FieldText(fields[i]) + "\r\n";
    }
    return text;
}

std::int32_t AnpRecorderControl::WriteHeader(const AnpFieldBlock& fields) {
    failure_ = {};
    if (outputPath_.empty())
        return kNoPath;
    // Written beside the header's place and put there only when whole, so a
    // full disk keeps the earlier header; only a regular file (or nothing
    // yet) is replaced, and a FIFO there never holds the caller.
    failure_ = platform::ReplaceFileWhole(outputPath_, HeaderText(fields));
    return failure_ ? kOk : kWriteFailed;
}

}  // namespace velkor::controls
