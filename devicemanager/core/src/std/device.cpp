#include <knet/AdcInfo.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "shared/DeviceManagerControls.h"
#include "shared/DevicesConfig.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace velkor::std {

static_assert(offsetof(channel::clipboard, name) == 2);
static_assert(offsetof(channel::clipboard, unit) == 132);
static_assert(offsetof(channel::clipboard, sense) == 264);
static_assert(offsetof(channel::clipboard, amplify) == 288);
static_assert(offsetof(channel::clipboard, differential) == 296);
static_assert(offsetof(channel::clipboard, mode) == 300);

namespace {

::std::atomic<bool> g_any_blinking{false};

// KADC numbers network modules from 67.
constexpr int kFirstNetworkNumber = 67;
// After the data server left a request unanswered, modules stay closed until
// a request is answered; the first look at a module this long after asks one.
constexpr auto kSilentServerWait = ::std::chrono::seconds(10);

// KOpen, the calls, KClose; false (and nothing called) when the device does not open.
template <class F>
bool under_kadc(int type, int dsp, F&& calls) {
    if (open_device(type, dsp) != 0)
        return false;
    calls();
    KClose(type, dsp);
    return true;
}

// Bit i of a port mask; ports are at most 32 bits wide here.
bool bit_of(::std::uint32_t mask, int i) {
    return i >= 0 && i < 32 && ((mask >> i) & 1u) != 0;
}

// Sleeps on the suite's clock; true when `stop` arrived first.
bool sleep_or_stop(::std::stop_token stop, int ms) {
    ::std::mutex m;
    ::std::condition_variable cv;
    ::std::stop_callback wake(stop, [&] {
        ::std::lock_guard<::std::mutex> l(m);
        cv.notify_all();
    });
    ::std::unique_lock<::std::mutex> lock(m);
    return platform::Clock().WaitFor(cv, lock, ::std::chrono::milliseconds(ms),
                                     [&] { return stop.stop_requested(); });
}

}  // namespace

device::~device() {
    wait_worker();
}

::std::string shown_name(const object& obj) {
    const device* dev = device_of(&obj);
    if (dev == nullptr)
        return obj.name();
    // The name as the server gives it: the id's is upper-cased.
    if (!dev->told_apart)
        return dev->name.empty() ? obj.name() : dev->name;
    namespace sid = strings::id;
    const device_identity& told = *dev->told_apart;
    if (told.type < 0)
        return strings::format(sid::device_told_apart_only_number,
                               {dev->name, ::std::to_string(told.number)});
    if (told.number < 0)
        return strings::format(sid::device_told_apart, {dev->name, ::std::to_string(told.type),
                                                        ::std::to_string(told.serial)});
    return strings::format(sid::device_told_apart_number,
                           {dev->name, ::std::to_string(told.type), ::std::to_string(told.serial),
                            ::std::to_string(told.number)});
}

::std::string device::category() const {
    switch (type) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 8:
        case 9:
        case 14:
        case 15:
            return "Анализатор";
        case 4:
        case 5:
        case 6:
        case 7:
        case 10:
        case 11:
        case 16:
        case 17:
            return "Модуль АЦП/ЦАП";
        case 12:
            return "Виброметр/шумомер";
        case 13:
            return "Осциллограф";
        case 19:
            return "Сейсмостанция";
        default:
            return "Не определен";
    }
}

::std::string device::version() {
    char text1[KADC_VERSION_SIZE] = {}, text2[KADC_VERSION_SIZE] = {},
         text3[KADC_VERSION_SIZE] = {};
    if (!under_kadc(type, dsp, [&] { KGetVersion(type, dsp, text1, text2, text3); }))
        return {};
    return platform::Cp1251FieldToUtf8(text1, sizeof text1);
}

::std::int32_t open_device(int type, int dsp) {
    // A module reaches this process only through the process that serves its
    // driver library, the data server: while that does not answer, an open
    // waits for it (seconds per library) and fails all the same. Only an
    // answer to a later request (the next look at a module asks one) ends
    // the wait, however long the program took meanwhile.
    if (module_unreachable(dsp))
        return KADC_E_TIMEOUT;
    return KOpen(type, dsp);
}

