/*
 * Gives the controller, CKivNxxxServiceWorkDlg, a Qt face. It builds the controls from a placement
 * table in dialog units, measured from the window's font and widened so that each fixed text fits.
 * Every input is passed to the controller until shutDown_ is set: button clicks, menu actions,
 * timer ticks, tree changes and resizes of the client area. A close request goes through TryClose
 * to the controller's OnClose, then EndDialog, whose Shutdown stops the timers and calls OnDestroy
 * before done() ends the dialog. Tree rows cross the interface as TreeRow handles holding
 * QTreeWidgetItem pointers. Child windows are wrapped as IChildWindow, and a close by their user
 * comes back as a queued signal.
 */
#include "serviceapp/mainwindow/KivNxxxServiceWorkWindow.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "buscore/works/ModbusWork.h"
#include "serviceapp/controls/ColumnTreeCtrl.h"
#include "serviceapp/diagnostics/DiagnosticWindow.h"
#include "serviceapp/diagnostics/ModbusWorkDiagnosticFacade.h"
#include "serviceapp/mainwindow/QtUserPrompter.h"
#include "serviceapp/opc/OpcDlgWindow.h"
#include "shared/ProgressCtrlEx.h"
#include "velkor/platform/program_start.h"

namespace {

using D = CKivNxxxServiceWorkDlg;

// The dialog's size and its controls, in dialog units.
constexpr int kDialogWidth = 483;
constexpr int kDialogHeight = 351;
// One control's id and rectangle in dialog units; Build turns x and w into pixels with DialogX,
// and y and h with DialogY.
struct Placement {
    int id, x, y, w, h;
};
// Build creates the controls in this order, and later siblings are stacked above earlier ones, so
// the device title and error list, listed after the info group, lie on top of its frame.
constexpr Placement kPlacements[] = {
    {D::kUpdateLabel, 7, 10, 96, 8},
    {D::kUpdateSource, 108, 7, 342, 14},
    {D::kChooseUpdateFolder, 453, 6, 24, 15},
    {D::kDeviceTree, 7, 27, 469, 97},
    {D::kProgress, 7, 127, 469, 13},
    {D::kInfoGroup, 6, 143, 471, 105},
    {D::kDeviceTitle, 12, 156, 215, 9},
    {D::kErrorList, 11, 168, 461, 75},
    {D::kLog, 6, 251, 373, 82},
    {D::kSearch, 381, 251, 95, 17},
    {D::kRs485Init, 381, 268, 95, 17},
    {D::kReadErrors, 381, 286, 95, 16},
    {D::kUpdate, 381, 302, 95, 16},
    {D::kAbort, 381, 319, 95, 16},
};
// The template's pixel widths were meant for a font of 6-pixel dialog units.
constexpr int kTemplateBaseX = 6;

// A TreeRow holds the item's address, and 0 stands for no row, which is why the tree methods below
// test row != 0 before using the item.
QTreeWidgetItem* ItemOf(TreeRow row) {
    return reinterpret_cast<QTreeWidgetItem*>(row);
}
TreeRow RowOf(QTreeWidgetItem* item) {
    return reinterpret_cast<TreeRow>(item);
}
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// The controller is made first and the controls after it; the controller's start, which fills the
// controls, waits for Initialise.
CKivNxxxServiceWorkWindow::CKivNxxxServiceWorkWindow(CKivNxxxServiceWorkDlg::Options options,
                                                     QWidget* parent)
    : QDialog(parent) {
    // Title bar, system menu, minimise, maximise and close buttons, as a main window has rather
    // than a plain dialog.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    // A caller may supply its own facade; only when none is given does the window make the real
    // bus core here.
    if (!options.makeFacade) {
        // The real bus core, its prompts shown over this window.
        options.makeFacade = [this] {
            auto facade = std::make_unique<CModbusWorkFacade>();
            // The prompter holds this window, so its boxes are parented to it and it must outlive
            // the core's workers.
            facade->Work().SetUserPrompter(std::make_shared<CQtUserPrompter>(*this));
            return facade;
        };
    }
    controller_ = std::make_unique<CKivNxxxServiceWorkDlg>(*this, std::move(options));
    Build();
    // Queued, so a child window's close reaches the controller from the event loop after the
    // child's own close handling has returned.
    connect(
        this, &CKivNxxxServiceWorkWindow::diagnosticWindowClosed, this,
        [this](qint32 type, quint64 serial) {
            // Messages queued before Shutdown but delivered after it are dropped here.
            if (!shutDown_)
                controller_->OnDiagnosticWindowClosed(DeviceIdentity{type, serial});
        },
        Qt::QueuedConnection);
    connect(
        this, &CKivNxxxServiceWorkWindow::opcDialogClosed, this,
        [this] {
            if (!shutDown_)
                controller_->OnOpcDialogClosed();
        },
        Qt::QueuedConnection);
}

// Shutdown runs only once, so after EndDialog this does nothing more; a window never ended calls
// the controller's OnDestroy here.
CKivNxxxServiceWorkWindow::~CKivNxxxServiceWorkWindow() {
    Shutdown();
}

bool CKivNxxxServiceWorkWindow::Initialise() {
    // False when the bus core did not start; the caller decides what follows.
    return controller_->OnInitDialog();
}

QWidget* CKivNxxxServiceWorkWindow::Item(int id) const {
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

QAction* CKivNxxxServiceWorkWindow::MenuAction(int id) const {
    const auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

// Positions count the top-level menus in the order BuildMenu adds them: 0 file, 1 settings, 2
// actions, 3 windows; anything else gives null.
QMenu* CKivNxxxServiceWorkWindow::MenuPopup(int position) const {
    return position >= 0 && position < static_cast<int>(popups_.size())
               ? popups_[static_cast<std::size_t>(position)]
               : nullptr;
}

// Rounded to nearest: with baseX_ 7, 96 units give (672 + 2) / 4 = 168 pixels.
int CKivNxxxServiceWorkWindow::DialogX(int units) const {
    return (units * baseX_ + 2) / 4;
}

// Rounded to nearest: with baseY_ 13, 14 units give (182 + 4) / 8 = 23 pixels.
int CKivNxxxServiceWorkWindow::DialogY(int units) const {
    return (units * baseY_ + 4) / 8;
}

// Must run before any placement is turned into pixels; it only sets baseX_ and baseY_, and Build
// calls it first.
void CKivNxxxServiceWorkWindow::MeasureDialogUnits() {
    // Dialog base units as the font gives them: the average letter width and
    // the line height.
    const QFontMetrics fm(font());
    const int letters = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halved with rounding: if the 52 letters span 338 pixels, 338 / 26 = 13, and (13 + 1) / 2
    // gives a base of 7; the minimum of 1 keeps the divisions elsewhere meaningful.
    baseX_ = std::max(1, (letters / 26 + 1) / 2);
    baseY_ = std::max(1, fm.height());
    // Wider units where a control's own text would not fit in its width.
    const int button = 2 * (style()->pixelMetric(QStyle::PM_ButtonMargin) +
                            style()->pixelMetric(QStyle::PM_DefaultFrameWidth)) +
                       4;
    // For each text a control may show, baseX_ is raised to the smallest base at which
    // DialogX(p.w) holds it, the ceiling of need × 4 / p.w. A 95-unit button whose text needs 180
    // pixels gives (720 + 94) / 95 = 8, and DialogX(95) at base 8 is 190 pixels. The base only
    // grows, so one wide text widens the whole dialog.
    for (const Placement& p : kPlacements) {
        int margin = 0;
        // The group box title gets a fixed 24-pixel margin and the listed buttons get the button
        // padding; the other controls get none.
        if (p.id == D::kInfoGroup)
            margin = 24;
        else if (p.id == D::kChooseUpdateFolder || (p.id >= D::kSearch && p.id <= D::kUpdate) ||
                 p.id == D::kRs485Init || p.id == D::kAbort)
            margin = button;
        for (const std::string& text : D::TextsOf(p.id)) {
            const int need = fm.horizontalAdvance(Q(text)) + margin;
            baseX_ = std::max(baseX_, (need * 4 + p.w - 1) / p.w);
        }
    }
}

// The menu bar goes into the layout's menu bar slot, so client_ gets only the area below it; all
// control geometry is relative to client_.
void CKivNxxxServiceWorkWindow::Build() {
    MeasureDialogUnits();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    menuBar_ = new QMenuBar(this);
    layout->setMenuBar(menuBar_);
    client_ = new QWidget(this);
    layout->addWidget(client_, 1);
    // Resizes of client_, not of the whole dialog, reach the controller through eventFilter, so
    // the sizes it gets already leave out the menu bar.
    client_->installEventFilter(this);
    // Each control is registered with this scaler under its id as it is made.
    scaleWindow_ = std::make_unique<CAutoScaleWidgetWindow>(*client_);
    BuildMenu();

    for (const Placement& p : kPlacements) {
        QWidget* w = nullptr;
        switch (p.id) {
            case D::kUpdateLabel:
            case D::kDeviceTitle: {
                auto* label = new QLabel(client_);
                label->setTextFormat(Qt::PlainText);
                if (p.id == D::kDeviceTitle)
                    label->setText(Q(D::TextsOf(D::kDeviceTitle).front()));
                w = label;
                break;
            }
            case D::kUpdateSource: {
                auto* edit = new QLineEdit(client_);
                edit->setReadOnly(true);
                edit->setEnabled(false);
                w = edit;
                break;
            }
            case D::kDeviceTree: {
                tree_ = new CColumnTreeCtrl(client_);
                tree_->SetFullRowSelect(true);
                connect(tree_, &CColumnTreeCtrl::rightClicked, this,
                        &CKivNxxxServiceWorkWindow::OnTreeRightClicked);
                // Checking or unchecking a row reaches the controller only while the window runs.
                connect(tree_, &CColumnTreeCtrl::itemStateChanged, this, [this] {
                    if (!shutDown_)
                        controller_->OnTreeItemChanged();
                });
                w = tree_;
                break;
            }
            case D::kProgress:
                progress_ = new CProgressCtrlEx(client_);
                w = progress_;
                break;
            case D::kInfoGroup:
                w = new QGroupBox(client_);
                break;
            case D::kErrorList: {
                errors_ = new QTableWidget(client_);
                errors_->verticalHeader()->hide();
                errors_->setSelectionBehavior(QAbstractItemView::SelectRows);
                errors_->setEditTriggers(QAbstractItemView::NoEditTriggers);
                errors_->setShowGrid(true);
                errors_->horizontalHeader()->setStretchLastSection(false);
                errors_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
                w = errors_;
                break;
            }
            case D::kLog:
                log_ = new QListWidget(client_);
                log_->setUniformItemSizes(true);
                log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                w = log_;
                break;
            default: {
                auto* button = new QPushButton(client_);
                // With autoDefault off, focus on a button does not make it the default, so Return
                // is not turned into a click of it and reaches keyPressEvent.
                button->setAutoDefault(false);
                if (p.id == D::kChooseUpdateFolder)
                    button->setText(Q(D::TextsOf(p.id).front()));
                // Copied so that each button's handler sends its own command id.
                const int id = p.id;
                connect(button, &QPushButton::clicked, this, [this, id] {
                    if (!shutDown_)
                        controller_->OnCommand(id);
                });
                w = button;
                break;
            }
        }
        w->setGeometry(DialogX(p.x), DialogY(p.y), DialogX(p.w), DialogY(p.h));
        // The id map is what Item, SetItemText and EnableItem look controls up in.
        items_[p.id] = w;
        scaleWindow_->SetControl(p.id, w);
    }

    // The dialog's height in units covers the client area only, so the menu bar's own height is
    // added to it.
    const int menuHeight = menuBar_->sizeHint().height();
    resize(DialogX(kDialogWidth), DialogY(kDialogHeight) + menuHeight);
    // Only the device tree gives up height; everything below it keeps its size
    // and moves up. Shrinking further would lay the error list over the update
    // row, so the window stops while the tree still shows a few rows.
    constexpr int kTreeHeight = 97;
    constexpr int kTreeKept = 30;
    // With kDialogHeight 351, the minimum height is 351 − 97 + 30 = 284 units plus the menu bar;
    // the minimum width is half the dialog's.
    setMinimumSize(DialogX(kDialogWidth) / 2,
                   DialogY(kDialogHeight - kTreeHeight + kTreeKept) + menuHeight);
    // Applies the layout at once, so client_ takes its size under the menu bar before the window
    // is shown.
    layout->activate();
}

void CKivNxxxServiceWorkWindow::BuildMenu() {
    const auto popup = [this](const char* title) {
        QMenu* menu = menuBar_->addMenu(QString::fromUtf8(title));
        popups_.push_back(menu);
        return menu;
    };
    const auto item = [this](QMenu* menu, int id, const char* text, bool checkable) {
        QAction* action = menu->addAction(QString::fromUtf8(text));
        action->setCheckable(checkable);
        // The data holds the mark the controller last set; the triggered handler puts it back.
        action->setData(false);
        // A mark changes only when the controller sets it.
        connect(action, &QAction::triggered, this, [this, action, id] {
            // Qt flips a checkable action's mark before triggered; this restores the mark the
            // controller last set, so a click changes it only through CheckMenuItem.
            if (action->isCheckable())
                action->setChecked(action->data().toBool());
            if (!shutDown_)
                controller_->OnCommand(id);
        });
        // Keyed by command id, for MenuAction and CheckMenuItem.
        actions_[id] = action;
        return action;
    };

    QMenu* file = popup("&Файл");
    item(file, D::kCmdStartAsOpcServer, "Запуск в режиме OPC-сервера", true);
    item(file, D::kCmdExit, "&Выход\tAlt+F4", false);

    QMenu* settings = popup("&Настройки");
    QMenu* works = settings->addMenu(QStringLiteral("Работа с мастерами"));
    item(works, D::kCmdUsbRs485Work, "USB-RS485 (KivN106)", true);
    item(works, D::kCmdUsbCanWork, "USB-CAN (KivN104)", true);
    item(works, D::kCmdEthernetRs485Work, "Ethernet-RS485 (KivN130)", true);
    item(works, D::kCmdEthernetCanWork, "Ethernet-CAN (KivN119)", true);
    item(works, D::kCmdComPortWork, "COM порт", true);
    QMenu* init = settings->addMenu(QStringLiteral("Инициализация RS485"));
    item(init, D::kCmdBaud19200, "19200 бит/с", true);
    item(init, D::kCmdBaud57600, "57600 бит/с", true);
    item(settings, D::kCmdRestoreDefaults, "Восстановить по умолчанию", false);

    QMenu* actionsMenu = popup("&Действия");
    QMenu* diagnostics = actionsMenu->addMenu(QStringLiteral("Диагностика"));
    item(diagnostics, D::kCmdDataExchangeDiagnostics, "Диагностика обмена данными", false);
    item(diagnostics, D::kCmdDataQualityDiagnostics, "Диагностика качества данных", false);
    item(diagnostics, D::kCmdLineSyncDiagnostics, "Диагностика синхронизации линии", false);
    item(diagnostics, D::kCmdNetSyncDiagnostics, "Диагностика синхронизации сети", false);
    QMenu* opc = actionsMenu->addMenu(QStringLiteral("Работа с OPC"));
    item(opc, D::kCmdStartOpcServer, "Запуск OPC-сервера", false);
    item(opc, D::kCmdConfigureOpcServer, "Конфигурирование OPC-сервера", false)->setEnabled(false);

    QMenu* windows = popup("&Окна");
    // Kept so that SetWindowListItems can remove them when it fills the menu.
    windowItems_ = {item(windows, D::kCmdWindowPlaceholder1, "Окно 1", false),
                    item(windows, D::kCmdWindowPlaceholder2, "Окно 2", false),
                    item(windows, D::kCmdWindowPlaceholder3, "Окно 3", false)};
    // The windows menu starts disabled.
    EnableMenuPopup(D::kPopupWindows, false);
}

// ---- closing ----

void CKivNxxxServiceWorkWindow::TryClose() {
    // Every close request ends here: the close box, Return, Enter, Escape, accept and reject. The
    // dialog ends only when the controller's OnClose returns true.
    if (shutDown_)
        return;
    if (controller_->OnClose())
        EndDialog();
}

// The flag is set first, so every forwarding handler ignores what follows. The timers are stopped
// so that no OnTimer comes after OnDestroy.
void CKivNxxxServiceWorkWindow::Shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    for (auto& [id, timer] : timers_)
        timer->stop();
    controller_->OnDestroy();
}

// Shutdown comes before done(), so the controller is finished before finished is emitted; Run
// connects that signal to quitting the application.
void CKivNxxxServiceWorkWindow::EndDialog() {
    Shutdown();
    done(QDialog::Accepted);
}

// After an earlier shutdown this does nothing, so a second signal cannot end the dialog twice.
void CKivNxxxServiceWorkWindow::EndOnSignal() {
    if (!shutDown_)
        EndDialog();
}

void CKivNxxxServiceWorkWindow::closeEvent(QCloseEvent* event) {
    // The close is ignored here, so the window stays until EndDialog; a refused close leaves it
    // open.
    event->ignore();  // the controller decides; EndDialog closes
    TryClose();
}

// Return, Enter and Escape would otherwise end the dialog through QDialog's own handling; here
// they ask the controller like the close box does.
void CKivNxxxServiceWorkWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            TryClose();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

// The base result is returned, so the resize is still handled as usual after the controller has
// placed the controls for it.
bool CKivNxxxServiceWorkWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == client_ && event->type() == QEvent::Resize && !shutDown_) {
        controller_->OnSize(client_->width(), client_->height());
        client_->update();
    }
    return QDialog::eventFilter(watched, event);
}

