// The library's process-wide state, for programs and tests that need more
// than the C interface.
#pragma once

#include <string>

namespace velkor::kadc {

// Closes every device this process opened and forgets the configuration; the
// next call reads the configuration file again (tests switch files this way).
void ResetLibrary();

// The error met reading the configuration, empty when it was good.
std::string ConfigError();

// Which configuration a process uses. The data server (ServeConfiguration)
// uses its own file and publishes it. Every other process uses the
// configuration of the data server that runs now, whatever its own file
// says, so that it sees the same devices as the server; only while no server
// runs does it read its own file (VELKOR_KADC_CONFIG, else
// ~/.config/velkor/kadc.ini). It looks again whenever it opens a device that
// it does not hold open yet. Devices it holds stay as they were opened.

// Base name of the shared-memory record the data server publishes in (see
// ipc::SharedMemoryName).
inline constexpr const char* kConfigPublicationName = "KADC-config";

// For the data server: makes this process's own configuration file the one
// in use and publishes it until WithdrawConfiguration or the process ends.
// False, with the reason, when it could not be published; the process then
// still uses its own file, and its clients their own.
bool ServeConfiguration(std::string* error = nullptr);

// Takes the publication back (the data server is closing).
void WithdrawConfiguration();

}  // namespace velkor::kadc
