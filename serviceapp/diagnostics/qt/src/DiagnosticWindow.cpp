/*
 * Builds the Qt window that stands behind IDiagnosticView and hands the user's actions to its
 * controller. The constructor lays out the menu, the rate line and slider, the line bars (line
 * window only), the table above the history graph in a splitter, and the 63 address boxes (line
 * window only), and files each control in items_ under its dialog control id. CreateLine and
 * CreateNet make the window first and then the controller with the window as its view, so Start
 * runs OnInitDialog against a finished layout. The controller's later calls reach controls by id
 * through items_, timers_ and actions_. Each cell's colour is asked of CellColour whenever the
 * cell is written or invalidated.
 */
#include "serviceapp/diagnostics/DiagnosticWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QShortcut>
#include <QSplitter>
#include <QTableWidget>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "serviceapp/diagnostics/LineDiagnosticDlg.h"
#include "serviceapp/widgets/HistoryGraph.h"
#include "serviceapp/widgets/LevelSlider.h"

namespace ui = diagnostics_ui;

namespace {

// fromStdString reads the bytes as UTF-8, so the controller's Cyrillic texts must come in that
// encoding.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The low byte is red: kRed 0xC0C0FF gives R 0xFF, G 0xC0, B 0xC0, which is a light red.
QColor FromColourRef(std::uint32_t c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

// The all-addresses box steps unchecked, checked, indeterminate, as the Windows
// program's three-state box does (Qt's own order puts indeterminate second).
class CAllAddressesBox final : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    // QAbstractButton calls this on a click before it emits clicked, so the clicked handler
    // already sees the new state: checked becomes partially checked, and partially checked becomes
    // unchecked.
    void nextCheckState() override {
        switch (checkState()) {
            case Qt::Unchecked:
                setCheckState(Qt::Checked);
                break;
            case Qt::Checked:
                setCheckState(Qt::PartiallyChecked);
                break;
            default:
                setCheckState(Qt::Unchecked);
                break;
        }
    }
};

// The window's size at start, from the dialog's 565 x 346 units.
constexpr int kWidth = 850;
constexpr int kHeight = 560;

}  // namespace

// The window must exist before its controller, because the controller keeps the window as its view
// by reference. A null work is passed on unchanged.
std::unique_ptr<CDiagnosticWindow> CDiagnosticWindow::CreateLine(IDiagnosticFacade* work,
                                                                 const DeviceIdentity& master,
                                                                 QWidget* parent) {
    // new is used instead of make_unique because the constructor is private.
    std::unique_ptr<CDiagnosticWindow> w(new CDiagnosticWindow(true, parent));
    w->Start(std::make_unique<CLineDiagnosticDlg>(*w, work, master));
    return w;
}

std::unique_ptr<CDiagnosticWindow> CDiagnosticWindow::CreateNet(IDiagnosticFacade* work,
                                                                QWidget* parent) {
    std::unique_ptr<CDiagnosticWindow> w(new CDiagnosticWindow(false, parent));
    w->Start(std::make_unique<CNetDiagnosticDlg>(*w, work));
    return w;
}