// ---- the dialog ----

void CKivNxxxServiceWorkWindow::SetWindowTitle(const std::string& title) {
    setWindowTitle(Q(title));
}

// The text goes according to the control's class; an unknown id or another kind of control leaves
// everything unchanged.
void CKivNxxxServiceWorkWindow::SetItemText(int item, const std::string& text) {
    QWidget* w = Item(item);
    if (auto* label = qobject_cast<QLabel*>(w))
        label->setText(Q(text));
    else if (auto* button = qobject_cast<QPushButton*>(w))
        button->setText(Q(text));
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        box->setTitle(Q(text));
    else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(Q(text));
        // Shows the beginning of a long text rather than its end.
        edit->setCursorPosition(0);
    }
}

void CKivNxxxServiceWorkWindow::EnableItem(int item, bool enabled) {
    if (QWidget* w = Item(item))
        w->setEnabled(enabled);
}

// The same id always means one timer: setting it again restarts it with the new period instead of
// adding a second timer.
void CKivNxxxServiceWorkWindow::SetTimer(int id, int milliseconds) {
    QTimer*& timer = timers_[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] {
            if (!shutDown_)
                controller_->OnTimer(id);
        });
    }
    timer->start(milliseconds);
}

// The timer is kept for a later SetTimer with the same id; an unknown id is ignored.
void CKivNxxxServiceWorkWindow::KillTimer(int id) {
    if (const auto it = timers_.find(id); it != timers_.end())
        it->second->stop();
}

