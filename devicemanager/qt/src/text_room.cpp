/*
 * Measures the room each control's shown text needs and uses it in two ways. fit_texts hands a
 * window's direct child controls to FitTexts, fitting group boxes without a layout first, then
 * writes the resulting geometries back and returns their bounds. cut_texts walks every control
 * visible in a window and reports texts smaller than their room, clipped by a parent or the
 * window, tabs and column captions that do not fit, and texts that overlap. text_room is the
 * shared measure: FrameTop, fit_texts and cut_texts all call it. dialog_units turns dialog units
 * into pixels from a font's average letter width and its height.
 */
#include "velkor/devicemanager/qt/text_room.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "shared/ProgressCtrlEx.h"
#include "velkor/devicemanager/qt/anchored_dialog.h"
#include "velkor/devicemanager/ui/text_fit.h"

namespace velkor::qt {

namespace {

// Rounds to the nearest pixel instead of truncating: value 3, numerator 7, denominator 4 gives 21
// / 4 = 5.25, which rounds to 5; std::lround takes halves away from zero.
int MulDiv(int value, int numerator, int denominator) {
    return static_cast<int>(
        std::lround(static_cast<double>(value) * numerator / static_cast<double>(denominator)));
}

// A button's text as drawn: the mnemonic marks are not shown.
QString Shown(QString text) {
    // "&&" stands for a literal ampersand, so it is parked in \x01 while the single mnemonic marks
    // are removed: "Save && &Quit" becomes "Save & Quit".
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// Builds the option the group would be painted with, so the style's sub-control rectangles match
// what is drawn; the label part is asked for only with a title, the check box only when the group
// is checkable.
QStyleOptionGroupBox GroupOption(const QGroupBox& group) {
    QStyleOptionGroupBox option;
    option.initFrom(&group);
    option.text = group.title();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.textAlignment = Qt::Alignment(group.alignment());
    option.subControls = QStyle::SC_GroupBoxFrame;
    if (!group.title().isEmpty())
        option.subControls |= QStyle::SC_GroupBoxLabel;
    if (group.isCheckable())
        option.subControls |= QStyle::SC_GroupBoxCheckBox;
    option.features = group.isFlat() ? QStyleOptionFrame::Flat : QStyleOptionFrame::None;
    return option;
}

// Where a group's contents may start: below its caption, whether the style
// draws it or a check box of the group's own does.
int FrameTop(const QGroupBox& group) {
    // Starts from the style's contents top; a visible child with text placed above it pushes the
    // top to just below that child: contents at 18 and a caption check box spanning y 0..21 give
    // 22.
    const QStyleOptionGroupBox option = GroupOption(group);
    const int contents =
        group.style()
            ->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, &group)
            .top();
    int top = contents;
    // A caption of the group's own starts above its contents.
    for (QObject* child : group.children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w != nullptr && !w->isHidden() && w->y() < contents && !text_room(*w).isEmpty())
            top = std::max(top, w->geometry().bottom() + 1);
    }
    return top;
}

// The caption's rectangle, when the style draws one.
QRect GroupCaption(const QGroupBox& group) {
    // An empty rectangle when there is no title, so cut_texts adds no caption for the group.
    if (group.title().isEmpty())
        return {};
    const QStyleOptionGroupBox option = GroupOption(group);
    return group.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel,
                                         &group);
}

// Walks from w up to top and prefixes each parent, giving "Dialog < QGroupBox#5 < QLabel#12"; a
// non-negative control_id is preferred over the object name. If top is not an ancestor, the walk
// goes on to the root.
QString Describe(const QWidget& w, const QWidget& top) {
    QString path;
    for (const QWidget* p = &w; p != nullptr; p = p->parentWidget()) {
        QString part = QString::fromLatin1(p->metaObject()->className());
        if (const int id = control_id(p); id >= 0)
            part += QStringLiteral("#%1").arg(id);
        else if (!p->objectName().isEmpty())
            part += QStringLiteral("'%1'").arg(p->objectName());
        path = path.isEmpty() ? part : part + QStringLiteral(" < ") + path;
        if (p == &top)
            break;
    }
    return path;
}

