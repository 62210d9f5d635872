// The text header (".anp") of a recorded signal: 21 fields in a fixed order,
// each at most 19 characters.
#pragma once

#include <array>
#include <string>

#include "controls/IRecorderControl.h"
#include "velkor/platform/file_read.h"

class AnpHeader {
public:
    enum Field : int {
        kComment,
        kGain,
        kAbsVolt,
        kFrq,
        kTmi,
        kFrl,
        kFrh,
        kFormat,
        kStart,
        kDate,
        kChannel,
        kTypeAdc,
        kNumberAdc,
        kSerial,
        kMaxLevel,
        kSense,
        kConvert,
        kAmpl,
        kRefer,
        kAfch,
        kDc,
    };
    static constexpr std::size_t kFieldCount = velkor::controls::kAnpFieldCount;
    static constexpr std::size_t kMaxChars = velkor::controls::kAnpFieldBytes - 1;
    // A header is 21 keys of a few letters, each with a value of at most 19
    // characters: a few hundred bytes. This leaves room for any lines a writer
    // adds; a larger file is not a header and is not read.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;

    // Reads the file (CP1251 text; a missing file reads as empty text). Only a
    // regular file of at most kMaxFileBytes is read, opened without waiting;
    // anything else leaves every field empty too. The result says how the
    // file was read (without its bytes).
    velkor::platform::FileReadResult Parse(const std::string& anpPath);
    // Fills the fields from a header text (UTF-8, "\n" line ends). An empty
    // text, or one without "COMMENT", leaves every field empty.
    void ParseText(const std::string& text);

    const std::string& Get(Field f) const { return fields_[f]; }
    // Longer values are cut to 19 characters.
    void Set(Field f, const std::string& value);

    // `FRQ` as a number, 0.0 when it is not one.
    double Frequency() const;

    // The fields as the recorder control takes them: CP1251, NUL-terminated.
    velkor::controls::AnpFieldBlock ToFieldBlock() const;

    friend bool operator==(const AnpHeader&, const AnpHeader&) = default;

private:
    std::array<std::string, kFieldCount> fields_;
};

// The value of one key in a header text: what follows the key's first
// occurrence up to the next TAB or line feed, without blanks at either end.
std::string GetAnpValue(const std::string& text, const std::string& key);
