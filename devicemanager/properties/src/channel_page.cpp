#include <charconv>
#include <cmath>
#include <cstdio>

#include "shared/DeviceManagerControls.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/properties/channel_page.h"

namespace velkor::properties {

float unit_reference(int position) {
    // Nearest floats of the decimal values, widened when stored.
    static constexpr float kReferences[kUnitCount] = {3e-5f, 1e-3f, 1e-6f, 1e-3f,  1e-6f, 1.0f,
                                                      1e-3f, 2e-5f, 2e-8f, 2e-11f, 1e-3f, 5e-5f,
                                                      5e-8f, 3e-4f, 1.0f,  1.0f};
    if (position < 0 || position >= kUnitCount)
        return 0.0f;
    return kReferences[position];
}

::std::string format_g(double value) {
    char buffer[64];
    ::std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

::std::string range_text(const ::std::string& format, double range, const ::std::string& unit) {
    // Only the two known conversions are filled; the text itself is data, not
    // a printf format.
    ::std::string out = format;
    if (const auto at = out.find("%g"); at != ::std::string::npos)
        out.replace(at, 2, format_g(range));
    if (const auto at = out.find("%s"); at != ::std::string::npos)
        out.replace(at, 2, unit);
    return out;
}

namespace {

// The whole text as one finite float, or nothing.
::std::optional<float> whole_float(const ::std::string& text) {
    ::std::string_view v(text);
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    if (v.empty())
        return ::std::nullopt;
    float out = 0;
    const auto [end, error] = ::std::from_chars(v.data(), v.data() + v.size(), out);
    if (error != ::std::errc() || end != v.data() + v.size() || !::std::isfinite(out))
        return ::std::nullopt;
    return out;
}

}  // namespace

typed_value parse_typed(value_field field, const ::std::string& previous,
                        const ::std::string& text) {
    if (const auto v = whole_float(text))
        return {static_cast<double>(*v), text};
    // Texts on the way to a number stay as typed.
    if (text.empty() || (text == "-" && field != value_field::reference))
        return {::std::nullopt, text};
    return {::std::nullopt, previous};
}

channel_page::channel_page() = default;
channel_page::~channel_page() = default;

void channel_page::fill(velkor::std::channel* channel, const ::std::string& sensors_path) {
    if (channel == nullptr)
        return;
    channel_ = channel;
    sensorsPath_ = sensors_path;
    if (!channel_->on_vibrometer() && !sensors_path.empty())
        velkor::sensors::load(sensors_, sensors_path);
    if (!snapshot_)
        snapshot_ = ::std::make_shared<velkor::memento<velkor::std::channel>>(channel_);
    name_ = channel_->name(true);
    unit_ = channel_->unit(true);
    state_ = channel_->enabled();
    canToggle_ = channel_->can_toggle();
    const int type = channel_->device ? channel_->device->type : -1;
    differential_ = channel_->differential();
    differentialType_ = type == 10 || type == 16;
    // A placeholder's values were never given to it: empty until typed.
    const auto shown = [this](double v) {
        return channel_->placeholder() && v == velkor::std::channel::unread ? ::std::string()
                                                                            : format_g(v);
    };
    text(value_field::sense) = shown(channel_->sense(true));
    text(value_field::reference) = shown(channel_->reference(true));
    text(value_field::shift) = shown(channel_->shift(true));
    // The cached field itself: 65535 until it was read.
    text(value_field::amplify) = shown(channel_->amplify(false));
    gainType_ = type == 9 || type == 14 || type == 15;
    icp_ = channel_->mode();
    hasIcp_ = channel_->device && channel_->device->has_hcp();
    readOnly_ = channel_->on_vibrometer();
    refresh_range();
}

void channel_page::refresh_range() {
    if (channel_)
        range_ = range_text(rangeFormat_, channel_->range(), unit_);
}

void channel_page::set_state(bool on) {
    if (!channel_)
        return;
    // A change the data server did not take shows the state the channel kept.
    channel_->set_enabled(on);
    state_ = channel_->enabled();
}

void channel_page::set_differential(bool on) {
    if (!channel_)
        return;
    channel_->set_differential(on);
    differential_ = channel_->differential();
    canToggle_ = channel_->can_toggle();
}

void channel_page::type_name(const ::std::string& text) {
    if (!channel_)
        return;
    name_ = text;
    channel_->set_name(text);
}

bool channel_page::choose_sensor(int position) {
    if (!channel_ || position < 0 || position >= static_cast<int>(sensors_.size()))
        return false;
    const auto& s = *sensors_[static_cast<::std::size_t>(position)];
    name_ = s.name;
    unit_ = s.unit;
    text(value_field::sense) = format_g(s.sense);
    text(value_field::reference) = format_g(s.reference);
    text(value_field::shift) = format_g(s.shift);
    text(value_field::amplify) = format_g(s.amplify);
    icp_ = s.preamplifier;
    channel_->set_name(s.name);
    channel_->set_unit(s.unit);
    channel_->set_sense(s.sense);
    channel_->set_reference(s.reference);
    channel_->set_shift(s.shift);
    channel_->set_amplify(s.amplify == 0.0 ? 1.0 : s.amplify);
    refresh_range();
    channel_->set_mode(&icp_);
    return true;
}

void channel_page::type_unit(const ::std::string& text) {
    if (!channel_)
        return;
    unit_ = text;
    channel_->set_unit(text);
    refresh_range();
}

void channel_page::choose_unit(int position, const ::std::string& text_of_position) {
    if (!channel_)
        return;
    unit_ = text_of_position;
    channel_->set_unit(unit_);
    refresh_range();
    const float r = unit_reference(position);
    if (r != 0.0f) {
        text(value_field::reference) = format_g(r);
        channel_->set_reference(r);
    }
}

void channel_page::type_value(value_field field, const ::std::string& typed) {
    if (!channel_)
        return;
    const auto result = parse_typed(field, text(field), typed);
    text(field) = result.shown;
    if (!result.value)
        return;
    const double v = *result.value;
    switch (field) {
        case value_field::sense:
            channel_->set_sense(v);
            refresh_range();
            break;
        case value_field::reference:
            channel_->set_reference(v);
            break;
        case value_field::shift:
            channel_->set_shift(v);
            break;
        case value_field::amplify:
            channel_->set_amplify(v == 0.0 ? 1.0 : v);
            break;
    }
}

void channel_page::set_icp(int state) {
    if (!channel_)
        return;
    icp_ = state;
    channel_->set_mode(&icp_);
}

void channel_page::gain_step(int delta) {
    if (!channel_)
        return;
    if (delta < 0)
        channel_->gain_up();
    else
        channel_->gain_down();
}

void channel_page::revert() {
    if (channel_ && snapshot_)
        snapshot_->revert();
}

void channel_page::paste(const velkor::std::channel::clipboard& record) {
    if (!channel_)
        return;
    channel_->paste(record);
    fill(channel_, sensorsPath_);
}

double channel_page::level() const {
    if (!channel_ || !channel_->server)
        return 0.0;
    const float v = channel_->server->GetChannelLevel(channel_->server_channel);
    return v > 0.0f ? static_cast<double>(v) : 0.0;
}

}  // namespace velkor::properties