CDiagnosticWindow::CDiagnosticWindow(bool lineWindow, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 4, 8, 8);

    // Menu.
    auto* menuBar = new QMenuBar(this);
    root->setMenuBar(menuBar);
    QMenu* file = menuBar->addMenu(QStringLiteral("&Файл"));
    QAction* exit = file->addAction(QStringLiteral("&Выход\tAlt+F4"));
    // The menu lambdas dereference controller_ without a check; they rely on Start having set it,
    // which both factories do before they return.
    connect(exit, &QAction::triggered, this, [this] { controller_->OnCommand(ui::kCmdExit); });
    QMenu* diagnostics = menuBar->addMenu(QStringLiteral("&Диагностика"));
    commands_ = diagnostics->addMenu(QStringLiteral("Команды"));
    QAction* restart = diagnostics->addAction(QStringLiteral("Рестарт"));
    restart->setShortcut(QKeySequence(Qt::Key_F5));
    restart->setShortcutContext(Qt::WindowShortcut);
    // Adding the action to the window itself lets F5 work while the menu is closed.
    addAction(restart);
    connect(restart, &QAction::triggered, this,
            [this] { controller_->OnCommand(ui::kCmdRestart); });
    // Escape closes as the caption's button does, so the main window hears of it.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // close() runs closeEvent, which lets the controller tell the main window.
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    // Rate, slider.
    auto* top = new QHBoxLayout;
    // Each label is filed under its control id so that SetItemText and EnableItem can find it.
    auto label = [this](int id) {
        auto* l = new QLabel(this);
        items_[id] = l;
        return l;
    };
    top->addWidget(label(ui::kIdRateCaption));
    auto* rate = new QLineEdit(this);
    rate->setReadOnly(true);
    rate->setFixedWidth(60);
    items_[ui::kIdRate] = rate;
    top->addWidget(rate);
    top->addWidget(label(ui::kIdRateUnit));
    top->addSpacing(16);
    top->addWidget(label(ui::kIdMin));
    level_ = new CLevelSlider(this);
    items_[ui::kIdLevel] = level_;
    level_->OnPositionChanged([this](double x) { controller_->OnLevelChanged(x); });
    top->addWidget(level_, 1);
    top->addWidget(label(ui::kIdMax));
    root->addLayout(top);

    // Line bars.
    if (lineWindow) {
        // Only the line window gets bars; in the network window ProgressBar finds none, so SetBar
        // and SetBarRange do nothing.
        auto* bars = new QGridLayout;
        const std::pair<int, int> rows[] = {{ui::kIdLoadCaption, ui::kIdLoadBar},
                                            {ui::kIdDataShareCaption, ui::kIdDataShareBar},
                                            {ui::kIdCommandShareCaption, ui::kIdCommandShareBar},
                                            {ui::kIdDataFlowCaption, ui::kIdDataFlowBar}};
        int r = 0;
        for (const auto& [caption, barId] : rows) {
            bars->addWidget(label(caption), r, 0);
            auto* bar = new QProgressBar(this);
            bar->setTextVisible(true);
            bar->setAlignment(Qt::AlignCenter);
            // The empty format hides Qt's own percentage until SetBar supplies a text.
            bar->setFormat(QString());
            bar->setMaximumHeight(20);
            items_[barId] = bar;
            bars->addWidget(bar, r, 1);
            ++r;
        }
        bars->setColumnStretch(1, 1);
        root->addLayout(bars);
    }

    // Table over graph, address panel beside them.
    auto* body = new QHBoxLayout;
    auto* split = new QSplitter(Qt::Vertical, this);
    table_ = new QTableWidget(0, 0, this);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    table_->setShowGrid(true);
    table_->horizontalHeader()->setSectionsClickable(true);
    items_[ui::kIdList] = table_;
    connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { controller_->OnHeaderClick(column); });
    split->addWidget(table_);
    graph_ = new CHistoryGraph(this);
    items_[ui::kIdGraph] = graph_;
    split->addWidget(graph_);
    // Sizes are proportional, so the table and the graph start at equal heights.
    split->setSizes({1, 1});  // table and graph share the height
    body->addWidget(split, 1);
    if (lineWindow) {
        auto* group = new QGroupBox(this);
        items_[ui::kIdAddressGroup] = group;
        auto* grid = new QGridLayout(group);
        auto* all = new CAllAddressesBox(QStringLiteral("Адреса устройств"), group);
        all->setTristate(true);
        items_[ui::kIdAllAddresses] = all;
        connect(all, &QCheckBox::clicked, this,
                [this] { static_cast<CLineDiagnosticDlg&>(*controller_).OnAllAddressesClicked(); });
        grid->addWidget(all, 0, 0, 1, 4);
        for (int i = 0; i < 63; ++i) {
            // Four boxes per row below the all-addresses box: address 1 shows "01" at row 1,
            // column 0, and address 63 (i = 62) sits at row 16, column 2.
            auto* box = new QCheckBox(QString::asprintf("%02d", i + 1), group);
            const int id = ui::kIdFirstAddress + i;
            items_[id] = box;
            connect(box, &QCheckBox::clicked, this, [this, id] {
                static_cast<CLineDiagnosticDlg&>(*controller_).OnAddressClicked(id);
            });
            grid->addWidget(box, 1 + i / 4, i % 4);
        }
        // Row 17 is the first row after the boxes, and it takes any spare height so the boxes stay
        // packed at the top.
        grid->setRowStretch(1 + 16, 1);
        body->addWidget(group);
    }
    root->addLayout(body, 1);
    resize(kWidth, kHeight);
}

