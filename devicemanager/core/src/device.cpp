#include "velkor/devicemanager/nxxx/device.h"

#include <cctype>
#include <condition_variable>

#include "velkor/platform/clock.h"

namespace velkor::nxxx {

namespace {

// Requests of all devices of this process go through the header one at a time.
::std::mutex& request_mutex() {
    static ::std::mutex m;
    return m;
}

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

}  // namespace

::std::string request_error_text(int code) {
    switch (code) {
        case request_result::ok:
            return "ok";
        case request_result::no_memory:
            return "the bus-sensor server's memory \"MyDataN000\" is not open";
        case request_result::no_answer:
            return "the bus-sensor server did not answer in time";
        case request_result::busy:
            return "the bus-sensor server is still busy with an earlier request";
        case request_result::interrupted:
            return "the request was interrupted";
        case request_result::gone:
            return "the bus-sensor server has removed \"MyDataN000\"";
        case request_result::not_ours:
            return "the answer was about another device";
        case request_result::bad_record:
            return "no such device record";
        default:
            return "request failed (" + ::std::to_string(code) + ")";
    }
}

int exchange(shared_view& view, ::std::int32_t device_number, ::std::int32_t record_index,
             ::std::int32_t request, bool wait_answer, ::std::chrono::milliseconds limit,
             ::std::stop_token stop) {
    shared_header& h = view.block().header;
    const auto deadline = platform::Clock().SteadyNow() + limit;
    const auto expired = [&] { return platform::Clock().SteadyNow() >= deadline; };
    // An earlier request still pending would answer in place of this one.
    for (;;) {
        if (stop.stop_requested())
            return request_result::interrupted;
        if (!view.still_published())
            return request_result::gone;
        {
            ::std::lock_guard lock(request_mutex());
            if (load_word(h.request) == 0) {
                store_word(h.device_number, device_number);
                store_word(h.record_index, record_index);
                store_word(h.word24, -1);
                store_word(h.answer_ready, 0);
                store_word(h.request, request);
                break;
            }
        }
        if (expired())
            return request_result::busy;
        if (!pause(stop, poll_period))
            return request_result::interrupted;
    }
    if (!wait_answer)
        return request_result::ok;
    for (;;) {
        if (load_word(h.request) == 0 && load_word(h.answer_ready) != 0) {
            if (load_word(h.device_number) != device_number ||
                load_word(h.record_index) != record_index)
                return request_result::not_ours;
            return request_result::ok;
        }
        if (expired())
            return request_result::no_answer;
        if (!view.still_published())
            return request_result::gone;
        if (!pause(stop, poll_period))
            return request_result::interrupted;
    }
}

int send_list_request(shared_view& view) {
    shared_header& h = view.block().header;
    ::std::lock_guard lock(request_mutex());
    if (load_word(h.request) != 0)
        return request_result::busy;
    store_word(h.device_number, -1);
    store_word(h.record_index, -1);
    store_word(h.word24, -1);
    store_word(h.answer_ready, 0);
    store_word(h.request, 1);
    return request_result::ok;
}

::std::vector<record_info> read_records(const shared_view& view) {
    ::std::vector<record_info> out;
    const shared_block& b = view.block();
    for (int i = 0; i < record_count; ++i) {
        const device_record& r = b.records[i];
        const ::std::uint64_t id = record_id(r);
        if (id == 0)
            continue;
        record_info info;
        info.index = i;
        info.id = id;
        info.name = record_name(r);
        info.enabled = load_flag(r.enabled) != 0;
        info.active = load_flag(r.active) != 0;
        out.push_back(::std::move(info));
    }
    return out;
}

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

void device::request_config(const config_signal::slot_type& slot,
                            const failure_signal::slot_type& failed) {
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
        else
            config_failed(r, request_error_text(r));
        disconnect();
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
    if (old.joinable() && old.get_id() == ::std::this_thread::get_id()) {
        // Asked from the worker's own slot: it ends by itself.
        old.request_stop();
        old.detach();
        return;
    }
    // Stopped and joined here, outside the lock the worker takes.
}

int device::read_config(config& out, ::std::stop_token stop) {
    out = config();
    if (!view_)
        return request_result::no_memory;
    const int r =
        exchange(*view_, server_device_number_, record_index_, 1, true, answer_limit_, stop);
    if (r != request_result::ok)
        return r;
    out = config(&view_->block(), stop);
    return stop.stop_requested() ? request_result::interrupted : request_result::ok;
}

int device::apply(::std::chrono::milliseconds wait) {
    if (!view_)
        return request_result::no_memory;
    return exchange(*view_, server_device_number_, record_index_, -1, wait.count() > 0,
                    wait.count() > 0 ? wait : answer_limit_);
}

device_record* device::record() const {
    if (!view_ || record_index_ < 0 || record_index_ >= record_count)
        return nullptr;
    return &view_->block().records[record_index_];
}

bool device::is_model_with_flags() const {
    const device_record* r = record();
    if (r == nullptr)
        return false;
    char name[record_name_bytes];
    ::std::memcpy(name, r->name, sizeof name);
    const ::std::size_t n = strnlen(name, sizeof name);
    return contains_nocase(name, n, "kivn119") || contains_nocase(name, n, "kivn130");
}

bool device::enabled() const {
    return !is_model_with_flags() || load_flag(record()->enabled) != 0;
}

bool device::active() const {
    return !is_model_with_flags() || load_flag(record()->active) != 0;
}

void device::set_enabled(const bool* value) {
    if (value == nullptr || !is_model_with_flags())
        return;
    store_flag(record()->enabled, *value ? 1 : 0);
}

}  // namespace velkor::nxxx
