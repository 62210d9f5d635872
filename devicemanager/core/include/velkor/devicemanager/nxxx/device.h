// The payload of a bus-sensor object: one published device of "MyDataN000"
// (a record, or a data-server bus-sensor channel), its two flag words, and the
// request/answer handshake through which its configuration is asked for and
// applied.
//
// The handshake is bounded and one at a time: a request waits (at most its
// limit) until the server has finished the one before, writes its words with
// the request word last, and takes an answer only when the server has cleared
// the request word, set answer-ready, and the answer is about the device asked
// for. A server that never answers makes a failed request, never a hang.
#pragma once

#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "velkor/devicemanager/nxxx/config.h"
#include "velkor/devicemanager/nxxx/shared_block.h"

namespace velkor::nxxx {

// Results of the handshake.
namespace request_result {
inline constexpr int ok = 0;
inline constexpr int no_memory = -1;    // "MyDataN000" is not open
inline constexpr int no_answer = -2;    // the server did not answer in time
inline constexpr int busy = -3;         // an earlier request never finished
inline constexpr int interrupted = -4;  // the request was stopped
inline constexpr int gone = -5;         // the server removed the memory
inline constexpr int not_ours = -6;     // the answer is about another device
inline constexpr int bad_record = -7;   // no such record
}  // namespace request_result
::std::string request_error_text(int code);

inline constexpr ::std::chrono::milliseconds poll_period{100};
inline constexpr ::std::chrono::milliseconds default_answer_limit{10000};

// One request through the header: waits (at most `limit`) for the request word
// to be 0, writes the words, and, when `wait_answer`, waits for the answer.
// Requests of this process never interleave.
int exchange(shared_view& view, ::std::int32_t device_number, ::std::int32_t record_index,
             ::std::int32_t request, bool wait_answer, ::std::chrono::milliseconds limit,
             ::std::stop_token stop = {});
// The crawler's list request: written only while no request is pending; no wait.
int send_list_request(shared_view& view);

struct record_info {
    int index = -1;
    ::std::string name;  // UTF-8
    ::std::uint64_t id = 0;
    bool enabled = true;
    bool active = true;
};
// The records in use (id not 0), in record order.
::std::vector<record_info> read_records(const shared_view& view);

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

    bool has_view() const { return view_ != nullptr; }
    const ::std::shared_ptr<shared_view>& view() const { return view_; }
    const ::std::string& open_error() const { return open_error_; }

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
    // parsed into `out` (pointing into the shared memory).
    int read_config(config& out, ::std::stop_token stop = {});
    // The apply request for the values written into the value area; waits at
    // most `wait` for the server to take them (0: does not wait).
    int apply(::std::chrono::milliseconds wait);

    bool is_model_with_flags() const;
    bool enabled() const;
    bool active() const;
    void set_enabled(const bool* value);

    // How long one request may wait for the server.
    void set_answer_limit(::std::chrono::milliseconds limit) { answer_limit_ = limit; }

    config_signal config_ready;
    failure_signal config_failed;

private:
    device_record* record() const;

    int record_index_ = -1;
    int server_device_number_ = -1;
    ::std::shared_ptr<shared_view> view_;
    ::std::string open_error_;
    ::std::chrono::milliseconds answer_limit_ = default_answer_limit;
    ::std::mutex mutex_;  // the worker and the connections
    ::std::jthread worker_;
    boost::signals2::connection connection_;
    boost::signals2::connection failure_connection_;
};

}  // namespace velkor::nxxx