// exec runs a nested event loop, during which WithdrawQuestion may end the box; then the answer is
// empty rather than No. Escape and the default button both mean No.
std::optional<bool> CKivNxxxServiceWorkWindow::AskYesNo(const std::string& caption,
                                                        const std::string& text) {
    QMessageBox box(QMessageBox::Question, Q(caption), Q(text), QMessageBox::NoButton, this);
    QPushButton* yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    // The box lives on this stack, and the pointer is cleared before it goes away.
    question_ = &box;
    questionWithdrawn_ = false;
    box.exec();
    question_ = nullptr;
    if (questionWithdrawn_)
        return std::nullopt;
    // Any ending without a click on Да counts as No.
    return box.clickedButton() == yes;
}

// Only an open question that is not yet withdrawn is ended; done(0) returns its exec, and AskYesNo
// then sees the flag.
void CKivNxxxServiceWorkWindow::WithdrawQuestion() {
    if (!question_ || questionWithdrawn_)
        return;
    questionWithdrawn_ = true;
    question_->done(0);
}

void CKivNxxxServiceWorkWindow::ShowMessage(const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Information, Q(caption), Q(text), QMessageBox::Ok, this);
    box.exec();
}

// An empty result means the user cancelled, reported as no folder.
std::optional<std::string> CKivNxxxServiceWorkWindow::ChooseFolder(const std::string& title,
                                                                   const std::string& current) {
    const QString folder = QFileDialog::getExistingDirectory(this, Q(title), Q(current));
    if (folder.isEmpty())
        return std::nullopt;
    return folder.toStdString();
}

