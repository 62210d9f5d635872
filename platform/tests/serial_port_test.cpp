/*
 * Drives SerialPort against a pseudo-terminal. The fixture opens a pty pair, the port opens the
 * slave by its path, and the test reads and writes the master to play the device on the line. The
 * tests cover open and close states, exclusive access, raw termios settings, byte transparency,
 * non-blocking reads and queue counts, baud and parity changes, write timeouts and wake-ups of a
 * blocked wait. TearDown closes the port first, then the master, then the slave.
 */
#include "velkor/platform/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// A pseudo-terminal: the port under test opens the slave by name, the test
// plays the far end of the line on the master.
class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        char name[128] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
        // The master is non-blocking, so a read after poll never stalls the test, and a write into
        // a full pty fails instead of blocking.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        port_.Close();
        CloseMaster();
        if (slave_ >= 0) {
            close(slave_);
        }
    }
    // Resets master_ to -1 after closing, so TearDown does not close it again after a test has
    // already hung up the far end.
    void CloseMaster() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

    // Defaults to 19200 baud with odd parity; on failure the assertion message carries the port's
    // last system error.
    void OpenPort(std::uint32_t baud = 19200, int parity = kParityOdd) {
        ASSERT_EQ(port_.Open(path_, baud, parity), kSerialOk) << port_.LastSystemError();
    }

    void SendFromFarEnd(const Bytes& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Collects bytes until count have arrived or five seconds have passed. The 100 ms poll lets
    // the deadline be checked even when nothing comes, and a short result is left for the caller's
    // comparison to report.
    Bytes ReceiveAtFarEnd(std::size_t count) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            unsigned char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
            }
        }
        return got;
    }

    // The pty delivers input asynchronously; wait until `count` bytes are queued.
    std::size_t WaitQueued(std::size_t count) {
        // Each round waits up to 100 ms for input, then asks how many bytes are queued; the count
        // falls short of count only when the five-second deadline passes.
        std::size_t queued = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            EXPECT_EQ(port_.WaitReadable(100ms) == kSerialIoError, false);
            EXPECT_EQ(port_.BytesAvailable(&queued), kSerialOk);
            if (queued >= count) {
                break;
            }
            std::this_thread::yield();
        }
        return queued;
    }

    // Reads the slave's termios directly, so tests see what was actually applied to the line, not
    // what the port remembers.
    termios SlaveSettings() {
        termios tio{};
        EXPECT_EQ(tcgetattr(slave_, &tio), 0);
        return tio;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    SerialPort port_;
};

TEST_F(Pty, OpenAndCloseAnswerTheirStates) {
    OpenPort();
    EXPECT_TRUE(port_.IsOpen());
    EXPECT_EQ(port_.Path(), path_);
    // A second Open on an open port is refused without closing it, and a Close on a closed port
    // answers kSerialNotOpen.
    EXPECT_EQ(port_.Open(path_, 19200, kParityOdd), kSerialAlreadyOpen);
    EXPECT_EQ(port_.Close(), kSerialOk);
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(port_.Close(), kSerialNotOpen);
    // Reopening works: exclusive mode and the lock went with the descriptor.
    OpenPort();
}

TEST_F(Pty, SecondOpenerIsRefused) {
    OpenPort();
    SerialPort other;
    // A second SerialPort on the same path gets kSerialBusy while the first one holds it, and
    // succeeds once the first has closed.
    EXPECT_EQ(other.Open(path_, 19200, kParityOdd), kSerialBusy);
    EXPECT_FALSE(other.IsOpen());
    port_.Close();
    EXPECT_EQ(other.Open(path_, 19200, kParityOdd), kSerialOk);
}

