/*
 * Keeps the channel property page's state and turns its input into changes of one channel. fill
 * reads the channel into the page's texts and flags and, on its first call only, takes the
 * snapshot that revert restores. The type_, choose_ and set_ handlers then write each accepted
 * value straight into the channel and keep the shown text as entered. Input the channel cannot
 * take is remembered per field in the too-long flags and in unparsed_, and refusals lists it so
 * that OK can be refused. Until fill has set a channel, the handlers change nothing.
 */
#include <charconv>
#include <cmath>
#include <cstdio>

#include "shared/DeviceManagerControls.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/properties/channel_page.h"

namespace velkor::properties {

// A position outside the table gives 0, which choose_unit takes as no reference for that unit, and
// so it leaves the reference as it was.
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
    // %g keeps six significant digits and switches to exponent form for small values: 0.001 gives
    // "0.001", 1e-6 gives "1e-06".
    char buffer[64];
    ::std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

::std::string range_text(const ::std::string& format, double range, const ::std::string& unit) {
    // Only the two known conversions are filled; the text itself is data, not
    // a printf format.
    ::std::string out = format;
    // Only the first "%g" and the first "%s" are filled, "%g" first, so a unit that itself holds
    // "%g" stays as written. Example: format "%g %s", range 10, unit "V" gives "10 V".
    if (const auto at = out.find("%g"); at != ::std::string::npos)
        out.replace(at, 2, format_g(range));
    if (const auto at = out.find("%s"); at != ::std::string::npos)
        out.replace(at, 2, unit);
    return out;
}

namespace {

// The whole text as one finite float, or nothing.
::std::optional<float> whole_float(::std::string_view v) {
    // from_chars takes no leading '+', so one is dropped here: "+2" reads as 2, "++2" is refused.
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    if (v.empty())
        return ::std::nullopt;
    float out = 0;
    const auto [end, error] = ::std::from_chars(v.data(), v.data() + v.size(), out);
    // Refused: text left after the number ("1.5x"), a value beyond float range, and "inf" or
    // "nan", which from_chars reads but which are not finite.
    if (error != ::std::errc() || end != v.data() + v.size() || !::std::isfinite(out))
        return ::std::nullopt;
    return out;
}

}  // namespace

typed_value parse_typed(const ::std::string& text, const ::std::string& decimal_point) {
    // The desktop's separator ("1,5" on a Russian desktop) reads as the point.
    ::std::string number = text;
    // Only the first separator is replaced, and a '.' is read as the point too, so "1.5" still
    // parses on a comma desktop; the returned text is the one typed.
    if (!decimal_point.empty() && decimal_point != ".")
        if (const auto at = number.find(decimal_point); at != ::std::string::npos)
            number.replace(at, decimal_point.size(), ".");
    if (const auto v = whole_float(number))
        return {static_cast<double>(*v), text};
    // Never undone: a text on its way to a number, or a wrong one, stays as
    // typed and is refused on OK.
    return {::std::nullopt, text};
}

channel_page::channel_page() = default;
channel_page::~channel_page() = default;

void channel_page::fill(velkor::std::channel* channel, const ::std::string& sensors_path) {
    if (channel == nullptr)
        return;
    channel_ = channel;
    sensorsPath_ = sensors_path;
    if (!channel_->on_vibrometer() && !sensors_path.empty())
        sensors_.load(sensors_path);
    // snapshot_ is made only once: a later fill, as after paste, keeps the values and texts of the
    // first one, and those are what revert goes back to.
    if (!snapshot_) {
        snapshot_ = ::std::make_shared<velkor::memento<velkor::std::channel>>(channel_);
        savedName_ = channel_->name(false);
        savedUnit_ = channel_->unit(false);
    }
    name_ = channel_->name(true);
    unit_ = channel_->unit(true);
    nameTooLong_ = unitTooLong_ = false;
    unparsed_ = {};
    state_ = channel_->enabled();
    canToggle_ = channel_->can_toggle();
    // -1 when the channel has no device, so neither differentialType_ nor gainType_ is set.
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
    // The range is built from unit_, the unit as shown, even when it was too long for the channel
    // to take.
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
    // Both the differential flag and canToggle_ are read back from the channel after the change
    // rather than taken from on.
    channel_->set_differential(on);
    differential_ = channel_->differential();
    canToggle_ = channel_->can_toggle();
}

void channel_page::take_name(const ::std::string& text) {
    // A name the record cannot hold stays shown and is refused on OK; the
    // channel keeps its own meanwhile.
    name_ = text;
    // Each edit recomputes the flag, so shortening the text clears the refusal and hands the name
    // to the channel.
    nameTooLong_ = !velkor::std::channel::fits_record(text);
    if (!nameTooLong_)
        channel_->set_name(text);
}

void channel_page::take_unit(const ::std::string& text) {
    unit_ = text;
    unitTooLong_ = !velkor::std::channel::fits_record(text);
    if (!unitTooLong_)
        channel_->set_unit(text);
    refresh_range();
}

void channel_page::show(value_field field, double value) {
    text(field) = format_g(value);
    // A value the page shows by itself replaces any refusal that field had.
    unparsed_[static_cast<::std::size_t>(field)].reset();
}

void channel_page::type_name(const ::std::string& text) {
    if (!channel_)
        return;
    take_name(text);
}

bool channel_page::choose_sensor(int position) {
    const velkor::sensors::database& list = sensors_.records();
    if (!channel_ || position < 0 || position >= static_cast<int>(list.size()))
        return false;
    const auto& s = *list[static_cast<::std::size_t>(position)];
    take_name(s.name);
    take_unit(s.unit);
    show(value_field::sense, s.sense);
    show(value_field::reference, s.reference);
    show(value_field::shift, s.shift);
    show(value_field::amplify, s.amplify);
    // show() above cleared every field's refusal, so a zero sensitivity is marked only after it,
    // and only a nonzero one is given to the channel.
    icp_ = s.preamplifier;
    // A sensor without a sensitivity is shown, and refused on OK.
    if (s.sense == 0.0)
        unparsed_[static_cast<::std::size_t>(value_field::sense)] = page_refusal::why::zero;
    else
        channel_->set_sense(s.sense);
    channel_->set_reference(s.reference);
    channel_->set_shift(s.shift);
    // An amplify value of 0 from the database is shown as 0 but given to the channel as 1.
    channel_->set_amplify(s.amplify == 0.0 ? 1.0 : s.amplify);
    refresh_range();
    // set_mode gets the address of icp_, which the sensor's preamplifier value has just set.
    channel_->set_mode(&icp_);
    return true;
}

void channel_page::type_unit(const ::std::string& text) {
    if (!channel_)
        return;
    take_unit(text);
}

void channel_page::choose_unit(int position, const ::std::string& text_of_position) {
    if (!channel_)
        return;
    take_unit(text_of_position);
    const float r = unit_reference(position);
    // A zero from unit_reference keeps the reference already shown and set.
    if (r != 0.0f) {
        show(value_field::reference, r);
        channel_->set_reference(r);
    }
}

void channel_page::type_value(value_field field, const ::std::string& typed) {
    if (!channel_)
        return;
    // Example: "1,5" with a decimal point of "," gives 1.5, and the field keeps showing "1,5".
    const auto result = parse_typed(typed, decimalPoint_);
    text(field) = result.shown;
    auto& unusable = unparsed_[static_cast<::std::size_t>(field)];
    // Reset first, so a corrected entry clears a refusal left by an earlier one; a refused value
    // never reaches the channel, which keeps its previous one.
    unusable.reset();
    if (!result.value) {
        unusable = page_refusal::why::not_a_number;
        return;
    }
    const double v = *result.value;
    // A sensitivity or gain of 0 would make the channel's scale infinite: the
    // data server refuses it, so OK does.
    if (v == 0.0 && (field == value_field::sense || field == value_field::amplify)) {
        unusable = page_refusal::why::zero;
        return;
    }
    // Only a new sensitivity refreshes the range text in this switch.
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
            channel_->set_amplify(v);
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
    // Only the sign of delta matters: a negative one calls gain_up, zero or positive calls
    // gain_down.
    if (delta < 0)
        channel_->gain_up();
    else
        channel_->gain_down();
}

void channel_page::revert() {
    // Before the first fill there is no snapshot, so nothing is reverted.
    if (!channel_ || !snapshot_)
        return;
    snapshot_->revert();
    // The record holds 64 characters: the texts go back whole.
    channel_->set_name(savedName_);
    channel_->set_unit(savedUnit_);
}

bool channel_page::copy(velkor::std::channel::clipboard& record) {
    // When the name or unit cannot fit the record, record is left untouched and false is returned.
    if (!channel_ || !velkor::std::channel::fits_record(channel_->name(true)) ||
        !velkor::std::channel::fits_record(channel_->unit(true)))
        return false;
    channel_->fill_record(record);
    return true;
}

::std::vector<page_refusal> channel_page::refusals() const {
    using field = page_refusal::field;
    using why = page_refusal::why;
    ::std::vector<page_refusal> out;
    if (!channel_)
        return out;
    if (nameTooLong_)
        out.push_back({field::name, why::too_long});
    if (unitTooLong_)
        out.push_back({field::unit, why::too_long});
    // unparsed_[i] pairs with numbers[i], so value_field must cast sense, reference, shift and
    // amplify to 0, 1, 2 and 3; the list comes out as name, unit, then those fields in that order.
    const field numbers[4] = {field::sense, field::reference, field::shift, field::amplify};
    for (::std::size_t i = 0; i < 4; ++i)
        if (unparsed_[i])
            out.push_back({numbers[i], *unparsed_[i]});
    return out;
}

void channel_page::paste(const velkor::std::channel::clipboard& record) {
    if (!channel_)
        return;
    channel_->paste(record);
    // fill reloads every text from the pasted channel and clears the too-long flags and refusals,
    // while the snapshot from the first fill stays.
    fill(channel_, sensorsPath_);
}

double channel_page::level() const {
    if (!channel_ || !channel_->server)
        return 0.0;
    const float v = channel_->server->GetChannelLevel(channel_->server_channel);
    // A level of zero or below reads as 0, as does a channel without a server.
    return v > 0.0f ? static_cast<double>(v) : 0.0;
}

}  // namespace velkor::properties
