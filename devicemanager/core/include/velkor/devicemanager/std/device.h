// Payloads of the data server's devices (kind 1) and channels (kinds 2 and 5),
// their clipboard records, the saved state pages undo with, and the blinker
// that makes one device show itself.
//
// Inside `velkor` a namespace named `std` hides the standard one, so this
// header (and every file that opens `velkor::std`) spells the standard library
// `::std`. Include it after the other headers of the suite.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace knet {
struct AdcInfo;
}
namespace velkor::devlist {
struct DeviceLimits;
}

#include "velkor/devicemanager/object.h"

namespace velkor {
class server;
}

namespace velkor::std {

class device;

// What tells apart devices of one name: type and serial, and the data
// server's device number where those do not (a negative field is none).
struct device_identity {
    int type = -1;
    int serial = -1;
    int number = -1;
};

// KOpen of a data-server device. A network module (KADC's numbers from 67)
// reaches this process only through the data server's process, which serves
// the modules' driver libraries: while the data server leaves requests
// unanswered (until a later request is answered), a module is not opened and
// the answer is KADC_E_TIMEOUT, where KOpen would wait for the server and fail.
::std::int32_t open_device(int type, int dsp);
// A network module that this process reaches only through the data server,
// while the server leaves requests unanswered: calls that open it (here, or
// in the data-server control) are not made.
bool module_unreachable(int dsp);
// A network module (KADC's numbers from 67): this process reaches it only
// through the data server's process, which serves the modules' driver libraries.
bool is_network_module(int dsp);

class channel {
public:
    // The 304-byte record of the "CF_KIV_CHANNEL" clipboard format, exactly as
    // it sits in the clipboard block (little-endian, no padding).
    struct clipboard {
        ::std::uint8_t enabled;
        ::std::uint8_t reserved1;
        char16_t name[65];
        char16_t unit[65];
        ::std::uint8_t reserved262[2];
        double sense;
        double reference;
        double shift;
        double amplify;
        ::std::uint8_t differential;
        ::std::uint8_t reserved297[3];
        ::std::int32_t mode;
    };
    using record = clipboard;
    static constexpr ::std::size_t record_bytes = 304;

    static constexpr double unread = 65535.0;
    // The UTF-16 units a name or unit of the record holds (and its end mark).
    static constexpr ::std::size_t record_text = 64;
    // True when `text` fits the record's name or unit whole.
    static bool fits_record(const ::std::string& text);

    channel() = default;
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;

    // Filled by the crawler.
    velkor::server* server = nullptr;
    velkor::std::device* device = nullptr;
    int index = -1;           // on the device; 65535 when the crawler had none
    int server_channel = -1;  // -1 for a placeholder

    // A placeholder fills a gap in its device's numbering: the data server
    // lists no channel there, so it has no values to ask for.
    bool placeholder() const { return server_channel < 0; }

    // How many crawls a change the data server took may still find the
    // server's table showing the state from before: it rebuilds the table
    // only after it has noticed the change, which takes about a crawl.
    static constexpr int held_crawls = 5;

    bool enabled() const { return enabled_; }
    // The crawler's store of the state the data server's table shows, no
    // data-server call. A change of the user that the server took is kept
    // until the table shows it, for at most `held_crawls` crawls.
    void init_enabled(bool value);
    // Sends a change to the data server and stores the state when the server
    // took it (a payload without server or device only stores it). False,
    // with the state as it was, when the server refused the change.
    bool set_enabled(bool value);
    bool can_toggle();

    ::std::string name(bool read);
    void set_name(const ::std::string& text) { name_ = text; }
    ::std::string unit(bool read);
    void set_unit(const ::std::string& text) { unit_ = text; }
    double sense(bool read);
    void set_sense(double v) { sense_ = v; }
    double reference(bool read);
    void set_reference(double v) { reference_ = v; }
    double shift(bool read);
    void set_shift(double v) { shift_ = v; }
    double amplify(bool read);
    void set_amplify(double v) { amplify_ = v; }

    double range();
    void gain_up();
    void gain_down();
    void set_differential(bool on);
    int differential();
    void set_mode(const int* value);
    int mode();
    bool on_vibrometer() const;

    ::std::shared_ptr<record> copy();
    // A name or unit longer than the record holds is cut: callers that hand
    // the record on check fits_record first.
    void fill_record(record& out);
    void paste(const record& in);

    // The record from raw clipboard bytes: null when shorter than a record.
    static ::std::shared_ptr<record> from_bytes(const void* data, ::std::size_t size);

private:
    bool asks() const;
    double lazy(double& value, bool read, float (velkor::server::*call)(::std::int32_t));

    bool enabled_ = false;
    int held_ = 0;  // crawls that may still show the state from before a change
    ::std::string name_;
    ::std::string unit_;
    double sense_ = unread;
    double reference_ = unread;
    double shift_ = unread;
    double amplify_ = unread;
};
static_assert(sizeof(channel::clipboard) == channel::record_bytes);

class device {
public:
    // The settings the device pages change live and Cancel puts back.
    enum class setting { adc_frequency, dac_frequency, digital_outputs, digital_output_enables };
    static constexpr int setting_count = 4;

