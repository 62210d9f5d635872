/*
 * Owns one serial tty and guards every use of it with mutex_. Open takes an advisory flock and
 * TIOCEXCL so that a second opener is refused, then ApplyLineSettings puts the line in raw 8-bit
 * mode and checks what the driver kept. Reads never block, WriteFor polls against a deadline, and
 * WaitReadable polls without the lock while counted in waiters_. Close first signals the eventfd
 * wakeFd_, which makes a poller return kSerialNotOpen, then waits on waitersGone_ until waiters_
 * is zero before it closes the descriptor. Failures return a kSerial code and keep the errno in
 * lastErrno_.
 */
#include "velkor/platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "serial_baud.h"

namespace velkor::platform {
namespace {

// Linear search of the fixed table. A rate missing from it, such as 250000, returns false and is
// set later through termios2 instead of cfsetspeed.
bool StandardSpeed(std::uint32_t baud, speed_t* code) {
    static constexpr std::array<std::pair<std::uint32_t, speed_t>, 30> kSpeeds{{
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    }};
    for (const auto& [rate, value] : kSpeeds) {
        if (rate == baud) {
            *code = value;
            return true;
        }
    }
    return false;
}

bool ValidParity(int parity) {
    return parity == kParityNone || parity == kParityOdd || parity == kParityEven;
}

// Odd parity needs PARENB and PARODD, even parity needs only PARENB; kParityNone and any other
// value give no parity bits.
tcflag_t ParityFlags(int parity) {
    switch (parity) {
        case kParityOdd:
            return PARENB | PARODD;
        case kParityEven:
            return PARENB;
        default:
            return 0;
    }
}

// The bits checked after tcsetattr, which succeeds when any part of a request took.
constexpr tcflag_t kFormatMask = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;

// Unix98 pty slaves (the line simulator's transport) have no parity: recent
// kernels drop PARENB and refuse a request whose only change is parity.
bool IsPtySlave(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    // The majors from 136 to 143 are the ones this check treats as pty slaves; a descriptor that
    // is not a character device never counts as one.
    const unsigned int devMajor = major(st.st_rdev);
    return devMajor >= 136 && devMajor <= 143;
}

// A hung-up tty reads as end of file; poll tells it from an empty queue.
bool FdHungUp(int fd) {
    // With no events asked for and a timeout of zero, only POLLHUP, POLLERR and POLLNVAL can be
    // reported, and the call never waits.
    pollfd p{fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

using Ms = std::chrono::milliseconds;

int PollTimeout(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so 0.4 ms left gives 1 rather than 0 and a deadline not yet passed still polls.
    // The clamp to 0..60000 keeps the int cast in range, and a longer wait is done in slices by
    // the caller's loop.
    const auto left = std::chrono::ceil<Ms>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<Ms::rep>(left.count(), 0, 60'000));
}

}  // namespace

int ReadTtyBaudRate(int fd, std::uint32_t* baudRate) {
    return detail::ReadOutputBaudRate(fd, baudRate);
}

// When eventfd fails, wakeFd_ stays negative and the class runs without wake-ups: WriteFor polls
// only the tty, and Close waits for a pending WaitReadable to end on its own.
SerialPort::SerialPort() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SerialPort::~SerialPort() {
    Close();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

int SerialPort::Open(const std::string& path, std::uint32_t baudRate, int parity) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        return kSerialAlreadyOpen;
    }
    // Refuse bad settings before touching the device: a failed Open changes nothing.
    if (!ValidParity(parity) || baudRate == 0) {
        return kSerialBadArgument;
    }
    // Non-blocking open: a modem line without carrier must not hang us here.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lastErrno_ = errno;
        // EBUSY from open, as given for a tty another opener holds with TIOCEXCL, maps to
        // kSerialBusy.
        return lastErrno_ == EBUSY ? kSerialBusy : kSerialOpenFailed;
    }
    // A path that opens but is not a terminal, such as a regular file, is closed again and
    // reported as ENOTTY.
    if (!isatty(fd)) {
        lastErrno_ = ENOTTY;
        ::close(fd);
        return kSerialOpenFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by another opener: say "busy", as an exclusive tty does.
        lastErrno_ = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return lastErrno_ == EBUSY ? kSerialBusy : kSerialOpenFailed;
    }
    // TIOCEXCL makes later opens of the tty fail with EBUSY. On failure here the flock goes away
    // with the closed descriptor.
    if (ioctl(fd, TIOCEXCL) != 0) {
        lastErrno_ = errno;
        ::close(fd);
        return kSerialOpenFailed;
    }
    // fd_ is set before ApplyLineSettings because that method works on fd_. When the settings
    // fail, CloseLocked undoes the open, so a failed Open leaves the port closed.
    fd_ = fd;
    path_ = path;
    // A count left on wakeFd_ would make the first poll on the new line report the port closed, so
    // it is emptied first.
    DrainWake();
    const int rc = ApplyLineSettings(baudRate, parity);
    if (rc != kSerialOk) {
        CloseLocked();
        return rc;
    }
    return kSerialOk;
}

int SerialPort::Close() {
    // Wake an exchange call blocked in poll before waiting for its lock.
    if (wakeFd_ >= 0) {
        // WriteFor keeps mutex_ for the whole of its poll, so only this wake-up lets it return
        // kSerialNotOpen and free the lock. The count stays set until DrainWake below.
        [[maybe_unused]] const int ignored = eventfd_write(wakeFd_, 1);
    }
    std::unique_lock lock(mutex_);
    // A waiter polls the descriptor without the lock; it leaves at once on the wake-up.
    waitersGone_.wait(lock, [&] { return waiters_ == 0; });
    const int rc = CloseLocked();
    // Drained once the descriptor is gone, ready for a later Open. On a port that is not open,
    // Close returns kSerialNotOpen.
    DrainWake();
    return rc;
}

// Called with mutex_ held, by Open and by Close.
int SerialPort::CloseLocked() {
    if (fd_ < 0) {
        return kSerialNotOpen;
    }
    // Exclusive mode outlives our descriptor while others keep the tty open.
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    path_.clear();
    return kSerialOk;
}

// Reads the eventfd counter back to zero. The eventfd is non-blocking, so when the counter is
// already empty the read fails and is ignored.
void SerialPort::DrainWake() {
    if (wakeFd_ >= 0) {
        eventfd_t value = 0;
        [[maybe_unused]] const int ignored = eventfd_read(wakeFd_, &value);
    }
}

bool SerialPort::IsOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

std::uint32_t SerialPort::BaudRate() const {
    std::lock_guard lock(mutex_);
    return baudRate_;
}

int SerialPort::Parity() const {
    std::lock_guard lock(mutex_);
    return parity_;
}

// Needs fd_ open and mutex_ held. Starts from the current termios and sets raw mode with no
// software flow control and no input parity check, 8 data bits, one stop bit, no hardware flow
// control, modem lines ignored and the receiver on. baudRate_ and parity_ change only when every
// step succeeds.
int SerialPort::ApplyLineSettings(std::uint32_t baudRate, int parity) {
    // Baud 0 would mean hang-up to the driver, not a line speed.
    if (!ValidParity(parity) || baudRate == 0) {
        return kSerialBadArgument;
    }
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) {
        lastErrno_ = errno;
        return kSerialConfigFailed;
    }
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // On a pty the parity bits stay cleared whatever was asked for, yet parity_ still records the
    // request.
    if (!IsPtySlave(fd_)) {
        tio.c_cflag |= ParityFlags(parity);
    }
    // With VMIN and VTIME at 0, read returns at once with whatever is queued, possibly nothing;
    // Read depends on this.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t code{};
    const bool standard = StandardSpeed(baudRate, &code);
    // A table rate is set for both directions here. Any other rate is set through termios2 after
    // tcsetattr, because tcsetattr would otherwise write back the old speed from tio.
    if (standard) {
        cfsetspeed(&tio, code);
    }
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        lastErrno_ = errno;
        return kSerialConfigFailed;
    }
    if (!standard) {
        const int err = detail::SetCustomBaudRate(fd_, baudRate);
        if (err != 0) {
            lastErrno_ = err;
            return kSerialConfigFailed;
        }
    }
    termios check{};
    if (tcgetattr(fd_, &check) != 0) {
        lastErrno_ = errno;
        return kSerialConfigFailed;
    }
    // Only the format bits are compared, not the speed. For example, a request for even parity on
    // a driver that drops PARENB fails here with EINVAL even though tcsetattr returned 0.
    if ((check.c_cflag & kFormatMask) != (tio.c_cflag & kFormatMask)) {
        lastErrno_ = EINVAL;
        return kSerialConfigFailed;
    }
    baudRate_ = baudRate;
    parity_ = parity;
    return kSerialOk;
}