bool is_network_module(int dsp) {
    return dsp >= kFirstNetworkNumber;
}

bool module_unreachable(int dsp) {
    return is_network_module(dsp) && server::Silent();
}

int device::number_now() {
    if (!server || type < 0)
        return number;
    return server->FindDevice(type, serial, number);
}

int device::connection_type() {
    // The first look at a module (and the first after the wait) asks the
    // data server whether it answers at all, within the control's limit.
    if (is_network_module(dsp) && server != nullptr && !server::SilentWithin(kSilentServerWait))
        if (const int n = number_now(); n >= 0)
            server->GetDeviceFrequency(n);
    ::std::int32_t t = 0;
    if (!under_kadc(type, dsp, [&] { KGetTypeConnection(type, dsp, &t); }))
        return serial == 0 ? 10 : 0;
    return t;
}

namespace {

// The data server's first argument of a rate request: the device's number for
// its ADC, -1 - number for its DAC.
::std::int32_t rate_argument(bool dac, int n) {
    return dac ? -1 - n : n;
}

}  // namespace

float device::adc_frequency() {
    if (!server)
        return 0.0f;
    const int n = number_now();
    if (n < 0)
        return 0.0f;
    const float f = server->GetDeviceFrequency(n);
    return f < 0.0f ? 0.0f : f;
}

float device::set_frequency(bool dac, float hz) {
    const int n = number_now();
    // Nothing reaches a device the server no longer has, nor another one.
    if (n < 0)
        return static_cast<float>(n);
    const float now = server->SetDeviceFrequency(rate_argument(dac, n), hz);
    // A code is a refusal: the device kept its rate. A rate (another one
    // too: the nearest it has) or no answer may have changed it.
    if (now > 0.0f || now == static_cast<float>(server::kNoAnswer))
        count_change(dac ? setting::dac_frequency : setting::adc_frequency);
    return now;
}

float device::set_adc_frequency(const float* hz) {
    if (!server || !hz)
        return 0.0f;
    return set_frequency(false, *hz);
}

float device::frequency_list(bool dac, ::std::vector<float>& out) {
    out.clear();
    if (!server)
        return 0.0f;
    const int n = number_now();
    if (n < 0)
        return 0.0f;
    if (dac && !has_dac())
        return 0.0f;
    for (int i = 0; i < 100; ++i) {
        // The list ends at 0; a failure's code is no frequency either.
        const float f = server->GetDeviceFrequencyOption(rate_argument(dac, n), i);
        if (!(f > 0.0f))
            break;
        out.push_back(f);
    }
    const float now = server->GetDeviceFrequency(rate_argument(dac, n));
    return now < 0.0f ? 0.0f : now;
}

float device::adc_frequency_list(::std::vector<float>& out) {
    return frequency_list(false, out);
}

float device::dac_frequency() {
    if (!server)
        return 0.0f;
    const int n = number_now();
    if (n < 0)
        return 0.0f;
    const float f = server->GetDeviceFrequency(-1 - n);
    return f < 0.0f ? 0.0f : f;
}

float device::set_dac_frequency(const float* hz) {
    if (!server || !hz)
        return 0.0f;
    return set_frequency(true, *hz);
}

float device::dac_frequency_list(::std::vector<float>& out) {
    return frequency_list(true, out);
}

int device::digital_port_width() {
    if (!server)
        return 0;
    const int n = number_now();
    if (n < 0)
        return 0;
    const int w = server->GetDigitalPortWidth(n);
    return w < 0 ? 0 : w;
}

