// The signal-recorder control stand-in. The header it writes is CP1251 text with
// CR LF line ends: the comment on the first line, then one line per key in the
// field order, the key padded with blanks and followed by its value:
//
//   PNT_1-1X
//   COMMENT   PNT_1-1X
//   GAIN      1
//   ...
//   DC        0
//
// Control characters inside a value become blanks, so every key keeps its line.
// The header is written as a new file beside its place and put there only when
// whole; only a regular file (or nothing yet) is replaced, without waiting.
#pragma once

#include "controls/IRecorderControl.h"
#include "velkor/platform/file_write.h"

namespace velkor::controls {

class AnpRecorderControl final : public IRecorderControl {
public:
    enum : std::int32_t { kOk = 0, kNoPath = -1, kWriteFailed = -2 };

    void SetOutputPath(const std::string& path) override { outputPath_ = path; }
    std::int32_t WriteHeader(const AnpFieldBlock& fields) override;

    // The header text (CP1251 bytes) for the fields.
    static std::string HeaderText(const AnpFieldBlock& fields);

    // Why the last WriteHeader failed with kWriteFailed.
    const platform::WritableFile& LastFailure() const { return failure_; }

private:
    std::string outputPath_;
    platform::WritableFile failure_;
};

}  // namespace velkor::controls