int SerialPort::SetBaudRate(std::uint32_t baudRate) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return kSerialNotOpen;
    }
    const std::uint32_t oldRate = baudRate_;
    const int rc = ApplyLineSettings(baudRate, parity_);
    // A failed apply can leave the line half changed, so the old rate is applied again. Its result
    // is dropped and the caller sees the first failure; kSerialBadArgument changes nothing and
    // needs no undo.
    if (rc == kSerialConfigFailed) {
        ApplyLineSettings(oldRate, parity_);
    }
    return rc;
}

int SerialPort::SetParity(int parity) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return kSerialNotOpen;
    }
    const int oldParity = parity_;
    const int rc = ApplyLineSettings(baudRate_, parity);
    if (rc == kSerialConfigFailed) {
        // Same undo for parity: the result for the new value is returned, not the result of the
        // restore.
        ApplyLineSettings(baudRate_, oldParity);
    }
    return rc;
}

// The output of this is the speed the driver reports, not the cached baudRate_. It is zeroed
// before the lock, so it is set on every return.
int SerialPort::ReadBackBaudRate(std::uint32_t* baudRate) const {
    *baudRate = 0;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return kSerialNotOpen;
    }
    const int err = detail::ReadOutputBaudRate(fd_, baudRate);
    if (err != 0) {
        lastErrno_ = err;
        return kSerialIoError;
    }
    return kSerialOk;
}

