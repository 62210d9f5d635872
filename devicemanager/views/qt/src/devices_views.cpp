/*
 * Carries the registry's changes into two Qt views and draws them. Each view owns an inbox: the
 * registry's added/removed slots run on the crawler thread and push records there, and the view's
 * event() takes them on the UI thread in bounded batches. New items are gathered in a pending list
 * and added to the widget in bulk at each flush. CTreeCtrlEx and CListCtrlEx supply the context
 * menu, and the list also supplies column fitting and indented rows through row_delegate.
 * CDevicesTree and CDevicesList keep an id-to-item hash, a set of live ids polled by a 1 s timer,
 * and a 500 ms icon blink. connect_registry is called after construction, and the destructors
 * disconnect under the registry's lock before closing the inbox.
 */
#include "velkor/devicemanager/views/devices_views.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>
#include <deque>
#include <mutex>
#include <variant>

#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/object.h"

namespace velkor::views {

// Records queued by the registry's slots for one view, taken on the UI thread
// in order. One wake-up event is posted while the queue has something the
// view has not been told about.
class inbox {
public:
    using entry = ::std::variant<tree_record, list_record, ::std::string>;  // string: removed id

    // `target` receives the wake-up events; each view passes itself, so the inbox must not outlive
    // being closed by the view's destructor.
    explicit inbox(QObject* target) : target_(target) {}