std::optional<std::string> CKivNxxxServiceWorkWindow::ChooseOpenFile(
    const std::string& defaultExtension, const std::vector<std::string>& filters) {
    (void)defaultExtension;  // the chosen file exists: it already has its name
    QStringList list;
    for (const std::string& filter : filters)
        list << Q(filter);
    // The first filter is preselected; with no filters the dialog shows every file.
    QString selected = list.isEmpty() ? QString() : list.front();
    const QString file =
        QFileDialog::getOpenFileName(this, QString(), QString(), list.join(";;"), &selected);
    if (file.isEmpty())
        return std::nullopt;
    return file.toStdString();
}

void CKivNxxxServiceWorkWindow::OpenFolder(const std::string& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(folder)));
}

// ---- the device tree ----

void CKivNxxxServiceWorkWindow::InsertTreeColumn(int index, const std::string& heading, int format,
                                                 int width) {
    // The template width is in pixels for a 6-pixel base and is scaled to baseX_, rounded: 100 at
    // base 8 gives (800 + 3) / 6 = 133. The heading with its margins sets the minimum.
    const QString text = Q(heading);
    // Scaled with the font, and never narrower than the heading.
    const int margin = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin) + 8;
    const int need = tree_->GetHeaderCtrl().fontMetrics().horizontalAdvance(text) + margin;
    tree_->InsertColumn(index, text, format,
                        std::max((width * baseX_ + kTemplateBaseX / 2) / kTemplateBaseX, need));
}