// The text a report quotes; a label showing a pixmap is quoted as "(picture)", and the progress
// bar is matched with dynamic_cast, not qobject_cast.
QString TextOf(const QWidget& w) {
    if (auto* label = qobject_cast<const QLabel*>(&w))
        return label->pixmap().isNull() ? label->text() : QStringLiteral("(picture)");
    if (auto* button = qobject_cast<const QAbstractButton*>(&w))
        return button->text();
    if (auto* group = qobject_cast<const QGroupBox*>(&w))
        return group->title();
    if (auto* edit = qobject_cast<const QLineEdit*>(&w))
        return edit->text();
    if (auto* combo = qobject_cast<const QComboBox*>(&w))
        return combo->currentText();
    if (auto* spin = qobject_cast<const QAbstractSpinBox*>(&w))
        return spin->text();
    if (auto* bar = dynamic_cast<const CProgressCtrlEx*>(&w))
        return bar->Text();
    return {};
}

// Inside a list's scrolled area: clipped by scrolling, not cut.
bool Scrolled(const QWidget& w, const QWidget& top) {
    // True when an ancestor below top is the viewport of a scroll area; cut_texts then skips both
    // the clipping and the overlap checks for that control.
    for (const QWidget* p = w.parentWidget(); p != nullptr && p != &top; p = p->parentWidget())
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
            area != nullptr && area->viewport() == p)
            return true;
    return false;
}

// Strict: a widget is not its own ancestor, so equal widgets are caught separately where that
// matters.
bool IsAncestor(const QWidget& a, const QWidget& b) {
    for (const QWidget* p = b.parentWidget(); p != nullptr; p = p->parentWidget())
        if (p == &a)
            return true;
    return false;
}

}  // namespace

// The 52 letters' width divided by 26 is twice the average letter width; adding 1 and halving
// rounds it, so 364 px gives (14 + 1) / 2 = 7. Both bases are kept at least 1.
dialog_units::dialog_units(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseX_ = std::max(1, (letters / 26 + 1) / 2);
    baseY_ = std::max(1, metrics.height());
}

// Four horizontal units make one base width: with a base of 7, x(3) = lround(21 / 4) = 5.
int dialog_units::x(int units) const {
    return MulDiv(units, baseX_, 4);
}

// Eight vertical units make one base height: with a base of 16, y(3) = lround(48 / 8) = 6.
int dialog_units::y(int units) const {
    return MulDiv(units, baseY_, 8);
}

QRect dialog_units::rect(int left, int top, int cx, int cy) const {
    // The edges are converted, not the sizes: adjoining controls stay adjoining.
    const int l = x(left), t = y(top);
    // With a base width of 7, left 3 and cx 3 give l = 5 and x(6) = lround(10.5) = 11, so the
    // width is 6; converting cx alone would give 5 and open a gap to a neighbour at unit 6.
    return QRect(l, t, x(left + cx) - l, y(top + cy) - t);
}

QSize dialog_units::size(int cx, int cy) const {
    return QSize(x(cx), y(cy));
}

