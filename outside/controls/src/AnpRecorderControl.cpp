#include "controls/AnpRecorderControl.h"

#include <unistd.h>

#include <cstring>

#include "velkor/platform/file_write.h"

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
    if (outputPath_.empty())
        return kNoPath;
    const std::string text = HeaderText(fields);
    // Opened without waiting, and only as a regular file: a FIFO in the
    // header's place would hold the caller until somebody read it.
    const platform::WritableFile file =
        platform::OpenFileForWriting(outputPath_, velkor::platform::WriteMode::Replace);
    if (!file)
        return kWriteFailed;
    const int fd = file.fd;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            return kWriteFailed;
        }
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0 ? kOk : kWriteFailed;
}

}  // namespace velkor::controls
