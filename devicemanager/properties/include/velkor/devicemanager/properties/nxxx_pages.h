// The rules of a bus sensor's configuration and calibration pages without a
// toolkit: which editor a parameter gets, the row labels and their marks, the
// texts the editors hand to a parameter, the calibration table's rows and the
// curve drawn from a calibration page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkor/devicemanager/nxxx/config.h"

namespace velkor::properties {

using config_page = velkor::nxxx::device_config::page;
using config_param = velkor::nxxx::device_config::page::param;

// The in-place editor of a parameter by its type (1 to 18).
enum class editor_kind { edit, list, ip_address };
editor_kind editor_for(int type);

// "name:" or, when modified, "name:*".
::std::string row_label(const config_param& param);

// True when some parameter of the page is modified.
bool any_modified(const config_page& page);

// Drops the page's unsaved edits (writable, modified parameters get their
// loaded text back); true when something was reverted.
bool revert_all(config_page& page);

// What choosing entry `index` of a drop-down list hands to a parameter of
// `type`: type 10 stores the index, the others the entry's text. Nothing for
// an index outside the list.
::std::optional<::std::string> list_choice_text(int type, int index,
                                                const ::std::vector<::std::string>& items);

// The entry of `items` equal to `text`, -1 when none is.
int list_index_of(const ::std::vector<::std::string>& items, const ::std::string& text);

// ---- calibration ----

// A text read as a float: the whole text (blanks around it allowed) in the
// C notation; a decimal comma does not read.
::std::optional<float> read_float(const ::std::string& text);

// The text a calibration point's parameter takes for the two values: both
// exactly, measured first ("1.5 | 100").
::std::string calibration_text(float measured, float reference);
// The same for two texts; texts that do not both read as floats are handed
// on as typed, for the parameter to refuse.
::std::string calibration_text(const ::std::string& measured, const ::std::string& reference);

// The row of the table an editor id (1-based, two per row) belongs to.
int calibration_row(int id);

// The two values of a point as its parameter shows them (element texts);
// empty texts for a parameter that has none.
struct point_texts {
    ::std::string measured;
    ::std::string reference;
};
point_texts point_of(const config_param& param);

// The curve of a calibration page: every parameter a point (one whose values
// do not read draws as 0, 0), sorted by measured value; the vertical range
// leaves a tenth of the reference range below and a fifth in all above.
struct calibration_curve {
    ::std::vector<float> measured;
    ::std::vector<float> reference;
    double y_minimum = 0;
    double y_span = 0;
};
calibration_curve curve_of(const config_page& page);

// A writable value the user changed, as it goes to the sensor with the apply
// request: its place in the configuration (page and parameter index), the
// setting's name for the user and the bytes it holds.
struct sent_value {
    ::std::size_t page = 0;
    ::std::size_t param = 0;
    ::std::string setting;  // "page: parameter"
    ::std::vector<::std::uint8_t> bytes;
    ::std::shared_ptr<config_param> source;
};
// The changed writable values of a configuration, in page and parameter order.
::std::vector<sent_value> changed_values(
    const ::std::vector<::std::shared_ptr<config_page>>& pages);
// Writes the sent bytes back into their parameters (after a read-back put
// other values where the parameters point).
void restore_values(const ::std::vector<sent_value>& sent);

// A text the user gave a writable parameter that it did not take (the page
// shows it, the value kept what it held): OK must send nothing then.
struct refused_value {
    ::std::string setting;  // "page: parameter"
    ::std::string text;
    config_param::refusal why = config_param::refusal::unreadable;
};
::std::vector<refused_value> refused_values(
    const ::std::vector<::std::shared_ptr<config_page>>& pages);

// A sent value that the configuration read back after saving does not hold,
// with the text found there instead (empty when the parameter is gone).
struct value_not_taken {
    sent_value value;
    ::std::string held;
};
::std::vector<value_not_taken> values_not_taken(const ::std::vector<sent_value>& sent,
                                                const velkor::nxxx::device_config& fresh);

}  // namespace velkor::properties