// Returns a default QSize (both sides negative) when a control has no text to fit; cut_texts then
// sees no need, and fit_texts falls back to the control's minimum size.
QSize text_room(const QWidget& w) {
    const QFontMetrics metrics(w.font());
    const QStyle* style = w.style();
    // The branches are distinct classes, so their order only matters for the frame width, which is
    // taken after the button and group branches and shared by the rest.
    if (auto* label = qobject_cast<const QLabel*>(&w)) {
        if (!label->pixmap().isNull())
            return label->sizeHint();
        if (label->text().isEmpty())
            return {};
        if (!label->wordWrap())
            return label->sizeHint();
        // Wrapped: the longest word in width, the lines at the label's width.
        int word = 0;
        // Static, so the pattern is compiled once for every wrapped label.
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        for (const QString& part : label->text().split(blanks, Qt::SkipEmptyParts))
            word = std::max(word, metrics.horizontalAdvance(part));
        const QMargins m = label->contentsMargins();
        const int width = word + m.left() + m.right() + 2 * label->margin();
        // Width is the longest word plus margins, since no word can be broken; the height is asked
        // at the wider of that and the label's present width: an 80 px word in a 200 px label
        // gives the height at 200.
        return {width, label->heightForWidth(std::max(width, label->width()))};
    }
    if (qobject_cast<const QCheckBox*>(&w) != nullptr ||
        qobject_cast<const QRadioButton*>(&w) != nullptr) {
        auto* button = static_cast<const QAbstractButton*>(&w);
        if (button->text().isEmpty())
            return {};
        const bool radio = qobject_cast<const QRadioButton*>(&w) != nullptr;
        const int indicator = style->pixelMetric(
            radio ? QStyle::PM_ExclusiveIndicatorHeight : QStyle::PM_IndicatorHeight, nullptr, &w);
        // The row is as tall as the taller of one text line and the indicator.
        return {button->sizeHint().width(), std::max(metrics.height(), indicator)};
    }
    if (auto* button = qobject_cast<const QPushButton*>(&w)) {
        if (button->text().isEmpty())
            return {};
        // Measures the text as drawn, without mnemonic marks, then adds any icon with a 4 px gap,
        // the style's button margin and the frame on both sides.
        int width = metrics.horizontalAdvance(Shown(button->text()));
        if (!button->icon().isNull())
            width += button->iconSize().width() + 4;
        const int frame = 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &w);
        const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &w);
        return {width + margin + frame, metrics.height() + frame};
    }
    if (auto* tool = qobject_cast<const QToolButton*>(&w)) {
        if (tool->text().isEmpty() || tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
            return {};
        return tool->sizeHint();
    }
    if (auto* group = qobject_cast<const QGroupBox*>(&w)) {
        // With a title, the style's minimum size; then any visible child with text widens the need
        // to 2 * x + width: a check box at x 8 and 100 px wide needs 116.
        QSize need = group->title().isEmpty() ? QSize() : group->minimumSizeHint();
        // A caption drawn by a check box of the group's own, with the same
        // margin on its right as on its left.
        for (QObject* child : group->children()) {
            auto* c = qobject_cast<QWidget*>(child);
            if (c == nullptr || c->isHidden())
                continue;
            const QSize room = text_room(*c);
            if (room.isEmpty())
                continue;
            need = need.expandedTo(QSize(2 * c->x() + room.width(), c->y() + room.height()));
        }
        return need;
    }
    const int frame = 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &w);
    if (auto* spin = qobject_cast<const QAbstractSpinBox*>(&w)) {
        if (spin->text().isEmpty())
            return {};
        return {spin->sizeHint().width(), metrics.height() + frame};
    }
    if (auto* bar = dynamic_cast<const CProgressCtrlEx*>(&w)) {
        // Its text is drawn centred over the bar, in the parent's font.
        if (bar->Text().isEmpty())
            return {};
        const QFontMetrics drawn(bar->parentWidget() != nullptr ? bar->parentWidget()->font()
                                                                : bar->font());
        return {drawn.horizontalAdvance(bar->Text()) + frame, drawn.height()};
    }
    if (auto* edit = qobject_cast<const QLineEdit*>(&w); edit != nullptr && edit->isReadOnly()) {
        // A field only shown, never typed into: its whole text is what it is for.
        if (edit->text().isEmpty())
            return {0, metrics.height() + frame};
        const QMargins text = edit->textMargins();
        const QMargins contents = edit->contentsMargins();
        // The line edit keeps 2 pixels on each side of its text, inside its frame.
        const QSize inner(metrics.horizontalAdvance(edit->displayText()) + 2 * 2 + text.left() +
                              text.right() + contents.left() + contents.right(),
                          metrics.height() + text.top() + text.bottom());
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth =
            edit->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &w) : 0;
        option.midLineWidth = 0;
        // The style wraps the inner size in its line-edit frame for the width; the height stays
        // one line plus the default frame, like the other fields.
        const QSize outer = style->sizeFromContents(QStyle::CT_LineEdit, &option, inner, &w);
        return {outer.width(), metrics.height() + frame};
    }
    // Editable fields and combo boxes need only their height: their text may scroll, so width is
    // not asked.
    if (qobject_cast<const QLineEdit*>(&w) != nullptr || qobject_cast<const QComboBox*>(&w))
        return {0, metrics.height() + frame};
    return {};
}