int device::port_bits(int n, int dispid, ::std::vector<bool>& out) {
    out.clear();
    if (!server || n < 0)
        return 0;
    const int w = server->GetDigitalPortWidth(n);
    const int width = w < 0 ? 0 : w;
    ::std::int32_t mask = 0;
    switch (dispid) {
        case 45:
            mask = server->GetDigitalOutputEnable(n);
            break;
        case 46:
            mask = server->GetDigitalInputs(n);
            break;
        default:
            mask = server->GetDigitalOutputs(n);
            break;
    }
    out.resize(static_cast<::std::size_t>(width));
    for (int i = 0; i < width; ++i)
        out[static_cast<::std::size_t>(i)] = bit_of(static_cast<::std::uint32_t>(mask), i);
    return width;
}

int device::digital_inputs(::std::vector<bool>& out) {
    return port_bits(server ? number_now() : -1, 46, out);
}
int device::digital_outputs(::std::vector<bool>& out) {
    return port_bits(server ? number_now() : -1, 47, out);
}
int device::digital_output_enables(::std::vector<bool>& out) {
    return port_bits(server ? number_now() : -1, 45, out);
}

namespace {

::std::int32_t mask_of(const ::std::vector<bool>& bits) {
    ::std::uint32_t mask = 0;
    for (::std::size_t i = 0; i < bits.size() && i < 32; ++i)
        if (bits[i])
            mask |= 1u << i;
    return static_cast<::std::int32_t>(mask);
}

}  // namespace

int device::set_port_line(int dispid, const int* bit, bool on) {
    if (!server || !bit)
        return KADC_E_ARGUMENT;
    // One number for the reading and the writing: the line set is the
    // device's the mask was read from.
    const int n = number_now();
    if (n < 0)
        return n;
    ::std::vector<bool> bits;
    const int width = port_bits(n, dispid, bits);
    if (*bit >= 0 && *bit < width)
        bits[static_cast<::std::size_t>(*bit)] = on;
    const int status = dispid == 45 ? server->SetDigitalOutputEnable(n, mask_of(bits))
                                    : server->SetDigitalOutputs(n, mask_of(bits));
    // A refusal changed nothing; no answer may have.
    if (status == 0 || status == server::kNoAnswer)
        count_change(dispid == 45 ? setting::digital_output_enables : setting::digital_outputs);
    return status;
}

int device::set_digital_output(const int* bit, bool on) {
    return set_port_line(47, bit, on);
}

int device::set_digital_output_enable(const int* bit, bool on) {
    return set_port_line(45, bit, on);
}

bool device::read_ethernet(::std::uint8_t ip[4], ::std::uint8_t mask[4], ::std::uint8_t gateway[4],
                           ::std::uint16_t& port, ::std::uint8_t mac[6], ::std::uint16_t& timeout,
                           bool& full_duplex, bool& speed100, int* answer) {
    ::std::int32_t result = -1, extra = 0;
    ::std::uint8_t fd = 0, sp = 0;
    under_kadc(type, dsp, [&] {
        result = KReadSettingsEthernet(type, dsp, ip, &port, mask, gateway, mac, &fd, &sp, &timeout,
                                       &extra);
    });
    full_duplex = fd != 0;
    speed100 = sp != 0;
    if (answer != nullptr)
        *answer = result;
    return result == 0;
}

int device::save_ethernet(const ::std::uint8_t ip[4], const ::std::uint8_t mask[4],
                          const ::std::uint8_t gateway[4], ::std::int64_t timeout_seconds,
                          bool full_duplex, bool speed100) {
    // The device keeps whole seconds in 16 bits: a longer time would wrap to
    // a short one (1093 minutes to 44 seconds), so it is refused instead.
    if (!ip || !mask || !gateway)
        return KADC_E_ARGUMENT;
    if (timeout_seconds < 0 || timeout_seconds > 0xFFFF)
        return KADC_E_RANGE;
    // A device the data server no longer has is written nothing.
    if (server != nullptr && number_now() == gone)
        return gone;
    const int opened = open_device(type, dsp);
    if (opened != 0)
        return opened;
    ::std::uint8_t oldIp[4] = {}, oldMask[4] = {}, oldGate[4] = {}, mac[6] = {};
    ::std::uint8_t fd = 0, sp = 0;
    ::std::uint16_t port = 0, oldTimeout = 0;
    ::std::int32_t extra = 0;
    // Port, MAC and the extra word go back as read: without a read there is
    // nothing to keep them from, so nothing is written.
    int result = KReadSettingsEthernet(type, dsp, oldIp, &port, oldMask, oldGate, mac, &fd, &sp,
                                       &oldTimeout, &extra);
    if (result == 0) {
        fd = full_duplex ? 1 : 0;
        sp = speed100 ? 1 : 0;
        result = KSaveSettingsEthernet(type, dsp, ip, port, mask, gateway, mac, &fd, &sp,
                                       static_cast<::std::uint16_t>(timeout_seconds), extra);
    }
    const int closed = KClose(type, dsp);
    return result != 0 ? result : closed;
}