    static QEvent::Type event_type() {
        // The type is registered once per process through a function-local static and shared by
        // both views; each inbox posts only to its own target.
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    // Runs on the crawler thread. After close() records are dropped, so nothing more is queued for
    // a view being destroyed.
    void push(entry e) {
        ::std::lock_guard lock(mutex_);
        if (closed_)
            return;
        // Only the first push after a wake-up posts an event; later pushes rely on the event
        // already in flight.
        queue_.push_back(::std::move(e));
        wake_locked();
    }

    // The wake-up event is made on the posting thread and handed over through
    // Qt's queue, whose lock a race checker cannot see; taking ours before the
    // event is read orders this thread after the poster visibly (uncontended,
    // so cheap for every other event too).
    void sync() { ::std::lock_guard lock(mutex_); }

    // Called when the wake-up event arrives: later pushes post a new one.
    void woken() {
        ::std::lock_guard lock(mutex_);
        // Reset before the turn runs, so a push that arrives during the turn posts a fresh event
        // and no record is left without one.
        posted_ = false;
    }

    // One lock per record, so the crawler can keep pushing between pops instead of waiting for a
    // whole batch.
    bool pop(entry& out) {
        ::std::lock_guard lock(mutex_);
        if (queue_.empty())
            return false;
        out = ::std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    // More is waiting than one turn took: come back on the next turn.
    void wake_if_pending() {
        ::std::lock_guard lock(mutex_);
        // The budget ran out with records left. If a push during the turn already posted an event,
        // posted_ is true and nothing more is posted.
        if (!queue_.empty())
            wake_locked();
    }

    void close() {
        ::std::lock_guard lock(mutex_);
        // Clearing drops records that still name objects by id; none of them will be taken after
        // this.
        closed_ = true;
        queue_.clear();
    }

    // A view's event(): runs `take_turn` for the wake-up event and answers
    // true; any other event is the view's own (false).
    template <class TakeTurn>
    bool handle(QEvent* e, TakeTurn take_turn) {
        // Runs for every event the view gets, before the type check, as the comment above
        // explains.
        sync();
        // Any other event falls through to the view's base class.
        if (e->type() != event_type())
            return false;
        woken();
        take_turn();
        wake_if_pending();
        return true;
    }

    // Takes the queue in order, for at most `budget_ms` when `bounded`:
    // records of the view's kind go to `insert`; a removed id first lets
    // `flush` put what was inserted so far into the view, then goes to
    // `remove`. `flush` ends every batch.
    template <class Record, class Insert, class Remove, class Flush>
    void take(bool bounded, qint64 budget_ms, Insert insert, Remove remove, Flush flush) {
        // Elapsed time is checked before each pop, so a bounded turn always takes at least one
        // record. An entry of the other view's record type is popped and skipped.
        QElapsedTimer turn;
        turn.start();
        entry e;
        while ((!bounded || turn.elapsed() < budget_ms) && pop(e)) {
            if (auto* r = ::std::get_if<Record>(&e)) {
                insert(*r);
            } else if (auto* id = ::std::get_if<::std::string>(&e)) {
                // Items inserted earlier in the batch are still only pending. Flushing first puts
                // them into the widget, so the removal can find and delete them and the pending
                // list never keeps a deleted item.
                flush();
                remove(*id);
            }
        }
        // Ends every batch, so inserts with no removal after them still reach the widget.
        flush();
    }

private:
    // Called with mutex_ held. posted_ keeps at most one wake-up event in Qt's queue per inbox.
    void wake_locked() {
        if (posted_)
            return;
        posted_ = true;
        QCoreApplication::postEvent(target_, new QEvent(event_type()));
    }

    ::std::mutex mutex_;
    QObject* target_;
    ::std::deque<entry> queue_;
    bool posted_ = false;
    bool closed_ = false;
};

namespace {

// One turn of the event loop takes records for at most this long, so a big
// crawl keeps the window responsive.
constexpr qint64 turn_budget_ms = 16;
// Interval of the icon blink: one phase change per tick.
constexpr int blink_period_ms = 500;
// Interval at which live rows re-read their draw state from the registry.
constexpr int live_period_ms = 1000;

// A view's on_added/on_removed as the registry's slots.
template <class View>
void connect_view(velkor::factory& registry,
                  ::std::vector<boost::signals2::connection>& connections, View* view) {
    // A second call while connected adds nothing. The lambdas keep the raw view pointer, so the
    // connections must end before the view does, which the view destructors ensure.
    if (!connections.empty())
        return;
    connections.push_back(
        registry.added().connect([view](velkor::object* o) { view->on_added(o); }));
    connections.push_back(
        registry.removed().connect([view](velkor::object* o) { view->on_removed(o); }));
}

// Connections that are already empty return at once, so calling this twice, or from a destructor
// after an explicit disconnect, is harmless.
void disconnect_view(velkor::factory& registry,
                     ::std::vector<boost::signals2::connection>& connections) {
    if (connections.empty())
        return;
    // Slots run under the registry's lock: once it is ours, none is running.
    auto lock = registry.lock();
    for (auto& c : connections)
        c.disconnect();
    // Emptied so that a later connect_view connects again.
    connections.clear();
}

QString qs(const ::std::string& s) {
    return QString::fromStdString(s);
}

::std::string id_of(const QTreeWidgetItem* item) {
    // A null item gives an empty id, which select_id treats as clearing the selection.
    return item ? item->data(0, role_id).toString().toStdString() : ::std::string();
}

// Reads back what store_key wrote, so sorting never touches the registry or its lock.
sort_key key_of(const QTreeWidgetItem* item) {
    sort_key k;
    k.kind = item->data(0, role_kind).toInt();
    k.parent_id = item->data(0, role_parent_id).toString().toStdString();
    k.channel_index = item->data(0, role_channel_index).toInt();
    return k;
}

// Everything is stored in column 0, the same column that key_of and id_of read.
void store_key(QTreeWidgetItem* item, const ::std::string& id, const sort_key& k) {
    item->setData(0, role_id, qs(id));
    item->setData(0, role_kind, k.kind);
    item->setData(0, role_parent_id, qs(k.parent_id));
    item->setData(0, role_channel_index, k.channel_index);
}

// The draw state written into the item: gray text, bold for the 0x10 bit
// (the list's glow has no Qt counterpart; bold serves both). Written only when
// it changes.
void write_state(QTreeWidget* view, QTreeWidgetItem* item, const draw_state& s) {
    // Gray is recognised by column 0 having a foreground at all, because this function is what
    // sets it when gray and clears it when not.
    const QVariant gray = item->data(0, Qt::ForegroundRole);
    const bool was_gray = gray.isValid();
    // Marked is recognised by the bold font of column 0, which the loop below sets or clears.
    const bool was_marked = item->font(0).bold();
    // Writing only on a change keeps the once-a-second refresh from sending item-changed
    // notifications for rows whose state did not change.
    if (was_gray != s.gray()) {
        // The tree has one column and the list eight; every column is painted the same.
        for (int c = 0; c < view->columnCount(); ++c) {
            if (s.gray())
                item->setForeground(c, view->palette().brush(QPalette::Disabled, QPalette::Text));
            else
                item->setData(c, Qt::ForegroundRole, QVariant());
        }
    }
    if (was_marked != s.marked()) {
        for (int c = 0; c < view->columnCount(); ++c) {
            // The bold copy starts from the view's font, so unmarking sets the view font back
            // explicitly.
            QFont f = view->font();
            f.setBold(s.marked());
            item->setFont(c, f);
        }
    }
    item->setData(0, role_live, s.live);
}

// Row height and, in the list, the indent of column 0 (one icon width per
// step beyond the first, as a tree would show it).
class row_delegate : public QStyledItemDelegate {
public:
    // `height` is the minimum row height. An `indent_step` of 0, which the tree passes, turns the
    // column-0 shift off.
    row_delegate(QObject* parent, int height, int indent_step)
        : QStyledItemDelegate(parent), height_(height), step_(indent_step) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(qMax(s.height(), height_));
        // The extra width makes room for the shifted content, so the column's size hint still
        // covers it.
        if (index.column() == 0)
            s.rwidth() += shift(index);
        return s;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const int dx = index.column() == 0 ? shift(index) : 0;
        if (dx == 0) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The selection covers the whole cell, the content moves right.
        QStyleOptionViewItem full(option);
        // The panel, meaning the selection and hover background, is drawn over the unshifted rect.
        // The base paint then draws icon and text in the rect moved right by dx.
        initStyleOption(&full, index);
        const QWidget* w = option.widget;
        QStyle* style = w ? w->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &full, painter, w);
        QStyleOptionViewItem moved(option);
        moved.rect.setLeft(moved.rect.left() + dx);
        QStyledItemDelegate::paint(painter, moved, index);
    }

private:
    // Indent 1 (a top-level row) gives no shift. With a step of 18, indent 3 gives (3 - 1) * 18 =
    // 36 pixels.
    int shift(const QModelIndex& index) const {
        if (step_ <= 0)
            return 0;
        const int indent = index.data(role_indent).toInt();
        return indent > 1 ? (indent - 1) * step_ : 0;
    }

    int height_;
    int step_;
};

// Shift+F10 asks for the context menu from the keyboard, as the Menu key does.
bool is_menu_key(const QKeyEvent* e) {
    // Only Shift+F10 is caught here; every other key goes on to the base handler.
    return e->key() == Qt::Key_F10 && (e->modifiers() & Qt::ShiftModifier);
}

QPoint menu_position(QContextMenuEvent* e) {
    // From the keyboard the menu opens at the cursor, for the item there.
    return e->reason() == QContextMenuEvent::Keyboard ? QCursor::pos() : e->globalPos();
}

}  // namespace

}  // namespace velkor::views