// Only direct children that are not windows take part; a group box that places its own children
// without a layout is fitted first, so its measured need reflects its children's final places.
QRect fit_texts(QWidget& window, bool hidden_too) {
    const dialog_units units(window.font());
    std::vector<QWidget*> widgets;
    std::vector<TextFitItem> items;
    for (QObject* object : window.children()) {
        auto* w = qobject_cast<QWidget*>(object);
        if (w == nullptr || w->isWindow())
            continue;
        // A group box that holds its controls itself: those first.
        if (qobject_cast<QGroupBox*>(w) != nullptr && w->layout() == nullptr &&
            !w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty())
            fit_texts(*w, hidden_too);
        const QRect g = w->geometry();
        TextFitItem item;
        // Stored as edges with the right and bottom one past the last pixel, unlike
        // QRect::right(); Width() and Height() turn them back into a size when the result is
        // written.
        item.rect = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
        // A hidden control takes part only as passive unless hidden_too is set.
        item.passive = !hidden_too && w->isHidden();
        // A control that says how small it may be needs that much too.
        const QSize room = text_room(*w).expandedTo(w->minimumSize());
        item.needWidth = std::max(0, room.width());
        item.needHeight = std::max(0, room.height());
        if (auto* group = qobject_cast<QGroupBox*>(w)) {
            item.frame = true;
            // frameTop is in the group's own coordinates, below any caption.
            item.frameTop = FrameTop(*group);
        }
        widgets.push_back(w);
        items.push_back(item);
    }
    // The two gaps are 3 dialog units, converted with this window's font.
    FitTexts(items, units.x(3), units.y(3));
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        const AnchorRect& r = items[i].rect;
        const QRect g(r.left, r.top, r.Width(), r.Height());
        // Geometry is set only when it changed, so untouched controls get no move or resize.
        if (widgets[i]->geometry() != g)
            widgets[i]->setGeometry(g);
    }
    const AnchorRect b = TextFitBounds(items);
    return QRect(b.left, b.top, b.Width(), b.Height());
}

