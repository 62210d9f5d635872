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
// The data server that runs is the holder of its one-per-user lock (see
// ipc::InstanceLock): a record of any other process is not taken.

// Base name of the data server's one-per-user lock.
inline constexpr const char* kDataServerLockName = "KIVSERVER.EXE.lock";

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

// For a process that ends without closing its devices (a stop signal during
// the data server's start-up, which may wait on a device): lets go of every
// simulated device it has open, removing each one's shared object that no
// other live process holds. Takes no lock of the library's own.
void ReleaseSharedObjects();

}  // namespace velkor::kadc
