// The payload of a bus-sensor object: one published device of "MyDataN000"
// (a record, or a data-server bus-sensor channel), its two flag words, and the
// request/answer handshake through which its configuration is asked for and
// applied.
//
// The handshake is bounded and one at a time, among all clients of the block:
// a request holds the header (a flock on the block) from its words to its
// answer, waits (at most its limit) until the server has finished the one
// before, writes its words with the request word last, and takes an answer
// only when the server has cleared the request word, set answer-ready, and the
// answer is about the device asked for. A server that never answers makes a
// failed request, never a hang; so does a block that shrinks, is removed or is
// replaced while a request waits.
//
// The configuration is a private copy of the answer: edits change the copy,
// and the apply request writes its value area back into the block.
#pragma once

#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "velkor/devicemanager/nxxx/config.h"
#include "velkor/devicemanager/nxxx/shared_block.h"

namespace velkor::nxxx {

inline constexpr ::std::chrono::milliseconds poll_period{100};
inline constexpr ::std::chrono::milliseconds default_answer_limit{10000};
// How long an apply may take. The server writes the configuration to the
// sensor on its line and then searches the whole line again for what the
// sensors hold: the stand-in takes 10 to 12 s for one apply on the demo's
// line (four sensors, 19200 baud). Five times that leaves room for a slower
// line and a busy machine; the wait runs on a worker, so a long limit keeps
// nobody waiting who does not want to (Cancel ends it).
inline constexpr ::std::chrono::milliseconds apply_answer_limit{60000};

// One request through the header: waits (at most `limit`) for the clients'
// hold on the header (shared_view::try_hold_requests) and for the request
// word to be 0, writes `values` into the value area (an apply's edits), then
// the words, and, when `wait_answer`, waits for the answer; `answer` (when
// given) gets a copy of the header and both areas as the answer left them.
// The hold lasts until then, so requests of this process and of other clients
// never interleave and each client takes its own answer. `sent` (when given)
// tells whether the request word reached the block: a request that failed
// after that may have been carried out all the same.
int exchange(const shared_view& view, ::std::int32_t device_number, ::std::int32_t record_index,
             ::std::int32_t request, bool wait_answer, ::std::chrono::milliseconds limit,
             ::std::stop_token stop = {}, const ::std::uint8_t* values = nullptr,
             ::std::size_t value_bytes = 0, shared_block* answer = nullptr, bool* sent = nullptr);
// The crawler's list request: written only while no client holds the header
// and no request is pending; no wait.
int send_list_request(const shared_view& view);

// What the server said of an apply, where it says it (the stand-in does).
struct apply_report {
    enum class outcome {
        untold,       // the server does not say: only a read-back tells
        written,      // written to the sensor, and read back
        refused,      // nothing written: the server's rules refuse it
        not_written,  // nothing written: it could not be
        unconfirmed,  // handed on, but nothing confirms what the sensor holds
    };
    outcome what = outcome::untold;
    ::std::string reason;  // the server's words (UTF-8), when it gives them
};
// The outcome an apply's answer carries: its header word and the reason in
// the descriptor area, read no further than reason_bytes.
apply_report read_apply_report(const shared_block& answer);

struct record_info {
    int index = -1;
    ::std::string name;  // UTF-8
    ::std::uint64_t id = 0;
    bool enabled = true;
    bool active = true;
};
// The records in use (id not 0), in record order; ok or why they cannot be read.
int read_records(const shared_view& view, ::std::vector<record_info>& out);

class device {
public:
    using config = device_config;
    using config_signal = boost::signals2::signal<void(config)>;
    using failure_signal = boost::signals2::signal<void(int, const ::std::string&)>;

    // Opens "MyDataN000"; without it the device has no view (open_error says why).
    device();
    explicit device(::std::shared_ptr<shared_view> view);
    ~device();
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    int record_index() const { return record_index_; }
    void set_record_index(int index) { record_index_ = index; }
    int server_device_number() const { return server_device_number_; }
    void set_server_device_number(int number) { server_device_number_ = number; }

    bool has_view() const { return view() != nullptr; }
    ::std::shared_ptr<shared_view> view() const;
    // The block this payload's record was found in (the crawler's).
    void set_view(::std::shared_ptr<shared_view> view);
    ::std::string open_error() const;

    // Asks for the configuration on a worker thread; `slot` gets it (once), or
    // `failed` the reason. A previous worker is stopped and joined first.
    void request_config(
        const config_signal::slot_type& slot,
        const failure_signal::slot_type& failed = [](int, const ::std::string&) {});
    // Disconnects the stored slots: a late answer reaches nobody.
    void disconnect();
    // Stops the stored worker and waits for it.
    void stop_worker();

    // The worker's body, also for callers that wait themselves: the answer is
    // copied out of the block and parsed into `out`.
    int read_config(config& out, ::std::stop_token stop = {});
    // The apply request for the values edited in `edited`: they are written
    // into the block's value area and handed to the server, which is waited
    // for at most `wait` (0: not waited for). `sent` as exchange gives it: an
    // apply that failed once it was handed over may have been written.
    // `report` gets what the server said of it (an answered apply only).
    int apply(const config& edited, ::std::chrono::milliseconds wait, ::std::stop_token stop = {},
              bool* sent = nullptr, apply_report* report = nullptr);
    // apply and then (with `read_back`) read_config on the worker, as
    // request_config does: `done` gets the apply's result, whether it was
    // handed to the server, the read-back's result, the configuration read
    // back and what the server said of the apply. The read-back is of the
    // same sensor, found by its id in whatever record the server publishes it
    // now (bad_record when it publishes it in none); there is none when the
    // server says it wrote nothing or could not confirm the write (`read`
    // stays ok, `fresh` empty). A stop (stop_worker, the payload's end) ends
    // it silently.
    using apply_done =
        ::std::function<void(int applied, bool sent, int read, config fresh, apply_report report)>;
    void request_apply(::std::shared_ptr<const config> edited, ::std::chrono::milliseconds wait,
                       bool read_back, apply_done done);

    bool is_model_with_flags() const;
    bool enabled() const;
    bool active() const;
    void set_enabled(const bool* value);

    // How long one request may wait for the server.
    void set_answer_limit(::std::chrono::milliseconds limit) { answer_limit_ = limit; }

    config_signal config_ready;
    failure_signal config_failed;

private:
    // The block to use: the payload's own, or, for a payload that names a
    // data-server channel (no record), the one now published when the server
    // has made a new one.
    ::std::shared_ptr<shared_view> current_view();
    ::std::optional<device_record> record() const;
    // The record that holds the sensor `id` now; -1 when none does.
    int record_now(::std::uint64_t id) const;
    int read_config_at(int record, config& out, ::std::stop_token stop);

    int record_index_ = -1;
    int server_device_number_ = -1;
    mutable ::std::mutex view_mutex_;  // view_ and open_error_
    ::std::shared_ptr<shared_view> view_;
    ::std::string open_error_;
    ::std::chrono::milliseconds answer_limit_ = default_answer_limit;
    ::std::mutex mutex_;  // the worker and the connections
    ::std::jthread worker_;
    boost::signals2::connection connection_;
    boost::signals2::connection failure_connection_;
};

}  // namespace velkor::nxxx