using namespace velkor::views;

// ---------------------------------------------------------------- CTreeCtrlEx

CTreeCtrlEx::CTreeCtrlEx(QWidget* parent, DpiCache::Source dpi)
    : QTreeWidget(parent), dpi_(std::move(dpi)) {
    setColumnCount(1);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setContextMenuPolicy(Qt::DefaultContextMenu);
}

// Nothing happens unless an item is under the point. The item is made current and selected before
// the signal, so the slot sees it as the selection.
void CTreeCtrlEx::contextMenuEvent(QContextMenuEvent* event) {
    const QPoint global = menu_position(event);
    QTreeWidgetItem* item = itemAt(viewport()->mapFromGlobal(global));
    if (!item)
        return;
    setCurrentItem(item);
    item->setSelected(true);
    // Stays null when no slot is connected or the slot offers no menu. popup() does not block, and
    // the menu belongs to the slot's side.
    QMenu* menu = nullptr;
    emit context_menu(&menu);
    if (menu)
        menu->popup(global);
}

void CTreeCtrlEx::keyPressEvent(QKeyEvent* event) {
    if (!is_menu_key(event)) {
        QTreeWidget::keyPressEvent(event);
        return;
    }
    // The event's own position is left empty, because for a Keyboard reason menu_position takes
    // the cursor position.
    QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(), QCursor::pos(), event->modifiers());
    contextMenuEvent(&e);
}

// ---------------------------------------------------------------- CListCtrlEx

CListCtrlEx::CListCtrlEx(QWidget* parent, DpiCache::Source dpi)
    : QTreeWidget(parent), dpi_(std::move(dpi)) {
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // All rows are top-level items; the visible indent comes only from row_delegate's shift of
    // column 0.
    setIndentation(0);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Columns exist only through AddColumn, which keeps the widget's column count equal to the
    // fitter's.
    setColumnCount(0);
    // Widths come from the fitter, so the last column is not stretched to fill the rest.
    header()->setStretchLastSection(false);
    // Header presses and releases reach eventFilter, which holds auto-fit during a drag.
    header()->viewport()->installEventFilter(this);
    // The lambda keeps `this`; the fitter is owned by this control, so the measure function cannot
    // outlive it.
    fitter_ = std::make_unique<column_fitter>(
        [this](std::string_view text) {
            // Channel rows repeat their texts ("0", units, "ICP"): measuring is
            // text shaping, so widths are remembered (a bounded cache, emptied
            // when the font changes).
            const QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
            // A font change makes every cached width stale, so the cache is emptied and tied to
            // the new font.
            if (widthsFont_ != font()) {
                widths_.clear();
                widthsFont_ = font();
            }
            const auto it = widths_.constFind(t);
            if (it != widths_.cend())
                return *it;
            const int w = fontMetrics().horizontalAdvance(t);
            // When full the cache is emptied whole rather than evicted one entry at a time, which
            // bounds it at 4096 entries.
            if (widths_.size() >= 4096)
                widths_.clear();
            widths_.insert(t, w);
            return w;
        },
        dpi_);
}

CListCtrlEx::~CListCtrlEx() = default;

// Icons and the delegate follow the DPI. Rows are the scaled icon height plus 2, and one indent
// step is one scaled icon width.
void CListCtrlEx::MakeIcons() {
    const QSize size = IconSize();
    const QSize scaled(dpi_.ScaleX(size.width()), dpi_.ScaleY(size.height()));
    setIconSize(scaled);
    icons_.clear();
    for (int i = 0; i < icon_count; ++i)
        icons_.push_back(view_icon(i, scaled));
    setItemDelegate(new row_delegate(this, scaled.height() + 2, scaled.width()));
}

int CListCtrlEx::AddColumn(const QString& text, Qt::Alignment align) {
    // The fitter numbers the column as the next one at the end, so the widget's count becomes that
    // number plus one.
    const int column = fitter_->AddColumn(text.toStdString());
    setColumnCount(column + 1);
    QTreeWidgetItem* h = headerItem();
    h->setText(column, text);
    h->setTextAlignment(column, align);
    // The alignment is kept in the header item's UserRole, where WriteRowTexts reads it for each
    // row.
    h->setData(column, Qt::UserRole, static_cast<int>(align));
    setColumnWidth(column, fitter_->width(column));
    return column;
}

// Only the fitter's remembered width changes; the widget's columns change at the next
// ProportionalColumns.
int CListCtrlEx::FitColumn(int column, const QString& text) {
    return fitter_->FitColumn(column, text.toStdString());
}