TEST_F(Pty, OpenFailures) {
    // /dev/null opens but is not a terminal, so it must fail like a missing path; parity codes
    // outside the known ones and a zero baud are bad arguments.
    const struct {
        std::string path;
        std::uint32_t baud;
        int parity;
        int expected;
    } cases[] = {
        {"/nonexistent/tty", 19200, kParityNone, kSerialOpenFailed},
        {"/dev/null", 19200, kParityNone, kSerialOpenFailed},  // not a terminal
        {path_, 19200, 3, kSerialBadArgument},
        {path_, 19200, -1, kSerialBadArgument},
        {path_, 0, kParityNone, kSerialBadArgument},
    };
    for (const auto& c : cases) {
        SerialPort port;
        EXPECT_EQ(port.Open(c.path, c.baud, c.parity), c.expected) << c.path << " " << c.parity;
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST_F(Pty, OperationsOnAClosedPortAnswerNotOpen) {
    // The outputs start at nonzero values, so the test can see that a closed port sets them to
    // zero.
    std::size_t n = 1;
    std::uint32_t baud = 1;
    unsigned char byte = 0;
    EXPECT_EQ(port_.BytesAvailable(&n), kSerialNotOpen);
    EXPECT_EQ(n, 0U);
    EXPECT_EQ(port_.Read(&byte, 1, &n), kSerialNotOpen);
    EXPECT_EQ(port_.Write(&byte, 1, &n), kSerialNotOpen);
    EXPECT_EQ(port_.WaitReadable(0ms), kSerialNotOpen);
    EXPECT_EQ(port_.FlushInput(), kSerialNotOpen);
    EXPECT_EQ(port_.SetBaudRate(9600), kSerialNotOpen);
    EXPECT_EQ(port_.SetParity(kParityEven), kSerialNotOpen);
    EXPECT_EQ(port_.ReadBackBaudRate(&baud), kSerialNotOpen);
    EXPECT_EQ(baud, 0U);
}

TEST_F(Pty, RawModeSettings) {
    OpenPort(19200, kParityNone);
    const termios tio = SlaveSettings();
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS | PARENB), 0U);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0U);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
    EXPECT_EQ(tio.c_oflag & OPOST, 0U);
    // With VMIN and VTIME at zero, a read returns at once with whatever is queued, which the
    // non-blocking read tests depend on.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST_F(Pty, EveryByteValuePassesUnchangedBothWays) {
    OpenPort();
    // All 256 values, led by those a cooked line would eat or rewrite:
    // NUL, XON, XOFF, CR, LF, ^C, ^Z, DEL, 0xFF.
    Bytes bytes = {0x00, 0x11, 0x13, 0x0D, 0x0A, 0x03, 0x1A, 0x7F, 0xFF};
    // After the nine special bytes, all 256 values from 0 to 255 follow, giving 265 bytes in all.
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    bytes.insert(bytes.end(), all.begin(), all.end());

    std::size_t written = 0;
    ASSERT_EQ(port_.Write(bytes.data(), bytes.size(), &written), kSerialOk);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(ReceiveAtFarEnd(bytes.size()), bytes);

    SendFromFarEnd(bytes);
    ASSERT_EQ(WaitQueued(bytes.size()), bytes.size());
    // The buffer has 16 spare bytes, so any extra byte the port delivered would show up in the
    // exact comparison below.
    Bytes got(bytes.size() + 16);
    std::size_t received = 0;
    ASSERT_EQ(port_.Read(got.data(), got.size(), &received), kSerialOk);
    ASSERT_LE(received, got.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(received)), bytes);
}

