// Text conversions between the encodings the suite meets: UTF-8 in memory,
// CP1251 in 8-bit device and file texts, UTF-16LE in binary records; and the
// texts of numbers a user may copy back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::platform {

// CP1251 bytes to UTF-8. Every byte maps to one code point (0x98, unassigned in
// the code page, maps to U+0098 as the Windows converter does).
std::string Cp1251ToUtf8(std::string_view cp1251);

// UTF-8 to CP1251. Code points without a CP1251 byte, and malformed UTF-8
// sequences, become `replacement`.
std::string Utf8ToCp1251(std::string_view utf8, char replacement = '?');

// A fixed-width 8-bit text field (CP1251), read up to its first NUL or its full
// width, whichever comes first.
std::string Cp1251FieldToUtf8(const void* field, std::size_t width);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

// A fixed-width UTF-16 field of a binary record, read up to its first NUL.
std::string Utf16FieldToUtf8(const char16_t* field, std::size_t width);

// Writes `utf8` into a fixed-width UTF-16 field, cut to width - 1 code units and
// NUL-filled; never splits a surrogate pair.
void Utf8ToUtf16Field(std::string_view utf8, char16_t* field, std::size_t width);

// Number of code points of a UTF-8 text (what the suite's limits "in characters" count).
std::size_t Utf8Length(std::string_view utf8);

// Decodes the code point at `pos` (below s.size()), advancing `pos`; malformed
// input (overlong forms, surrogates, cut sequences, values above U+10FFFF)
// gives U+FFFD and takes one byte.
char32_t NextUtf8(std::string_view s, std::size_t& pos);

// The text without the spaces and tabs around it.
std::string_view TrimBlanks(std::string_view text);

// `text` with the control characters (C0, DEL and C1, where an escape
// sequence would start) and the backslash shown as escapes ("\x1b", "\u0098",
// "\\"), so that another process cannot drive the operator's terminal through
// a name it wrote. Everything else, UTF-8 included, is kept.
std::string Printable(std::string_view text);

// `text` as Printable shows it, and each byte that is no part of UTF-8 (a file
// written in another code page, junk) as "\xNN", so that a terminal or a log
// reader gets valid UTF-8 only.
std::string PrintableBytes(std::string_view text);

// The shortest text that reads back as the very same value of its own type
// ("0.1" for 0.1f, not the widened double's digits; "1e-07", "inf", "-nan"),
// in the C locale: a value shown and typed back in is unchanged.
std::string ShortestText(float value);
std::string ShortestText(double value);

// A number as a user writes it: a whole number in full ("100000", not
// "1e+05"), any other as ShortestText gives it.
std::string NumberText(double value);

}  // namespace velkor::platform