TreeRow CKivNxxxServiceWorkWindow::InsertTreeRow(TreeRow parent, const std::string& cells) {
    return RowOf(tree_->InsertItem(Q(cells), ItemOf(parent)));
}

// Clearing deletes every item, so every TreeRow handed out before is no longer valid.
void CKivNxxxServiceWorkWindow::DeleteAllTreeRows() {
    tree_->GetTreeCtrl().clear();
}

TreeRow CKivNxxxServiceWorkWindow::NextTreeRow(TreeRow row) {
    return RowOf(tree_->NextTreeItem(ItemOf(row)));
}

std::string CKivNxxxServiceWorkWindow::GetTreeCell(TreeRow row, int column) {
    return tree_->GetItemText(ItemOf(row), column).toStdString();
}

void CKivNxxxServiceWorkWindow::SetTreeCell(TreeRow row, int column, const std::string& text) {
    tree_->SetItemText(ItemOf(row), column, Q(text));
}

// The key is kept in four user roles of column 0: line type, line serial, device type and device
// serial. The serials go in as qulonglong so that the full 64 bits survive.
void CKivNxxxServiceWorkWindow::SetTreeRowKey(TreeRow row, const LineDevice& key) {
    if (row == 0)
        return;
    QTreeWidgetItem* item = ItemOf(row);
    item->setData(0, Qt::UserRole, key.line.type);
    item->setData(0, Qt::UserRole + 1, QVariant::fromValue<qulonglong>(key.line.serial));
    item->setData(0, Qt::UserRole + 2, key.device.type);
    item->setData(0, Qt::UserRole + 3, QVariant::fromValue<qulonglong>(key.device.serial));
}