bool device::has_ethernet(int* result) {
    ::std::uint8_t ip[4], mask[4], gate[4], mac[6];
    ::std::uint16_t port = 0, timeout = 0;
    bool fd = false, sp = false;
    return read_ethernet(ip, mask, gate, port, mac, timeout, fd, sp, result);
}

void device::sync_roles(bool& master, bool& slave) {
    master = slave = false;
    if (!server || module_unreachable(dsp))
        return;
    const int n = number_now();
    if (n < 0)
        return;
    ::std::int32_t adc[4] = {}, dac[3] = {};
    float f = 0;
    for (int i = 0; i < 4; ++i)
        server->SyncSetting(n, -1 - i, &adc[i], &f);
    for (int i = 0; i < 3; ++i)
        server->SyncSetting(-1 - n, -1 - i, &dac[i], &f);
    slave = adc[0] == 1 && adc[1] == 1 && dac[0] == 1 && dac[1] == 1;
    master = adc[3] == 1;
    if (master)
        slave = false;
}

int device::write_sync(const bool* master, const bool* slave) {
    if (!server || !master || !slave)
        return KADC_E_ARGUMENT;
    if (module_unreachable(dsp))
        return KADC_E_TIMEOUT;
    // Found again by its identity: nothing goes to another device.
    const int n = number_now();
    if (n < 0)
        return n;
    knet::AdcInfo block;
    ::std::memset(&block, 0, sizeof block);
    double ext = 0;
    ::std::int32_t role = 0;
    read_data(&block, &ext, &role);
    const unsigned mode = block.ModaADC & 0xFFu;
    float adcHz = 0, dacHz = 0;
    switch (type) {
        case 14:
            adcHz = 500000.0f;
            dacHz = 100000.0f;
            break;
        case 15:
            adcHz = mode == 0 ? 1000000.0f : 500000.0f;
            dacHz = 100000.0f;
            break;
        case 17:
            adcHz = dacHz = mode < 2 ? 12800000.0f : 12288000.0f;
            break;
        // No frequency is known for other types: nothing is written.
        default:
            return KADC_E_UNSUPPORTED;
    }
    const ::std::int32_t shared = *master ? 1 : (*slave ? 1 : 0);
    ::std::int32_t v = 0;
    int result = 0;
    const auto keep = [&](int r) {
        if (result == 0)
            result = r;
    };
    for (int item = 1; item <= 3; ++item) {
        v = shared;
        keep(server->SyncSetting(n, item, &v, &adcHz));
    }
    v = *master ? 1 : 0;
    keep(server->SyncSetting(n, 4, &v, &adcHz));
    for (int item = 1; item <= 3; ++item) {
        v = shared;
        keep(server->SyncSetting(-1 - n, item, &v, &dacHz));
    }
    return result;
}