::std::vector<cut_text> cut_texts(const QWidget& window) {
    // Each report names the control by its path from the window, quotes its text and says why.
    std::vector<cut_text> cuts;
    auto report = [&](const QWidget& w, const QString& text, const QString& why) {
        cuts.push_back({Describe(w, window), text, why});
    };
    // The window itself is checked too; descendants count when visible relative to the window, so
    // the check works before the window is shown, and separate windows are left out.
    std::vector<const QWidget*> shown{&window};
    for (const QWidget* w : window.findChildren<QWidget*>())
        if (!w->isWindow() && w->isVisibleTo(&window))
            shown.push_back(w);

    struct Placed {
        const QWidget* widget;
        QRect rect;  // in the window's coordinates
        QString text;
    };
    std::vector<Placed> texts;
    for (const QWidget* w : shown) {
        const QSize room = text_room(*w);
        if (room.width() > 0 || room.height() > 0) {
            // Reported as "W x H for a text of w x h", e.g. "60 x 20 for a text of 75 x 16".
            if (w->width() < room.width() || w->height() < room.height())
                report(*w, TextOf(*w),
                       QStringLiteral("%1 x %2 for a text of %3 x %4")
                           .arg(w->width())
                           .arg(w->height())
                           .arg(room.width())
                           .arg(room.height()));
            // In window coordinates, so parents at any depth can be compared with it.
            const QRect rect(w->mapTo(&window, QPoint(0, 0)), w->size());
            // The window itself and scrolled controls skip clipping: scrolling may legitimately
            // hide them.
            if (w != &window && !Scrolled(*w, window)) {
                // Each parent up to the window clips what it holds.
                for (const QWidget* p = w->parentWidget(); p != nullptr && p != &window;
                     p = p->parentWidget()) {
                    const QRect clip(p->mapTo(&window, QPoint(0, 0)), p->size());
                    // Only the first parent that clips is reported; the window's own bounds are
                    // checked separately, so one control can get both reports.
                    if (!clip.contains(rect)) {
                        report(*w, TextOf(*w), QStringLiteral("cut by ") + Describe(*p, window));
                        break;
                    }
                }
                if (!QRect(QPoint(0, 0), window.size()).contains(rect))
                    report(*w, TextOf(*w), QStringLiteral("outside the window"));
            }
            // A group box is added only by its caption, so controls lying over its frame do not
            // count as overlapping it.
            if (qobject_cast<const QGroupBox*>(w) == nullptr)
                texts.push_back({w, rect, TextOf(*w)});
        }
        if (auto* group = qobject_cast<const QGroupBox*>(w)) {
            const QRect caption = GroupCaption(*group);
            if (!caption.isEmpty())
                texts.push_back(
                    {w, caption.translated(w->mapTo(&window, QPoint(0, 0))), group->title()});
        }
        // A visible scroll button means the tabs do not fit; that is reported once per bar.
        if (auto* bar = qobject_cast<const QTabBar*>(w)) {
            for (const QToolButton* scroll : bar->findChildren<QToolButton*>())
                if (scroll->isVisibleTo(bar)) {
                    report(*w, QString(), QStringLiteral("the tabs need scrolling"));
                    break;
                }
            for (int i = 0; i < bar->count(); ++i)
                if (!bar->rect().contains(bar->tabRect(i)))
                    report(*w, bar->tabText(i), QStringLiteral("tab title outside the tab bar"));
        }
        if (auto* header = qobject_cast<const QHeaderView*>(w);
            header != nullptr && header->orientation() == Qt::Horizontal && header->model()) {
            // A header that highlights the columns of a selection draws their
            // captions bold.
            QFont font = header->font();
            if (header->highlightSections())
                font.setBold(true);
            const QFontMetrics metrics(font);
            const int margin =
                header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
            for (int s = 0; s < header->count(); ++s) {
                if (header->isSectionHidden(s))
                    continue;
                const QString caption =
                    header->model()->headerData(s, Qt::Horizontal, Qt::DisplayRole).toString();
                // Room for the caption inside the header margins: a 100 px section with a margin
                // of 4 leaves 92.
                const int space = header->sectionSize(s) - 2 * margin;
                const auto align = Qt::Alignment(
                    header->model()->headerData(s, Qt::Horizontal, Qt::TextAlignmentRole).toInt());
                const bool wraps = ((align | header->defaultAlignment()) & Qt::TextWordWrap) != 0;
                // The tall rectangle lets wrapped captions grow downward; the width is kept at
                // least 1 so a zero-width section still measures.
                const QRect need = metrics.boundingRect(
                    QRect(0, 0, std::max(space, 1), 10000),
                    wraps ? int(Qt::TextWordWrap) : int(Qt::TextSingleLine), caption);
                if (need.width() > space || need.height() > header->height() - 2 * margin)
                    report(*w, caption, QStringLiteral("column caption cut"));
                // A section ending beyond the viewport's width is reported even when its caption
                // fits.
                if (header->sectionViewportPosition(s) + header->sectionSize(s) >
                    header->viewport()->width())
                    report(*w, caption, QStringLiteral("column beyond the list's width"));
            }
        }
    }
    // Every pair is compared once; pairs within one control or its descendants, and scrolled
    // controls, are skipped, and the later text is the one reported.
    for (std::size_t a = 0; a < texts.size(); ++a)
        for (std::size_t b = a + 1; b < texts.size(); ++b) {
            const Placed& p = texts[a];
            const Placed& q = texts[b];
            if (p.widget == q.widget || IsAncestor(*p.widget, *q.widget) ||
                IsAncestor(*q.widget, *p.widget))
                continue;
            if (Scrolled(*p.widget, window) || Scrolled(*q.widget, window))
                continue;
            if (p.rect.intersects(q.rect))
                report(*q.widget, q.text,
                       QStringLiteral("overlaps ") + Describe(*p.widget, window) +
                           QStringLiteral(" \"") + p.text + QStringLiteral("\""));
        }
    return cuts;
}

}  // namespace velkor::qt
