/*
 * Gives a master an in-process serial port backed by a SimLine. Write hands the request to the
 * line at once and queues each answer byte with the steady-clock time it would finish arriving,
 * based on the line's character time. Read, Available, Purge and InFlight split that queue at the
 * current time into arrived bytes and bytes still in flight. The two Wait methods sleep on the
 * caller's WakeEvent until a byte or a burst is due. lineFreeMs_ carries the half-duplex wire's
 * busy time from one Write to the next, and all queue state sits behind mutex_.
 */
#include "sim/nxxx/SimInProcessPort.h"

#include <algorithm>
#include <chrono>

#include "velkor/platform/clock.h"

namespace velkor::sim {

SimInProcessPort::SimInProcessPort(SimLine& line) : line_(line) {}

int SimInProcessPort::Write(const std::uint8_t* data, std::size_t n) {
    {
        std::lock_guard lock(mutex_);
        if (failing_)
            return -1;
    }
    // The line is consulted outside our lock: it has a lock of its own.
    const double charMs = line_.CharMs();
    std::vector<AnswerChunk> chunks = line_.Transact(data, n);
    std::lock_guard lock(mutex_);
    // Half duplex: a request waits for whatever is still on the line.
    const double now = platform::SteadyMilliseconds();
    // Example at 9600 baud, where charMs ≈ 1.146: an 8-byte request written at now = 100 onto a
    // free wire ends at ≈ 109.17. If an earlier answer kept lineFreeMs_ at 120, the request ends
    // at ≈ 129.17 instead.
    const double requestEnd = std::max(now, lineFreeMs_) + static_cast<double>(n) * charMs;
    lineFreeMs_ = requestEnd;
    // The whole answer is counted before anything is queued, so a write that would pass
    // kMaxPendingBytes drops every chunk and the queue never holds part of an answer.
    std::size_t answerBytes = 0;
    for (const auto& chunk : chunks)
        answerBytes += chunk.bytes.size();
    // A master that writes without reading: its queue stays bounded.
    if (queue_.size() + answerBytes > SimLine::kMaxPendingBytes)
        chunks.clear();
    for (const auto& chunk : chunks) {
        for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
            // A byte counts as arrived once its own character time has passed. For the request
            // above, byte 0 of a chunk starting 1 ms later arrives at ≈ 109.17 + 1 + 1.146 ≈
            // 111.32.
            const double at = requestEnd + chunk.startMs + static_cast<double>(i + 1) * charMs;
            queue_.push_back({at, chunk.bytes[i]});
            // The wire stays busy until the last answer byte, so the next Write's request waits
            // behind it.
            lineFreeMs_ = std::max(lineFreeMs_, at);
        }
    }
    // Chunks of one answer never overlap, but keep arrival order whatever they say.
    std::stable_sort(queue_.begin(), queue_.end(),
                     [](const Pending& a, const Pending& b) { return a.arrivalMs < b.arrivalMs; });
    // A write that is not failing reports all n bytes taken, even when its answer was dropped.
    return static_cast<int>(n);
}

// Must be called with mutex_ held. It relies on the stable sort in Write to keep arrivalMs
// non-decreasing.
std::deque<SimInProcessPort::Pending>::iterator SimInProcessPort::ArrivedEnd(double now) {
    // The queue is in arrival order: what has arrived is a prefix of it.
    return std::partition_point(queue_.begin(), queue_.end(),
                                [now](const Pending& p) { return p.arrivalMs <= now; });
}

int SimInProcessPort::Available() {
    std::lock_guard lock(mutex_);
    if (failing_)
        return -1;
    const double now = platform::SteadyMilliseconds();
    return static_cast<int>(ArrivedEnd(now) - queue_.begin());
}

int SimInProcessPort::Read(std::uint8_t* out, std::size_t max) {
    std::lock_guard lock(mutex_);
    if (failing_)
        return -1;
    const double now = platform::SteadyMilliseconds();
    std::size_t n = 0;
    // Takes arrived bytes from the front in order and stops at max, leaving the rest for the next
    // call.
    while (n < max && !queue_.empty() && queue_.front().arrivalMs <= now) {
        out[n++] = queue_.front().byte;
        queue_.pop_front();
    }
    return static_cast<int>(n);
}

void SimInProcessPort::Purge() {
    std::lock_guard lock(mutex_);
    const double now = platform::SteadyMilliseconds();
    // Discards only bytes that have arrived, and failing_ is not checked. Bytes still in flight
    // arrive after the purge, as they would on a wire.
    while (!queue_.empty() && queue_.front().arrivalMs <= now)
        queue_.pop_front();
}

void SimInProcessPort::SetFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

std::size_t SimInProcessPort::InFlight() {
    std::lock_guard lock(mutex_);
    const double now = platform::SteadyMilliseconds();
    return static_cast<std::size_t>(queue_.end() - ArrivedEnd(now));
}

void SimInProcessPort::WaitForArrival(platform::Nanoseconds timeout, platform::WakeEvent& wake) {
    double untilMs = std::chrono::duration<double, std::milli>(timeout).count();
    {
        std::lock_guard lock(mutex_);
        const double now = platform::SteadyMilliseconds();
        if (!failing_ && !queue_.empty())
            untilMs = std::min(untilMs, queue_.front().arrivalMs - now);
    }
    if (untilMs > 0)
        wake.WaitFor(std::chrono::ceil<platform::Nanoseconds>(
            std::chrono::duration<double, std::milli>(untilMs)));
}

void SimInProcessPort::WaitForBurst(platform::Nanoseconds timeout, platform::Nanoseconds pause,
                                    platform::WakeEvent& wake) {
    double untilMs = std::chrono::duration<double, std::milli>(timeout).count();
    const double pauseMs = std::chrono::duration<double, std::milli>(pause).count();
    {
        std::lock_guard lock(mutex_);
        const double now = platform::SteadyMilliseconds();
        // Bytes waiting to be read end the wait at once, as in WaitForArrival.
        if (!failing_ && !queue_.empty()) {
            auto it = queue_.begin();
            double lastMs = it->arrivalMs;
            // Walks the first burst: a byte closer than pauseMs to the one before it belongs to
            // the burst. With pauseMs = 2 and arrivals at 10, 11, 12 and 20, lastMs ends at 12.
            for (++it; it != queue_.end() && it->arrivalMs - lastMs < pauseMs; ++it)
                lastMs = it->arrivalMs;
            // If nothing has arrived yet, the wait ends at the burst's last byte or at the
            // timeout, whichever comes first.
            untilMs = queue_.front().arrivalMs <= now ? 0 : std::min(untilMs, lastMs - now);
        }
    }
    if (untilMs > 0)
        wake.WaitFor(std::chrono::ceil<platform::Nanoseconds>(
            std::chrono::duration<double, std::milli>(untilMs)));
}

}  // namespace velkor::sim