LineDevice CKivNxxxServiceWorkWindow::GetTreeRowKey(TreeRow row) {
    LineDevice key;
    // With no row, the key keeps its default values.
    if (row == 0)
        return key;
    const QTreeWidgetItem* item = ItemOf(row);
    key.line.type = item->data(0, Qt::UserRole).toInt();
    key.line.serial = item->data(0, Qt::UserRole + 1).toULongLong();
    key.device.type = item->data(0, Qt::UserRole + 2).toInt();
    key.device.serial = item->data(0, Qt::UserRole + 3).toULongLong();
    return key;
}

bool CKivNxxxServiceWorkWindow::IsTreeRowChecked(TreeRow row) {
    return row != 0 && ItemOf(row)->checkState(0) == Qt::Checked;
}

void CKivNxxxServiceWorkWindow::SetTreeRowChecked(TreeRow row, bool checked) {
    if (row != 0)
        ItemOf(row)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

void CKivNxxxServiceWorkWindow::ExpandTreeRow(TreeRow row) {
    if (row != 0)
        ItemOf(row)->setExpanded(true);
}

TreeRow CKivNxxxServiceWorkWindow::SelectedTreeRow() {
    return RowOf(tree_->GetTreeCtrl().currentItem());
}

// The click position is kept for TrackPopupMenu. A click outside any item reports row 0 to the
// controller.
void CKivNxxxServiceWorkWindow::OnTreeRightClicked(const QPoint& globalPos) {
    if (shutDown_)
        return;
    lastRightClick_ = globalPos;
    const ColumnTreeHitInfo hit = tree_->HitTest(tree_->mapFromGlobal(globalPos));
    controller_->OnTreeRightClick(hit.flags != ColumnTreeHitInfo::Nowhere ? RowOf(hit.item) : 0);
}

std::unique_ptr<QMenu> CKivNxxxServiceWorkWindow::MakePopupMenu(
    const std::vector<std::pair<int, std::string>>& items) {
    // Each action carries its command id in its data, which TrackPopupMenu returns.
    auto menu = std::make_unique<QMenu>(this);
    for (const auto& [id, text] : items)
        menu->addAction(Q(text))->setData(id);
    return menu;
}

int CKivNxxxServiceWorkWindow::TrackPopupMenu(
    const std::vector<std::pair<int, std::string>>& items) {
    const std::unique_ptr<QMenu> menu = MakePopupMenu(items);
    // exec blocks until an action is chosen or the menu is dismissed; a dismissal returns 0.
    QAction* chosen = menu->exec(lastRightClick_);
    return chosen != nullptr ? chosen->data().toInt() : 0;
}

// ---- lists, progress, status ----

void CKivNxxxServiceWorkWindow::InsertErrorColumn(int index, const std::string& heading,
                                                  int width) {
    const QString text = Q(heading);
    // Scaled and given a minimum width the same way as the tree's columns.
    const int margin = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin) + 8;
    const int need = errors_->horizontalHeader()->fontMetrics().horizontalAdvance(text) + margin;
    errors_->insertColumn(index);
    errors_->setHorizontalHeaderItem(index, new QTableWidgetItem(text));
    errors_->setColumnWidth(index,
                            std::max((width * baseX_ + kTemplateBaseX / 2) / kTemplateBaseX, need));
}

