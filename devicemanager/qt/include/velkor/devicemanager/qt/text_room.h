// Room for the texts of the device manager's windows on Qt: dialog units
// taken from the window's font, the room a control's text needs, the fitting
// of a window's controls to their texts (TextFit), and the check that finds
// every text that does not show whole.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

#include <vector>

class QWidget;

namespace velkor::qt {

// Dialog units of a font, as the templates count them: a horizontal unit is
// a quarter of the font's average character width (of the 52 Latin letters),
// a vertical one an eighth of its height. Templates placed in them grow with
// the font, so with the DPI.
class dialog_units {
public:
    explicit dialog_units(const QFont& font);

    int x(int units) const;
    int y(int units) const;
    QRect rect(int x, int y, int cx, int cy) const;
    QSize size(int cx, int cy) const;

    int base_x() const { return baseX_; }
    int base_y() const { return baseY_; }

private:
    int baseX_;
    int baseY_;
};

// The size the widget's own text (or picture) needs to show whole: a label,
// a button, a check box, a radio button, a group box's caption (also one
// drawn by a check box of its own), the whole text of a read-only edit and
// the text drawn over a text progress bar, the text of another edit or a
// combo box in its height. Empty for a widget without such a text.
QSize text_room(const QWidget& widget);

// Fits the direct children of `window` (which no layout of Qt's places) to
// their texts: each too small for its text (or its minimum size) grows and
// its row and column make room (TextFit); group boxes hold what starts inside
// them, and the controls a group box holds as its own children are fitted in
// it first. Hidden children are fitted as well when `hidden_too` (a window
// that shows and hides controls in their places), else they move along and
// need nothing (a window that moved others into their places). Returns the
// rectangle the fitted children cover.
QRect fit_texts(QWidget& window, bool hidden_too = true);

// A text that does not show whole, found by cut_texts.
struct cut_text {
    QString where;  // the widget's class, control id or object name, and its path
    QString text;
    QString why;
};

// Every text among the shown widgets of `window` (itself included) that does
// not show whole: a control narrower or lower than its text, a control
// outside its parent or covered by another text, a tab title behind the tab
// bar's scroll buttons, a column caption cut (bold, as a selection shows it, where the header
// highlights the columns of a selection).
::std::vector<cut_text> cut_texts(const QWidget& window);

}  // namespace velkor::qt