int SerialPort::BytesAvailable(std::size_t* count) const {
    *count = 0;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return kSerialNotOpen;
    }
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) != 0) {
        lastErrno_ = errno;
        return kSerialIoError;
    }
    *count = static_cast<std::size_t>(std::max(queued, 0));
    return kSerialOk;
}

// Never waits: with VMIN and VTIME at 0 and a non-blocking descriptor, an empty queue returns
// kSerialOk with received 0. A caller that needs data waits first with WaitReadable.
int SerialPort::Read(void* buffer, std::size_t capacity, std::size_t* received) {
    *received = 0;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return kSerialNotOpen;
    }
    if (capacity == 0) {
        return kSerialOk;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, capacity);
        if (n > 0) {
            *received = static_cast<std::size_t>(n);
            return kSerialOk;
        }
        // A zero-byte read means either an empty queue or a hang-up; only a hang-up becomes
        // kSerialIoError with EIO.
        if (n == 0) {
            if (FdHungUp(fd_)) {
                lastErrno_ = EIO;
                return kSerialIoError;
            }
            return kSerialOk;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return kSerialOk;
        }
        lastErrno_ = errno;
        return kSerialIoError;
    }
}

int SerialPort::Write(const void* data, std::size_t size, std::size_t* written) {
    std::uint32_t baud = 0;
    {
        std::lock_guard lock(mutex_);
        baud = baudRate_;
    }
    // Ten to twelve bits a character; allow twice the line time plus slack.
    const auto lineMs = baud == 0 ? 0 : (static_cast<std::uint64_t>(size) * 12 * 1000) / baud;
    // Example: 100 bytes at 9600 baud give 100*12*1000/9600 = 125 ms of line time, so the timeout
    // is 500 + 250 = 750 ms. A baud of 0 gives the bare 500 ms.
    return WriteFor(data, size, Ms(500 + 2 * static_cast<Ms::rep>(lineMs)), written);
}

