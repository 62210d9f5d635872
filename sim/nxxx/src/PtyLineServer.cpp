#include "sim/nxxx/PtyLineServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "velkor/platform/clock.h"
#include "velkor/platform/port_map.h"
#include "velkor/platform/serial_port.h"

namespace velkor::sim {

namespace {

// The longest request a master sends: 7 header bytes, 2048 data bytes, CRC.
constexpr std::size_t kMaxRequest = 7 + 2048 + 2;

struct Pending {
    double dueMs;
    std::uint8_t byte;
};

// Bytes sent at one rate and sampled at another: a deterministic scramble
// that never leaves a frame intact.
// A device on a real line answers within its own time whatever the host is
// doing; a starved simulator would lose answers to the master's silence limit.
// Where the system allows it, the serving thread runs at the lowest real-time
// priority (it only ever sleeps in poll); elsewhere it stays as it is.
void PreferServingThread() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void Garble(Bytes& bytes) {
    std::uint8_t noise = 0x5D;
    for (auto& b : bytes) {
        noise = static_cast<std::uint8_t>(noise * 73 + 41);
        b = static_cast<std::uint8_t>(b ^ (noise | 1));
    }
}

// Poll timeout for a deadline, to the microsecond (rounded up, so that the
// wait never ends early and spins): a byte or an answer falls due between
// two milliseconds as often as on one. Null: no deadline.
const timespec* TimeoutUntil(double deadlineMs, double nowMs, timespec* out) {
    if (deadlineMs == std::numeric_limits<double>::infinity())
        return nullptr;
    const double us = std::clamp(std::ceil((deadlineMs - nowMs) * 1000), 0.0, 60e6);
    const auto whole = static_cast<long long>(us);
    out->tv_sec = static_cast<time_t>(whole / 1'000'000);
    out->tv_nsec = static_cast<long>(whole % 1'000'000 * 1000);
    return out;
}

}  // namespace

PtyLineServer::PtyLineServer(SimLine& line) : line_(line) {}

PtyLineServer::~PtyLineServer() {
    Stop();
}

int PtyLineServer::Start(unsigned com, const std::string& folder) {
    Stop();
    error_.clear();
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        error_ = std::string("openpty: ") + std::strerror(errno);
        return -1;
    }
    tty_ = name;
    termios tio{};
    if (tcgetattr(slave_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
    }
    const int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        error_ = std::string("eventfd: ") + std::strerror(errno);
        CloseAll();
        return -1;
    }
    // Without the watch the server still serves; only a dead opener's claim stays.
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ >= 0 &&
        inotify_add_watch(watch_, tty_.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close(watch_);
        watch_ = -1;
    }
    openers_ = 0;
    const std::string dir = folder.empty() ? platform::PortsFolder() : folder;
    if (link_.Publish(dir, com, tty_, error_) != 0) {
        CloseAll();
        return -1;
    }
    thread_ = std::thread([this] { Serve(); });
    return 0;
}

void PtyLineServer::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wake_, &one, sizeof one);
        thread_.join();
    }
    link_.Remove();
    CloseAll();
}

