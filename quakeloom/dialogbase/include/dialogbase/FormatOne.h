#pragma once

#include <string>

namespace dialogbase {

// Formats a text that holds one printf conversion (such as "%d" or "%.3f") with
// one number. Only the first conversion is used, and only when it suits a
// number; the rest of the text, and "%%" as "%", is copied as it stands, so a
// text from outside can never read arguments that are not there.
std::string FormatOne(const std::string& format, double value);

}  // namespace dialogbase
