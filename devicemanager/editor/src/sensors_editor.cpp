/*
 * Keeps the sensor database as rows for a toolkit-free editor dialog. Load reads the file and its
 * image, CellText and BeginEdit turn each record's fields into shown or editable text, and EndEdit
 * parses the text back into the field, refusing numbers that do not parse and names longer than a
 * channel holds. Only one cell is edited at a time: editRow_ and editColumn_ mark it, and Load,
 * BeginEdit, Add and Delete drop any running edit first. Changing edits, Add and Delete set
 * modified_, which Ok checks before saving through the saver; after a save the file is read again,
 * so a later save merges into what is now on disk.
 */
#include "velkor/devicemanager/sensors_editor.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "velkor/platform/text.h"

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"

namespace velkor::sensors {

namespace {

namespace sid = velkor::strings::id;

::std::string text_of(int id) {
    // An id missing from the string table gives an empty text rather than failing.
    const auto t = velkor::strings::find(id);
    return t ? ::std::string(*t) : ::std::string();
}

::std::string g_text(double v) {
    // %g keeps six significant digits, so 0.123456789 shows as "0.123457"; this is only for
    // display, since BeginEdit hands out exact_text instead.
    char buf[64];
    ::std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The shortest text that reads back as `v`: an edit confirmed unchanged
// stores the very same value.
::std::string exact_text(double v) {
    return platform::ShortestText(v);
}

// `text` cut to at most `bytes` bytes, never inside a character.
::std::string cut_whole(::std::string text, ::std::size_t bytes) {
    if (text.size() <= bytes)
        return text;
    ::std::size_t n = bytes;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a character start:
    // "abé" is 4 bytes (é is C3 A9), and a limit of 3 sees A9 at index 3, steps to 2 and gives
    // "ab". Indexing text[n] is valid because the text is longer than the limit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    text.resize(n);
    return text;
}

// A column's caption without its colon: the field a refusal names.
::std::string field_name(int column) {
    ::std::string name = editor::ColumnCaption(column);
    // Trailing colons and spaces go, so a caption "Sense: " names the field "Sense".
    while (!name.empty() && (name.back() == ':' || name.back() == ' '))
        name.pop_back();
    return name;
}

// The position in this array is the preamplifier value: 0 No, 1 DP, 2 ICP, as CellText shows it
// and BeginEdit preselects it.
constexpr int preamp_ids[] = {sid::no, sid::dp, sid::icp};

// The column that shows an element of the file.
int column_of(const ::std::string& element) {
    // These column numbers match the cases of CellText; an element not listed gives -1 and
    // OpeningNote then shows the element's own name.
    static const ::std::pair<const char*, int> columns[] = {
        {"Sense", 1}, {"Preamplifier", 3}, {"Amplify", 4}, {"Reference", 5}, {"Shift", 6}};
    for (const auto& [name, column] : columns)
        if (element == name)
            return column;
    return -1;
}

}  // namespace

editor::editor(::std::string path, saver save_with)
    : path_(::std::move(path)), save_(::std::move(save_with)) {
    // An empty saver falls back to sensors::save with the loaded image as base.
    if (!save_)
        save_ = [](const database& db, const ::std::string& p, const file_image* base) {
            return save(db, p, base);
        };
}

result editor::Load() {
    database loaded;
    result r = load(loaded, path_, &image_);
    records_ = ::std::move(loaded);
    // The rows are replaced, so a running edit would point at another record; the result is kept
    // in loaded_ for OpeningNote.
    editRow_ = editColumn_ = -1;
    modified_ = false;
    loaded_ = r;
    return r;
}

::std::string editor::OpeningNote() const {
    // A file that does not parse (or is too large) is not written over by
    // OK, which the user learns before editing the list.
    if (!loaded_ && loaded_.code != status::missing)
        return velkor::strings::format(loaded_.code == status::malformed
                                           ? sid::sensors_unreadable_aside
                                           : sid::sensors_unreadable,
                                       {loaded_.message});
    if (image_.unread.empty())
        return {};
    ::std::string records;
    for (const unread_record& u : image_.unread) {
        const int column = column_of(u.field);
        // Each unshown record reads as "Mic" (Sense: "abc"), joined by commas; the whole list is
        // then cut to 4096 bytes on a character boundary.
        records += (records.empty() ? "" : ", ") + ("\"" + u.name + "\" (") +
                   (column >= 0 ? field_name(column) : u.field) + ": \"" + u.text + "\")";
    }
    return velkor::strings::format(sid::sensors_unread, {path_, cut_whole(records, 4096)});
}

::std::string editor::ColumnCaption(int column) {
    switch (column) {
        case 0:
            return text_of(sid::name_caption);
        case 1:
            return text_of(sid::sense_caption);
        case 2:
            return text_of(sid::unit_caption);
        case 3:
            return "ICP";
        case 4:
            return text_of(sid::amplify_caption);
        case 5:
            return text_of(sid::reference_caption);
        case 6:
            return text_of(sid::shift_caption);
        case 7:
            return text_of(sid::amendment_file);
        default:
            return {};
    }
}

::std::string editor::CellText(int row, int column) const {
    if (row < 0 || row >= RowCount())
        return {};
    const _sensor& s = *records_[static_cast<::std::size_t>(row)];
    ::std::string t;
    switch (column) {
        case 0:
            t = s.name;
            break;
        case 1:
            t = g_text(s.sense);
            break;
        case 2:
            t = s.unit;
            break;
        case 3:
            // Only 2 shows ICP and 1 DP; any other value, negative included, shows No.
            t = text_of(s.preamplifier == 2 ? sid::icp : s.preamplifier == 1 ? sid::dp : sid::no);
            break;
        case 4:
            t = g_text(s.amplify);
            break;
        case 5:
            t = g_text(s.reference);
            break;
        case 6:
            t = g_text(s.shift);
            break;
        case 7:
            t = s.afch;
            break;
        default:
            break;
    }
    return cut_whole(::std::move(t), max_cell_chars);
}

edit_request editor::BeginEdit(int row, int column) {
    CancelEdit();
    edit_request req;
    // An invalid cell returns kind none with no edit running, since CancelEdit already cleared it.
    if (row < 0 || row >= RowCount() || column < 0 || column >= column_count)
        return req;
    editRow_ = row;
    editColumn_ = column;
    refusal_.clear();
    // The whole field, not the shown cell: a long name is not cut, a number
    // not rounded to six digits.
    const _sensor& s = *records_[static_cast<::std::size_t>(row)];
    switch (column) {
        case 0:
            req.text = s.name;
            break;
        case 1:
            req.text = exact_text(s.sense);
            break;
        case 2:
            req.text = s.unit;
            break;
        case 4:
            req.text = exact_text(s.amplify);
            break;
        case 5:
            req.text = exact_text(s.reference);
            break;
        case 6:
            req.text = exact_text(s.shift);
            break;
        case 7:
            req.text = s.afch;
            break;
        default:
            // Column 3 lands here and starts from its shown label; its value comes back through
            // the selected index, not the text.
            req.text = CellText(row, column);
            break;
    }
    // Kept so EndEdit can tell a confirm of untouched text and leave the exact stored value alone.
    editText_ = req.text;
    switch (column) {
        case 2:
            req.kind = editor_kind::unit_combo;
            // A unit the table lacks in this language still takes its place.
            for (int id = sid::unit_g; id <= sid::unit_c; ++id)
                req.items.push_back(text_of(id));
            break;
        case 3: {
            req.kind = editor_kind::preamp_list;
            // Unlike the units, a missing preamplifier text is skipped, so the preselection is
            // only set when the value still falls inside the items: 2 with all three texts selects
            // 2, and 5 leaves -1.
            for (int id : preamp_ids)
                if (auto t = velkor::strings::find(id))
                    req.items.emplace_back(*t);
            const int value = records_[static_cast<::std::size_t>(row)]->preamplifier;
            if (value >= 0 && value < static_cast<int>(req.items.size()))
                req.selected = value;
            break;
        }
        default:
            req.kind = editor_kind::text;
            break;
    }
    return req;
}

bool editor::EndEdit(const ::std::string& text, int selected) {
    if (!Editing())
        return false;
    const int row = editRow_;
    const int column = editColumn_;
    // The edit state is cleared first, so a refused or ignored end still ends the edit.
    editRow_ = editColumn_ = -1;
    refusal_.clear();
    // A row past the list ends the edit with no change.
    if (row >= RowCount())
        return false;
    // Confirmed as it came: the field keeps its exact value.
    if (column != 3 && text == editText_)
        return false;
    _sensor& s = *records_[static_cast<::std::size_t>(row)];
    bool changed = false;
    // The reason's first %s takes the argument, and the field name goes in front, giving e.g. the
    // caption without its colon, then ": ", then the reason.
    auto refuse = [&](int reason, const ::std::string& arg) {
        ::std::string why = text_of(reason);
        if (const auto at = why.find("%s"); at != ::std::string::npos)
            why.replace(at, 2, arg);
        refusal_ = field_name(column) + ": " + why;
    };
    auto set_text = [&](::std::string& field) {
        changed = field != text;
        field = text;
    };
    auto set_name = [&](::std::string& field) {
        // Counts UTF-16 units, so a character outside the basic plane costs two; 65 units are
        // refused with "64" in the message and the field keeps its text.
        if (platform::Utf8ToUtf16(text).size() > max_name_units) {
            refuse(sid::text_too_long, ::std::to_string(max_name_units));
            return;
        }
        set_text(field);
    };
    auto set_number = [&](double& field) {
        ::std::string number = text;
        // Only the first desktop separator becomes a point: with "," set, "1,5" reads as 1.5, and
        // "1.5" still reads since a point stays as is.
        if (!decimalPoint_.empty() && decimalPoint_ != ".")
            if (const auto at = number.find(decimalPoint_); at != ::std::string::npos)
                number.replace(at, decimalPoint_.size(), ".");
        double v = 0;
        // A failed parse leaves the field and changed as they were.
        if (!parse_number(number, v)) {
            refuse(sid::not_a_number, {});
            return;
        }
        // Exact double comparison: any parsed value differing in the last bit counts as a change.
        changed = field != v;
        field = v;
    };
    switch (column) {
        case 0:
            set_name(s.name);
            break;
        case 1:
            set_number(s.sense);
            break;
        case 2:
            set_name(s.unit);
            break;
        case 3:
            // A negative index means nothing was chosen, and the value stays.
            if (selected >= 0) {
                changed = s.preamplifier != selected;
                s.preamplifier = selected;
            }
            break;
        case 4:
            set_number(s.amplify);
            break;
        case 5:
            set_number(s.reference);
            break;
        case 6:
            set_number(s.shift);
            break;
        case 7:
            set_text(s.afch);
            break;
        default:
            break;
    }
    // modified_ is only ever raised here; an unchanged edit does not clear an earlier change.
    modified_ = modified_ || changed;
    return changed;
}

void editor::CancelEdit() {
    editRow_ = editColumn_ = -1;
}

int editor::Add() {
    CancelEdit();
    auto s = ::std::make_shared<_sensor>();
    s->name = text_of(sid::unnamed);
    records_.push_back(::std::move(s));
    modified_ = true;
    return RowCount() - 1;
}

bool editor::Delete(int row) {
    CancelEdit();
    if (row < 0 || row >= RowCount())
        return false;
    records_.erase(records_.begin() + row);
    modified_ = true;
    return true;
}

result editor::Ok() {
    // An untouched list leaves the file byte for byte as it is.
    if (!modified_)
        return {};
    // The image read at load is passed along so records the list cannot show and untouched text
    // stay in the file.
    result r = save_(records_, path_, &image_);
    if (r) {
        modified_ = false;
        // The file as it is now is what a further save merges into.
        database written;
        // If this reload fails the edited records stay in the list, while modified_ is already
        // false.
        if (load(written, path_, &image_))
            records_ = ::std::move(written);
    }
    return r;
}

::std::string editor::FailureText(const result& r) {
    ::std::string format = text_of(sid::sensors_save_failed);
    // The message names a copy kept of a damaged file itself.
    const ::std::string detail = r.message.empty() ? ::std::string("?") : r.message;
    const auto at = format.find("%s");
    // A failure format without %s still shows the detail, appended after a space.
    if (at == ::std::string::npos)
        return format + " " + detail;
    return format.replace(at, 2, detail);
}

}  // namespace velkor::sensors
