// KADC's and the module drivers' result codes in words, in the current
// language: the one wording every window of the device manager gives them in
// (the recorder page, the device pages), so that no raw code ("error 0x800")
// reaches the user where its meaning is known.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::strings {

// What `rc` means ("no answer in time", "another program holds the device's
// commands"); empty for a code without words (and for 0).
::std::string driver_code_words(::std::int32_t rc);

// The same, a code without words given as "error 0x…".
::std::string driver_code_text(::std::int32_t rc);

// The code as support reads it: below 0x100 in decimal ("17"), else in hex
// as the driver's documentation lists it ("0x800").
::std::string driver_code_number(::std::int32_t rc);

}  // namespace velkor::strings
