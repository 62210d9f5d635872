/*
 * Runs a list whose rows have one fixed height and whose cells hold editor widgets. Those editors
 * are placed again each time the view scrolls, resizes or recomputes its geometry. SchedulePlace
 * folds any number of requests into one queued PlaceEditors call.
 */
#include "velkor/devicemanager/properties/editors_list.h"

#include <QMetaObject>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

class fixed_rows : public QStyledItemDelegate {
public:
    fixed_rows(QObject* parent, int height) : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(height_);
        return s;
    }

private:
    int height_;
};

}  // namespace

void CEditorsList::SetRowHeight(int pixels) {
    const int frame = 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    // A row must hold a line edit: font height plus both frames plus two scaled margins. With font
    // height 16, frame width 1 and each ScaleY(2) giving 2, a request of 18 pixels becomes 22.
    const int editor = fontMetrics().height() + frame + Dpi().ScaleY(2) + Dpi().ScaleY(2);
    // Each call installs a new delegate, and the list is its parent.
    setItemDelegate(new fixed_rows(this, std::max(pixels, editor)));
}

void CEditorsList::SchedulePlace() {
    if (placePending_)
        return;
    placePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The flag clears before placing, so PlaceEditors can schedule again.
            placePending_ = false;
            PlaceEditors();
        },
        Qt::QueuedConnection);
}

void CEditorsList::PlaceInCell(QWidget* editor, const QRect& cell, int top) {
    // A cell ending above the viewport belongs to a row scrolled out of view, so its editor is
    // hidden rather than placed.
    if (cell.bottom() < 0) {
        editor->hide();
        return;
    }
    const int side = Dpi().ScaleX(1);
    const int above = Dpi().ScaleY(top);
    const int below = Dpi().ScaleY(2);
    // Take a 100-wide, 22-high cell, top 2, with unscaled metrics. The editor is then 100 - 2 - 5
    // = 93 wide and 22 - 2 - 2 = 18 high. Small cells clamp both sizes to 0.
    const int width = cell.width() - 2 * side - Dpi().ScaleX(5);
    editor->setGeometry(cell.left() + side, cell.top() + above, std::max(width, 0),
                        std::max(cell.height() - above - below, 0));
    editor->show();
}

void CEditorsList::scrollContentsBy(int dx, int dy) {
    CListCtrlEx::scrollContentsBy(dx, dy);
    PlaceEditors();
}

void CEditorsList::updateGeometries() {
    CListCtrlEx::updateGeometries();
    PlaceEditors();
}

void CEditorsList::resizeEvent(QResizeEvent* event) {
    CListCtrlEx::resizeEvent(event);
    PlaceEditors();
}
