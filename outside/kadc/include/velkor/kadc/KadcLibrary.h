// The library's process-wide state, for programs and tests that need more
// than the C interface.
#pragma once

#include <string>

namespace velkor::kadc {

// Closes every device this process opened and forgets the configuration; the
// next call reads the configuration file again (tests switch files this way).
void ResetLibrary();

// The error met reading the configuration file, empty when it was good.
std::string ConfigError();

}  // namespace velkor::kadc
