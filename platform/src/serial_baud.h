// Custom baud rates through termios2. Kept apart from serial_port.cpp because
// the kernel's <asm/termbits.h> and glibc's <termios.h> cannot share a unit.
#pragma once

#include <cstdint>

namespace velkor::platform::detail {

// Both return 0 or the errno of the failed ioctl.
int SetCustomBaudRate(int fd, std::uint32_t baudRate);
int ReadOutputBaudRate(int fd, std::uint32_t* baudRate);

}  // namespace velkor::platform::detail