    struct clipboard {
        float adc_frequency = 0;
        float dac_frequency = 0;
        bool output_states[14] = {};
        bool output_enables[14] = {};
        // How often each setting had been sent through the payload when the
        // record was taken (indexed by `setting`).
        ::std::array<unsigned, setting_count> changes{};
        // The settings the data server gave when the record was taken: one
        // it did not answer for holds no value to put back.
        ::std::array<bool, setting_count> read{};
    };
    using record = clipboard;

    // What the data server answers for a device it no longer has (its module
    // went away): a request by its identity reaches no device.
    static constexpr int gone = -4;

    // A setting that restore could not put back.
    struct unrestored {
        enum class why { no_answer, refused, other_rate, gone };
        setting what = setting::adc_frequency;
        why reason = why::no_answer;
        int code = 0;       // refused: the server's or the device's code
        float kept = 0.0f;  // other_rate: the rate the device runs at instead
    };
    using restore_result = ::std::vector<unrestored>;

    class blinker;

    // PTP settings as a successful read found them. Only the device makes
    // one, so what is written back was read from the device first.
    class ptp_settings {
    public:
        bool master = false;
        bool slave = false;
        ::std::uint8_t domain = 0;
        ::std::uint8_t priority1 = 0;
        ::std::uint8_t priority2 = 0;

    private:
        friend class device;
        ptp_settings() = default;
    };

    device() = default;
    ~device();
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    // Filled by the crawler.
    velkor::server* server = nullptr;
    int number = -1;
    // The data server's name of the device as it gives it (the views show it
    // and the device list gets it so). Its object's id is this name
    // upper-cased, alone only while no other device has it; else the id adds
    // what tells the device apart.
    ::std::string name;
    ::std::optional<device_identity> told_apart;
    int type = -1;
    int dsp = -1;
    int serial = -1;

    // The data server's number of this device now, found again by its type
    // and serial: the number moves when a device before it goes, and a
    // request by a number held since would reach another device. `gone` when
    // the server no longer has it (or has two of that identity); another
    // negative code when there is no server (-1) or no control (-101). A
    // device whose type was never read is known by its number alone.
    int number_now();

    ::std::string category() const;
    ::std::string version();
    // KGetTypeConnection under its own open. A network module is first
    // checked for: when the data server, whose process serves the modules'
    // driver libraries, leaves a request unanswered, the module is not opened
    // (see open_device).
    int connection_type();
    float adc_frequency();
    float set_adc_frequency(const float* hz);
    float adc_frequency_list(::std::vector<float>& out);
    // A device without a DAC (its block names no DAC channel) has no DAC
    // rates, whatever list the data server answers for it: its list is
    // empty. One whose block cannot be read has its list as answered.
    float dac_frequency();
    float set_dac_frequency(const float* hz);
    float dac_frequency_list(::std::vector<float>& out);
    int digital_port_width();
    int digital_inputs(::std::vector<bool>& out);
    int digital_outputs(::std::vector<bool>& out);
    int digital_output_enables(::std::vector<bool>& out);
    // 0 when the server took the new mask, else its refusal.
    int set_digital_output(const int* bit, bool on);
    int set_digital_output_enable(const int* bit, bool on);
    // `result`, when given, gets KADC's answer (KADC_E_LOCKED: another
    // program holds the device's commands).
    bool read_ethernet(::std::uint8_t ip[4], ::std::uint8_t mask[4], ::std::uint8_t gateway[4],
                       ::std::uint16_t& port, ::std::uint8_t mac[6], ::std::uint16_t& timeout,
                       bool& full_duplex, bool& speed100, int* result = nullptr);
    // Writes address, mask, gateway, timeout and link mode, keeping port, MAC
    // and the extra word as the device has them. 0 when written; nothing is
    // written when the current settings cannot be read, nor a timeout that
    // does not fit the device's 16-bit seconds (KADC_E_RANGE).
    int save_ethernet(const ::std::uint8_t ip[4], const ::std::uint8_t mask[4],
                      const ::std::uint8_t gateway[4], ::std::int64_t timeout_seconds,
                      bool full_duplex, bool speed100);
    bool has_ethernet(int* result = nullptr);
    bool is_sync_type() const { return type == 14 || type == 15 || type == 17; }
    void sync_roles(bool& master, bool& slave);
    // 0 when every item was written, else the first refusal.
    int write_sync(const bool* master, const bool* slave);
    bool read_sync_info(::std::uint64_t& time, bool& synchronised, ::std::uint8_t& pps,
                        ::std::uint8_t& satellites, int* result = nullptr);
    bool has_sync_info(int* result = nullptr);
    bool read_ptp(bool& master, bool& slave, ::std::uint8_t* domain, ::std::uint8_t* priority1,
                  ::std::uint8_t* priority2, int* result = nullptr);
    // Empty when the device has no PTP settings or did not answer.
    ::std::optional<ptp_settings> read_ptp_settings();
    // KSaveSettingsPTP under its own open; 0 when written.
    int save_ptp(const ptp_settings& settings);
    bool is_standalone_recorder();
    // The settings block (KGetData), the DAC's external frequency and the
    // synchronisation role, under one open of the device. False when the
    // device did not open or gave no block: the outputs are then not settings.
    bool read_data(knet::AdcInfo* block, double* ext_dac_frequency, ::std::int32_t* master);
    // The data server says the device refuses the settings of its entry in
    // the device list: it runs on its own, which are no settings to save.
    bool list_entry_refused();
    // What the device tells of its limits (ICP inputs, gain ranges, rates), under
    // its own open; nothing when it does not open.
    devlist::DeviceLimits limits();
    bool has_hcp();
    // The block names DAC channels; true too when it cannot be read.
    bool has_dac();

