/*
 * Builds a multi-column tree widget whose rows are written and read as tab-separated text, with a
 * header that draws a check-all box in the first column and keeps that column from going below a
 * minimum width. CColumnTreeCtrl owns the inner tree and the header, and both hold a reference
 * back to it to read the full-row flag, the column formats and the combined check state. Check
 * changes reach MarkCheckStateDirty in two ways: from each row made by InsertItem through its
 * callback, and from row insertions, removals and resets through model signals.
 * MarkCheckStateDirty repaints the header, and the header's paint asks CheckAllState, which
 * recounts only when dirty. A click on the box reaches OnCheckAllClicked through a queued
 * connection and sets every row, which feeds the same path.
 */
#include "serviceapp/controls/ColumnTreeCtrl.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace {

// The side of the check-all box in pixels. The same value is used for painting the box and for
// hit-testing it, so a click lands where the box is drawn.
constexpr int kCheckBoxSize = 13;

// Rows made by the control report their own check changes, also those made
// before they joined the tree.
class CColumnTreeItem : public QTreeWidgetItem {
public:
    explicit CColumnTreeItem(std::function<void(QTreeWidgetItem*)> onCheck)
        : onCheck_(std::move(onCheck)) {}

    // Other columns and roles pass straight through. The state is compared before and after, so
    // setting the value it already has does not call the callback.
    void setData(int column, int role, const QVariant& value) override {
        if (column != 0 || role != Qt::CheckStateRole) {
            QTreeWidgetItem::setData(column, role, value);
            return;
        }
        const Qt::CheckState before = checkState(0);
        QTreeWidgetItem::setData(column, role, value);
        if (checkState(0) != before)
            onCheck_(this);
    }

private:
    std::function<void(QTreeWidgetItem*)> onCheck_;
};

// The cells after the first: indented, aligned by their column's format, cut
// with an ellipsis; without full-row selection they do not show the selection.
class CCellDelegate : public QStyledItemDelegate {
public:
    // The delegate is parented to the host, so it is destroyed with it.
    explicit CCellDelegate(CColumnTreeCtrl& host) : QStyledItemDelegate(&host), host_(host) {}

    // Column 0 is painted the standard way, with its check box and decoration. The other columns
    // draw their background with the text cleared and then draw the text by hand.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (index.column() == 0) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        if (!host_.FullRowSelect())
            opt.state &= ~QStyle::State_Selected;
        const QString text = opt.text;
        opt.text.clear();
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : nullptr;
        if (style)
            style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        // The text is inset by kTextIndent on the left, 1 at top and bottom and 2 on the right. A
        // cell whose inset left edge lies before the viewport's left, or that has no width or no
        // text, gets no text drawn.
        const QRect r = opt.rect.adjusted(CColumnTreeCtrl::kTextIndent, 1, -2, -1);
        if (r.left() < 0 || r.width() <= 0 || text.isEmpty())
            return;
        Qt::Alignment align = Qt::AlignLeft;
        // FormatLeft and any unknown format align to the left.
        switch (host_.ColumnFormat(index.column())) {
            case CColumnTreeCtrl::FormatRight:
                align = Qt::AlignRight;
                break;
            case CColumnTreeCtrl::FormatCenter:
                align = Qt::AlignHCenter;
                break;
            default:
                break;
        }
        // A disabled cell takes its colours from the disabled group, and a selected cell uses the
        // highlighted-text colour.
        const QPalette::ColorGroup group =
            (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
        const bool selected = opt.state & QStyle::State_Selected;
        painter->save();
        painter->setPen(
            opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(opt.font);
        painter->drawText(r, static_cast<int>(align | Qt::AlignVCenter),
                          opt.fontMetrics.elidedText(text, Qt::ElideRight, r.width()));
        painter->restore();
    }

private:
    CColumnTreeCtrl& host_;
};

}  // namespace

// ---- header ----

