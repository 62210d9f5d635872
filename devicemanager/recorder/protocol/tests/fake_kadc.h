// A scripted KADC for the recorder exchanges: it logs every call (and every
// pause of the clock below), answers receives from a queue of replies or from
// a responder, and fails any call on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velkor/devicemanager/recorder/command.h"
#include "velkor/devicemanager/recorder/kadc_calls.h"
#include "velkor/platform/clock.h"

namespace velkor::recorder::testing {

inline constexpr std::int32_t kTimeout = 0x80202;
inline constexpr std::int32_t kLocked = 17;

// A reply block; status, length and payload bytes as given.
SR_COMMAND_BLOCK Reply(std::uint16_t code, std::uint16_t status = 0, std::uint32_t length = 0,
                       const std::vector<std::uint8_t>& payload = {});

class fake_kadc final : public IKadcCalls {
public:
    std::int32_t KOpen(std::int32_t type, std::int32_t dsp) override;
    std::int32_t KClose(std::int32_t type, std::int32_t dsp) override;
    std::int32_t KExclusive1Open(std::int32_t type, std::int32_t dsp) override;
    std::int32_t KExclusive1Close(std::int32_t type, std::int32_t dsp) override;
    std::int32_t KSendCommand(std::int32_t type, std::int32_t dsp, void* block,
                              std::uint32_t* size) override;
    std::int32_t KReceiveCommand(std::int32_t type, std::int32_t dsp, void* block,
                                 std::uint32_t* size) override;

    // Queues a reply; nullopt stands for a receive that times out.
    void Queue(std::optional<SR_COMMAND_BLOCK> reply);
    void Log(std::string line);
    std::vector<std::string> Calls();
    std::vector<SR_COMMAND_BLOCK> Sent();
    std::size_t RepliesLeft();

    std::int32_t open_rc = 0;
    std::int32_t lock_rc = 0;
    // The result of the n-th send (0-based); 0 when unset.
    std::function<std::int32_t(const SR_COMMAND_BLOCK&, std::size_t)> send_rc;
    // Queues the replies of each request that was sent successfully.
    std::function<void(const SR_COMMAND_BLOCK&, fake_kadc&)> responder;
    // Called when a receive times out: a road's reply limit passing.
    std::function<void()> on_timeout;
    // Sizes that arrived with the calls (each must be 512).
    std::vector<std::uint32_t> sizes_seen;

    // Command locks held at once (the concurrency tests).
    std::atomic<int> holders{0};
    std::atomic<int> most_holders{0};

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<SR_COMMAND_BLOCK> sent_;
    std::deque<std::optional<SR_COMMAND_BLOCK>> replies_;
};

// A virtual clock (every pause passes at once) that writes each pause into
// the fake's log as "sleep <ms>".
class logging_clock final : public platform::IClock {
public:
    explicit logging_clock(fake_kadc& log) : log_(log) {}
    platform::Nanoseconds SteadyNow() override { return clock_.SteadyNow(); }
    platform::WallTime WallNow() override { return clock_.WallNow(); }
    void SleepFor(platform::Nanoseconds d) override;
    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::Nanoseconds timeout, const std::function<bool()>& ready) override {
        return clock_.WaitFor(cv, lock, timeout, ready);
    }
    void SetWall(platform::WallTime t) { clock_.SetWall(t); }
    bool quiet = false;  // leave sleeps out of the log

private:
    fake_kadc& log_;
    platform::VirtualClock clock_;
};

}  // namespace velkor::recorder::testing