    void start_blinking();
    void stop_blinking();
    bool blinking() const { return blinker_ != nullptr; }
    static bool any_blinking();

    ::std::shared_ptr<record> copy();
    void paste(const record& in);
    // Puts `saved` back as paste does, but sends only the settings whose
    // value differs from what the device holds now: nothing when nothing
    // changed. Each setting sent may make the data server stop and restart
    // the device's stream for every program that uses it.
    // A data server that does not answer one request is asked nothing more,
    // here and in the later steps of the same worker run, so Cancel waits
    // for one request's time limit at most. What was not put back is
    // returned: a setting the server refused, or one that was sent through
    // this payload since `saved` was taken and could not be checked or sent.
    restore_result restore(const record& saved);

    // Runs `steps` one after the other on the device's worker thread, then
    // `done` there, so that the window never waits for the data server (the
    // properties dialog's Cancel). An earlier run is waited for first.
    void request_restore(::std::vector<::std::function<void()>> steps,
                         ::std::function<void()> done);
    // Waits until the worker has ended its runs.
    void wait_worker();

private:
    float frequency_list(bool dac, ::std::vector<float>& out);
    float set_frequency(bool dac, float hz);
    int port_bits(int n, int dispid, ::std::vector<bool>& out);
    int set_port_line(int dispid, const int* bit, bool on);
    void count_change(setting what) { ++changes_[static_cast<int>(what)]; }

    // Counted on the window thread, read by the worker's restore.
    ::std::array<::std::atomic<unsigned>, setting_count> changes_{};
    ::std::shared_ptr<blinker> blinker_;
    ::std::mutex worker_mutex_;
    ::std::thread worker_;  // joined by wait_worker, at the latest by the destructor
};

// Makes one device show itself: its ADC runs and, on types 14 and 15, one
// input after the other is lit every 50 ms (on the suite's clock). Destroying
// it stops the thread, which puts the inputs and ICP supplies back.
class device::blinker {
public:
    blinker() = default;
    ~blinker();
    blinker(const blinker&) = delete;
    blinker& operator=(const blinker&) = delete;

    void start(int type, int dsp);
    void run(int type, int dsp, ::std::stop_token stop);

    // The masks of the lit inputs, for tests of the running light: input p of
    // `count` at step n.
    static ::std::uint32_t lit_mask(int count, int step);

    int channel_count() const { return channel_count_; }
    ::std::uint32_t saved_inputs() const { return saved_inputs_; }
    ::std::uint32_t saved_icp() const { return saved_icp_; }

private:
    ::std::jthread thread_;
    int channel_count_ = 0;
    ::std::uint32_t saved_inputs_ = 0;
    ::std::uint32_t saved_icp_ = 0;
};

// The object's name as the views and dialogs show it: a device whose name
// another device has shows what tells it apart, in the window's language.
::std::string shown_name(const object& obj);

// The payload of a kind-1 object, and of a kind-2 or kind-5 object; null for
// other kinds and for null.
inline device* device_of(const object* obj) {
    return obj && obj->kind() == object::kind_std_device ? static_cast<device*>(obj->std_payload())
                                                         : nullptr;
}
inline channel* channel_of(const object* obj) {
    return obj && (obj->kind() == object::kind_std_channel ||
                   obj->kind() == object::kind_nxxx_channel)
               ? static_cast<channel*>(obj->std_payload())
               : nullptr;
}

}  // namespace velkor::std

namespace velkor {

// A payload's settings saved when a page is filled, put back on Cancel: a
// device gets only what changed since, a channel its whole record.
template <class T>
class memento {
public:
    explicit memento(T* target) : target_(target), saved_(target ? target->copy() : nullptr) {}
    // A device's memento returns what could not be put back.
    auto revert() {
        if constexpr (requires(T & t, const typename T::record& r) { t.restore(r); }) {
            if (!target_ || !saved_)
                return decltype(target_->restore(*saved_)){};
            return target_->restore(*saved_);
        } else {
            if (target_ && saved_)
                target_->paste(*saved_);
        }
    }
    const ::std::shared_ptr<typename T::record>& saved() const { return saved_; }

private:
    T* target_;
    ::std::shared_ptr<typename T::record> saved_;
};

}  // namespace velkor
