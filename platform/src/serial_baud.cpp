/*
 * Sets and reads a tty's line speed through termios2 and its numeric speed fields.
 */
#include "serial_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace velkor::platform::detail {

int SetCustomBaudRate(int fd, std::uint32_t baudRate) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    // Both speed fields are cleared, the output one and the input one shifted by IBSHIFT, and both
    // are marked BOTHER so the kernel takes c_ospeed and c_ispeed as plain numbers.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = baudRate;
    tio.c_ispeed = baudRate;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        return errno;
    }
    return 0;
}

int ReadOutputBaudRate(int fd, std::uint32_t* baudRate) {
    *baudRate = 0;
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    *baudRate = tio.c_ospeed;
    return 0;
}

}  // namespace velkor::platform::detail
