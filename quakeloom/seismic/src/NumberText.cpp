/*
 * Parses and formats numbers in text without depending on the process locale. The ParseLeading
 * functions read a number at the start of the text and ignore what follows, and int parsing
 * saturates at the int range. The ParseWhole functions accept only text that is one number apart
 * from surrounding blanks, and leave the output untouched on failure. FormatFixed and CutToChars
 * format a number and shorten UTF-8 text.
 */
#include "seismic/NumberText.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <climits>
#include <cmath>

namespace seismic {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view SkipBlanks(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    return text.substr(i);
}

int Digit(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d < base ? d : -1;
}

std::string ToChars(double value, std::chars_format format, int precision) {
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    // Text that doesn't fit the 400 bytes yields an empty string: 1e308 with 100 decimals needs
    // 309 digits, a point and 100 more, 410 in all.
    return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string();
}

}  // namespace

int ParseLeadingInt(std::string_view text, bool hex) {
    text = SkipBlanks(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The prefix is taken only when a hex digit follows, so "0x" or "0xg" parse as 0 in base 10.
    if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        Digit(text[2], 16) >= 0) {
        base = 16;
        text.remove_prefix(2);
    }
    long long value = 0;
    for (char c : text) {
        const int d = Digit(c, base);
        if (d < 0)
            break;
        value = value * base + d;
        // The magnitude is held at INT_MAX + 1 so a negative number can still reach INT_MIN:
        // "-2147483648" gives INT_MIN, while "99999999999" stops at 2147483648 and is lowered to
        // INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int>(value);
}

double ParseLeadingDouble(std::string_view text, bool* ok) {
    // strtod under the "C" locale is exactly what the files were written for.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, cLocale);
    // No conversion leaves end at the start, so text with no number yields 0.0 and *ok false.
    const bool found = end != copy.c_str();
    if (ok)
        *ok = found;
    return found ? value : 0.0;
}

bool ParseWholeDouble(std::string_view text, double& value) {
    text = SkipBlanks(text);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    // The form is checked here: strtod would also take "inf", "nan" and
    // hexadecimal numbers, and stop quietly at a comma.
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "e5"
    // do not.
    if (mantissa == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    if (i != text.size())
        return false;
    const double read = ParseLeadingDouble(text);
    // A well-formed number that overflows, such as "1e999", reads as infinity and is refused.
    if (!std::isfinite(read))
        return false;
    value = read;
    return true;
}

bool ParseWholeInt(std::string_view text, int& value, bool hex, bool* outOfRange) {
    if (outOfRange != nullptr)
        *outOfRange = false;
    text = SkipBlanks(text);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    int base = 10;
    if (hex && rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        base = 16;
        rest.remove_prefix(2);
    }
    if (rest.empty())
        return false;
    long long magnitude = 0;
    bool beyond = false;
    for (char c : rest) {
        const int d = Digit(c, base);
        if (d < 0)
            return false;
        if (!beyond)
            magnitude = magnitude * base + d;
        // Once past INT_MAX + 1 the magnitude stops growing, so a long run of digits can't
        // overflow; a bad character after that still returns false without setting *outOfRange.
        beyond = beyond || magnitude > static_cast<long long>(INT_MAX) + 1;
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    // Magnitude INT_MAX + 1 is in range only when negative: "-2147483648" passes, while
    // "2147483648" sets *outOfRange.
    if (beyond || signedValue > INT_MAX) {
        if (outOfRange != nullptr)
            *outOfRange = true;
        return false;
    }
    value = static_cast<int>(signedValue);
    return true;
}

std::string FormatFixed(double value, int decimals) {
    return ToChars(value, std::chars_format::fixed, decimals);
}

std::string CutToChars(const std::string& utf8, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Only lead bytes are counted (continuation bytes match 10xxxxxx), so the cut falls
        // between whole characters: "héllo" with 2 gives "hé", 3 bytes.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (chars == maxChars)
                return utf8.substr(0, i);
            ++chars;
        }
    }
    return utf8;
}

}  // namespace seismic