CCheckBoxedHeaderCtrl::CCheckBoxedHeaderCtrl(CColumnTreeCtrl& host, QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent), host_(host) {
    // Sections must be clickable for presses to reach the header. They cannot be moved, so logical
    // column 0 stays at the left, where the box is drawn and hit-tested.
    setSectionsClickable(true);
    setSectionsMovable(false);
    setStretchLastSection(false);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// Gives the box in viewport coordinates: 4 pixels into section 0 and centred vertically. With no
// columns it is empty, so contains() is false for every point. It matches the box paintSection
// draws as long as the section spans the viewport's height.
QRect CCheckBoxedHeaderCtrl::CheckBoxRect() const {
    if (count() == 0)
        return {};
    const int top = std::max(0, (viewport()->height() - kCheckBoxSize) / 2);
    return {sectionViewportPosition(0) + 4, top, kCheckBoxSize, kCheckBoxSize};
}

void CCheckBoxedHeaderCtrl::paintSection(QPainter* painter, const QRect& rect,
                                         int logicalIndex) const {
    // The base leaves the painter clipped to the section's label.
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
    // The box is drawn over the start of column 0's label, and the label is not shifted, so the
    // heading needs room before its text.
    if (logicalIndex != 0)
        return;
    QStyleOptionButton box;
    box.initFrom(this);
    box.rect = QRect(rect.left() + 4, rect.top() + std::max(0, (rect.height() - kCheckBoxSize) / 2),
                     kCheckBoxSize, kCheckBoxSize);
    // Maps the three states of CheckAllState onto the style's on, no-change and off indicators.
    switch (host_.CheckAllState()) {
        case Qt::Checked:
            box.state |= QStyle::State_On;
            break;
        case Qt::PartiallyChecked:
            box.state |= QStyle::State_NoChange;
            break;
        default:
            box.state |= QStyle::State_Off;
            break;
    }
    painter->save();
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, this);
    painter->restore();
}

void CCheckBoxedHeaderCtrl::mousePressEvent(QMouseEvent* event) {
    // A press on the box is taken here and the base is not called, so it does not count as a
    // section click; the release decides what happens.
    if (event->button() == Qt::LeftButton && CheckBoxRect().contains(event->position().toPoint())) {
        pressedOnBox_ = true;
        event->accept();
        return;
    }
    QHeaderView::mousePressEvent(event);
}

void CCheckBoxedHeaderCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // A quick second click on the box is one more click.
    if (event->button() == Qt::LeftButton && CheckBoxRect().contains(event->position().toPoint())) {
        pressedOnBox_ = true;
        event->accept();
        return;
    }
    QHeaderView::mouseDoubleClickEvent(event);
}

void CCheckBoxedHeaderCtrl::mouseReleaseEvent(QMouseEvent* event) {
    // The flag is cleared on any left release. The signal is sent only when the release is still
    // inside the box, so dragging off the box cancels the click.
    if (pressedOnBox_ && event->button() == Qt::LeftButton) {
        pressedOnBox_ = false;
        event->accept();
        if (CheckBoxRect().contains(event->position().toPoint()))
            emit checkAllClicked();
        return;
    }
    QHeaderView::mouseReleaseEvent(event);
}

// ---- tree ----

CCustomTreeChildCtrl::CCustomTreeChildCtrl(CColumnTreeCtrl& host, QWidget* parent)
    : QTreeWidget(parent), host_(host) {}

// Decides which points count as a click on a row. Left of column 0's label, only the last
// indentation step counts, and only for rows with children. With full-row selection, any point
// within the row's height counts. Otherwise the area runs from the label's left across the check
// indicator plus 6, the text and 6 more, capped at column 0's right. Example: label left 20,
// indicator 13 and text 40 give a limit of min(85, first.right()).
bool CCustomTreeChildCtrl::IsOnItemArea(const QPoint& p) const {
    const QTreeWidgetItem* item = itemAt(p);
    if (item == nullptr)
        return false;
    const QRect cell0 = visualItemRect(item);
    const QRect first = visualRect(indexFromItem(item, 0));
    if (p.x() < first.left()) {
        // Only the expand button, the last indent step, belongs to the item.
        return item->childCount() > 0 && p.x() >= first.left() - indentation();
    }
    if (host_.FullRowSelect())
        return p.y() >= cell0.top() && p.y() <= cell0.bottom();
    const int check = style()->pixelMetric(QStyle::PM_IndicatorWidth) + 6;
    const int text = fontMetrics().horizontalAdvance(item->text(0));
    const int right = std::min(first.left() + check + text + 6, first.right());
    return p.x() <= right;
}

void CCustomTreeChildCtrl::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    // A right press is swallowed, so neither the selection nor the current row changes.
    if (event->button() == Qt::RightButton) {
        event->accept();  // a right click selects nothing
        return;
    }
    if (event->button() == Qt::LeftButton) {
        // A left press outside the row's area only takes the focus.
        if (!IsOnItemArea(p)) {
            setFocus(Qt::MouseFocusReason);
            event->accept();
            return;
        }
        setCurrentItem(itemAt(p));
    }
    QTreeWidget::mousePressEvent(event);
}

void CCustomTreeChildCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !IsOnItemArea(event->position().toPoint())) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

// Runs after the base has painted the row. Lines start at -offset, so they follow horizontal
// scrolling, and each is drawn one pixel inside its section's right end.
void CCustomTreeChildCtrl::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    QTreeWidget::drawRow(painter, option, index);
    // The grid: an edge at the right end of every column and one under the row.
    const QRect row = option.rect;
    if (row.isEmpty())
        return;
    painter->save();
    painter->setPen(palette().color(QPalette::Midlight).darker(110));
    int x = -header()->offset();
    for (int i = 0; i < header()->count(); ++i) {
        x += header()->sectionSize(i);
        painter->drawLine(x - 1, row.top(), x - 1, row.bottom());
    }
    // The bottom line ends at the last column's right edge, so the empty part of the viewport to
    // the right stays without a grid.
    painter->drawLine(row.left(), row.bottom(), x - 1, row.bottom());
    painter->restore();
}

void CCustomTreeChildCtrl::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // The menu key opens the menu of the current row: its point is that row's,
    // taken in the viewport the rows are drawn in.
    if (event->reason() == QContextMenuEvent::Keyboard && currentItem() != nullptr) {
        const QRect row = visualItemRect(currentItem());
        const QPoint inside(std::clamp(viewport()->width() / 2, row.left(), row.right()),
                            row.center().y());
        emit rightClicked(viewport()->mapToGlobal(inside));
        return;
    }
    // A mouse-driven menu opens at the event's own global position.
    emit rightClicked(event->globalPos());
}

// ---- host ----

CColumnTreeCtrl::CColumnTreeCtrl(QWidget* parent) : QWidget(parent) {
    tree_ = new CCustomTreeChildCtrl(*this, this);
    // The header is a child of the inner tree. setColumnCount(0) leaves no columns, so columns
    // come only from InsertColumn.
    header_ = new CCheckBoxedHeaderCtrl(*this, tree_);
    tree_->setHeader(header_);
    tree_->setColumnCount(0);
    tree_->setUniformRowHeights(true);
    tree_->setRootIsDecorated(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree_->setItemDelegate(new CCellDelegate(*this));
    SetFullRowSelect(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tree_);

    // The header's click arrives after the event that caused it, as a posted
    // message would.
    connect(header_, &CCheckBoxedHeaderCtrl::checkAllClicked, this,
            &CColumnTreeCtrl::OnCheckAllClicked, Qt::QueuedConnection);
    connect(header_, &QHeaderView::sectionResized, this, &CColumnTreeCtrl::OnSectionResized);
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { emit itemStateChanged(current); });
    connect(tree_, &CCustomTreeChildCtrl::rightClicked, this, &CColumnTreeCtrl::rightClicked);
    // Model signals cover rows added, removed or reset. Check changes of single rows arrive
    // through the rows' own callbacks instead.
    connect(tree_->model(), &QAbstractItemModel::rowsInserted, this,
            [this] { MarkCheckStateDirty(); });
    connect(tree_->model(), &QAbstractItemModel::rowsRemoved, this,
            [this] { MarkCheckStateDirty(); });
    connect(tree_->model(), &QAbstractItemModel::modelReset, this,
            [this] { MarkCheckStateDirty(); });
}

CColumnTreeCtrl::~CColumnTreeCtrl() {
    // The rows go with the tree after this object: nothing may call back.
    tree_->model()->disconnect(this);
    tree_->disconnect(this);
    header_->disconnect(this);
    tree_->clear();
}

