/*
 * Fills the first numeric conversion of a printf-style format with one double and copies
 * everything else as text. The scan turns "%%" into "%". It accepts flags, up to three width
 * digits, up to two precision digits and one of d i u f F e E g G. Any other '%', and any
 * conversion after the first filled one, keeps its '%' as plain text.
 */
#include "dialogbase/FormatOne.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace dialogbase {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// The conversion is checked above; the format is built from it alone.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

std::string FormatOne(const std::string& format, double value) {
    std::string out;
    bool used = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // %[flags][width][.precision]conversion
        std::size_t j = i + 1;
        while (j < format.size() && std::strchr("-+ 0#", format[j]))
            ++j;
        // Width stops after three digits, so "%1234d" fails the check below at the '4'. Its '%'
        // and "1234d" are then copied as text.
        for (int digits = 0; digits < 3 && j < format.size() && IsDigit(format[j]); ++digits)
            ++j;
        if (j < format.size() && format[j] == '.') {
            ++j;
            for (int digits = 0; digits < 2 && j < format.size() && IsDigit(format[j]); ++digits)
                ++j;
        }
        if (used || j >= format.size() || !std::strchr("diufFeEgG", format[j])) {
            out += format[i];  // not a conversion this function fills: kept as text
            continue;
        }
        const std::string spec = format.substr(i, j - i + 1);
        char buffer[512];
        if (std::strchr("diu", format[j])) {
            // For "%5d" the spec becomes "%5lld" and the cast truncates toward zero. A magnitude
            // of 9e18 or more, NaN or infinity prints 0 instead.
            const std::string asInt = spec.substr(0, spec.size() - 1) + "lld";
            std::snprintf(buffer, sizeof buffer, asInt.c_str(),
                          static_cast<long long>(std::fabs(value) < 9e18 ? value : 0.0));
        } else {
            std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
        }
        out += buffer;
        used = true;
        // This skips the conversion letter; the loop's ++i moves past it.
        i = j;
    }
    return out;
}

}  // namespace dialogbase
