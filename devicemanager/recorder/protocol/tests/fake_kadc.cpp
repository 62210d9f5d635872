/*
 * Implements the scripted KADC. Each send copies the 512-byte block and records its size and code
 * under one mutex. It then takes its result from send_rc by 0-based index and, when that result is
 * 0, lets responder queue replies. Each receive pops the next queued reply or times out. The
 * exclusive open counts concurrent holders and their peak, and logging_clock writes every sleep
 * into the same call log.
 */
#include "fake_kadc.h"

#include <algorithm>
#include <cstring>

namespace velkor::recorder::testing {

// length is set apart from payload, so a reply may claim more bytes than it carries. Payload bytes
// past kCommandPayloadSize are cut off.
SR_COMMAND_BLOCK Reply(std::uint16_t code, std::uint16_t status, std::uint32_t length,
                       const std::vector<std::uint8_t>& payload) {
    SR_COMMAND_BLOCK b;
    b.SetCode(code);
    b.SetStatus(status);
    b.SetLength(length);
    std::copy_n(payload.begin(), std::min(payload.size(), kCommandPayloadSize),
                b.data() + kCommandHeaderSize);
    return b;
}

std::int32_t fake_kadc::KOpen(std::int32_t, std::int32_t) {
    Log("KOpen");
    return open_rc;
}

std::int32_t fake_kadc::KClose(std::int32_t, std::int32_t) {
    Log("KClose");
    return 0;
}

std::int32_t fake_kadc::KExclusive1Open(std::int32_t, std::int32_t) {
    Log("KExclusive1Open");
    if (lock_rc != 0)
        return lock_rc;
    // The compare-exchange loop raises most_holders to the peak count: a failed exchange reloads
    // most, and the loop ends once most is at least now.
    const int now = ++holders;
    int most = most_holders.load();
    while (now > most && !most_holders.compare_exchange_weak(most, now)) {
    }
    return 0;
}

std::int32_t fake_kadc::KExclusive1Close(std::int32_t, std::int32_t) {
    Log("KExclusive1Close");
    --holders;
    return 0;
}

std::int32_t fake_kadc::KSendCommand(std::int32_t, std::int32_t, void* block, std::uint32_t* size) {
    SR_COMMAND_BLOCK b;
    std::memcpy(b.data(), block, kCommandBlockSize);
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        sizes_seen.push_back(*size);
        calls_.push_back("send " + std::to_string(b.Code()));
        index = sent_.size();
        sent_.push_back(b);
    }
    // send_rc and responder run after the lock is released, because a responder calls Queue, which
    // locks the same non-recursive mutex.
    const std::int32_t rc = send_rc ? send_rc(b, index) : 0;
    if (rc == 0 && responder)
        responder(b, *this);
    return rc;
}

std::int32_t fake_kadc::KReceiveCommand(std::int32_t, std::int32_t, void* block,
                                        std::uint32_t* size) {
    {
        std::lock_guard lock(mutex_);
        sizes_seen.push_back(*size);
        calls_.push_back("receive");
        std::optional<SR_COMMAND_BLOCK> reply;
        if (!replies_.empty()) {
            reply = replies_.front();
            replies_.pop_front();
        }
        if (reply) {
            std::memcpy(block, reply->data(), kCommandBlockSize);
            *size = kCommandBlockSize;
            return 0;
        }
        *size = 0;
    }
    // A queued nullopt and an empty queue both time out. on_timeout runs outside the lock, so it
    // may queue replies itself.
    if (on_timeout)
        on_timeout();
    return kTimeout;
}

void fake_kadc::Queue(std::optional<SR_COMMAND_BLOCK> reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

void fake_kadc::Log(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
}

std::vector<std::string> fake_kadc::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<SR_COMMAND_BLOCK> fake_kadc::Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t fake_kadc::RepliesLeft() {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

// Logs whole milliseconds, truncated by duration_cast, before the virtual clock takes the pause.
void logging_clock::SleepFor(platform::Nanoseconds d) {
    if (!quiet)
        log_.Log("sleep " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    clock_.SleepFor(d);
}

}  // namespace velkor::recorder::testing