void PtyLineServer::CloseAll() {
    for (int* fd : {&master_, &slave_, &wake_, &watch_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    tty_.clear();
}

std::uint32_t PtyLineServer::ProgramBaudRate() const {
    // Asked on the slave side we hold open: it shares the program's settings
    // (Linux answers the same on the master side, which other systems may not).
    std::uint32_t rate = 0;
    return platform::ReadTtyBaudRate(slave_, &rate) == 0 ? rate : 0;
}

void PtyLineServer::TakeOpenEvents() {
    alignas(inotify_event) char buf[4096];
    bool lastClosed = false;
    for (;;) {
        const ssize_t got = read(watch_, buf, sizeof buf);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                // Counts lost: rather keep a dead program's claim than take a live one's.
                close(watch_);
                watch_ = -1;
                return;
            }
            if ((e->mask & IN_OPEN) != 0)
                ++openers_;
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && openers_ > 0)
                lastClosed = --openers_ == 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    // Only once every pending open is counted: a program that closes and opens
    // again at once keeps its new claim.
    if (lastClosed && openers_ == 0)
        ioctl(slave_, TIOCNXCL);
}

void PtyLineServer::Serve() {
    PreferServingThread();
    constexpr double kNever = std::numeric_limits<double>::infinity();
    Bytes request;
    bool overlong = false;  // a babbling master: dropped up to the next silence
    double firstRxMs = 0;
    double lastRxMs = 0;
    std::deque<Pending> out;
    bool readable = true;  // false after a read error, until the next wake-up
    // The earliest moment the last wait can have looked at the tty: a request
    // found later came after it.
    double lookedMs = platform::SteadyMilliseconds();

    for (;;) {
        // Read every round: the line's baud rate may change while it serves.
        const double charMs = line_.CharMs();
        const double gapMs = line_.FrameGapMs();
        double now = platform::SteadyMilliseconds();
        double deadline = kNever;
        if (!request.empty())
            deadline = lastRxMs + gapMs;
        if (!out.empty())
            deadline = std::min(deadline, out.front().dueMs);
        if (!readable)
            deadline = std::min(deadline, now + 10);
        // Idle, it still wakes every kIdleBeatMs, so that it knows how long the
        // host kept it from looking at the line: a request read after a longer
        // wait may have waited for it (nothing else tells when its bytes came).
        const double wakeBy = std::min(deadline, now + kIdleBeatMs);

        pollfd fds[3] = {{wake_, POLLIN, 0},
                         {master_, static_cast<short>(readable ? POLLIN : 0), 0},
                         {watch_, POLLIN, 0}};
        timespec timeout{};
        const double enteredMs = now;
        const int rc =
            ppoll(fds, watch_ >= 0 ? 3 : 2, TimeoutUntil(wakeBy, now, &timeout), nullptr);
        if (rc < 0 && errno != EINTR)
            return;
        if ((fds[0].revents & POLLIN) != 0)
            return;
        readable = true;
        if ((fds[2].revents & POLLIN) != 0)
            TakeOpenEvents();

        now = platform::SteadyMilliseconds();
        bool late = deadline != kNever && now - deadline >= kLateMs;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            holding_.store(true);  // before the tty's queue empties into `request`
            std::uint8_t buf[512];
            for (;;) {
                const ssize_t got = read(master_, buf, sizeof buf);
                if (got > 0) {
                    // A new request found long after the thread last looked.
                    if (request.empty() && now - lookedMs >= kIdleBeatMs + kLateMs)
                        late = true;
                    if (request.empty())
                        firstRxMs = now;
                    lastRxMs = now;
                    request.insert(request.end(), buf, buf + got);
                    if (request.size() > kMaxRequest) {
                        overlong = true;
                        request.assign(1, 0);  // keeps the silence timer running
                    }
                    continue;
                }
                if (got < 0 && errno != EAGAIN && errno != EINTR)
                    readable = false;
                break;
            }
        }

        if (late)
            ++lateServes_;
        // The wait took the tty's state as it ended, which is not now: a host
        // that held the thread up between the two must not make a request
        // that came meanwhile look fresh. A wait that ran out ended at its
        // time or later; any other, after it began.
        lookedMs = rc == 0 ? std::max(enteredMs, wakeBy) : enteredMs;

        if (!request.empty() && now - lastRxMs >= gapMs) {
            // The request occupied the line for its length in characters; the
            // devices answer only once it has ended and the line's gap has
            // passed. Counted from the last byte, not from now: a server that
            // woke late must not add its own delay to the device's.
            const double requestEnd = std::max(
                lastRxMs + gapMs, firstRxMs + static_cast<double>(request.size()) * charMs);
            auto chunks = overlong ? std::vector<AnswerChunk>{} : line_.Transact(request);
            // A program at another rate hears the answer as noise.
            if (const std::uint32_t rate = ProgramBaudRate();
                !chunks.empty() && rate != 0 && rate != line_.Settings().baud) {
                ++baudMismatches_;
                for (auto& chunk : chunks)
                    Garble(chunk.bytes);
            }
            std::size_t answerBytes = 0;
            for (const auto& chunk : chunks)
                answerBytes += chunk.bytes.size();
            // A master that keeps asking faster than the line can answer.
            if (out.size() + answerBytes > SimLine::kMaxPendingBytes) {
                dropped_ += answerBytes;
                chunks.clear();
            }
            for (const auto& chunk : chunks) {
                for (std::size_t i = 0; i < chunk.bytes.size(); ++i)
                    out.push_back({requestEnd + chunk.startMs + static_cast<double>(i + 1) * charMs,
                                   chunk.bytes[i]});
            }
            request.clear();
            overlong = false;
        }

        Bytes due;
        while (!out.empty() && out.front().dueMs <= now) {
            due.push_back(out.front().byte);
            out.pop_front();
        }
        if (!due.empty()) {
            const ssize_t put = write(master_, due.data(), due.size());
            // Nobody reading the tty: the bytes are lost, as on a real line.
            const std::size_t written = put > 0 ? static_cast<std::size_t>(put) : 0;
            dropped_ += due.size() - written;
        }
        pending_.store(out.size());
        holding_.store(!request.empty());
    }
}

bool PtyLineServer::Settled() const {
    int unread = 0;
    if (master_ >= 0 && ioctl(master_, FIONREAD, &unread) != 0)
        unread = 0;
    return unread == 0 && !holding_.load() && pending_.load() == 0;
}

}  // namespace velkor::sim
