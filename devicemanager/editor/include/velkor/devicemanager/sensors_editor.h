// The sensor database editor without a toolkit: the rows and cell texts of the
// list, the in-place edit of one cell at a time, add, delete, and the OK and
// Cancel endings. The Qt dialog only shows what this says.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velkor/devicemanager/sensors.h"

namespace velkor::sensors {

inline constexpr int column_count = 8;
// Longest cell text the list shows, in bytes (the owner-data buffer of the
// list); a longer text is shown cut before the character that would cross it.
inline constexpr ::std::size_t max_cell_chars = 260;
// The UTF-16 units of a name or unit that a channel takes over from a sensor
// (the channel's record holds no more).
inline constexpr ::std::size_t max_name_units = 64;

// What the view creates over a cell being edited.
enum class editor_kind {
    none,         // no edit (negative row, or a column outside the table)
    text,         // an edit box
    unit_combo,   // a combo box with an edit field, filled with the units
    preamp_list,  // a drop-down list: No, DP, ICP; the index is the value
};

struct edit_request {
    editor_kind kind = editor_kind::none;
    ::std::string text;                  // the field's whole text to start with; a number's
                                         // shortest text that reads back as its value
    ::std::vector<::std::string> items;  // combo box entries
    int selected = -1;                   // preselected entry of the list
};

class editor {
public:
    // Writes the records into the file, merged into the file as read.
    using saver = ::std::function<result(const database&, const ::std::string&, const file_image*)>;

    // `path` is the database file; `save_with` writes it (save by default).
    explicit editor(::std::string path, saver save_with = {});

    // Loads the file; a missing or unreadable one leaves an empty list.
    result Load();
    // What the user is to be told when the list opens, in the current
    // language: the records the file holds that the list cannot show (they
    // stay in the file as they are), or why the file could not be read.
    // Empty when the list shows the whole file (or there is none).
    ::std::string OpeningNote() const;
    const ::std::vector<unread_record>& Unread() const { return image_.unread; }

    const database& Records() const { return records_; }
    int RowCount() const { return static_cast<int>(records_.size()); }
    static ::std::string ColumnCaption(int column);
    // The text shown in a cell; empty outside the table.
    ::std::string CellText(int row, int column) const;

    // Starts editing a cell, ending a running edit first without a value.
    edit_request BeginEdit(int row, int column);
    bool Editing() const { return editRow_ >= 0; }
    int EditRow() const { return editRow_; }
    int EditColumn() const { return editColumn_; }
    // Stores the editor's text (the selected index for the preamplifier list).
    // A text left as BeginEdit gave it keeps the field exactly as it was. A
    // number that does not convert whole (a point, or the desktop's decimal
    // separator), or a name or unit longer than a channel takes, is refused:
    // the field keeps its value and Refusal says why. Returns whether the
    // field changed.
    bool EndEdit(const ::std::string& text, int selected = -1);
    // The line naming the field the last EndEdit refused; empty when it
    // took its text (or no edit ended since the last BeginEdit).
    const ::std::string& Refusal() const { return refusal_; }
    // The desktop's decimal separator, taken besides the point.
    void SetDecimalPoint(::std::string text) { decimalPoint_ = ::std::move(text); }
    void CancelEdit();

    // Appends a new record named "Unnamed" with zero values; returns its row.
    int Add();
    // Removes the record at `row`; false when no such row.
    bool Delete(int row);
    bool Modified() const { return modified_; }

    // Writes the list into the file as it was read (see sensors::save):
    // records the list cannot show, what the program does not know and the
    // text of every value left as it was stay. Nothing is written when
    // nothing changed. On failure the records stay as edited and the result
    // says why, so the dialog stays open.
    result Ok();
    // The text telling the user a save failed, in the current language.
    static ::std::string FailureText(const result& r);

private:
    ::std::string path_;
    saver save_;
    database records_;
    file_image image_;
    result loaded_;
    int editRow_ = -1;
    int editColumn_ = -1;
    ::std::string editText_;  // what BeginEdit gave the editor
    ::std::string refusal_;
    ::std::string decimalPoint_ = ".";
    bool modified_ = false;
};

}  // namespace velkor::sensors