void CKivNxxxServiceWorkWindow::DeleteAllErrorRows() {
    errors_->setRowCount(0);
}

// Cells beyond the column count are dropped, and missing ones leave their columns empty.
void CKivNxxxServiceWorkWindow::AppendErrorRow(const std::vector<std::string>& cells) {
    const int row = errors_->rowCount();
    errors_->insertRow(row);
    for (int column = 0; column < static_cast<int>(cells.size()) && column < errors_->columnCount();
         ++column)
        errors_->setItem(row, column,
                         new QTableWidgetItem(Q(cells[static_cast<std::size_t>(column)])));
}

void CKivNxxxServiceWorkWindow::InsertLogLine(std::size_t index, const std::string& line) {
    log_->insertItem(static_cast<int>(index), Q(line));
    // With the echo on, the line also goes to standard output as given, followed by a newline.
    if (logEcho_) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        velkor::platform::OutputWritten();
    }
}

void CKivNxxxServiceWorkWindow::RemoveFirstLogLines(std::size_t count) {
    // takeItem removes the item without deleting it, so it is deleted here; the loop stops early
    // once the list is empty.
    for (std::size_t i = 0; i < count && log_->count() > 0; ++i)
        delete log_->takeItem(0);
}

void CKivNxxxServiceWorkWindow::SelectLogLine(std::size_t index) {
    // An index past the end is ignored.
    if (index < static_cast<std::size_t>(log_->count())) {
        log_->setCurrentRow(static_cast<int>(index));
        log_->scrollToItem(log_->item(static_cast<int>(index)));
    }
}

void CKivNxxxServiceWorkWindow::SetProgressRange(int lower, int upper) {
    progress_->SetRange(lower, upper);
}

void CKivNxxxServiceWorkWindow::SetProgressPos(int pos) {
    progress_->SetPos(pos);
    // Asks for a repaint at once, so the new position shows.
    progress_->update();
}

void CKivNxxxServiceWorkWindow::SetProgressText(const std::string& text) {
    progress_->SetText(Q(text));
}

// Made only once. It is a child of client_, placed over its bottom edge rather than put in the
// dialog's layout. It is registered under kStatusBar like the other controls, so Item and
// EnableItem reach it.
void CKivNxxxServiceWorkWindow::CreateStatusBar() {
    if (status_ != nullptr)
        return;
    status_ = new QStatusBar(client_);
    status_->setSizeGripEnabled(false);
    statusText_ = new QLabel(status_);
    statusText_->setTextFormat(Qt::PlainText);
    status_->addWidget(statusText_, 1);
    const int h = status_->sizeHint().height();
    status_->setGeometry(0, client_->height() - h, client_->width(), h);
    status_->show();
    items_[D::kStatusBar] = status_;
    scaleWindow_->SetControl(D::kStatusBar, status_);
}

void CKivNxxxServiceWorkWindow::SetStatusText(const std::string& text) {
    // Before CreateStatusBar there is no label, and the text is dropped.
    if (statusText_ != nullptr)
        statusText_->setText(Q(text));
}

// ---- menu ----

void CKivNxxxServiceWorkWindow::CheckMenuItem(int id, bool checked) {
    // The data and the mark are kept in step, because the triggered handler restores the mark from
    // the data.
    if (QAction* action = MenuAction(id)) {
        action->setData(checked);
        action->setChecked(checked);
    }
}

// Marks id and clears the rest of the range: with first 10, last 12 and id 11, items 10 and 12 are
// cleared and 11 is marked. Ids without an action are skipped.
void CKivNxxxServiceWorkWindow::CheckMenuRadioItem(int first, int last, int id) {
    for (int i = first; i <= last; ++i)
        CheckMenuItem(i, i == id);
}

void CKivNxxxServiceWorkWindow::EnableMenuPopup(int position, bool enabled) {
    // Both the menu and its entry in the menu bar are switched, so it neither opens nor looks
    // enabled.
    if (QMenu* menu = MenuPopup(position)) {
        menu->setEnabled(enabled);
        menu->menuAction()->setEnabled(enabled);
    }
}