// started_ stays false when OnInitDialog finds no masters, and then no minimum size is set.
void CDiagnosticWindow::Start(std::unique_ptr<CDiagnosticDlg> controller) {
    controller_ = std::move(controller);
    started_ = controller_->OnInitDialog();
    if (started_)
        setMinimumSize(size());  // never smaller than at start
}

// This body runs before QWidget's destructor deletes the child controls, so OnDestroy can still
// reach the table, graph and timers.
CDiagnosticWindow::~CDiagnosticWindow() {
    if (controller_)
        controller_->OnDestroy();
}

// Maps address 1..63 to id 2099 + address. Any other address, and every address in the network
// window, gives nullptr.
QCheckBox* CDiagnosticWindow::AddressBox(int address) const {
    const auto it = items_.find(ui::kIdFirstAddress + address - 1);
    return it == items_.end() ? nullptr : static_cast<QCheckBox*>(it->second);
}

QCheckBox* CDiagnosticWindow::AllAddressesBox() const {
    const auto it = items_.find(ui::kIdAllAddresses);
    return it == items_.end() ? nullptr : static_cast<QCheckBox*>(it->second);
}

QProgressBar* CDiagnosticWindow::ProgressBar(int item) const {
    const auto it = items_.find(item);
    return it == items_.end() ? nullptr : qobject_cast<QProgressBar*>(it->second);
}

// close() on a shown widget delivers closeEvent at once, so silent_ is set only for that call and
// keeps OnClose from running.
void CDiagnosticWindow::HideSilently() {
    silent_ = true;
    close();
    silent_ = false;
}

// The event is always accepted. The constructor does not set WA_DeleteOnClose, so a close only
// hides the window.
void CDiagnosticWindow::closeEvent(QCloseEvent* event) {
    if (!silent_ && controller_)
        controller_->OnClose();  // tells the main window, then hides
    event->accept();
}

// Qt ids no longer in timers_ (killed timers) are ignored.
void CDiagnosticWindow::timerEvent(QTimerEvent* event) {
    const auto it = timers_.find(event->timerId());
    if (it != timers_.end() && controller_)
        controller_->OnTimer(it->second);
}

void CDiagnosticWindow::SetWindowTitle(const std::string& title) {
    setWindowTitle(Q(title));
}

// Only labels, line edits and buttons take text; a table, bar or group box under the id is left
// unchanged.
void CDiagnosticWindow::SetItemText(int item, const std::string& text) {
    const auto it = items_.find(item);
    if (it == items_.end())
        return;
    if (auto* l = qobject_cast<QLabel*>(it->second))
        l->setText(Q(text));
    else if (auto* e = qobject_cast<QLineEdit*>(it->second))
        e->setText(Q(text));
    else if (auto* b = qobject_cast<QAbstractButton*>(it->second))
        b->setText(Q(text));
}

void CDiagnosticWindow::EnableItem(int item, bool enabled) {
    const auto it = items_.find(item);
    if (it != items_.end())
        it->second->setEnabled(enabled);
}

void CDiagnosticWindow::SetTimer(int id, int milliseconds) {
    // Killing first means a repeated SetTimer with the same controller id leaves a single Qt
    // timer.
    KillTimer(id);
    timers_[startTimer(milliseconds)] = id;
}

void CDiagnosticWindow::KillTimer(int id) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second == id) {
            killTimer(it->first);
            // erase returns the next element, which keeps the iterator valid while removing inside
            // the loop.
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
}

