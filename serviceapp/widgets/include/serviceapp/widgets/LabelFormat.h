// Labels that carry a number pattern ("Температура = %.1f", "%.2f %%") are
// filled here, never by printf: a label may hold any text, including a '%'.
#pragma once

#include <string>
#include <string_view>

namespace serviceapp {

// "%.Nf" (N one digit) becomes the value with N decimals ("-" when it is not
// finite), "%%" becomes "%"; every other character, a lone '%' included, is
// copied. Locale-independent.
std::string FormatLabel(std::string_view pattern, double value);

// The value with `decimals` digits after the point, locale-independent.
std::string FixedText(double value, int decimals);

}  // namespace serviceapp