TEST_F(Pty, CountsAndReadsWhatIsQueuedWithoutBlocking) {
    OpenPort();
    // Both outputs start at 1, so a zero result must have been written by the port.
    std::size_t queued = 1;
    std::size_t received = 1;
    unsigned char buf[16] = {};
    EXPECT_EQ(port_.BytesAvailable(&queued), kSerialOk);
    EXPECT_EQ(queued, 0U);
    EXPECT_EQ(port_.Read(buf, sizeof buf, &received), kSerialOk);
    EXPECT_EQ(received, 0U);
    EXPECT_EQ(port_.WaitReadable(1ms), kSerialTimeout);

    SendFromFarEnd({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(WaitQueued(10), 10U);
    EXPECT_EQ(port_.WaitReadable(0ms), kSerialOk);
    // A short read takes the first four bytes and leaves six queued, and the next read returns
    // exactly those six in order.
    EXPECT_EQ(port_.Read(buf, 4, &received), kSerialOk);
    EXPECT_EQ(received, 4U);
    EXPECT_EQ(port_.BytesAvailable(&queued), kSerialOk);
    EXPECT_EQ(queued, 6U);
    EXPECT_EQ(port_.Read(buf, sizeof buf, &received), kSerialOk);
    EXPECT_EQ(Bytes(buf, buf + received), (Bytes{5, 6, 7, 8, 9, 10}));
}

TEST_F(Pty, FlushInputDropsQueuedBytesOnly) {
    OpenPort();
    SendFromFarEnd({0xAA, 0xBB, 0xCC, 0xDD});
    ASSERT_EQ(WaitQueued(4), 4U);
    // The flush discards the four queued bytes; a byte sent afterwards still arrives, so the port
    // stays usable after a flush.
    EXPECT_EQ(port_.FlushInput(), kSerialOk);
    std::size_t queued = 1;
    EXPECT_EQ(port_.BytesAvailable(&queued), kSerialOk);
    EXPECT_EQ(queued, 0U);

    SendFromFarEnd({0x42});
    ASSERT_EQ(WaitQueued(1), 1U);
    unsigned char byte = 0;
    std::size_t received = 0;
    EXPECT_EQ(port_.Read(&byte, 1, &received), kSerialOk);
    EXPECT_EQ(byte, 0x42);
}

TEST_F(Pty, StandardAndCustomBaudRates) {
    OpenPort();
    // Rates with a termios constant are also checked against the slave's output speed; the others,
    // marked B0, are checked only through ReadBackBaudRate.
    const struct {
        std::uint32_t baud;
        speed_t code;  // B0 for rates without a constant
    } cases[] = {
        {9600, B9600}, {19200, B19200}, {115200, B115200}, {4000000, B4000000},
        {250000, B0},  {31250, B0},     {14400, B0},       {1234567, B0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(port_.SetBaudRate(c.baud), kSerialOk) << c.baud;
        EXPECT_EQ(port_.BaudRate(), c.baud);
        std::uint32_t readBack = 0;
        EXPECT_EQ(port_.ReadBackBaudRate(&readBack), kSerialOk);
        EXPECT_EQ(readBack, c.baud);
        if (c.code != B0) {
            EXPECT_EQ(cfgetospeed(&static_cast<const termios&>(SlaveSettings())), c.code);
        }
    }
    // A zero rate is refused, and the last rate set, 1234567, stays in place.
    EXPECT_EQ(port_.SetBaudRate(0), kSerialBadArgument);
    EXPECT_EQ(port_.BaudRate(), 1234567U);
}

TEST_F(Pty, ParityCodes) {
    // Opens at a custom rate of 250000, so the loop can show that each parity change leaves it
    // unchanged.
    OpenPort(250000, kParityNone);
    for (int parity : {kParityOdd, kParityEven, kParityNone}) {
        ASSERT_EQ(port_.SetParity(parity), kSerialOk);
        EXPECT_EQ(port_.Parity(), parity);
        // A pty has no parity: the code is kept, the line carries plain bytes.
        EXPECT_EQ(SlaveSettings().c_cflag & PARENB, 0U);
        // A parity change keeps a custom speed.
        std::uint32_t readBack = 0;
        EXPECT_EQ(port_.ReadBackBaudRate(&readBack), kSerialOk);
        EXPECT_EQ(readBack, 250000U);
    }
    ASSERT_EQ(port_.SetParity(kParityEven), kSerialOk);
    // Codes 3, -1 and 100 are refused and leave in place the even parity set just before.
    for (int bad : {3, -1, 100}) {
        EXPECT_EQ(port_.SetParity(bad), kSerialBadArgument);
        EXPECT_EQ(port_.Parity(), kParityEven);
    }
}

TEST_F(Pty, StalledWriteEndsWithTimeout) {
    OpenPort();
    // Nobody reads the far end, so the pty fills up.
    const Bytes big(1 << 20, 0x55);
    std::size_t written = 0;
    // One megabyte of 0x55 goes out while nobody reads the far end, so WriteFor gives up after 50
    // ms with a partial count, above zero and below the full size.
    EXPECT_EQ(port_.WriteFor(big.data(), big.size(), 50ms, &written), kSerialTimeout);
    EXPECT_GT(written, 0U);
    EXPECT_LT(written, big.size());
}

TEST_F(Pty, CloseWakesAWaitingReader) {
    OpenPort();
    int result = kSerialOk;
    // The waiter asks for 60 seconds; Close from this thread must end the wait early with
    // kSerialNotOpen.
    std::thread waiter([&] { result = port_.WaitReadable(60s); });
    port_.Close();
    waiter.join();
    EXPECT_EQ(result, kSerialNotOpen);
    // The wake-up does not linger into the next session.
    OpenPort();
    // After reopening, a 1 ms wait times out, showing that the close's wake-up was not carried
    // into the new session.
    EXPECT_EQ(port_.WaitReadable(1ms), kSerialTimeout);
}

TEST_F(Pty, AWaitEndsOnTheCallersWakeUpAndHoldsNothingUp) {
    OpenPort();
    // A non-blocking eventfd serves as the caller's own wake-up descriptor, which is passed to
    // WaitReadable.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    int result = kSerialOk;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        result = port_.WaitReadable(60s, wake);
    });
    // Spins until the thread has started, then sleeps briefly so the thread is probably inside its
    // wait before the reconfiguration and the wake-up.
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // most likely in its poll by now
    // The port can be reconfigured while a reader waits on it.
    EXPECT_EQ(port_.SetBaudRate(38400), kSerialOk);
    // Writing 1 makes the eventfd readable, which must end the wait with kSerialWoken.
    EXPECT_EQ(eventfd_write(wake, 1), 0);
    waiter.join();
    EXPECT_EQ(result, kSerialWoken);
    // Bytes win over the wake-up; without either the wait runs out.
    SendFromFarEnd({0x42});
    ASSERT_EQ(WaitQueued(1), 1U);
    // The eventfd has not been read since the earlier write, so it is still signalled here; the
    // flush and the eventfd_read below clear both sources before the final wait.
    EXPECT_EQ(port_.WaitReadable(60s, wake), kSerialOk);
    ASSERT_EQ(port_.FlushInput(), kSerialOk);
    eventfd_t value = 0;
    eventfd_read(wake, &value);
    EXPECT_EQ(port_.WaitReadable(1ms, wake), kSerialTimeout);
    close(wake);
}

TEST_F(Pty, HangUpOfTheFarEndIsAnError) {
    OpenPort();
    // Closing the master hangs up the line, and both a read and a wait on the slave must then
    // report kSerialIoError.
    CloseMaster();
    unsigned char buf[4];
    std::size_t received = 0;
    EXPECT_EQ(port_.Read(buf, sizeof buf, &received), kSerialIoError);
    EXPECT_EQ(port_.WaitReadable(10ms), kSerialIoError);
}

}  // namespace
}  // namespace velkor::platform
