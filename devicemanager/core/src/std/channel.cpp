#include <knet/AdcInfo.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "shared/DeviceManagerControls.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace velkor::std {

namespace {

bool differential_type(int type) {
    return type == 10 || type == 16;
}

// What the data-server control answers instead of a value: no server (-1),
// no answer in time (-2), no such channel (-4), no control (-101).
bool failure_code(float v) {
    return v == -1.0f || v == -2.0f || v == -4.0f || v == -101.0f;
}

}  // namespace

bool channel::set_enabled(bool value) {
    if (value == enabled_)
        return true;
    if (server && device) {
        // A change the data server did not take is not shown: the channel
        // keeps the state it has.
        // The device as the server knows it now: its number of before may be
        // another device's by now, and one it no longer has is sent nothing.
        const int n = device->number_now();
        if (n < 0 || module_unreachable(device->dsp) ||
            server->SetChannelEnabled(n, index, value ? 1 : 0) != 0)
            return false;
        held_ = held_crawls;
    } else {
        held_ = 0;
    }
    enabled_ = value;
    return true;
}

void channel::init_enabled(bool value) {
    if (held_ > 0) {
        // The server's table has not caught up with the change yet: a save
        // meanwhile must write the state the device has now, not the old one.
        if (value != enabled_ && --held_ > 0)
            return;
        held_ = 0;
    }
    enabled_ = value;
}

bool channel::can_toggle() {
    if (!device)
        return false;
    if (enabled_ && open_device(device->type, device->dsp) == 0) {
        // The enabled inputs are counted in the block's channel mask: KADC's
        // KGetNumberInputADC answers the number of gain ranges instead.
        auto block = ::std::make_unique<knet::AdcInfo>();
        ::std::memset(block.get(), 0, sizeof *block);
        const bool read = KGetData(device->type, device->dsp, block.get()) == 0;
        KClose(device->type, device->dsp);
        if (read && ::std::popcount(block->Channel) == 1)
            return false;
    }
    if (differential() == 0)
        return true;
    return index % 2 == 0;
}

bool channel::asks() const {
    // A placeholder has no data-server channel: whatever the server answers
    // for channel -1 is a result code, not the channel's value.
    return server && server_channel >= 0;
}

::std::string channel::name(bool read) {
    if (name_.empty() && read && asks())
        name_ = server->GetChannelName(server_channel);
    return name_;
}

::std::string channel::unit(bool read) {
    if (unit_.empty() && read && asks())
        unit_ = server->GetChannelUnits(server_channel);
    return unit_;
}

double channel::lazy(double& value, bool read, float (velkor::server::*call)(::std::int32_t)) {
    if (value == unread && read && asks())
        value = (server->*call)(server_channel);
    return value;
}

double channel::sense(bool read) {
    return lazy(sense_, read, &velkor::server::GetChannelSense);
}

double channel::reference(bool read) {
    // A negative reference is kept as read and shown as 0.
    const double v = lazy(reference_, read, &velkor::server::GetChannelReference);
    return v < 0.0 ? 0.0 : v;
}

double channel::shift(bool read) {
    return lazy(shift_, read, &velkor::server::GetChannelShift);
}

double channel::amplify(bool read) {
    return lazy(amplify_, read, &velkor::server::GetChannelAmplify);
}

double channel::range() {
    if (!asks())
        return 0.0;
    const float r = server->GetChannelRange(server_channel);
    const float s = server->GetChannelSense(server_channel);
    const float a = server->GetChannelAmplify(server_channel);
    // A channel the server does not know (any more) has no range.
    if (failure_code(r) || failure_code(s) || failure_code(a))
        return 0.0;
    // A sensitivity or amplification not read yet is the server's own: the
    // marker value in the cache is no divisor.
    const double x = static_cast<double>(r) * (static_cast<double>(s) / sense(true)) *
                     (static_cast<double>(a) / amplify(true));
    if (x == 0.0 || !::std::isfinite(x))
        return 0.0;
    const double lg = ::std::log10(::std::fabs(x));
    const int n = static_cast<int>(::std::trunc(lg)) - (x >= 1.0 ? 1 : 2);
    const double scale = ::std::pow(10.0, n);
    const float digits = static_cast<float>(::std::trunc(x / scale));
    return ::std::fabs(static_cast<double>(digits) * scale);
}