void CListCtrlEx::WriteRowTexts(QTreeWidgetItem* item, bool has_parent, const QStringList& texts) {
    std::vector<std::string> in;
    in.reserve(texts.size());
    for (const QString& t : texts)
        in.push_back(t.toStdString());
    // A row with a parent may come back shorter than the column count.
    const auto shown = fitter_->FillRow(has_parent, in);
    for (int c = 0; c < columnCount(); ++c) {
        // Columns past the shown texts are cleared, so rewriting a row drops texts it showed
        // before.
        item->setText(c, c < static_cast<int>(shown.size()) ? qs(shown[c]) : QString());
        const QVariant align = headerItem()->data(c, Qt::UserRole);
        if (align.isValid())
            item->setTextAlignment(c, Qt::Alignment(align.toInt()) | Qt::AlignVCenter);
    }
}

// The stored indent is the parent's plus one, so top-level rows have indent 1 and their children
// 2. A parent_indent above 0 is what marks a row as having a parent.
QTreeWidgetItem* CListCtrlEx::MakeRow(int parent_indent, int icon, const QStringList& texts) {
    auto* item = new QTreeWidgetItem;
    item->setData(0, role_indent, parent_indent + 1);
    SetRowIconItem(item, icon);
    WriteRowTexts(item, parent_indent > 0, texts);
    return item;
}

QTreeWidgetItem* CListCtrlEx::AppendRow(int parent_indent, int icon, const QStringList& texts) {
    QTreeWidgetItem* item = MakeRow(parent_indent, icon, texts);
    addTopLevelItem(item);
    return item;
}

// The row always goes to the end of the list, whatever the position of `parent_row`; only its
// indent depends on the parent.
int CListCtrlEx::InsertRow(int parent_row, int icon, const QStringList& texts) {
    const int indent = parent_row >= 0 ? RowIndent(parent_row) : 0;
    AppendRow(indent, icon, texts);
    return topLevelItemCount() - 1;
}

// A row's children are the rows right after it with a larger indent. For indents [1, 2, 3, 2, 1],
// deleting row 0 stops at row 4 and removes rows 3 down to 0.
void CListCtrlEx::DeleteRowWithChildren(int row) {
    QTreeWidgetItem* first = topLevelItem(row);
    if (!first)
        return;
    const int indent = RowIndent(row);
    int end = row + 1;
    while (end < topLevelItemCount() && RowIndent(end) > indent)
        ++end;
    // Deleting from the bottom up keeps the indexes of the rows not yet deleted valid.
    for (int r = end - 1; r >= row; --r) {
        QTreeWidgetItem* item = topLevelItem(r);
        // The subclass drops its references to the item before it is deleted.
        RowDeleting(item);
        delete takeTopLevelItem(r);
    }
}

void CListCtrlEx::ProportionalColumns() {
    const auto widths = fitter_->ProportionalColumns(viewport()->width());
    // No widths from the fitter means nothing is set and updates are left alone.
    if (widths.empty())
        return;
    // The Part hides the control meanwhile; holding its updates does the
    // same here without losing the focus.
    // Only the list's own setting is restored: while a parent lays out, updates
    // are off through it, and keeping that would freeze the list for good.
    const bool updating = !testAttribute(Qt::WA_ForceUpdatesDisabled);
    setUpdatesEnabled(false);
    // Bounded by both counts, in case the fitter and the widget disagree on the number of columns.
    for (int c = 0; c < static_cast<int>(widths.size()) && c < columnCount(); ++c)
        setColumnWidth(c, widths[c]);
    setUpdatesEnabled(updating);
}

void CListCtrlEx::SetRowIconItem(QTreeWidgetItem* item, int icon) {
    item->setData(0, role_icon, icon);
    // An index out of range shows an empty icon, but role_icon keeps the index that was asked for,
    // so RowIcon returns it.
    item->setIcon(0, icon >= 0 && icon < static_cast<int>(icons_.size()) ? icons_[icon] : QIcon());
}

void CListCtrlEx::SetRowIcon(int row, int icon) {
    if (QTreeWidgetItem* item = topLevelItem(row))
        SetRowIconItem(item, icon);
}

int CListCtrlEx::RowIndent(int row) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    // A missing row has indent 0, lower than any real row's, so DeleteRowWithChildren's scan stops
    // there.
    return item ? item->data(0, role_indent).toInt() : 0;
}

QString CListCtrlEx::RowText(int row, int column) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->text(column) : QString();
}

int CListCtrlEx::RowIcon(int row) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, role_icon).toInt() : -1;
}

void CListCtrlEx::keyPressEvent(QKeyEvent* event) {
    if (!is_menu_key(event)) {
        QTreeWidget::keyPressEvent(event);
        return;
    }
    QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(), QCursor::pos(), event->modifiers());
    contextMenuEvent(&e);
}

bool CListCtrlEx::eventFilter(QObject* watched, QEvent* event) {
    // Only the header's viewport is watched. The event always goes on to the base class, so the
    // header still receives the drag.
    if (watched == header()->viewport()) {
        if (event->type() == QEvent::MouseButtonPress)
            autoFit_ = false;
        else if (event->type() == QEvent::MouseButtonRelease)
            autoFit_ = true;
    }
    return QTreeWidget::eventFilter(watched, event);
}

