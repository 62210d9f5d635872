// The recorded-signal pairs that the playback reads: a text header
// "sig%04d.anp" per channel and its samples in "sig%04d.ana" (or ".wav" with a
// 44-byte header record). The header's first line is the channel's name; each
// key stands at the start of a later line, followed by its value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velkor/controls/SrvInfo.h"

namespace velkor::dataserver {

// Sample formats of the data file (key FORMAT); any other FORMAT is refused.
inline constexpr std::int32_t kFormatInt16 = 0;  // "i1", or no FORMAT
inline constexpr std::int32_t kFormatInt32 = 1;  // "i2"
inline constexpr std::int32_t kFormatFloat = 2;  // "f2"

// Headers longer than this are not recorded-signal headers.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The highest rate the playback paces (Hz); a recording of a higher one is
// not played.
inline constexpr double kMaxRecordedRate = 4'000'000;

// One channel's header, with the playback's defaults where it says nothing.
struct RecordedHeader {
    std::string Name;     // the first line, UTF-8
    bool Usable = false;  // a header text with a rate the playback takes
    std::string Refusal;  // why a header text is not usable, if not for want of a rate
    float Freq = 20000;
    float AbsVolt = 0.003f;
    float Gain = 1;
    float Ampl = 1;
    float Sense = 0.001f;
    float Refer = 0.001f;
    float MaxLevel = 10000;
    float DC = 0;
    std::int32_t Format = kFormatInt16;
    std::string Convert;  // units, UTF-8; empty: the server's default units
    SrvTime Start{};      // from DATE and START, read as local time
    std::int32_t TypeAdc = -1;
    std::int32_t Serial = -1;
    bool HasId = false;
    std::uint8_t Id[16] = {};
};

// The text of a header file as bytes of its code page, CR LF read as LF;
// empty when `path` is not a readable regular file. At most kMaxHeaderBytes
// are read.
std::string ReadHeaderText(const std::string& path);

// The value of `key` in a header text: the first line after the name line
// that starts with the key followed by a blank, a tab or its end gives the
// rest of that line up to a tab, without blanks at either end, at most 99
// characters. Empty when no line starts with the key.
std::string HeaderValue(std::string_view text, std::string_view key);

// Reads a header text (CP1251) over the defaults. A text with control
// characters other than tabs and line ends is no header the suite writes,
// a rate above kMaxRecordedRate is none the playback can keep, and a FORMAT
// other than "i1", "i2" and "f2" none it plays: none of these is usable,
// and Refusal says why.
RecordedHeader ParseRecordedHeader(std::string_view text);

// A GUID in its registry text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
// as its 16 bytes; false when the text is not one.
bool ParseGuidText(std::string_view text, std::uint8_t (&bytes)[16]);

// The playback folder that a client named, checked: a bounded text of the
// code page without control characters that names an absolute path of a
// folder this user can read. Returns the folder as a path ending in '/', or
// an empty string with `why` saying what is wrong.
std::string CheckPlaybackFolder(const char* field, std::size_t width, std::string* why);

}  // namespace velkor::dataserver
