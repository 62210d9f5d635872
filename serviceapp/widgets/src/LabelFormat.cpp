/*
 * Fills a label pattern with one number. Each "%.N" followed by 'f', where N is a single digit,
 * becomes the value in fixed notation with N decimals. "%%" becomes one percent sign, and every
 * other character is copied as it is. FormatLabel scans the pattern and hands each conversion to
 * FixedText.
 */
#include "serviceapp/widgets/LabelFormat.h"

#include <charconv>
#include <cmath>

namespace serviceapp {

std::string FixedText(double value, int decimals) {
    // NaN and both infinities print as a dash instead of digits.
    if (!std::isfinite(value))
        return "-";
    char buffer[64];
    const auto r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // to_chars fails only when the text does not fit in 64 bytes. For example, 1e300 needs over
    // 300 characters, so it also prints as a dash.
    if (r.ec != std::errc())
        return "-";
    return std::string(buffer, r.ptr);
}

std::string FormatLabel(std::string_view pattern, double value) {
    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::string_view rest = pattern.substr(i);
        if (rest.starts_with("%%")) {
            out += '%';
            ++i;
        } else if (rest.size() >= 4 && rest[0] == '%' && rest[1] == '.' && rest[2] >= '0' &&
                   rest[2] <= '9' && rest[3] == 'f') {
            out += FixedText(value, rest[2] - '0');
            // Skips the rest of the four-character conversion; the loop's own increment steps past
            // the 'f'.
            i += 3;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace serviceapp