void CListCtrlEx::resizeEvent(QResizeEvent* event) {
    // The base resize runs first, so the viewport width that ProportionalColumns divides is
    // already the new one.
    QTreeWidget::resizeEvent(event);
    if (autoFit_)
        ProportionalColumns();
}

void CListCtrlEx::contextMenuEvent(QContextMenuEvent* event) {
    const QPoint global = menu_position(event);
    // The list needs an item under the point but, unlike the tree, leaves the selection as it is.
    if (!itemAt(viewport()->mapFromGlobal(global)))
        return;
    QMenu* menu = nullptr;
    emit context_menu(&menu);
    if (menu)
        menu->popup(global);
}

// ---------------------------------------------------------------- CDevicesTree

CDevicesTree::CDevicesTree(std::shared_ptr<velkor::factory> registry, QWidget* parent,
                           DpiCache::Source dpi)
    : CTreeCtrlEx(parent, std::move(dpi)),
      registry_(std::move(registry)),
      inbox_(std::make_shared<inbox>(this)) {
    // Called here and not from the base constructor, because a virtual call made there would not
    // reach this override.
    InitControl();
    blinkTimer_.setInterval(blink_period_ms);
    connect(&blinkTimer_, &QTimer::timeout, this, &CDevicesTree::blink_tick);
    liveTimer_.setInterval(live_period_ms);
    connect(&liveTimer_, &QTimer::timeout, this, &CDevicesTree::refresh_live);
    // Selections made by select_id are not reported; only the user's are.
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (!selecting_)
            emit selection_changed(qs(selected_id()));
    });
    connect(this, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { emit activated(qs(id_of(item))); });
}

// Disconnecting waits on the registry's lock, so no slot is pushing during destruction. Closing
// then drops the records still queued.
CDevicesTree::~CDevicesTree() {
    disconnect_registry();
    inbox_->close();
}

void CDevicesTree::InitControl() {
    const QSize icon(dpi_.ScaleX(16), dpi_.ScaleY(16));
    setIconSize(icon);
    icons_.clear();
    for (int i = 0; i < icon_count; ++i)
        icons_.push_back(view_icon(i, icon));
    // Rows are at least 22 scaled pixels high, and a step of 0 leaves the tree's own indentation
    // untouched.
    setItemDelegate(new row_delegate(this, dpi_.ScaleY(22), 0));
    // Every row has the same height: the view need not ask each item.
    setUniformRowHeights(true);
}

void CDevicesTree::connect_registry() {
    if (registry_)
        connect_view(*registry_, connections_, this);
}

void CDevicesTree::disconnect_registry() {
    if (registry_)
        disconnect_view(*registry_, connections_);
}

// Runs on the crawler thread under the registry's lock. The record is built now, while the object
// is certain to exist.
void CDevicesTree::on_added(velkor::object* obj) {
    if (obj)
        inbox_->push(make_tree_record(*obj));
}

void CDevicesTree::on_removed(velkor::object* obj) {
    // Only the id goes into the queue; the object may be freed before the UI thread reaches the
    // record.
    if (obj)
        inbox_->push(obj->id());
}

bool CDevicesTree::event(QEvent* e) {
    // The inbox answers true only for its wake-up event; every other event goes to the base class.
    return inbox_->handle(e, [this] { take(true); }) || CTreeCtrlEx::event(e);
}

void CDevicesTree::take_pending() {
    take(false);
}

// Both the timed turn and take_pending pass through here; only the bounded flag differs.
void CDevicesTree::take(bool bounded) {
    inbox_->take<velkor::views::tree_record>(
        bounded, turn_budget_ms, [this](const auto& r) { insert(r); },
        [this](const ::std::string& id) { remove(id); }, [this] { flush(); });
}

void CDevicesTree::flush() {
    // Each parent's new children are added in one call, so the view is notified once per parent.
    for (auto& [parent, children] : pending_) {
        if (parent == invisibleRootItem())
            addTopLevelItems(children);
        else
            parent->addChildren(children);
    }
    pending_.clear();
}

void CDevicesTree::insert(const tree_record& r) {
    const QString id = qs(r.id);
    // A duplicate added record is ignored and the item already shown stays.
    if (items_.contains(id))
        return;
    QTreeWidgetItem* parent = invisibleRootItem();
    if (!r.parent_id.empty()) {
        // A pending parent is found too, because items_ gets each item as soon as it is made, not
        // at flush.
        parent = items_.value(qs(r.parent_id));
        // The parent went before this record arrived: nothing to hang it on.
        if (!parent)
            return;
    }
    auto* item = new QTreeWidgetItem;
    item->setText(0, qs(r.name));
    store_key(item, r.id, r.key);
    set_icon(item, r.icon);
    apply_state(item, r.state);
    items_.insert(id, item);
    // New items join the tree in bulk, one insertion per parent and turn: each
    // single insertion into a shown tree costs a notification of the view. A
    // parent that is itself still waiting takes its children at once.
    if (parent != invisibleRootItem() && !parent->treeWidget()) {
        parent->addChild(item);
        return;
    }
    // Linear search by parent; a batch holds few distinct parents.
    for (auto& [p, children] : pending_) {
        if (p == parent) {
            children.push_back(item);
            return;
        }
    }
    pending_.push_back({parent, {item}});
}

