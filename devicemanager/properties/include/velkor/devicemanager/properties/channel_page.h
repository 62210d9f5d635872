// The rules of the channel page without a toolkit: what it shows of a
// standard channel, what each edit does to the channel at once, the sensor and
// unit choices, the number fields, paste and the snapshot Cancel restores.
// The Qt page (CChannelTab) shows this state and forwards its controls here.
//
// It names velkor::std: include it after the suite's other headers, as
// std/device.h.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkor/devicemanager/sensors.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace velkor::properties {

// The unit list's reference values, positions 0 to 15 (strings 900 to 915),
// as single-precision numbers; 0 outside the list.
float unit_reference(int position);
inline constexpr int kUnitCount = 16;

// "%g" of a value, as the fields show numbers.
::std::string format_g(double value);

// `format` with its "%g" filled by `range` and its "%s" by `unit`.
::std::string range_text(const ::std::string& format, double range, const ::std::string& unit);

enum class value_field { sense, reference, shift, amplify };

// A number field's new text: the value to store when the whole text is a
// finite single-precision number, with a point or `decimal_point` (the
// desktop's separator) between its parts. The field shows the text as typed
// either way; a text that holds no value is refused when the page is saved.
struct typed_value {
    ::std::optional<double> value;
    ::std::string shown;
};
typed_value parse_typed(const ::std::string& text, const ::std::string& decimal_point = ".");

// A field of the page whose text the channel does not hold, and why: a name
// or unit longer than the channel's record holds, a number field whose text
// is no number, a sensitivity or gain of 0 (the data server cannot scale a
// channel by it).
struct page_refusal {
    enum class field { name, unit, sense, reference, shift, amplify };
    enum class why { too_long, not_a_number, zero };
    field what = field::name;
    why reason = why::too_long;
};

class channel_page {
public:
    channel_page();
    ~channel_page();
    channel_page(const channel_page&) = delete;
    channel_page& operator=(const channel_page&) = delete;

    // The range label's format ("Range: %g %s").
    void set_range_format(::std::string format) { rangeFormat_ = ::std::move(format); }
    // The desktop's decimal separator, taken besides the point.
    void set_decimal_point(::std::string text) { decimalPoint_ = ::std::move(text); }

    // Shows `channel`; the first fill takes the snapshot. `sensors_path` is
    // the sensor database, loaded unless the channel is on a vibrometer (a
    // database that cannot be read keeps the list as it was, and
    // sensors_problem() says why).
    void fill(velkor::std::channel* channel, const ::std::string& sensors_path);

    // ---- edits ----
    void set_state(bool on);
    void set_differential(bool on);
    void type_name(const ::std::string& text);
    // False when `position` is not a sensor of the list.
    bool choose_sensor(int position);
    void type_unit(const ::std::string& text);
    void choose_unit(int position, const ::std::string& text);
    void type_value(value_field field, const ::std::string& text);
    void set_icp(int state);
    // The spin's delta: a negative one raises the gain.
    void gain_step(int delta);
    // Cancel: the channel as the first fill found it.
    void revert();
    // Applies a record and shows the channel again (the snapshot stays).
    void paste(const velkor::std::channel::clipboard& record);
    // The channel as a clipboard record; false, with nothing filled, when
    // its name or unit is longer than the record holds.
    bool copy(velkor::std::channel::clipboard& record);
    // What OK must refuse: the fields whose text the channel does not hold.
    // Empty when everything shown is the channel's.
    ::std::vector<page_refusal> refusals() const;

    // The live level for the scale: never negative, 0 without a data server.
    double level() const;
    // Recomputes the range text (the timer does this).
    void refresh_range();

    // ---- what the controls show ----
    velkor::std::channel* channel() const { return channel_; }
    const velkor::sensors::database& sensors() const { return sensors_.records(); }
    // Why the list does not hold the database's sensors; empty when it does.
    const ::std::string& sensors_problem() const { return sensors_.problem(); }
    // Reads a database that could not be read again once it has changed;
    // true when the list was read again.
    bool refresh_sensors() { return sensors_.refresh(); }
    const ::std::string& name() const { return name_; }
    const ::std::string& unit() const { return unit_; }
    bool state() const { return state_; }
    int differential() const { return differential_; }
    int icp() const { return icp_; }
    const ::std::string& value_text(value_field field) const {
        return values_[static_cast<::std::size_t>(field)];
    }
    const ::std::string& range() const { return range_; }

    bool read_only() const { return readOnly_; }
    bool state_enabled() const { return !readOnly_ && canToggle_; }
    bool differential_visible() const { return differentialType_; }
    bool differential_enabled() const { return !readOnly_ && state_; }
    bool icp_visible() const { return hasIcp_; }
    bool icp_enabled() const { return !readOnly_ && state_; }
    bool gain_spin_enabled() const { return !readOnly_ && gainType_; }
    bool has_snapshot() const { return snapshot_ != nullptr; }

private:
    ::std::string& text(value_field field) { return values_[static_cast<::std::size_t>(field)]; }
    // Shows a value the program set: the field holds the channel's value.
    void show(value_field field, double value);
    void take_name(const ::std::string& text);
    void take_unit(const ::std::string& text);

    velkor::std::channel* channel_ = nullptr;
    ::std::shared_ptr<velkor::memento<velkor::std::channel>> snapshot_;
    // The name and unit as the snapshot found them: the record holds 64
    // characters, Cancel puts back the whole texts.
    ::std::string savedName_;
    ::std::string savedUnit_;
    ::std::string decimalPoint_ = ".";
    velkor::sensors::listing sensors_;
    ::std::string rangeFormat_ = "Range: %g %s";
    ::std::string sensorsPath_;

    ::std::string name_;
    ::std::string unit_;
    bool state_ = false;
    int differential_ = 0;
    int icp_ = 0;
    ::std::array<::std::string, 4> values_;
    // A typed text the channel did not take, and why (it keeps its value
    // meanwhile).
    ::std::array<::std::optional<page_refusal::why>, 4> unparsed_{};
    bool nameTooLong_ = false;
    bool unitTooLong_ = false;
    ::std::string range_;

    bool readOnly_ = false;
    bool canToggle_ = false;
    bool differentialType_ = false;
    bool hasIcp_ = false;
    bool gainType_ = false;
};

}  // namespace velkor::properties