bool device::read_sync_info(::std::uint64_t& time, bool& synchronised, ::std::uint8_t& pps,
                            ::std::uint8_t& satellites, int* answer) {
    auto a = ::std::make_unique<knet::AdcInfo>();
    auto b = ::std::make_unique<knet::AdcInfo>();
    ::std::memset(a.get(), 0, sizeof *a);
    ::std::memset(b.get(), 0, sizeof *b);
    bool ok = false;
    if (answer != nullptr)
        *answer = -1;
    under_kadc(type, dsp, [&] {
        int rc = KGetInfo(type, dsp, a.get());
        if (rc == 0)
            rc = KGetDataExt(type, dsp, b.get());
        if (answer != nullptr)
            *answer = rc;
        if (rc != 0)
            return;
        time = static_cast<::std::uint64_t>(b->SyncState[0]) |
               (static_cast<::std::uint64_t>(b->SyncState[1]) << 32);
        synchronised = b->SyncFlags[1] != 0;
        if (a->Features & 0x200) {
            pps = static_cast<::std::uint8_t>(b->SyncWord & 0xFF);
            satellites = b->SyncFlags[2];
            ok = true;
        }
    });
    return ok;
}

bool device::has_sync_info(int* result) {
    ::std::uint64_t t = 0;
    bool s = false;
    ::std::uint8_t p = 0, n = 0;
    return read_sync_info(t, s, p, n, result);
}

bool device::read_ptp(bool& master, bool& slave, ::std::uint8_t* domain, ::std::uint8_t* priority1,
                      ::std::uint8_t* priority2, int* answer) {
    bool ok = false;
    if (answer != nullptr)
        *answer = -1;
    under_kadc(type, dsp, [&] {
        ::std::uint8_t m = 0, s = 0;
        const int rc = KReadSettingsPTP(type, dsp, &m, &s, domain, priority1, priority2);
        if (answer != nullptr)
            *answer = rc;
        if (rc == 0) {
            master = m != 0;
            slave = s != 0;
            ok = true;
        }
    });
    return ok;
}

::std::optional<device::ptp_settings> device::read_ptp_settings() {
    ptp_settings out;
    if (!read_ptp(out.master, out.slave, &out.domain, &out.priority1, &out.priority2))
        return ::std::nullopt;
    return out;
}

int device::save_ptp(const ptp_settings& settings) {
    if (server != nullptr && number_now() == gone)
        return gone;
    const int opened = open_device(type, dsp);
    if (opened != 0)
        return opened;
    const int result = KSaveSettingsPTP(type, dsp, settings.master ? 1 : 0, settings.slave ? 1 : 0,
                                        settings.domain, settings.priority1, settings.priority2);
    const int closed = KClose(type, dsp);
    return result != 0 ? result : closed;
}

bool device::is_standalone_recorder() {
    auto block = ::std::make_unique<knet::AdcInfo>();
    ::std::memset(block.get(), 0, sizeof *block);
    bool ok = false;
    under_kadc(type, dsp,
               [&] { ok = KGetData(type, dsp, block.get()) == 0 && (block->Features & 0x0008); });
    return ok;
}

bool device::read_data(knet::AdcInfo* block, double* ext_dac_frequency, ::std::int32_t* master) {
    bool got = false;
    const bool opened = under_kadc(type, dsp, [&] {
        got = KGetData(type, dsp, block) == 0;
        // The block holds the inputs as they were last read, by whichever
        // program: the port is read now.
        ::std::int32_t lines = 0, inputs = 0;
        if (got && KGetQuantityChannelDigPort(type, dsp, &lines) == 0 && lines > 0 &&
            KGetDigInput(type, dsp, &inputs) == 0)
            block->DigitalInput = static_cast<::std::uint32_t>(inputs);
        KGetExtFreqDAC(type, dsp, ext_dac_frequency);
        KGetMasterSynchr(type, dsp, master);
    });
    return opened && got;
}

bool device::list_entry_refused() {
    if (server == nullptr)
        return false;
    const int n = number_now();
    return n >= 0 && server->GetDeviceListRefused(n) == 1;
}

devlist::DeviceLimits device::limits() {
    devlist::DeviceLimits out;
    under_kadc(type, dsp, [&] {
        ::std::int32_t icp = 1;
        if (KFindHCPADC(type, dsp, &icp) == 0 && icp == 0)
            out.NoIcpInputs = true;
        ::std::int32_t ranges = 0;
        if (KGetNumberInputADC(type, dsp, &ranges) == 0 && ranges > 0)
            out.GainRanges = ranges;
        // Its rates, as the data server lists them (floats), up to the first 0.
        const auto rates = [&](auto list, ::std::vector<float>& into) {
            for (int i = 0; i < 100; ++i) {
                double hz = 0;
                if (list(type, dsp, i, &hz) != 0 || !(hz > 0))
                    break;
                into.push_back(static_cast<float>(hz));
            }
        };
        rates(KGetListFreqADC, out.AdcRates);
        rates(KGetListFreqDAC, out.DacRates);
    });
    return out;
}

