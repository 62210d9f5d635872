/*
 * Renders the COpcDlg controller in Qt: the window is the controller's view, building the tag tree
 * and the value table, and it turns Qt events into controller calls. The constructor sizes the
 * window and both controls from the dialog template and hands them to the auto-scaling layout.
 * Only then does it call OnInitDialog, so every view call from the controller finds its widgets
 * ready. Each tree item's controller id is kept in the item's data and in items_, so a click can
 * be traced back to an id and a child can be hung under its parent.
 */
#include "serviceapp/opc/OpcDlgWindow.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTableWidget>
#include <QTreeWidget>

namespace {

// The dialog template's size and controls in pixels (dialog units at the
// dialog font: 1.5 pixels across, 1.625 down).
constexpr QSize kWindow{848, 562};
// The tree spans x 11 to 248 and y 11 to 549 (11 + 538); the list starts 16 pixels to its right.
constexpr QRect kTreeRect{11, 11, 237, 538};
// The list ends at x 840 (264 + 576), 8 pixels inside the 848-pixel width.
constexpr QRect kListRect{264, 11, 576, 538};

}  // namespace

COpcDlgWindow::COpcDlgWindow(COpcWork* bridge, QWidget* parent)
    : QDialog(parent),
      tree_(new QTreeWidget(this)),
      list_(new QTableWidget(this)),
      dlg_(*this, bridge) {
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    resize(kWindow);
    tree_->setGeometry(kTreeRect);
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(true);
    // Clicks on items reach the viewport, not the tree widget itself, so the filter is installed
    // there.
    tree_->viewport()->installEventFilter(this);
    list_->setGeometry(kListRect);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->setWordWrap(false);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A QTimer carries no id, so every tick reaches the controller as its one refresh timer.
    connect(&refresh_, &QTimer::timeout, this, [this] { dlg_.OnTimer(COpcDlg::kRefreshTimer); });

    setMinimumSize(kWindow);  // the Qt form of the sizing rule
    scaleWindow_ = std::make_unique<CAutoScaleWidgetWindow>(*this);
    scaleWindow_->SetControl(kTreeId, tree_);
    scaleWindow_->SetControl(kListId, list_);
    layout_ = std::make_unique<CAutoScaleXY>();
    layout_->Attach(*scaleWindow_);
    layout_->Add(kTreeId, Proportional, EdgeLeft | EdgeTop | EdgeBottom);
    layout_->Add(kListId, Proportional, EdgeTop | EdgeRight | EdgeBottom);
    layout_->CaptureProportions();
    dlg_.OnInitDialog(kWindow.width(), kWindow.height());
}

COpcDlgWindow::~COpcDlgWindow() {
    // This runs in the body, while the widgets and the timer still exist; they are destroyed only
    // after it.
    dlg_.OnDestroy();
}

QTreeWidgetItem* COpcDlgWindow::TreeItem(int id) const {
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

void COpcDlgWindow::closeEvent(QCloseEvent* event) {
    dlg_.OnClose();
    QDialog::closeEvent(event);
}

void COpcDlgWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Resize events can arrive before the constructor has made the layout; until then there is
    // nothing to scale.
    if (layout_) {
        layout_->OnSize(width(), height());
        update();
    }
}

bool COpcDlgWindow::eventFilter(QObject* watched, QEvent* event) {
    // A release over empty space finds no item and reports kNoItem.
    if (watched == tree_->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        QTreeWidgetItem* hit = tree_->itemAt(mouse->position().toPoint());
        dlg_.OnTreeClick(hit != nullptr ? hit->data(0, Qt::UserRole).toInt() : COpcDlg::kNoItem);
    }
    // The event is passed on, so the tree still selects and expands items as usual.
    return QDialog::eventFilter(watched, event);
}

void COpcDlgWindow::SetTitle(const std::string& text) {
    setWindowTitle(QString::fromStdString(text));
}

void COpcDlgWindow::SetColumns(const std::vector<std::string>& headings, int width) {
    list_->setColumnCount(static_cast<int>(headings.size()));
    QStringList labels;
    for (const std::string& h : headings)
        labels << QString::fromStdString(h);
    list_->setHorizontalHeaderLabels(labels);
    for (int i = 0; i < list_->columnCount(); ++i)
        list_->setColumnWidth(i, width);
}

void COpcDlgWindow::ClearTree() {
    tree_->clear();
    items_.clear();
}

void COpcDlgWindow::AddTreeItem(int item, int parent, const std::string& text) {
    QTreeWidgetItem* under = TreeItem(parent);
    // Parent -1, or any id not in items_, puts the item at the top level.
    auto* added = under != nullptr ? new QTreeWidgetItem(under) : new QTreeWidgetItem(tree_);
    added->setText(0, QString::fromStdString(text));
    added->setData(0, Qt::UserRole, item);
    items_[item] = added;
}

void COpcDlgWindow::ExpandTreeItem(int item) {
    if (QTreeWidgetItem* i = TreeItem(item))
        i->setExpanded(true);
}

void COpcDlgWindow::ClearRows() {
    list_->setRowCount(0);
}

void COpcDlgWindow::InsertRow(int row, const std::string& firstColumn) {
    list_->insertRow(row);
    list_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(firstColumn)));
}

void COpcDlgWindow::SetCell(int row, int column, const std::string& text) {
    // An existing cell keeps its item and only its text changes, because the refresh rewrites the
    // cells every second.
    if (QTableWidgetItem* cell = list_->item(row, column)) {
        cell->setText(QString::fromStdString(text));
        return;
    }
    list_->setItem(row, column, new QTableWidgetItem(QString::fromStdString(text)));
}

// One timer serves every id.
void COpcDlgWindow::StartTimer(int, int ms) {
    refresh_.start(ms);
}

void COpcDlgWindow::StopTimer(int) {
    refresh_.stop();
}

void COpcDlgWindow::PostClosedToParent() {
    // Posted, as the message is: the receiver may delete this window.
    QMetaObject::invokeMethod(this, &COpcDlgWindow::Closed, Qt::QueuedConnection);
}