int SerialPort::WriteFor(const void* data, std::size_t size, std::chrono::milliseconds timeout,
                         std::size_t* written) {
    if (written != nullptr) {
        *written = 0;
    }
    // Real time on purpose: the kernel's poll knows nothing of a virtual clock.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Held across the polls below, so no other call on the port runs until this write ends; Close
    // breaks in through wakeFd_.
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return kSerialNotOpen;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    int rc = kSerialOk;
    // Short writes and EAGAIN both go round again. The loop ends on a full write, a hard error,
    // the deadline, a close wake-up or a line error, and done reports the bytes that went out in
    // every case.
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lastErrno_ = errno;
            rc = kSerialIoError;
            break;
        }
        // Zero means the deadline has passed, and since the last write took nothing, the result is
        // kSerialTimeout.
        const int wait = PollTimeout(deadline);
        if (wait == 0) {
            rc = kSerialTimeout;
            break;
        }
        std::array<pollfd, 2> fds{{{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}}};
        // Without an eventfd only the tty is polled. An EINTR from poll simply tries the write
        // again.
        const int ready = poll(fds.data(), wakeFd_ >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR) {
            lastErrno_ = errno;
            rc = kSerialIoError;
            break;
        }
        // The wake-up is not read here, so other pollers and Close's DrainWake still see it.
        if (wakeFd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
            rc = kSerialNotOpen;
            break;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            lastErrno_ = EIO;
            rc = kSerialIoError;
            break;
        }
    }
    if (written != nullptr) {
        *written = done;
    }
    return rc;
}

// Waits for input without holding mutex_, so other calls can run meanwhile. wakeFd belongs to the
// caller: when it is readable the result is kSerialWoken, and it is not read here.
int SerialPort::WaitReadable(std::chrono::nanoseconds timeout, int wakeFd) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) {
            return kSerialNotOpen;
        }
        // Close waits for us to leave before the descriptor goes away.
        fd = fd_;
        ++waiters_;
    }
    int rc = kSerialTimeout;
    int err = 0;
    for (;;) {
        // ppoll skips a negative descriptor, so wakeFd_ or the caller's wakeFd may be -1.
        std::array<pollfd, 3> fds{{{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        // The remaining time is split for ppoll's timespec, keeping full nanosecond resolution;
        // for example, 1.5 s left becomes {1, 500000000}.
        const timespec ts{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        const int ready = ppoll(fds.data(), fds.size(), &ts, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            rc = kSerialIoError;
            break;
        }
        // The order of these checks sets the priority when several events arrive together: close
        // wake-up, then line error, then data, then the caller's wake-up.
        if ((fds[1].revents & POLLIN) != 0) {
            rc = kSerialNotOpen;
            break;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            err = EIO;
            rc = kSerialIoError;
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            rc = kSerialOk;
            break;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            rc = kSerialWoken;
            break;
        }
        // A zero return before the deadline, or events that match none of the checks above, go
        // round again with the time that is left.
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
            rc = kSerialTimeout;
            break;
        }
    }
    {
        // lastErrno_ is written only under the lock. The last waiter to leave wakes a Close that
        // is blocked on waitersGone_.
        std::lock_guard lock(mutex_);
        if (err != 0) {
            lastErrno_ = err;
        }
        if (--waiters_ == 0) {
            waitersGone_.notify_all();
        }
    }
    return rc;
}

int SerialPort::FlushInput() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return kSerialNotOpen;
    }
    // TCIFLUSH drops received bytes not yet read; output is left untouched.
    if (tcflush(fd_, TCIFLUSH) != 0) {
        lastErrno_ = errno;
        return kSerialIoError;
    }
    return kSerialOk;
}

bool SerialPort::HungUp() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && FdHungUp(fd_);
}

bool SerialPort::IsOpenOn(const std::string& path) const {
    std::lock_guard lock(mutex_);
    struct stat open {};
    struct stat named {};
    // True when the open descriptor and the path name the same device node: the same st_rdev and
    // the same inode on the same filesystem. A path removed or recreated since Open gives false.
    return fd_ >= 0 && fstat(fd_, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_rdev == named.st_rdev && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// The errno of the most recent failure any call recorded; successful calls never clear it.
int SerialPort::LastSystemError() const {
    std::lock_guard lock(mutex_);
    return lastErrno_;
}

}  // namespace velkor::platform