bool device::has_dac() {
    auto block = ::std::make_unique<knet::AdcInfo>();
    ::std::memset(block.get(), 0, sizeof *block);
    bool read = false;
    under_kadc(type, dsp, [&] { read = KGetData(type, dsp, block.get()) == 0; });
    return !read || block->QuantityChannelDAC > 0;
}

bool device::has_hcp() {
    ::std::int32_t r = 0, result = -1;
    under_kadc(type, dsp, [&] { result = KFindHCPADC(type, dsp, &r); });
    return result == 0 && r == 1;
}

bool device::any_blinking() {
    return g_any_blinking.load();
}

void device::start_blinking() {
    if (!server)
        return;
    server->PauseServer();
    blinker_.reset();  // a previous one stops and restores first
    blinker_ = ::std::make_shared<blinker>();
    blinker_->start(type, dsp);
    g_any_blinking = true;
}

void device::stop_blinking() {
    if (!server || !blinker_)
        return;
    blinker_.reset();
    server->ResumeServer();
    g_any_blinking = false;
}

namespace {

// The 14 entries of a record's line array as one mask (entry i = bit i).
::std::int32_t mask_of(const bool (&lines)[14]) {
    ::std::int32_t mask = 0;
    for (int i = 0; i < 14; ++i)
        if (lines[i])
            mask |= 1 << i;
    return mask;
}

}  // namespace

void device::paste(const record& in) {
    if (!server)
        return;
    const int n = number_now();
    if (n < 0)
        return;
    // A setting the record does not hold (unanswered when it was taken) is
    // not sent: its zeros are no value.
    const auto held = [&](setting what) { return in.read[static_cast<::std::size_t>(what)]; };
    if (held(setting::adc_frequency))
        set_adc_frequency(&in.adc_frequency);
    if (held(setting::dac_frequency))
        set_dac_frequency(&in.dac_frequency);
    if (held(setting::digital_outputs)) {
        count_change(setting::digital_outputs);
        server->SetDigitalOutputs(n, mask_of(in.output_states));
    }
    if (held(setting::digital_output_enables)) {
        count_change(setting::digital_output_enables);
        server->SetDigitalOutputEnable(n, mask_of(in.output_enables));
    }
}

namespace {

// A run of restore steps on a device's worker: once the data server has not
// answered, none of its steps waits for it again.
thread_local bool t_in_restore_run = false;
thread_local bool t_server_silent = false;

// What the data-server control answers when the server is not there or did
// not answer in time (or the control has no window), rather than a value.
bool no_answer(float v) {
    return v == -1.0f || v == -2.0f || v == -101.0f;
}
bool no_answer(::std::int32_t v) {
    return v == -1 || v == -2 || v == -101;
}

// A port mask read from the server: its lines below `width` (at most 14).
::std::int32_t port_lines(::std::int32_t mask, ::std::int32_t width) {
    const int n = width < 0 ? 0 : (width > 14 ? 14 : width);
    return mask & static_cast<::std::int32_t>((1u << n) - 1u);
}

}  // namespace

