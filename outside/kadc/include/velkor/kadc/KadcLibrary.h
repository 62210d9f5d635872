// The library's process-wide state, for programs and tests that need more
// than the C interface.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velkor::kadc {

// Closes every device this process opened and forgets the configuration; the
// next call reads the configuration file again (tests switch files this way).
void ResetLibrary();

// The first problem met reading the configuration (or loading a driver
// library), empty when there was none.
std::string ConfigError();

// A device the configuration in use names.
struct ConfiguredDevice {
    int Type = 0;
    int Number = 0;
    bool Simulated = false;
    std::string Address;  // a network module's
    int Port = 0;
};

// The configuration this process uses, as it was read.
struct ConfigurationReport {
    std::string Path;    // its file; empty when none can be named
    std::string Unread;  // why the file gave nothing ("No such file or directory", "it is
                         // empty", "it is a FIFO, not a regular file" ...); empty when read
    // What of it is not used and why, one line each naming the file, the
    // line and its text.
    std::vector<std::string> Problems;
    std::vector<ConfiguredDevice> Devices;
};
ConfigurationReport DescribeConfiguration();

// Where the problems of a configuration go when the library takes one up
// (at the first call that needs it, and again whenever it follows another
// data server's): each line to `say`. By default each is written to standard
// error after the program's name ("KivDeviceManager: …/kadc.ini, line 5:
// …"); a program that says them itself (DescribeConfiguration) gives a `say`
// of its own, and an empty `say` brings the default back. `say` runs under
// the library's lock: it must not call the library.
void SetConfigProblemsReporter(std::function<void(const std::string& line)> say);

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