// Deleting an item also deletes its children. Their ids must leave items_ and live_ first, or
// those would keep pointers to deleted items.
void CDevicesTree::forget(QTreeWidgetItem* item) {
    for (int i = 0; i < item->childCount(); ++i)
        forget(item->child(i));
    const QString id = item->data(0, role_id).toString();
    items_.remove(id);
    live_.remove(id);
}

void CDevicesTree::remove(const std::string& id) {
    QTreeWidgetItem* item = items_.value(qs(id));
    // An id never inserted (for example because its parent was missing) or already removed is
    // ignored.
    if (!item)
        return;
    forget(item);
    delete item;
}

QTreeWidgetItem* CDevicesTree::find_item(const std::string& id) const {
    return items_.value(qs(id));
}

void CDevicesTree::set_icon(QTreeWidgetItem* item, int icon) {
    item->setData(0, role_icon, icon);
    item->setIcon(0, icon >= 0 && icon < static_cast<int>(icons_.size()) ? icons_[icon] : QIcon());
}

// live_ follows the state's flag, and the 1 s timer runs only while the set is not empty.
void CDevicesTree::apply_state(QTreeWidgetItem* item, const draw_state& s) {
    write_state(this, item, s);
    const QString id = item->data(0, role_id).toString();
    if (s.live)
        live_.insert(id);
    else
        live_.remove(id);
    if (live_.isEmpty())
        liveTimer_.stop();
    else if (!liveTimer_.isActive())
        liveTimer_.start();
}

std::string CDevicesTree::selected_id() const {
    const auto selected = selectedItems();
    // Single selection, so the first selected item is the only one.
    return selected.isEmpty() ? std::string() : id_of(selected.front());
}

void CDevicesTree::select_id(const std::string& id) {
    // Set around the change so that itemSelectionChanged emits nothing; an unknown id clears the
    // selection.
    selecting_ = true;
    if (QTreeWidgetItem* item = find_item(id)) {
        setCurrentItem(item);
        item->setSelected(true);
        scrollToItem(item);
    } else {
        clearSelection();
    }
    selecting_ = false;
}

void CDevicesTree::update_object(const std::string& id) {
    QTreeWidgetItem* item = find_item(id);
    if (!item || !registry_)
        return;
    // Both values are read under the lock and applied after it is released, so item changes and
    // repaints never happen while the lock is held.
    int icon = -1;
    draw_state state;
    {
        auto lock = registry_->lock();
        velkor::object* obj = registry_->find(id);
        if (!obj)
            return;
        // Only std channels take a new icon from the object; other kinds keep the one shown.
        if (obj->kind() == velkor::object::kind_std_channel)
            icon = obj->image_index();
        state = draw_state_of(*obj);
    }
    if (icon >= 0)
        set_icon(item, icon);
    apply_state(item, state);
}

// An empty set stops the timer. Ids whose object is no longer found stay in the set until their
// removal record deletes the row.
void CDevicesTree::refresh_live() {
    if (live_.isEmpty() || !registry_) {
        liveTimer_.stop();
        return;
    }
    std::vector<std::pair<QTreeWidgetItem*, draw_state>> states;
    {
        // The lock covers only the registry lookups; the items are changed after it is released.
        auto lock = registry_->lock();
        for (const QString& id : std::as_const(live_)) {
            if (velkor::object* obj = registry_->find(id.toStdString()))
                states.emplace_back(items_.value(id), draw_state_of(*obj));
        }
    }
    for (auto& [item, s] : states) {
        if (item)
            apply_state(item, s);
    }
}

void CDevicesTree::start_blink(const std::string& id) {
    // The phase starts false, so the first tick flips it and shows icon_blink_on.
    blinkId_ = id;
    blinkPhase_ = false;
    blinkTimer_.start();
}

void CDevicesTree::stop_blink(int restore_icon) {
    blinkTimer_.stop();
    // The item is found by id, so if the object went, nothing is restored and only the blink state
    // is cleared.
    if (QTreeWidgetItem* item = find_item(blinkId_))
        set_icon(item, restore_icon);
    blinkId_.clear();
    blinkPhase_ = false;
}

void CDevicesTree::blink_tick() {
    // A blinking item that was removed makes ticks do nothing until stop_blink.
    QTreeWidgetItem* item = find_item(blinkId_);
    if (!item)
        return;
    blinkPhase_ = !blinkPhase_;
    set_icon(item, blinkPhase_ ? icon_blink_on : icon_blink_off);
}

void CDevicesTree::sort_children(QTreeWidgetItem* parent) {
    const int n = parent->childCount();
    if (n > 1) {
        std::vector<QTreeWidgetItem*> children;
        children.reserve(n);
        for (int i = 0; i < n; ++i)
            children.push_back(parent->child(i));
        auto sorted = children;
        sort_siblings(sorted, [](QTreeWidgetItem* i) { return key_of(i); });
        // Children are taken out and added back only when the order changes. Expansion is saved
        // first and set again afterwards, because taking items out loses it.
        if (sorted != children) {
            std::vector<bool> expanded;
            QList<QTreeWidgetItem*> list;
            for (auto* c : sorted) {
                expanded.push_back(c->isExpanded());
                list.push_back(c);
            }
            parent->takeChildren();
            parent->addChildren(list);
            for (std::size_t i = 0; i < sorted.size(); ++i)
                sorted[i]->setExpanded(expanded[i]);
        }
    }
    // Every child with children is sorted too, so one call on the root sorts the whole tree.
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->childCount() > 0)
            sort_children(parent->child(i));
    }
}