::std::shared_ptr<device::record> device::copy() {
    auto out = ::std::make_shared<record>();
    for (int i = 0; i < setting_count; ++i)
        out->changes[static_cast<::std::size_t>(i)] = changes_[static_cast<::std::size_t>(i)];
    if (!server)
        return out;
    // A device the server no longer has holds nothing to put back.
    const int number = number_now();
    if (number < 0)
        return out;
    // As restore reads them, so what it finds is compared with what was read.
    // A result code (no answer, no such device) is no value to put back.
    const auto rate = [&](setting what, ::std::int32_t n, float& into) {
        const float f = server->GetDeviceFrequency(n);
        into = f < 0.0f ? 0.0f : f;
        out->read[static_cast<::std::size_t>(what)] = f >= 0.0f;
    };
    rate(setting::adc_frequency, number, out->adc_frequency);
    rate(setting::dac_frequency, -1 - number, out->dac_frequency);
    const auto port = [&](setting what, bool(&lines)[14]) {
        const ::std::int32_t width = server->GetDigitalPortWidth(number);
        const ::std::int32_t mask =
            width >= 0 ? (what == setting::digital_outputs ? server->GetDigitalOutputs(number)
                                                           : server->GetDigitalOutputEnable(number))
                       : width;
        // A port of 32 lines may have a mask that reads like a result code.
        if (width < 0 || (width < 32 && no_answer(mask)))
            return;
        for (int i = 0; i < width && i < 14; ++i)
            lines[i] = bit_of(static_cast<::std::uint32_t>(mask), i);
        out->read[static_cast<::std::size_t>(what)] = true;
    };
    port(setting::digital_outputs, out->output_states);
    port(setting::digital_output_enables, out->output_enables);
    return out;
}

device::restore_result device::restore(const record& saved) {
    restore_result out;
    if (!server)
        return out;
    bool own_silence = false;
    bool& silent = t_in_restore_run ? t_server_silent : own_silence;
    using why = unrestored::why;
    // The device as the server knows it now: what is put back goes to it,
    // never to the device that has taken its number.
    const int number = number_now();
    for (int i = 0; i < setting_count; ++i) {
        const auto what = static_cast<setting>(i);
        // A setting sent since the record was taken: one that is not put
        // back must be named. Another one differs only when someone else
        // changed it, and is put back when the server answers.
        const bool sent_since =
            changes_[static_cast<::std::size_t>(i)] != saved.changes[static_cast<::std::size_t>(i)];
        const auto silence = [&] {
            silent = true;
            if (sent_since)
                out.push_back({what, why::no_answer});
        };
        // The server answers with a code, not the setting: it has no such
        // device now (its module went away, say). Nothing is compared or
        // sent; only a setting changed through the page is named.
        const auto gone_now = [&](::std::int32_t code) {
            if (sent_since)
                out.push_back(
                    {what, code == gone ? why::gone : why::refused, code == gone ? 0 : code});
        };
        if (silent || (number < 0 && no_answer(number))) {
            silence();
            continue;
        }
        if (number < 0) {
            gone_now(number);
            continue;
        }
        // Nothing was read to put back: the server did not answer when the
        // record was taken.
        if (!saved.read[static_cast<::std::size_t>(i)]) {
            if (sent_since)
                out.push_back({what, why::no_answer});
            continue;
        }
        // A write the device does not need is not harmless: the data server
        // restarts the device's stream for every program that reads it.
        if (what == setting::adc_frequency || what == setting::dac_frequency) {
            const ::std::int32_t n = what == setting::adc_frequency ? number : -1 - number;
            const float want =
                what == setting::adc_frequency ? saved.adc_frequency : saved.dac_frequency;
            const float now = server->GetDeviceFrequency(n);
            if (no_answer(now)) {
                silence();
                continue;
            }
            if (now < 0.0f) {
                gone_now(static_cast<::std::int32_t>(now));
                continue;
            }
            if (now == want)
                continue;
            const float set = server->SetDeviceFrequency(n, want);
            if (no_answer(set))
                silence();
            else if (set != want)
                out.push_back({what, set > 0.0f ? why::other_rate : why::refused,
                               set > 0.0f ? 0 : static_cast<int>(set), set});
            continue;
        }
        const bool outputs = what == setting::digital_outputs;
        const ::std::int32_t width = server->GetDigitalPortWidth(number);
        const ::std::int32_t mask = width >= 0 ? (outputs ? server->GetDigitalOutputs(number)
                                                          : server->GetDigitalOutputEnable(number))
                                               : width;
        // A port of 32 lines may have a mask that reads like a result code.
        if (no_answer(width) || (width < 32 && no_answer(mask))) {
            silence();
            continue;
        }
        if (width < 0) {
            gone_now(width);
            continue;
        }
        const ::std::int32_t want = mask_of(outputs ? saved.output_states : saved.output_enables);
        if (port_lines(mask, width) == want)
            continue;
        const ::std::int32_t status = outputs ? server->SetDigitalOutputs(number, want)
                                              : server->SetDigitalOutputEnable(number, want);
        if (no_answer(status))
            silence();
        else if (status != 0)
            out.push_back({what, why::refused, status});
    }
    return out;
}

