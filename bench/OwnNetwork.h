// Benchmarks that serve converters make a network namespace of their own when
// they may, so no port of the machine is touched.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// A new network namespace for the process, its loopback up. Call before any
// thread starts (threads keep the namespace they were made in).
inline bool OwnNetwork() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up =
        ioctl(fd, SIOCGIFFLAGS, &r) == 0 &&
        (r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP), ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    close(fd);
    return up;
}