void CDevicesTree::sort_all() {
    const std::string selected = selected_id();
    sort_children(invisibleRootItem());
    // Reselected by id only when the sort lost the selection.
    if (!selected.empty() && selected_id() != selected)
        select_id(selected);
}

// ---------------------------------------------------------------- CDevicesList

CDevicesList::CDevicesList(std::shared_ptr<velkor::factory> registry, QWidget* parent,
                           DpiCache::Source dpi)
    : CListCtrlEx(parent, std::move(dpi)),
      registry_(std::move(registry)),
      inbox_(std::make_shared<inbox>(this)) {
    InitControl();
    blinkTimer_.setInterval(blink_period_ms);
    connect(&blinkTimer_, &QTimer::timeout, this, &CDevicesList::blink_tick);
    liveTimer_.setInterval(live_period_ms);
    connect(&liveTimer_, &QTimer::timeout, this, &CDevicesList::refresh_live);
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (!selecting_)
            emit selection_changed(qs(selected_id()));
    });
    connect(this, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { emit activated(qs(id_of(item))); });
}

CDevicesList::~CDevicesList() {
    disconnect_registry();
    inbox_->close();
}

// The columns must exist before MakeIcons and before any row is written, since WriteRowTexts fills
// columnCount() columns.
void CDevicesList::InitControl() {
    // Eight columns captioned with a blank: the first left-aligned, the rest centred.
    AddColumn(QStringLiteral(" "), Qt::AlignLeft);
    for (int c = 1; c < column_count; ++c)
        AddColumn(QStringLiteral(" "), Qt::AlignHCenter);
    MakeIcons();
}

void CDevicesList::connect_registry() {
    if (registry_)
        connect_view(*registry_, connections_, this);
}

void CDevicesList::disconnect_registry() {
    if (registry_)
        disconnect_view(*registry_, connections_);
}

void CDevicesList::on_added(velkor::object* obj) {
    if (obj)
        inbox_->push(make_list_record(*obj));
}

void CDevicesList::on_removed(velkor::object* obj) {
    if (obj)
        inbox_->push(obj->id());
}

bool CDevicesList::event(QEvent* e) {
    return inbox_->handle(e, [this] { take(true); }) || CListCtrlEx::event(e);
}

void CDevicesList::take_pending() {
    take(false);
}

void CDevicesList::take(bool bounded) {
    inbox_->take<velkor::views::list_record>(
        bounded, turn_budget_ms, [this](const auto& r) { insert(r); },
        [this](const ::std::string& id) { remove(id); }, [this] { flush(); });
}

void CDevicesList::flush() {
    // All rows made this turn join the list in one call.
    if (!pending_.isEmpty())
        addTopLevelItems(pending_);
    pending_.clear();
}

void CDevicesList::insert(const list_record& r) {
    const QString id = qs(r.id);
    if (items_.contains(id))
        return;
    int parent_indent = 0;
    QTreeWidgetItem* parent = nullptr;
    if (!r.parent_id.empty()) {
        parent = items_.value(qs(r.parent_id));
        if (!parent)
            return;
        // The parent's indent makes this row's indent one larger and sets has_parent for the fill
        // rule.
        parent_indent = parent->data(0, role_indent).toInt();
    }
    QStringList texts;
    for (const auto& t : r.texts)
        texts << qs(t);
    // Everything is written before the row joins the list: each change of
    // an item in the list costs a notification of the view.
    QTreeWidgetItem* item = MakeRow(parent_indent, r.icon, texts);
    store_key(item, r.id, r.key);
    apply_state(item, r.state);
    items_.insert(id, item);
    const auto indent_of = [](const QTreeWidgetItem* row) {
        return row->data(0, role_indent).toInt();
    };
    // A row's parent is the row above it with a smaller indent: a row joins
    // the end of its parent's rows, wherever other rows came meanwhile.
    if (parent) {
        // The parent is still pending, so the row goes after the parent's pending descendants. For
        // pending indents [P 1, A 2, B 3, Q 1], a child of P goes in front of Q, at position 3.
        if (const qsizetype at = pending_.lastIndexOf(parent); at >= 0) {
            qsizetype end = at + 1;
            while (end < pending_.size() && indent_of(pending_[end]) > parent_indent)
                ++end;
            pending_.insert(end, item);
            return;
        }
        // The parent is already in the list, so its subtree ends at the first following row that
        // is not deeper than the parent.
        int end = indexOfTopLevelItem(parent) + 1;
        while (end < topLevelItemCount() && RowIndent(end) > parent_indent)
            ++end;
        // When rows follow that point, or other rows are waiting to be appended, the row goes in
        // now. Adding it to pending would append it at the end, after rows that belong elsewhere.
        if (end < topLevelItemCount() || !pending_.isEmpty()) {
            insertTopLevelItem(end, item);
            return;
        }
    }
    // Appended in bulk at the end of the turn (see the tree's insert).
    pending_.push_back(item);
}

// Called for each row before it is deleted, so the hash and the live set never keep a deleted
// item.
void CDevicesList::RowDeleting(QTreeWidgetItem* item) {
    const QString id = item->data(0, role_id).toString();
    items_.remove(id);
    live_.remove(id);
}