void CDiagnosticWindow::PostClose() {
    // The close is queued so that it runs after the current handler returns, for example after the
    // controller's own OnCommand.
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CDiagnosticWindow::HideWindow() {
    hide();
}

void CDiagnosticWindow::PostClosedToParent(std::uint32_t message, const DeviceIdentity& master) {
    // The identity is split into its type and serial because the signal carries plain integers.
    emit closedByUser(message, master.type, master.serial);
}

void CDiagnosticWindow::SetRequestKindItems(const std::vector<std::pair<int, std::string>>& items) {
    // clear() deletes the actions the menu created, so actions_ is emptied with it and holds no
    // dangling pointers.
    commands_->clear();
    actions_.clear();
    for (const auto& [command, text] : items) {
        QAction* a = commands_->addAction(Q(text));
        a->setCheckable(true);
        actions_[command] = a;
        connect(a, &QAction::triggered, this,
                [this, command = command] { controller_->OnCommand(command); });
    }
}

void CDiagnosticWindow::CheckMenuItem(int command, bool checked) {
    const auto it = actions_.find(command);
    if (it != actions_.end())
        it->second->setChecked(checked);
}

void CDiagnosticWindow::InsertListColumn(int column, const std::string& heading, int width) {
    table_->insertColumn(column);
    table_->setHorizontalHeaderItem(column, new QTableWidgetItem(Q(heading)));
    table_->horizontalHeaderItem(column)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table_->setColumnWidth(column, width);
}

void CDiagnosticWindow::SetListColumnHeading(int column, const std::string& heading) {
    if (auto* item = table_->horizontalHeaderItem(column))
        item->setText(Q(heading));
}

void CDiagnosticWindow::DeleteAllListItems() {
    table_->setRowCount(0);
}

void CDiagnosticWindow::InsertListItem(int row, const std::string& text) {
    // Every column gets an item, so later SetListItemText and Paint calls find one; each new cell
    // is coloured at once.
    table_->insertRow(row);
    for (int c = 0; c < table_->columnCount(); ++c) {
        table_->setItem(row, c, new QTableWidgetItem(c == 0 ? Q(text) : QString()));
        Paint(row, c);
    }
}

int CDiagnosticWindow::GetListItemCount() {
    return table_->rowCount();
}

std::string CDiagnosticWindow::GetListItemText(int row, int column) {
    const QTableWidgetItem* item = table_->item(row, column);
    return item ? item->text().toStdString() : std::string();
}

void CDiagnosticWindow::SetListItemText(int row, int column, const std::string& text) {
    // With no item at that cell the text is dropped, and Paint returns as well.
    if (QTableWidgetItem* item = table_->item(row, column))
        item->setText(Q(text));
    Paint(row, column);
}

void CDiagnosticWindow::InvalidateListCell(int row, int column) {
    Paint(row, column);
}

// The background is set only when it differs, so a refresh that keeps a cell's colour does not
// mark the cell changed again.
void CDiagnosticWindow::Paint(int row, int column) {
    QTableWidgetItem* item = table_->item(row, column);
    if (!item || !controller_)
        return;
    const QColor colour = FromColourRef(controller_->CellColour(row, column));
    if (item->background().color() != colour)
        item->setBackground(colour);
}

CLattixctrl1& CDiagnosticWindow::Graph() {
    return *graph_;
}

CHorizontalLevel& CDiagnosticWindow::Level() {
    return *level_;
}

void CDiagnosticWindow::SetBarRange(int item, int lower, int upper) {
    // Example: a range of 0 to 0 becomes 0 to 1, and the clamped value 0 shows an empty bar under
    // the text.
    if (QProgressBar* bar = ProgressBar(item)) {
        // An empty range would make the bar a busy indicator: show it empty instead.
        if (upper <= lower)
            bar->setRange(0, 1);
        else
            bar->setRange(lower, upper);
    }
}

void CDiagnosticWindow::SetBar(int item, const std::string& text, int position) {
    if (QProgressBar* bar = ProgressBar(item)) {
        // The controller's texts are numbers with " %" or " Гц": none holds
        // the bar's own placeholders (%p, %v, %m).
        bar->setFormat(Q(text));
        // Clamping keeps the bar within its range: with a range of 0 to 100, a position of 250
        // shows as 100.
        bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
    }
}

void CDiagnosticWindow::SetCheck(int item, int state) {
    const auto it = items_.find(item);
    if (it == items_.end())
        return;
    // States other than 1 and 2 mean unchecked. setCheckState does not emit clicked, so this never
    // calls back into the controller.
    if (auto* box = qobject_cast<QCheckBox*>(it->second))
        box->setCheckState(state == 1   ? Qt::Checked
                           : state == 2 ? Qt::PartiallyChecked
                                        : Qt::Unchecked);
}

int CDiagnosticWindow::GetCheck(int item) {
    const auto it = items_.find(item);
    if (it == items_.end())
        return 0;
    auto* box = qobject_cast<QCheckBox*>(it->second);
    if (!box)
        return 0;
    // This is the reverse of SetCheck's mapping; a missing item or a control that is not a box
    // reads as 0.
    switch (box->checkState()) {
        case Qt::Checked:
            return 1;
        case Qt::PartiallyChecked:
            return 2;
        default:
            return 0;
    }
}
