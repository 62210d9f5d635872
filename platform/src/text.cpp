/*
 * Converts text between CP1251 bytes, UTF-8 and UTF-16, including fixed-width NUL-padded fields,
 * and renders text and numbers for display. NextUtf8 is the single UTF-8 decoder. It turns each
 * malformed byte into U+FFFD and steps one byte past it, so Utf8ToCp1251, Utf8ToUtf16, Utf8Length
 * and PrintableBytes all resynchronise the same way and never stop on bad input. AppendUtf8 is the
 * matching encoder behind every conversion to UTF-8.
 */
#include "velkor/platform/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace velkor::platform {
namespace {

// Code points of the CP1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F.
constexpr std::array<char16_t, 64> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// ASCII passes through unchanged, the top block maps linearly (0xC1 gives U+0411), and the 64
// bytes in between come from the table.
char32_t Cp1251ByteToCodePoint(unsigned char b) {
    if (b < 0x80)
        return b;
    if (b >= 0xC0)
        return 0x0410 + (b - 0xC0);
    return kCp1251High[b - 0x80];
}

// Inverse of Cp1251ByteToCodePoint: the linear block is computed, other code points are found by a
// linear search of the 64-entry table, and -1 means CP1251 has no byte for it, which the caller
// replaces.
int CodePointToCp1251(char32_t cp) {
    if (cp < 0x80)
        return static_cast<int>(cp);
    if (cp >= 0x0410 && cp <= 0x044F)
        return static_cast<int>(0xC0 + (cp - 0x0410));
    for (std::size_t i = 0; i < kCp1251High.size(); ++i) {
        if (kCp1251High[i] == cp)
            return static_cast<int>(0x80 + i);
    }
    return -1;
}

// Picks the 1 to 4 byte form by range. For example, U+0416 is below 0x800, so it gives 0xC0|0x10 =
// 0xD0, then 0x80|0x16 = 0x96.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// Requires pos < s.size(). On success pos moves past the whole sequence; on any error it moves one
// byte, so the next call starts at the following byte.
char32_t NextUtf8(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // The last continuation byte would be s[pos + extra]. For a 3-byte lead at pos 0 in a 2-byte
    // string, 0 + 2 >= 2 rejects it as truncated.
    if (pos + extra >= s.size()) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF, and
    // encoded surrogates. As a result, callers never see a surrogate code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += extra + 1;
    return cp;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
    std::string out;
    out.reserve(cp1251.size() * 2);
    for (char c : cp1251)
        AppendUtf8(out, Cp1251ByteToCodePoint(static_cast<unsigned char>(c)));
    return out;
}

// Each decoded code point gives exactly one output byte; unmapped ones, and the U+FFFD that stands
// for malformed input, become `replacement`.
std::string Utf8ToCp1251(std::string_view utf8, char replacement) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const int b = CodePointToCp1251(NextUtf8(utf8, pos));
        out.push_back(b < 0 ? replacement : static_cast<char>(b));
    }
    return out;
}

// The field need not be NUL-terminated: text ends at the first NUL or at `width`, whichever comes
// first.
std::string Cp1251FieldToUtf8(const void* field, std::size_t width) {
    const auto* p = static_cast<const char*>(field);
    const void* nul = std::memchr(p, 0, width);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : width;
    return Cp1251ToUtf8(std::string_view(p, n));
}

// A high surrogate followed by a low one is combined. For example, D83D DE00 gives 0x10000 + (0x3D
// << 10) + 0x200 = U+1F600. Any unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size() * 2);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

// A UTF-16 result never has more units than the UTF-8 input has bytes, so the reserve covers all
// of it.
std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t cp = NextUtf8(utf8, pos);
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16FieldToUtf8(const char16_t* field, std::size_t width) {
    std::size_t n = 0;
    while (n < width && field[n] != 0)
        ++n;
    return Utf16ToUtf8(std::u16string_view(field, n));
}

void Utf8ToUtf16Field(std::string_view utf8, char16_t* field, std::size_t width) {
    if (width == 0)
        return;
    const std::u16string wide = Utf8ToUtf16(utf8);
    // Keeps at most width - 1 units, so the field always ends in at least one NUL.
    std::size_t n = std::min(wide.size(), width - 1);
    // Drops a high surrogate whose partner would be cut off. With width 3 and units 'a' D83D DE00,
    // n goes from 2 to 1 and the field holds 'a', 0, 0.
    if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF)
        --n;
    std::copy_n(wide.begin(), n, field);
    std::fill(field + n, field + width, u'\0');
}

// Counts code points, with each malformed byte counted as one.
std::size_t Utf8Length(std::string_view utf8) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        NextUtf8(utf8, pos);
        ++count;
    }
    return count;
}

// Only spaces and tabs are trimmed; empty or all-blank text gives an empty view.
std::string_view TrimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F in UTF-8.
            std::snprintf(escaped, sizeof escaped, "\\u%04x",
                          static_cast<unsigned char>(text[i + 1]));
            out += escaped;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

template <class T>
std::string Shortest(T value) {
    char text[64];
    // to_chars without a precision writes the shortest text that reads back as the same value;
    // result.ptr marks its end.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

std::string ShortestText(float value) {
    return Shortest(value);
}

std::string ShortestText(double value) {
    return Shortest(value);
}

std::string NumberText(double value) {
    // Whole values below 1e15 are printed in full, because the shortest form would switch to an
    // exponent: 1e10 gives "10000000000", not "1e+10".
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    return ShortestText(value);
}

std::string PrintableBytes(std::string_view text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        // NextUtf8 gives U+FFFD both for a malformed byte and for a real U+FFFD, so the bytes it
        // consumed are compared with the three-byte form of U+FFFD. Only a malformed byte is
        // escaped, one byte at a time.
        if (NextUtf8(text, at) == 0xFFFD && text.substr(from, at - from) != "\xEF\xBF\xBD") {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x",
                          static_cast<unsigned char>(text[from]));
            shown += escaped;
        } else {
            shown += Printable(text.substr(from, at - from));
        }
    }
    return shown;
}

}  // namespace velkor::platform
