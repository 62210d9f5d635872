/*
 * Carries requests to the server through a shared block. A request writes its words into the
 * header, waits for the header's request word to clear and its answer flag to be set, and copies
 * the answer out before anyone else may overwrite it. Each request holds a process-wide mutex and
 * the view's cross-process hold from writing to copying, so one request at a time touches the
 * header. The device object runs one worker thread at a time to read or apply a configuration,
 * reports through signals or a callback, and reads its own record's name and flags directly from
 * the block.
 */
#include "velkor/devicemanager/nxxx/device.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstddef>

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace velkor::nxxx {

namespace {

// Requests of all devices of this process go through the header one at a time.
::std::mutex& request_mutex() {
    static ::std::mutex m;
    return m;
}

// One request's hold on the header: first among this process's threads
// (which may share a view, and so its flock), then against other clients.
class request_hold {
public:
    explicit request_hold(const shared_view& view) : view_(view) {}
    // Releases in the reverse of the taking order, and only what try_take took.
    ~request_hold() {
        if (held_) {
            view_.release_requests();
            request_mutex().unlock();
        }
    }
    request_hold(const request_hold&) = delete;
    request_hold& operator=(const request_hold&) = delete;

    bool held() const { return held_; }
    // Never waits: a holder may keep it for as long as its answer takes.
    bool try_take() {
        // The process mutex comes first; when the view's hold fails, the mutex is given back at
        // once, so a thread that cannot get the cross-process hold never blocks the others in this
        // process.
        if (!request_mutex().try_lock())
            return false;
        if (!view_.try_hold_requests()) {
            request_mutex().unlock();
            return false;
        }
        held_ = true;
        return true;
    }

private:
    const shared_view& view_;
    bool held_ = false;
};

// Sleeps `d` on the suite's clock; false when `stop` was requested.
bool pause(::std::stop_token& stop, ::std::chrono::milliseconds d) {
    ::std::mutex m;
    ::std::condition_variable cv;
    ::std::stop_callback wake(stop, [&] {
        ::std::lock_guard lock(m);
        cv.notify_all();
    });
    ::std::unique_lock lock(m);
    return !platform::Clock().WaitFor(cv, lock, d, [&] { return stop.stop_requested(); });
}

// Only the text is lowered, so the needle must be lowercase to ever match. An empty needle matches
// at once, and one longer than n never does. For example, text "KIVN119-A" with needle "kivn119"
// matches at i = 0.
bool contains_nocase(const char* text, ::std::size_t n, const char* needle) {
    const ::std::size_t k = ::std::strlen(needle);
    for (::std::size_t i = 0; i + k <= n; ++i) {
        ::std::size_t j = 0;
        while (j < k && ::std::tolower(static_cast<unsigned char>(text[i + j])) == needle[j])
            ++j;
        if (j == k)
            return true;
    }
    return false;
}

// The N119 and N130 models, which use the enabled flag.
bool is_model_name(const device_record& r) {
    // The name field may fill its width without a NUL, so its length is bounded by the field.
    const ::std::size_t n = strnlen(r.name, sizeof r.name);
    return contains_nocase(r.name, n, "kivn119") || contains_nocase(r.name, n, "kivn130");
}

}  // namespace

::std::string request_error_text(int code) {
    namespace sid = strings::id;
    // Each known result has its own string; any other code is shown with its number. The shrunk
    // text takes the size of shared_block in bytes as its argument.
    switch (code) {
        case request_result::ok:
            return "ok";
        case request_result::no_memory:
            return strings::format(sid::nxxx_no_memory);
        case request_result::no_answer:
            return strings::format(sid::nxxx_no_answer);
        case request_result::busy:
            return strings::format(sid::nxxx_busy);
        case request_result::interrupted:
            return strings::format(sid::nxxx_interrupted);
        case request_result::gone:
            return strings::format(sid::nxxx_gone);
        case request_result::not_ours:
            return strings::format(sid::nxxx_not_ours);
        case request_result::bad_record:
            return strings::format(sid::nxxx_bad_record);
        case request_result::shrunk:
            return strings::format(sid::nxxx_shrunk, {::std::to_string(sizeof(shared_block))});
        case request_result::replaced:
            return strings::format(sid::nxxx_replaced);
        case request_result::dead:
            return strings::format(sid::nxxx_dead);
        default:
            return strings::format(sid::nxxx_request_failed, {::std::to_string(code)});
    }
}

namespace {

// Byte offsets of header words, as load_word and store_word take them.
constexpr ::std::size_t word_device_number = offsetof(shared_header, device_number);
constexpr ::std::size_t word_request = offsetof(shared_header, request);
constexpr ::std::size_t word_answer_ready = offsetof(shared_header, answer_ready);
constexpr ::std::size_t word_record_index = offsetof(shared_header, record_index);
constexpr ::std::size_t word_24 = offsetof(shared_header, word24);

// Writes a request's words, the request word last; `values` first.
int write_request(const shared_view& view, ::std::int32_t device_number,
                  ::std::int32_t record_index, ::std::int32_t request, const ::std::uint8_t* values,
                  ::std::size_t value_bytes) {
    // The word loop stops at the first failure, so a failed values write leaves every word, above
    // all the request word, untouched. answer_ready is cleared before the request word is set, so
    // exchange's answer loop cannot take a previous answer's flag for this one.
    int r = request_result::ok;
    if (values != nullptr && value_bytes > 0)
        r = view.write(offsetof(shared_block, values), values, value_bytes);
    for (const auto& [at, value] :
         {::std::pair{word_device_number, device_number},
          ::std::pair{word_record_index, record_index}, ::std::pair{word_24, ::std::int32_t{-1}},
          ::std::pair{word_answer_ready, ::std::int32_t{0}}, ::std::pair{word_request, request}}) {
        if (r == request_result::ok)
            r = view.store_word(at, value);
    }
    return r;
}

}  // namespace

int exchange(const shared_view& view, ::std::int32_t device_number, ::std::int32_t record_index,
             ::std::int32_t request, bool wait_answer, ::std::chrono::milliseconds limit,
             ::std::stop_token stop, const ::std::uint8_t* values, ::std::size_t value_bytes,
             shared_block* answer, bool* sent) {
    if (sent != nullptr)
        *sent = false;
    // One deadline covers both waiting for the header to be free and waiting for the answer, so a
    // long wait for the first leaves less time for the second.
    const auto deadline = platform::Clock().SteadyNow() + limit;
    const auto expired = [&] { return platform::Clock().SteadyNow() >= deadline; };
    // Held from the request's words to the copy of its answer: no other
    // client writes the header or has the areas filled meanwhile.
    request_hold hold(view);
    // An earlier request still pending would answer in place of this one.
    for (;;) {
        if (stop.stop_requested())
            return request_result::interrupted;
        if (const int p = view.published(); p != request_result::ok)
            return p;
        // Once taken, the hold is kept across rounds. A request still pending keeps this one
        // looping until it clears or the deadline passes, which reports busy.
        if (hold.held() || hold.try_take()) {
            ::std::int32_t pending = 0;
            if (const int r = view.load_word(word_request, pending); r != request_result::ok)
                return r;
            if (pending == 0) {
                const int r =
                    write_request(view, device_number, record_index, request, values, value_bytes);
                if (r != request_result::ok)
                    return r;
                if (sent != nullptr)
                    *sent = true;
                break;
            }
        }
        if (expired())
            return request_result::busy;
        if (!pause(stop, poll_period))
            return request_result::interrupted;
    }
    // Without waiting, success means only that the request words were written.
    if (!wait_answer)
        return request_result::ok;
    for (;;) {
        ::std::int32_t pending = 0;
        ::std::int32_t ready = 0;
        int r = view.load_word(word_request, pending);
        if (r == request_result::ok)
            r = view.load_word(word_answer_ready, ready);
        if (r != request_result::ok)
            return r;
        if (pending == 0 && ready != 0) {
            // A client that does not hold the header may have taken it meanwhile.
            ::std::int32_t number = 0;
            ::std::int32_t record = 0;
            r = view.load_word(word_device_number, number);
            if (r == request_result::ok)
                r = view.load_word(word_record_index, record);
            if (r != request_result::ok)
                return r;
            // The header words are compared with what this request wrote; another device number or
            // record means the answer belongs to another request.
            if (number != device_number || record != record_index)
                return request_result::not_ours;
            // Only the header and both areas are copied, up to the reserved field's offset.
            if (answer != nullptr)
                return view.read(0, answer, offsetof(shared_block, reserved34804));
            return request_result::ok;
        }
        if (expired())
            return request_result::no_answer;
        // Checked each round, so a block withdrawn during the wait ends it with its own result
        // instead of no_answer.
        if (const int p = view.published(); p != request_result::ok)
            return p;
        if (!pause(stop, poll_period))
            return request_result::interrupted;
    }
}

// An outcome word outside the four known ones returns the report as default-constructed, with no
// reason text. The reason is read from the descriptor area, bounded both by its declared size and
// by reason_bytes.
apply_report read_apply_report(const shared_block& answer) {
    using outcome = apply_report::outcome;
    apply_report report;
    switch (answer.header.apply_outcome) {
        case apply_outcome::written:
            report.what = outcome::written;
            break;
        case apply_outcome::refused:
            report.what = outcome::refused;
            break;
        case apply_outcome::not_written:
            report.what = outcome::not_written;
            break;
        case apply_outcome::unconfirmed:
            report.what = outcome::unconfirmed;
            break;
        default:
            return report;
    }
    const ::std::size_t bytes =
        ::std::min(clamp_area_count(answer.header.descriptor_bytes), reason_bytes);
    report.reason = platform::Cp1251FieldToUtf8(answer.descriptors, bytes);
    return report;
}

// Makes one attempt and never waits: it returns busy when another thread or client holds the
// header or a request is still pending. It sends request 1 for no device and no record (-1) and
// does not wait for the answer; the hold is released on return.
int send_list_request(const shared_view& view) {
    request_hold hold(view);
    if (!hold.try_take())
        return request_result::busy;
    ::std::int32_t pending = 0;
    if (const int r = view.load_word(word_request, pending); r != request_result::ok)
        return r;
    if (pending != 0)
        return request_result::busy;
    return write_request(view, -1, -1, 1, nullptr, 0);
}

// Slots whose record id is 0 are skipped. The index kept is the slot's position, which record_now
// and the read-back use to address it.
int read_records(const shared_view& view, ::std::vector<record_info>& out) {
    out.clear();
    // One pass: the records as they are at one moment.
    auto records = ::std::make_unique<device_record[]>(record_count);
    if (const int r = view.read(offsetof(shared_block, records), records.get(),
                                sizeof(device_record) * record_count);
        r != request_result::ok)
        return r;
    for (int i = 0; i < record_count; ++i) {
        const device_record& rec = records[i];
        const ::std::uint64_t id = record_id(rec);
        if (id == 0)
            continue;
        record_info info;
        info.index = i;
        info.id = id;
        info.name = record_name(rec);
        info.enabled = rec.enabled != 0;
        info.active = rec.active != 0;
        out.push_back(::std::move(info));
    }
    return request_result::ok;
}

// A failed open leaves view_ empty and its reason in open_error_.
device::device() {
    view_ = shared_view::open(&open_error_);
}

device::device(::std::shared_ptr<shared_view> view) : view_(::std::move(view)) {
    if (!view_)
        open_error_ = request_error_text(request_result::no_memory);
}

device::~device() {
    stop_worker();
}

::std::shared_ptr<shared_view> device::view() const {
    ::std::lock_guard lock(view_mutex_);
    return view_;
}

// Setting the same view again keeps the current error text as it is.
void device::set_view(::std::shared_ptr<shared_view> view) {
    ::std::lock_guard lock(view_mutex_);
    if (view_ == view)
        return;
    view_ = ::std::move(view);
    open_error_ = view_ ? ::std::string() : request_error_text(request_result::no_memory);
}

::std::string device::open_error() const {
    ::std::lock_guard lock(view_mutex_);
    return open_error_;
}

::std::shared_ptr<shared_view> device::current_view() {
    ::std::lock_guard lock(view_mutex_);
    // A record index belongs to the block it was found in: only the crawler
    // moves such a payload to a new block (by making a new object).
    if (record_index_ < 0 && (!view_ || !view_->still_published())) {
        ::std::string error;
        // A failed reopen keeps the old view when there is one and sets the error only when there
        // is none.
        if (auto fresh = shared_view::open(&error)) {
            view_ = ::std::move(fresh);
            open_error_.clear();
        } else if (!view_) {
            open_error_ = error;
        }
    }
    return view_;
}

void device::request_config(const config_signal::slot_type& slot,
                            const failure_signal::slot_type& failed) {
    // Any earlier worker is stopped first, so at most one worker runs per device.
    stop_worker();
    ::std::lock_guard lock(mutex_);
    connection_ = config_ready.connect(slot);
    failure_connection_ = config_failed.connect(failed);
    worker_ = ::std::jthread([this](::std::stop_token stop) {
        config cfg;
        const int r = read_config(cfg, stop);
        if (stop.stop_requested())
            return;  // the payload is going: silently
        if (r == request_result::ok)
            config_ready(::std::move(cfg));
        else if (const ::std::string why = open_error();
                 r == request_result::no_memory && !why.empty())
            config_failed(r, why);  // why the block could not be opened
        else
            config_failed(r, request_error_text(r));
        // Disconnecting after the signal makes each pair of slots fire once. A stopped worker
        // returns before this point and leaves them connected.
        disconnect();
    });
}

void device::request_apply(::std::shared_ptr<const config> edited, ::std::chrono::milliseconds wait,
                           bool read_back, apply_done done) {
    stop_worker();
    ::std::lock_guard lock(mutex_);
    worker_ = ::std::jthread([this, edited = ::std::move(edited), wait, read_back,
                              done = ::std::move(done)](::std::stop_token stop) {
        config fresh;
        // The server searches its line again after an apply and publishes
        // anew: the sensor may stand in another record then, or in none. The
        // read-back follows it by its id, never taking the sensor now in its
        // record for it.
        const auto was = record();
        bool sent = false;
        apply_report report;
        const int applied = apply(*edited, wait, stop, &sent, &report);
        int read = request_result::ok;
        // What the server did not write, or could not confirm, is not read
        // back: the configuration it publishes then is not what it was told.
        using outcome = apply_report::outcome;
        const bool confirmed = report.what == outcome::untold || report.what == outcome::written;
        if (applied == request_result::ok && read_back && confirmed) {
            // When the record could not be read before the apply, the read-back falls back to the
            // current record_index_. A sensor no longer found gives bad_record.
            const int at = was ? record_now(record_id(*was)) : record_index_;
            read = at < 0 ? request_result::bad_record : read_config_at(at, fresh, stop);
        }
        // A stopped worker calls nothing, not even done.
        if (stop.stop_requested())
            return;
        if (done)
            done(applied, sent, read, ::std::move(fresh), ::std::move(report));
    });
}

void device::disconnect() {
    ::std::lock_guard lock(mutex_);
    connection_.disconnect();
    failure_connection_.disconnect();
}

void device::stop_worker() {
    ::std::jthread old;
    {
        ::std::lock_guard lock(mutex_);
        old = ::std::move(worker_);
    }
    // Joining from the worker's own thread would wait for itself, so the worker is only told to
    // stop and is left to finish.
    if (old.joinable() && old.get_id() == ::std::this_thread::get_id()) {
        // Asked from the worker's own slot: it ends by itself.
        old.request_stop();
        old.detach();
        return;
    }
    // Stopped and joined here, outside the lock the worker takes.
}

int device::read_config(config& out, ::std::stop_token stop) {
    return read_config_at(record_index_, out, stop);
}

// Returns -1 when there is no view, the records cannot be read, or no record carries id.
int device::record_now(::std::uint64_t id) const {
    const auto v = view();
    ::std::vector<record_info> records;
    if (!v || read_records(*v, records) != request_result::ok)
        return -1;
    for (const auto& r : records)
        if (r.id == id)
            return r.index;
    return -1;
}

int device::read_config_at(int record, config& out, ::std::stop_token stop) {
    // out is reset first, so any failure leaves an empty configuration.
    out = config();
    const auto view = current_view();
    if (!view)
        return request_result::no_memory;
    // The header and both areas of the answer, copied before another
    // request may change them; parsed from the copy.
    auto copy = ::std::make_shared<shared_block>();
    const int r = exchange(*view, server_device_number_, record, 1, true, answer_limit_, stop,
                           nullptr, 0, copy.get());
    if (r != request_result::ok)
        return r;
    // The new config keeps the copy alive as its storage, so its pages and params can point into
    // it.
    out = config(::std::move(copy), stop);
    return stop.stop_requested() ? request_result::interrupted : request_result::ok;
}

int device::apply(const config& edited, ::std::chrono::milliseconds wait, ::std::stop_token stop,
                  bool* sent, apply_report* report) {
    if (sent != nullptr)
        *sent = false;
    if (report != nullptr)
        *report = {};
    const auto view = current_view();
    if (!view)
        return request_result::no_memory;
    // An edited config without storage sends no values; write_request then writes only the words.
    const ::std::uint8_t* values = nullptr;
    ::std::size_t bytes = 0;
    if (edited.storage) {
        values = edited.storage->values;
        bytes = clamp_area_count(edited.storage->header.value_bytes);
    }
    // The answer's header and areas: the server's word on the apply.
    const auto answer = wait.count() > 0 ? ::std::make_unique<shared_block>() : nullptr;
    // With a positive wait, the answer is awaited for that long. Otherwise answer_limit_ bounds
    // only getting the header free, and the report stays empty.
    const int r =
        exchange(*view, server_device_number_, record_index_, -1, wait.count() > 0,
                 wait.count() > 0 ? wait : answer_limit_, stop, values, bytes, answer.get(), sent);
    if (r == request_result::ok && answer && report != nullptr)
        *report = read_apply_report(*answer);
    return r;
}

::std::optional<device_record> device::record() const {
    const auto v = view();
    // An index outside the record table, or no view, gives no record.
    if (!v || record_index_ < 0 || record_index_ >= record_count)
        return ::std::nullopt;
    device_record r;
    if (v->read(offsetof(shared_block, records) + sizeof(device_record) * record_index_, &r,
                sizeof r) != request_result::ok)
        return ::std::nullopt;
    return r;
}

bool device::is_model_with_flags() const {
    const auto r = record();
    return r && is_model_name(*r);
}

// Devices whose name is not one of the two models, or whose record cannot be read, always count as
// enabled; only a model's flag can say otherwise. active follows the same rule.
bool device::enabled() const {
    const auto r = record();
    return !r || !is_model_name(*r) || r->enabled != 0;
}

bool device::active() const {
    const auto r = record();
    return !r || !is_model_name(*r) || r->active != 0;
}

// Acts only for the two models. The flag is written as two bytes, 1 or 0 followed by 0, into the
// enabled field of this device's record, and a failed write is not reported.
void device::set_enabled(const bool* value) {
    if (value == nullptr || !is_model_with_flags())
        return;
    const auto v = view();
    if (!v)
        return;
    const ::std::uint16_t flag = *value ? 1 : 0;
    const unsigned char bytes[2] = {static_cast<unsigned char>(flag), 0};
    v->write(offsetof(shared_block, records) + sizeof(device_record) * record_index_ +
                 offsetof(device_record, enabled),
             bytes, sizeof bytes);
}

}  // namespace velkor::nxxx