void channel::gain_up() {
    if (!server || !device || open_device(device->type, device->dsp) != 0)
        return;
    const int t = device->type, d = device->dsp;
    double g = 0, p = 0, set = 0;
    KGetAmplifyADC(t, d, index, &g);
    if (g >= 8.0 && server->HasPreamplifier(server_channel) == 1) {
        KGetPreAmplifyADC(t, d, index, &p);
        if (p < 32.0)
            KSetNextPreAmplifyADC(t, d, index, +1, &set);
    } else {
        KSetNextAmplifyADC(t, d, index, +1, &set);
    }
    KClose(t, d);
}

void channel::gain_down() {
    if (!server || !device || open_device(device->type, device->dsp) != 0)
        return;
    const int t = device->type, d = device->dsp;
    double g = 0, p = 0, set = 0;
    KGetAmplifyADC(t, d, index, &g);
    bool pre = false;
    if (g >= 8.0 && server->HasPreamplifier(server_channel) == 1) {
        KGetPreAmplifyADC(t, d, index, &p);
        pre = p > 1.0;
    }
    if (pre)
        KSetNextPreAmplifyADC(t, d, index, -1, &set);
    else
        KSetNextAmplifyADC(t, d, index, -1, &set);
    KClose(t, d);
}

void channel::set_differential(bool on) {
    if (!server || !device || !differential_type(device->type))
        return;
    if (const int n = device->number_now(); n >= 0)
        server->ChannelDifferential(n, index, on ? 1 : 0);
}

int channel::differential() {
    if (!server || !device || !differential_type(device->type))
        return 0;
    const int n = device->number_now();
    if (n < 0)
        return 0;
    const int v = server->ChannelDifferential(n, index, -1);
    return v == 0 || v == 1 ? v : 0;
}

void channel::set_mode(const int* value) {
    if (!server || !device || !value || device->type == 12 || !device->has_hcp() ||
        module_unreachable(device->dsp))
        return;
    if (const int n = device->number_now(); n >= 0)
        server->SetChannelMode(n, index, *value);
}

int channel::mode() {
    if (!server || !device || !device->has_hcp() || module_unreachable(device->dsp))
        return 0;
    const int n = device->number_now();
    if (n < 0)
        return 0;
    const int v = server->GetChannelMode(n, index);
    return v < 0 ? 0 : v;
}

bool channel::on_vibrometer() const {
    return device && device->type == 12;
}

::std::shared_ptr<channel::record> channel::copy() {
    auto out = ::std::make_shared<record>();
    ::std::memset(out.get(), 0, sizeof(record));
    fill_record(*out);
    return out;
}

bool channel::fits_record(const ::std::string& text) {
    return platform::Utf8ToUtf16(text).size() <= record_text;
}

void channel::fill_record(record& out) {
    out.enabled = enabled_ ? 1 : 0;
    // Longer texts are cut to the record's 64 characters (never inside a
    // surrogate pair).
    platform::Utf8ToUtf16Field(name_, out.name, 65);
    platform::Utf8ToUtf16Field(unit_, out.unit, 65);
    out.sense = sense_;
    out.reference = reference_;
    out.shift = shift_;
    out.amplify = amplify_;
    out.differential = differential() == 1 ? 1 : 0;
    out.mode = mode();
}

void channel::paste(const record& in) {
    set_enabled(in.enabled != 0);
    name_ = platform::Utf16FieldToUtf8(in.name, 65);
    unit_ = platform::Utf16FieldToUtf8(in.unit, 65);
    sense_ = in.sense;
    reference_ = in.reference;
    shift_ = in.shift;
    amplify_ = in.amplify == 0.0 ? 1.0 : in.amplify;
    set_differential(in.differential != 0);
    const int m = in.mode;
    set_mode(&m);
}

::std::shared_ptr<channel::record> channel::from_bytes(const void* data, ::std::size_t size) {
    if (!data || size < record_bytes)
        return nullptr;
    auto out = ::std::make_shared<record>();
    ::std::memcpy(out.get(), data, record_bytes);
    return out;
}

}  // namespace velkor::std
