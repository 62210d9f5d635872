// The recorder exchanges over KADC: the dialogs' self-contained exchanges and
// the page's link. Both address the recorder by device type code and DSP
// number; the KADC calls and the clock (pauses, waits, the PC's time) can be
// replaced, so tests script every fault and run the pauses instantly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "velkor/devicemanager/recorder/command.h"
#include "velkor/devicemanager/recorder/exchanges.h"
#include "velkor/devicemanager/recorder/kadc_calls.h"
#include "velkor/devicemanager/recorder/link.h"
#include "velkor/platform/clock.h"

namespace velkor::recorder {

// Replies whose code does not belong to the request (late answers of an
// earlier request) are dropped, at most this many per expected reply.
inline constexpr int kMaxStrayReplies = 16;
// The largest file a transfer moves (a card file's size is 32-bit); a
// download that goes on past it (or one chunk past the size the card lists
// for the file) ends as failed.
inline constexpr std::uint64_t kMaxDownloadBytes = 0xFFFF'FFFFull;
// Polls after a format before the exchange gives up, one a second.
inline constexpr int kFormatPolls = 60;
inline constexpr std::chrono::milliseconds kFormatPollPause{1000};
// How long a format waits in all for the recorder to answer again, whatever
// a road's reply limit makes each unanswered poll take.
inline constexpr std::chrono::milliseconds kFormatLimit{60'000};

struct kadc_options {
    IKadcCalls* calls = nullptr;        // the real KADC when null
    platform::IClock* clock = nullptr;  // platform::Clock() when null
    // How long an exchange waits for the page's busy flag before giving up.
    std::chrono::milliseconds busy_limit{30'000};
    // The largest download; tests lower it to see the bound of endless replies.
    std::uint64_t max_download_bytes = kMaxDownloadBytes;
    // The format's whole wait; tests of a road whose replies take real time
    // shorten it.
    std::chrono::milliseconds format_limit = kFormatLimit;
};

// Each call opens the device, takes its command lock, exchanges one block and
// lets both go again.
class kadc_exchanges final : public IRecorderExchanges {
public:
    kadc_exchanges(int device_type, int dsp, kadc_options options = {});

    bool ReadSettings(settings_bytes& out) override;
    bool WriteSettings(const settings_bytes& in) override;
    bool ReadProfile(int group, int index, profile_bytes& out) override;
    bool WriteProfile(int group, int index, const profile_bytes& in) override;

private:
    // The reply lands in `block`; true when it was received.
    bool Exchange(SR_COMMAND_BLOCK& block, bool profile_pauses);
    platform::IClock& Clock() const;

    int type_;
    int dsp_;
    kadc_options options_;
};

// The page's link: one KOpen while open; every exchange claims the busy flag
// (bounded wait) and the device's command lock.
class kadc_link final : public IRecorderLink {
public:
    kadc_link(int device_type, int dsp, kadc_options options = {});
    ~kadc_link() override;
    kadc_link(const kadc_link&) = delete;
    kadc_link& operator=(const kadc_link&) = delete;

    bool Open() override;
    void Close() override;
    bool IsOpen() const override;

    std::optional<recorder_time> ReadClock() override;
    std::optional<recorder_time> SetClockFromPc() override;
    card_directory ReadDirectory() override;
    transfer_result Download(const std::filesystem::path& folder, const std::string& card_name,
                             ITransferProgress* progress, std::stop_token stop = {}) override;
    transfer_result Upload(const std::filesystem::path& local, const std::string& card_name,
                           ITransferProgress* progress, std::stop_token stop = {}) override;
    transfer_result Delete(const std::string& card_name) override;
    transfer_result Format(std::stop_token stop = {}) override;
    transfer_result Apply() override;

    int DeviceType() const { return type_; }
    int Dsp() const { return dsp_; }

private:
    class exchange;
    std::optional<recorder_time> ClockExchange(std::uint16_t code);
    // The directory exchange within an exchange already claimed.
    card_directory List(exchange& ex);
    platform::IClock& Clock() const;

    int type_;
    int dsp_;
    kadc_options options_;
    std::atomic<std::uint32_t> busy_{0};
    std::atomic<bool> open_{false};
};

}  // namespace velkor::recorder