// Returns the position the column took, or -1 for a negative index or when kMaxColumns columns
// already exist. An index past the end appends. Labels and widths are saved before the count
// changes and are applied again to every column after the shift. Example: with 3 columns, index 1
// moves cells 2 to 3 and 1 to 2, and empties cell 1.
int CColumnTreeCtrl::InsertColumn(int index, const QString& heading, int format, int width) {
    const int count = ColumnCount();
    if (index < 0 || count >= kMaxColumns)
        return -1;
    const int at = std::min(index, count);
    QStringList labels;
    for (int i = 0; i < count; ++i)
        labels << tree_->headerItem()->text(i);
    std::array<int, kMaxColumns> widths{};
    for (int i = 0; i < count; ++i)
        widths[static_cast<std::size_t>(i)] = header_->sectionSize(i);
    labels.insert(at, heading);
    tree_->setColumnCount(count + 1);
    tree_->setHeaderLabels(labels);
    // The cells of existing rows move along with their columns.
    if (at < count) {
        for (QTreeWidgetItem* item = NextTreeItem(nullptr); item; item = NextTreeItem(item)) {
            for (int c = count; c > at; --c)
                item->setText(c, item->text(c - 1));
            item->setText(at, QString());
        }
    }
    for (int c = count; c > at; --c) {
        formats_[static_cast<std::size_t>(c)] = formats_[static_cast<std::size_t>(c - 1)];
        widths[static_cast<std::size_t>(c)] = widths[static_cast<std::size_t>(c - 1)];
    }
    // Formats outside 0..2 are clamped into it, and a negative width becomes 0.
    formats_[static_cast<std::size_t>(at)] = std::clamp(format, 0, 2);
    widths[static_cast<std::size_t>(at)] = std::max(0, width);
    // While set, OnSectionResized lets any width through, including a first column narrower than
    // the minimum.
    refusingWidth_ = true;  // the widths set here are not a user's drag
    for (int c = 0; c <= count; ++c)
        header_->resizeSection(c, widths[static_cast<std::size_t>(c)]);
    refusingWidth_ = false;
    return at;
}

int CColumnTreeCtrl::ColumnCount() const {
    return tree_->columnCount();
}

int CColumnTreeCtrl::ColumnWidth(int column) const {
    return column >= 0 && column < ColumnCount() ? header_->sectionSize(column) : 0;
}

// The index is checked against kMaxColumns, not the current count; an index outside that range
// gives 0.
int CColumnTreeCtrl::ColumnFormat(int column) const {
    return column >= 0 && column < kMaxColumns ? formats_[static_cast<std::size_t>(column)] : 0;
}

// The callback marks the aggregate dirty on every check change but reports the row only once it is
// in a tree. So the initial Unchecked below, set before the row is added, only marks it dirty.
// Fields past kMaxColumns are dropped.
QTreeWidgetItem* CColumnTreeCtrl::InsertItem(const QString& cells, QTreeWidgetItem* parent) {
    auto* item = new CColumnTreeItem([this](QTreeWidgetItem* changed) {
        MarkCheckStateDirty();
        if (changed->treeWidget() != nullptr)
            emit itemStateChanged(changed);
    });
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    const QStringList fields = cells.split('\t');
    // Each cell is followed by a tab, so the last field is what follows the last tab.
    const int n = std::min<int>(static_cast<int>(fields.size()), kMaxColumns);
    for (int i = 0; i < n; ++i)
        item->setText(i, fields[i]);
    // Setting an explicit state makes the row's check box show.
    item->setCheckState(0, Qt::Unchecked);
    if (parent)
        parent->addChild(item);
    else
        tree_->addTopLevelItem(item);
    return item;
}

QString CColumnTreeCtrl::GetItemText(const QTreeWidgetItem* item, int column) const {
    if (item == nullptr || column < 0 || column >= ColumnCount())
        return {};
    return item->text(column);
}

// Out-of-range columns and a null row are ignored. A tab is replaced by a space so that
// GetItemCells still splits into the same cells, and the text is written only when it differs.
void CColumnTreeCtrl::SetItemText(QTreeWidgetItem* item, int column, const QString& text) {
    if (item == nullptr || column < 0 || column >= ColumnCount())
        return;
    QString clean = text;
    clean.replace('\t', ' ');
    if (item->text(column) != clean)
        item->setText(column, clean);
}

// Every cell, the last one included, is followed by a tab, which is the form InsertItem reads.
// Example: cells "a", "" and "b" give "a\t\tb\t".
QString CColumnTreeCtrl::GetItemCells(const QTreeWidgetItem* item) const {
    QString cells;
    for (int i = 0; i < ColumnCount(); ++i)
        cells += GetItemText(item, i) + '\t';
    return cells;
}

// Walks all rows in pre-order, collapsed ones included. Null starts at the first top-level row,
// and null is returned after the last row. With no children to descend into, it climbs parents
// until one has a next sibling.
QTreeWidgetItem* CColumnTreeCtrl::NextTreeItem(QTreeWidgetItem* item) const {
    if (item == nullptr)
        return tree_->topLevelItemCount() > 0 ? tree_->topLevelItem(0) : nullptr;
    if (item->childCount() > 0)
        return item->child(0);
    for (QTreeWidgetItem* at = item; at != nullptr; at = at->parent()) {
        QTreeWidgetItem* parent = at->parent();
        const int index = parent ? parent->indexOfChild(at) : tree_->indexOfTopLevelItem(at);
        const int siblings = parent ? parent->childCount() : tree_->topLevelItemCount();
        if (index + 1 < siblings)
            return parent ? parent->child(index + 1) : tree_->topLevelItem(index + 1);
    }
    return nullptr;
}

