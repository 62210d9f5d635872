// The library's process-wide state, for programs and tests that need more
// than the C interface. Exported from the shared library as well.
#pragma once

#include <string>

namespace velkor::platform {
class IClock;
}

namespace velkor::kadc {

#define VELKOR_KADC_EXPORT __attribute__((visibility("default")))

// Closes every device this process opened and forgets the configuration; the
// next call reads the configuration file again (tests switch files this way).
VELKOR_KADC_EXPORT void ResetLibrary();

// The error met reading the configuration file, empty when it was good.
VELKOR_KADC_EXPORT std::string ConfigError();

// The clock simulated devices fill their rings by; null returns to the
// platform's clock. The shared library has a platform layer of its own, so a
// program that tests on a virtual clock hands it over here.
VELKOR_KADC_EXPORT void UseClock(platform::IClock* clock);

}  // namespace velkor::kadc
