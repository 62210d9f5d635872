// Small helpers of the simulator tests: a private temporary folder and a raw
// tty opened as a master program would open its port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/nxxx/RtuFrame.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace velkor::sim::testing {

using velkor::testing::LineAttempt;
using velkor::testing::NowMs;
using velkor::testing::TempDir;
using velkor::testing::UntilTheLineKeepsUp;
using velkor::testing::WaitUntil;

// Opens a tty raw, 8 data bits, as a serial-port master does; -1 on failure.
inline int OpenRawTty(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B19200);
    tio.c_cflag |= PARENB | PARODD;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// Reads until `want` bytes are in or the line stays silent for `silenceMs`.
// `lastByteMs` gets the time the last byte was read.
inline Bytes ReadAnswer(int fd, std::size_t want, int silenceMs, double* lastByteMs = nullptr) {
    Bytes got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, silenceMs) <= 0)
            break;
        std::uint8_t buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
        if (lastByteMs != nullptr)
            *lastByteMs = NowMs();
    }
    return got;
}

}  // namespace velkor::sim::testing