// The point is in host coordinates. A point outside the tree's viewport, such as one on the
// header, returns the hit with no row. x is moved into header content coordinates, so horizontal
// scrolling is taken into account.
ColumnTreeHitInfo CColumnTreeCtrl::HitTest(const QPoint& point) const {
    ColumnTreeHitInfo hit;
    hit.point = point;
    const QPoint vp = tree_->viewport()->mapFrom(this, point);
    if (!tree_->viewport()->rect().contains(vp))
        return hit;
    const int x = vp.x() + header_->offset();
    for (int i = 0; i < ColumnCount(); ++i) {
        const int start = header_->sectionPosition(i);
        const int size = header_->sectionSize(i);
        // Both ends are inclusive and columns are tried left to right, so a shared border belongs
        // to the left column. Example with widths 150, 50 and 120: x 150 is column 0, x 151 is
        // column 1, and x 321 matches no column.
        if (x < start || x > start + size)
            continue;
        // The row is looked up inside the column: its right border belongs to it.
        const int inside = std::min(vp.x(), header_->sectionViewportPosition(i) + size - 1);
        QTreeWidgetItem* item = tree_->itemAt(QPoint(inside, vp.y()));
        if (item == nullptr)
            return hit;
        hit.item = item;
        hit.column = i;
        const QRect label = tree_->visualRect(tree_->indexFromItem(item, 0));
        // In column 0, a point left of the label is on the expand button or the indentation.
        hit.flags = i == 0 && vp.x() < label.left() ? ColumnTreeHitInfo::OnButtonOrIndent
                                                    : ColumnTreeHitInfo::OnItem;
        return hit;
    }
    return hit;
}

void CColumnTreeCtrl::SetFullRowSelect(bool on) {
    // The flag is read by the delegate and by IsOnItemArea; the viewport is repainted so cells
    // show the new selection look.
    fullRowSelect_ = on;
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setAllColumnsShowFocus(on);
    tree_->viewport()->update();
}

Qt::CheckState CColumnTreeCtrl::CheckAllState() const {
    // Counts every row at all levels, collapsed or not. No rows gives Unchecked because checked is
    // 0. Example: 3 rows with 2 checked gives PartiallyChecked.
    if (checkStateDirty_) {
        int rows = 0;
        int checked = 0;
        for (QTreeWidgetItem* item = NextTreeItem(nullptr); item; item = NextTreeItem(item)) {
            ++rows;
            if (item->checkState(0) == Qt::Checked)
                ++checked;
        }
        checkState_ = checked == 0      ? Qt::Unchecked
                      : checked == rows ? Qt::Checked
                                        : Qt::PartiallyChecked;
        checkStateDirty_ = false;
    }
    return checkState_;
}

void CColumnTreeCtrl::MarkCheckStateDirty() {
    // Counted once when next read, so filling a tree row by row stays linear.
    checkStateDirty_ = true;
    // The header is repainted so its box shows the recount.
    header_->viewport()->update();
}

void CColumnTreeCtrl::OnCheckAllClicked() {
    // Any state other than fully checked becomes checked. Each row set here calls its own
    // callback, which marks the state dirty and reports the row.
    const Qt::CheckState to = CheckAllState() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    for (QTreeWidgetItem* item = NextTreeItem(nullptr); item; item = NextTreeItem(item))
        item->setCheckState(0, to);
    MarkCheckStateDirty();
    update();
}

void CColumnTreeCtrl::OnSectionResized(int logicalIndex, int oldSize, int newSize) {
    // Widths set while the guard is up, resizes of other columns and widths at or above the
    // minimum are left alone. The guard also stops the resize below from coming back in here.
    // Example: dragging from 120 to 99 keeps 120, while 100 is accepted.
    if (refusingWidth_ || logicalIndex != 0 || newSize >= kMinFirstColumnWidth)
        return;
    // The first column keeps its width rather than going below the minimum.
    refusingWidth_ = true;
    header_->resizeSection(0, oldSize);
    refusingWidth_ = false;
}