void CKivNxxxServiceWorkWindow::SetWindowListItems(
    const std::vector<std::pair<int, std::string>>& items) {
    QMenu* menu = MenuPopup(D::kPopupWindows);
    // Each old item leaves the id map and the menu. deleteLater defers its deletion to the event
    // loop, so an action whose triggered handler is still running is not destroyed under it.
    for (QAction* old : windowItems_) {
        for (auto it = actions_.begin(); it != actions_.end(); ++it) {
            if (it->second == old) {
                actions_.erase(it);
                break;
            }
        }
        menu->removeAction(old);
        old->deleteLater();
    }
    windowItems_.clear();
    // The new items behave like BuildMenu's checkable ones: the mark held in the data is restored
    // on a click.
    for (const auto& [id, text] : items) {
        QAction* action = menu->addAction(Q(text));
        action->setCheckable(true);
        action->setData(false);
        const int command = id;
        connect(action, &QAction::triggered, this, [this, action, command] {
            action->setChecked(action->data().toBool());
            if (!shutDown_)
                controller_->OnCommand(command);
        });
        actions_[id] = action;
        windowItems_.push_back(action);
    }
}

namespace {

// A diagnostics window as the main window keeps it: closing it from here
// hides it without the close message, which is only for the user's close.
class CDiagnosticChildWindow final : public IChildWindow {
public:
    // facade_ is declared before window_, so window_ is destroyed first, and the window never
    // outlives the facade whose pointer it holds.
    CDiagnosticChildWindow(std::unique_ptr<IDiagnosticFacade> facade,
                           std::unique_ptr<CDiagnosticWindow> window)
        : facade_(std::move(facade)), window_(std::move(window)) {}
    void Show() override {
        window_->show();
        window_->raise();
    }
    // A close from the program hides the window without emitting closedByUser, so the controller
    // is not told of a close it made itself.
    void Close() override { window_->HideSilently(); }

private:
    std::unique_ptr<IDiagnosticFacade> facade_;  // outlives the window
    std::unique_ptr<CDiagnosticWindow> window_;
};

}  // namespace

std::unique_ptr<IChildWindow> CKivNxxxServiceWorkWindow::CreateDiagnosticWindow(
    std::uint16_t mode, const DeviceIdentity& master) {
    // Diagnostics need the real bus core; a test's fake core gets no windows.
    auto* core = dynamic_cast<CModbusWorkFacade*>(controller_->Facade());
    // Returns no window when the controller's facade is not the real bus core.
    if (!core)
        return nullptr;
    auto facade = std::make_unique<CModbusWorkDiagnosticFacade>(core->Work());
    // No parent: the window's lifetime is the main window's controller's to decide.
    auto window = mode == OperationModes::NetSyncDiagnostics
                      ? CDiagnosticWindow::CreateNet(facade.get())
                      : CDiagnosticWindow::CreateLine(facade.get(), master);
    // The first value the window sends is not passed on; the master's type and serial go out on
    // the queued signal.
    connect(window.get(), &CDiagnosticWindow::closedByUser, this,
            [this](quint32, qint32 type, quint64 serial) {
                emit diagnosticWindowClosed(type, serial);
            });
    return std::make_unique<CDiagnosticChildWindow>(std::move(facade), std::move(window));
}

namespace {

// The tag window as the main window keeps it: closing it from here hides it;
// only the user's close tells the main window.
class COpcChildWindow final : public IChildWindow {
public:
    explicit COpcChildWindow(std::unique_ptr<COpcDlgWindow> window) : window_(std::move(window)) {}
    void Show() override {
        window_->show();
        window_->raise();
    }
    // Hiding sends no Closed, so only a close by the user reaches opcDialogClosed.
    void Close() override { window_->hide(); }

private:
    std::unique_ptr<COpcDlgWindow> window_;
};

}  // namespace

std::unique_ptr<IChildWindow> CKivNxxxServiceWorkWindow::CreateOpcWindow(COpcWork* bridge) {
    // No bridge means no window.
    if (bridge == nullptr)
        return nullptr;
    // No parent: the controller decides when the window goes.
    auto window = std::make_unique<COpcDlgWindow>(bridge);
    // Sent on as the queued opcDialogClosed, which the controller handles only while the window
    // runs.
    connect(window.get(), &COpcDlgWindow::Closed, this, [this] { emit opcDialogClosed(); });
    return std::make_unique<COpcChildWindow>(std::move(window));
}
