// A serial port in raw, non-blocking mode: 8 data bits, one stop bit, no flow
// control, parity none/odd/even, any baud rate the driver accepts. Reads never
// block; writes push every byte out within a bound; WaitReadable blocks until a
// byte is queued, for callers that prefer that to polling.
//
// The port is opened exclusively: TIOCEXCL keeps other unprivileged openers out
// and an flock(LOCK_EX) on the device keeps out every cooperating process,
// including privileged ones.
//
// Thread use: one thread may exchange (Read, Write, WaitReadable...) while
// another opens, reconfigures or closes; Close wakes a waiting exchange call at
// once, and the exchange call then answers kSerialNotOpen. WaitReadable holds no
// lock while it waits, so a reconfiguration is never held up by it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace velkor::platform {

// Result codes of SerialPort. Every failure is negative.
inline constexpr int kSerialOk = 0;
inline constexpr int kSerialNotOpen = -1;       // closed, or closed while waiting
inline constexpr int kSerialAlreadyOpen = -2;   // Open on an open port
inline constexpr int kSerialOpenFailed = -3;    // missing device, no permission, not a tty
inline constexpr int kSerialBusy = -4;          // another opener holds the port
inline constexpr int kSerialConfigFailed = -5;  // the driver refused the line settings
inline constexpr int kSerialBadArgument = -6;   // parity code or baud rate not supported
inline constexpr int kSerialIoError = -7;       // read, write or status call failed, hang-up
inline constexpr int kSerialTimeout = -8;       // nothing to read in time, or a write stalled
inline constexpr int kSerialWoken = -9;         // the caller's wake-up descriptor ended the wait

// Parity codes, numbered as the suite's settings store them.
inline constexpr int kParityNone = 0;
inline constexpr int kParityOdd = 1;
inline constexpr int kParityEven = 2;

// The output speed set on any open tty descriptor, standard and custom rates
// alike; 0 or the errno of the failed call. On the master side of a
// pseudo-terminal it is the speed the program on the other side set.
int ReadTtyBaudRate(int fd, std::uint32_t* baudRate);

class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `path` exclusively and sets the line to `baudRate` and `parity`.
    // On any failure the port stays closed. The input queue is left as found;
    // callers flush it when they want a clean start.
    int Open(const std::string& path, std::uint32_t baudRate, int parity);
    int Close();
    bool IsOpen() const;
    const std::string& Path() const { return path_; }

    // Both keep the other line settings. On failure the previous settings stay.
    int SetBaudRate(std::uint32_t baudRate);
    int SetParity(int parity);
    std::uint32_t BaudRate() const;
    int Parity() const;
    // The output speed the driver reports now (standard and custom rates alike).
    int ReadBackBaudRate(std::uint32_t* baudRate) const;

    // Number of received bytes waiting in the input queue.
    int BytesAvailable(std::size_t* count) const;
    // Takes up to `capacity` queued bytes; never blocks. *received may be 0.
    int Read(void* buffer, std::size_t capacity, std::size_t* received);
    // Writes all `size` bytes. Stalls longer than 500 ms plus twice the line
    // time of `size` bytes give kSerialTimeout; *written tells how far it got.
    int Write(const void* data, std::size_t size, std::size_t* written = nullptr);
    int WriteFor(const void* data, std::size_t size, std::chrono::milliseconds timeout,
                 std::size_t* written = nullptr);
    // kSerialOk once at least one byte is queued, kSerialTimeout after `timeout`
    // (to the nanosecond), kSerialWoken as soon as `wakeFd` (if not -1) is readable.
    int WaitReadable(std::chrono::nanoseconds timeout, int wakeFd = -1);
    // Drops every received byte not yet read.
    int FlushInput();

    // True when the open port's device has hung up (a USB adapter unplugged,
    // a pseudo-terminal whose other side closed): it never works again, even
    // when the device comes back. False while closed.
    bool HungUp() const;
    // True when `path` names the very device the port holds open now.
    bool IsOpenOn(const std::string& path) const;

    // errno of the last failed system call, for log lines.
    int LastSystemError() const;

private:
    int ApplyLineSettings(std::uint32_t baudRate, int parity);
    int CloseLocked();
    void DrainWake();

    mutable std::mutex mutex_;
    std::condition_variable waitersGone_;
    int waiters_ = 0;  // WaitReadable calls polling fd_ without the lock
    int fd_ = -1;
    int wakeFd_ = -1;  // eventfd signalled by Close to end waits early
    std::string path_;
    std::uint32_t baudRate_ = 0;
    int parity_ = kParityNone;
    mutable int lastErrno_ = 0;
};

}  // namespace velkor::platform