void CDevicesList::remove(const std::string& id) {
    // -2 (unknown id) and -1 (an item not in the list) are both skipped.
    const int row = find_row(id);
    if (row >= 0)
        DeleteRowWithChildren(row);
}

int CDevicesList::find_row(const std::string& id) const {
    QTreeWidgetItem* item = items_.value(qs(id));
    // indexOfTopLevelItem gives -1 for an item that is known but not yet in the list.
    return item ? indexOfTopLevelItem(item) : -2;
}

std::string CDevicesList::row_id(int row) const {
    return id_of(topLevelItem(row));
}

void CDevicesList::apply_state(QTreeWidgetItem* item, const draw_state& s) {
    write_state(this, item, s);
    const QString id = item->data(0, role_id).toString();
    if (s.live)
        live_.insert(id);
    else
        live_.remove(id);
    if (live_.isEmpty())
        liveTimer_.stop();
    else if (!liveTimer_.isActive())
        liveTimer_.start();
}

std::string CDevicesList::selected_id() const {
    const auto selected = selectedItems();
    return selected.isEmpty() ? std::string() : id_of(selected.front());
}

void CDevicesList::select_id(const std::string& id) {
    selecting_ = true;
    if (QTreeWidgetItem* item = items_.value(qs(id))) {
        setCurrentItem(item);
        item->setSelected(true);
        scrollToItem(item);
    } else {
        clearSelection();
    }
    selecting_ = false;
}

void CDevicesList::update_object(const std::string& id) {
    QTreeWidgetItem* item = items_.value(qs(id));
    if (!item || !registry_)
        return;
    int icon = -1;
    draw_state state;
    std::array<std::string, column_count> texts;
    {
        auto lock = registry_->lock();
        velkor::object* obj = registry_->find(id);
        if (!obj)
            return;
        // Like the tree, only std channels get a new icon; here they also get their eight texts
        // read under the lock.
        if (obj->kind() == velkor::object::kind_std_channel) {
            icon = obj->image_index();
            texts = list_texts(*obj);
        }
        state = draw_state_of(*obj);
    }
    if (icon >= 0) {
        SetRowIconItem(item, icon);
        QStringList list;
        for (const auto& t : texts)
            list << qs(t);
        // An indent above 1 means the row has a parent, which matches MakeRow's `parent_indent >
        // 0`.
        WriteRowTexts(item, item->data(0, role_indent).toInt() > 1, list);
    }
    apply_state(item, state);
}

void CDevicesList::refresh_live() {
    if (live_.isEmpty() || !registry_) {
        liveTimer_.stop();
        return;
    }
    std::vector<std::pair<QTreeWidgetItem*, draw_state>> states;
    {
        auto lock = registry_->lock();
        for (const QString& id : std::as_const(live_)) {
            if (velkor::object* obj = registry_->find(id.toStdString()))
                states.emplace_back(items_.value(id), draw_state_of(*obj));
        }
    }
    for (auto& [item, s] : states) {
        if (item)
            apply_state(item, s);
    }
}

// Blinks whatever row set_blink_row chose; with none set, ticks do nothing.
void CDevicesList::start_blink() {
    blinkPhase_ = false;
    blinkTimer_.start();
}

void CDevicesList::set_blink_row(int row) {
    // The row's object id is kept instead of the index, so a sort or a removal above it still
    // finds the same object.
    blinkId_ = row >= 0 ? row_id(row) : std::string();
}

int CDevicesList::blink_row() const {
    if (blinkId_.empty())
        return -1;
    // find_row's -2 and -1 both end as -1, no row.
    const int row = find_row(blinkId_);
    return row >= 0 ? row : -1;
}

void CDevicesList::stop_blink(int restore_icon) {
    blinkTimer_.stop();
    const int row = blink_row();
    if (row >= 0)
        SetRowIcon(row, restore_icon);
    blinkId_.clear();
    blinkPhase_ = false;
}

void CDevicesList::blink_tick() {
    const int row = blink_row();
    if (row < 0)
        return;
    blinkPhase_ = !blinkPhase_;
    SetRowIcon(row, blinkPhase_ ? icon_blink_on : icon_blink_off);
}

void CDevicesList::sort_all() {
    const int n = topLevelItemCount();
    std::vector<int> indents(n);
    std::vector<sort_key> keys(n);
    for (int r = 0; r < n; ++r) {
        indents[r] = RowIndent(r);
        keys[r] = key_of(topLevelItem(r));
    }
    // The rows' positions are unchanged when every entry of the order equals its own index.
    const auto order = sorted_row_order(indents, keys);
    bool same = true;
    for (int r = 0; r < n && same; ++r)
        same = order[r] == r;
    // A list already in order is left alone, so selection and scrolling are not disturbed.
    if (same)
        return;
    const std::string selected = selected_id();
    // Every row leaves the list and is added back in order in one call; the selection is then set
    // again by id.
    QList<QTreeWidgetItem*> rows = invisibleRootItem()->takeChildren();
    QList<QTreeWidgetItem*> sorted;
    sorted.reserve(n);
    for (int r : order)
        sorted.push_back(rows[r]);
    addTopLevelItems(sorted);
    if (!selected.empty())
        select_id(selected);
}
