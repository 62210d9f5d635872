// Numbers in the configurator's files and texts, read and written the same way
// whatever the user's locale.
#pragma once

#include <string>
#include <string_view>

namespace seismic {

// Like atoi: leading blanks, an optional sign, then decimal digits; "0x" or "0X"
// after the sign reads hexadecimal digits when `hex` is set. 0 when no digit
// follows; saturates at the int range.
int ParseLeadingInt(std::string_view text, bool hex = false);

// Like atof / sscanf("%lf"): leading blanks, then the longest decimal number;
// `ok` tells whether one was found (the value is 0.0 when not).
double ParseLeadingDouble(std::string_view text, bool* ok = nullptr);

// The whole text, blanks around it aside, as one decimal number: an optional
// sign, digits with an optional point and fraction, an optional exponent.
// False for anything more or less ("52,9", "1.73x", an empty text, "inf",
// hexadecimal) and for a number beyond the double range.
bool ParseWholeDouble(std::string_view text, double& value);

// The whole text, blanks around it aside, as an integer ParseLeadingInt
// reads (decimal, or hexadecimal after "0x" when `hex` is set). False for
// stray characters, no digit at all, or a value outside the int range; for
// the last, a whole integer all the same, `outOfRange` (when given) is set.
bool ParseWholeInt(std::string_view text, int& value, bool hex = false, bool* outOfRange = nullptr);

// printf "%.<decimals>f".
std::string FormatFixed(double value, int decimals);

// The text cut to at most `maxChars` code points (never inside a UTF-8 sequence).
std::string CutToChars(const std::string& utf8, std::size_t maxChars);

}  // namespace seismic
