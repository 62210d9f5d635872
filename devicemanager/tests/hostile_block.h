// Test support: what another process of the same user may do to the bus-sensor
// server's "MyDataN000" while the device manager uses it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace devicemanager_test {

// Where the system keeps a shared memory object named `name` ("/...").
inline std::string ShmPath(const std::string& name) {
    return "/dev/shm" + name;
}

// Removes the object and puts a FIFO under its name.
inline bool PutFifo(const std::string& name) {
    shm_unlink(name.c_str());
    return mkfifo(ShmPath(name).c_str(), 0600) == 0;
}

// Lets go of a reader that blocks on the FIFO (so that a test which finds one
// fails instead of hanging).
inline void ReleaseFifo(const std::string& name) {
    const int fd = open(ShmPath(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
}

// Cuts the object to `size` bytes, as its owner could.
inline bool Shrink(const std::string& name, off_t size) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ftruncate(fd, size) == 0;
    close(fd);
    return ok;
}

}  // namespace devicemanager_test