void device::request_restore(::std::vector<::std::function<void()>> steps,
                             ::std::function<void()> done) {
    const ::std::lock_guard<::std::mutex> lock(worker_mutex_);
    if (worker_.joinable())
        worker_.join();  // an earlier run first
    worker_ = ::std::thread([steps = ::std::move(steps), done = ::std::move(done)] {
        t_in_restore_run = true;
        t_server_silent = false;
        for (const auto& step : steps)
            if (step)
                step();
        if (done)
            done();
    });
}

void device::wait_worker() {
    const ::std::lock_guard<::std::mutex> lock(worker_mutex_);
    if (worker_.joinable() && worker_.get_id() != ::std::this_thread::get_id())
        worker_.join();
}

// The blinker.

device::blinker::~blinker() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void device::blinker::start(int type, int dsp) {
    thread_ = ::std::jthread([this, type, dsp](::std::stop_token stop) { run(type, dsp, stop); });
}

::std::uint32_t device::blinker::lit_mask(int count, int step) {
    if (count <= 0)
        return 0;
    if (count > 32)
        count = 32;
    int p = 0;
    if (count > 1) {
        const int period = 2 * (count - 1);
        const int s = step % period;
        p = s < count ? s : period - s;
    }
    return 1u << p;
}

void device::blinker::run(int type, int dsp, ::std::stop_token stop) {
    if (open_device(type, dsp) != 0)
        return;
    // Stopped before anything was read or changed: only close again.
    if (sleep_or_stop(stop, 100)) {
        KClose(type, dsp);
        return;
    }
    KStartADC(type, dsp);
    ::std::int32_t count = 0;
    KGetQuantityChannelADC(type, dsp, &count);
    // The masks are 32 bits wide; inputs beyond that are left alone.
    channel_count_ = count < 0 ? 0 : (count > 32 ? 32 : count);
    // KADC's per-input query answers the input's gain code, not whether it is
    // on, so the enabled inputs are taken from the block's channel mask.
    auto block = ::std::make_unique<knet::AdcInfo>();
    ::std::memset(block.get(), 0, sizeof *block);
    if (KGetData(type, dsp, block.get()) == 0)
        saved_inputs_ =
            block->Channel & (channel_count_ == 32 ? 0xFFFFFFFFu : ((1u << channel_count_) - 1u));
    for (int i = 0; i < channel_count_; ++i) {
        ::std::int32_t w = 0;
        KGetHCPADC(type, dsp, i, &w);
        KSetHCPADC(type, dsp, i, 0);
        if (w)
            saved_icp_ |= 1u << i;
    }
    const bool runs = (type == 14 || type == 15) && channel_count_ > 0;
    int p = 0, dir = 1;
    do {
        if (runs) {
            KSetChannelADC(type, dsp, 1u << p);
            if (p == channel_count_ - 1)
                dir = -1;
            if (p == 0)
                dir = 1;
            if (channel_count_ > 1)
                p += dir;
        }
    } while (!sleep_or_stop(stop, 50));
    // An empty saved mask would switch every input off: it is not written.
    if (saved_inputs_ != 0)
        KSetChannelADC(type, dsp, saved_inputs_);
    for (int i = 0; i < channel_count_; ++i)
        KSetHCPADC(type, dsp, i, (saved_icp_ >> i) & 1u);
    KStopADC(type, dsp);
    KClose(type, dsp);
}

}  // namespace velkor::std
