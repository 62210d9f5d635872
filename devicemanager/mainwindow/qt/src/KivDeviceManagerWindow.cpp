#include "velkor/devicemanager/mainwindow/KivDeviceManagerWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/devicemanager/qt/sensors_dialog.h"
#include "velkor/devicemanager/views/devices_views.h"
#include "velkor/devicemanager/views/main_toolbar.h"
#include "velkor/devicemanager/wizard/wizard_sheet.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// A few numbers; anything larger is not this program's file.
constexpr std::uint64_t kMaxSettingsBytes = 1 << 20;

// A name or a value this program writes: letters, digits and a few marks
// that the INI format takes as they are.
bool Plain(const std::string& text, bool value) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [value](unsigned char c) {
        return std::isalnum(c) || c == '_' || (value && (c == '-' || c == '+' || c == '.'));
    });
}

// `text` (an INI file) with each of `values` set in its [General] group: a
// line of the key gets the new value, a key the group lacks is added at the
// group's end (the group made first when there is none). Every other line,
// of other groups and of keys this program does not write, stays as it was.
std::string SetGeneralValues(const std::string& text,
                             const std::map<std::string, std::string>& values) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    const auto trimmed = [](std::string_view v) {
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())))
            v.remove_prefix(1);
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
            v.remove_suffix(1);
        return v;
    };
    // Lines before the first group are QSettings' [General] too.
    bool general = true;
    std::size_t generalEnd = 0;  // after the group's last line that is not blank
    bool hasGeneral = false;
    std::map<std::string, std::string> left = values;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trimmed(lines[i]);
        if (line.starts_with('[')) {
            general = line == "[General]";
            hasGeneral = hasGeneral || general;
            if (general)
                generalEnd = i + 1;
            continue;
        }
        if (!general)
            continue;
        if (!line.empty())
            generalEnd = i + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || line.starts_with(';') || line.starts_with('#'))
            continue;
        const auto it = left.find(std::string(trimmed(line.substr(0, equals))));
        if (it == left.end())
            continue;
        lines[i] = it->first + "=" + it->second;
        left.erase(it);
    }
    std::vector<std::string> added;
    for (const auto& [key, value] : left)
        added.push_back(key + "=" + value);
    if (!hasGeneral && generalEnd == 0)
        added.insert(added.begin(), "[General]");
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(generalEnd), added.begin(),
                 added.end());
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// Why `text` is no settings file of this program's kind (empty when it is
// one): a byte that is no text, or a line that is neither a group, a setting
// nor a comment. Such a file is someone else's, or damaged: it is not
// written into.
std::string NotSettingsText(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::size_t was = at;
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\n')
            return "byte " + std::to_string(was + 1) + " is no text";
        const char32_t code = velkor::platform::NextUtf8(text, at);
        if (code == 0xFFFD && text.compare(was, 3, "\xEF\xBF\xBD") != 0)
            return "byte " + std::to_string(was + 1) + " is no UTF-8 text";
    }
    int number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line =
            velkor::platform::TrimBlanks(std::string_view(text).substr(at, end - at));
        at = end + 1;
        ++number;
        std::string_view bare = line;
        if (!bare.empty() && bare.back() == '\r')
            bare.remove_suffix(1);
        if (bare.empty() || bare.front() == ';' || bare.front() == '#' ||
            (bare.front() == '[' && bare.back() == ']') ||
            (bare.find('=') != std::string_view::npos && bare.find('=') > 0))
            continue;
        return "line " + std::to_string(number) + " is neither a group, a setting nor a comment";
    }
    return {};
}

}  // namespace

QtDeviceManagerSettings::QtDeviceManagerSettings() {
    // The place QSettings gives the suite's organisation in the user's scope.
    path_ = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
            "/velkor/KivDeviceManager.ini";
    velkor::platform::FileReadResult file = velkor::platform::CheckRegularFile(path_);
    if (file && file.size > kMaxSettingsBytes)
        file.status = velkor::platform::FileReadStatus::TooLarge;
    if (file) {
        // Its text, to be sure it is a settings file before anything is written into it.
        const velkor::platform::FileReadResult read =
            velkor::platform::ReadRegularFile(path_, kMaxSettingsBytes);
        const std::string why = read ? NotSettingsText(read.bytes) : std::string();
        if (!why.empty()) {
            std::fprintf(stderr,
                         "KivDeviceManager: settings file %s is no settings file (%s): it is "
                         "left as it is, and the window's settings last for this run only "
                         "(mend or remove the file to keep them)\n",
                         path_.c_str(), why.c_str());
            return;
        }
    }
    if (file || file.status == velkor::platform::FileReadStatus::NotFound) {
        // QSettings only reads: its own writing renames a file cut short by
        // a full disk over the old one and calls that a success.
        const QSettings read(Q(path_), QSettings::IniFormat);
        for (const QString& key : read.allKeys()) {
            const std::string name = key.toStdString();
            const std::string value = read.value(key).toString().toStdString();
            if (Plain(name, false) && Plain(value, true))
                values_[name] = value;
        }
        writable_ = true;
        return;
    }
    std::fprintf(stderr,
                 "KivDeviceManager: settings file %s: %s; the window's settings last for this "
                 "run only\n",
                 path_.c_str(), velkor::platform::FileReadFailureInEnglish(file).c_str());
}

QtDeviceManagerSettings::~QtDeviceManagerSettings() = default;

namespace {

// A value's text as a whole number ("0600" and "+600" are 600).
bool IntOf(const std::string& text, int& value) {
    const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int QtDeviceManagerSettings::ReadInt(const std::string& name, int fallback) {
    const auto it = values_.find(name);
    int value = 0;
    return it != values_.end() && IntOf(it->second, value) ? value : fallback;
}

void QtDeviceManagerSettings::WriteInt(const std::string& name, int value) {
    // A value that says this already is left as it is: its text stays
    // ("CX=0600"), and so does what the file holds now for a value this run
    // did not change.
    if (const auto held = values_.find(name); held != values_.end()) {
        int was = 0;
        if (IntOf(held->second, was) && was == value)
            return;
    }
    values_[name] = std::to_string(value);
    written_[name] = values_[name];
    if (!writable_)
        return;
    // The settings this program keeps, set in the file as it is now: the
    // groups and keys of others stay. Written whole in place of the old file,
    // or not at all.
    std::error_code ignored;  // a folder that cannot be made is said by the write
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    velkor::platform::FileReadResult now =
        velkor::platform::ReadRegularFile(path_, kMaxSettingsBytes);
    if (!now && now.status != velkor::platform::FileReadStatus::NotFound) {
        // Something else took the file's place since the start: left alone.
        if (!notWrittenSaid_)
            std::fprintf(stderr,
                         "KivDeviceManager: settings file %s: %s; the window's settings are not "
                         "kept\n",
                         path_.c_str(), velkor::platform::FileReadFailureInEnglish(now).c_str());
        notWrittenSaid_ = true;
        return;
    }
    const std::string text = SetGeneralValues(now ? now.bytes : std::string(), written_);
    if (velkor::platform::WriteFileAtomically(path_, text) || notWrittenSaid_)
        return;
    notWrittenSaid_ = true;
    std::fprintf(stderr,
                 "KivDeviceManager: settings file %s could not be written: %s; the window's "
                 "settings are not kept\n",
                 path_.c_str(), velkor::platform::SystemErrorInEnglish(errno).c_str());
}

KivDeviceManagerWindow::KivDeviceManagerWindow(IDeviceManagerSettings& settings,
                                               DeviceManagerServices services, QWidget* parent)
    : CAnchoredDialog(kTemplateId, parent) {
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    setMinimumSize(CKivDeviceManagerDlg::kMinWidth, CKivDeviceManagerDlg::kMinHeight);
    resize(CKivDeviceManagerDlg::kDefaultWidth, CKivDeviceManagerDlg::kDefaultHeight);
    dlg_ = std::make_unique<CKivDeviceManagerDlg>(*this, settings, std::move(services));
    Layout().SetTakeAllChildren(true, AnchorAuto);
    BuildMenus();
    toolbar_ = new CMainToolBar(this);
    velkor::qt::set_control_id(toolbar_, kToolbarId);
    connect(toolbar_, &CMainToolBar::command, this, [this](int id) { dlg_->OnCommand(id); });
    BuildAccelerators();
}

KivDeviceManagerWindow::~KivDeviceManagerWindow() {
    // The crawler first: its thread posts to this window and feeds the views.
    if (!ended_)
        dlg_->OnDestroy();
    dlg_.reset();
    if (tree_)
        tree_->disconnect_registry();
    if (list_)
        list_->disconnect_registry();
}

QAction* KivDeviceManagerWindow::Command(int id) const {
    const auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

void KivDeviceManagerWindow::BuildMenus() {
    menuBar_ = new QMenuBar(this);
    auto add = [this](QMenu* menu, int command) {
        QAction* action = menu->addAction(QString());
        connect(action, &QAction::triggered, this, [this, command] { dlg_->OnCommand(command); });
        commands_[command] = action;
        return action;
    };
    QMenu* file = menuBar_->addMenu(QString());
    add(file, dm_command::exit);
    QMenu* actions = menuBar_->addMenu(QString());
    add(actions, dm_command::sensors);
    QMenu* view = menuBar_->addMenu(QString());
    viewGroup_ = new QActionGroup(this);
    for (int command : {dm_command::short_view, dm_command::detailed_view}) {
        QAction* action = add(view, command);
        action->setCheckable(true);
        viewGroup_->addAction(action);
    }
    view->addSeparator();
    add(view, dm_command::refresh);
    add(view, dm_command::autosave)->setCheckable(true);
    QMenu* help = menuBar_->addMenu(QString());
    add(help, dm_command::help);
    popups_ = {file, actions, view, help};
}

void KivDeviceManagerWindow::BuildAccelerators() {
    const std::pair<QKeySequence, int> keys[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_1), dm_command::short_view},
        {QKeySequence(Qt::CTRL | Qt::Key_2), dm_command::detailed_view},
        {QKeySequence(Qt::CTRL | Qt::Key_D), dm_command::sensors},
        {QKeySequence(Qt::CTRL | Qt::Key_S), dm_command::save},
        {QKeySequence(Qt::Key_Return), dm_command::properties},
        {QKeySequence(Qt::Key_Enter), dm_command::properties},
        {QKeySequence(Qt::Key_F5), dm_command::refresh},
        {QKeySequence(Qt::Key_F1), dm_command::help},
    };
    for (const auto& [key, command] : keys) {
        auto* shortcut = new QShortcut(key, this);
        connect(shortcut, &QShortcut::activated, this,
                [this, cmd = command] { dlg_->OnCommand(cmd); });
    }
    if (QAction* a = Command(dm_command::short_view))
        a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_1));
    if (QAction* a = Command(dm_command::detailed_view))
        a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_2));
    if (QAction* a = Command(dm_command::sensors))
        a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    if (QAction* a = Command(dm_command::refresh))
        a->setShortcut(QKeySequence(Qt::Key_F5));
    if (QAction* a = Command(dm_command::help))
        a->setShortcut(QKeySequence(Qt::Key_F1));
    // The shortcuts above fire them; the menu only shows the keys.
    for (int command : {dm_command::short_view, dm_command::detailed_view, dm_command::sensors,
                        dm_command::refresh, dm_command::help})
        Command(command)->setShortcutContext(Qt::WidgetShortcut);
}

bool KivDeviceManagerWindow::OnInitDialog() {
    dlg_->OnInitDialog();
    // Menu bar, toolbar, and the two views on one place below them; the
    // anchor layout keeps the bars at the top and lets the views grow.
    const int w = width();
    const int menuHeight = menuBar_->sizeHint().height();
    menuBar_->setGeometry(0, 0, w, menuHeight);
    const int barHeight = toolbar_->sizeHint().height();
    toolbar_->setGeometry(0, menuHeight, w, barHeight);
    const QRect views(0, menuHeight + barHeight, w, height() - menuHeight - barHeight);
    tree_->setGeometry(views);
    list_->setGeometry(views);
    return CAnchoredDialog::OnInitDialog();
}

void KivDeviceManagerWindow::resizeEvent(QResizeEvent* event) {
    CAnchoredDialog::resizeEvent(event);
    PlaceNotice();
}

void KivDeviceManagerWindow::ShowNotice(const std::string& text) {
    if (!notice_) {
        if (text.empty())
            return;
        notice_ = new QLabel(this);
        notice_->setObjectName("notice");
        notice_->setWordWrap(true);
        notice_->setFrameShape(QFrame::StyledPanel);
        notice_->setMargin(6);
        notice_->setTextFormat(Qt::PlainText);
    }
    notice_->setText(Q(text));
    notice_->setVisible(!text.empty());
    PlaceNotice();
}

std::string KivDeviceManagerWindow::Notice() const {
    return notice_ && !notice_->isHidden() ? notice_->text().toStdString() : std::string();
}

void KivDeviceManagerWindow::PlaceNotice() {
    if (!notice_ || !tree_ || !list_ || !toolbar_)
        return;
    const int top = toolbar_->geometry().bottom() + 1;
    const int w = width();
    const int room = std::max(0, height() - top);
    int used = 0;
    if (!notice_->isHidden()) {
        used = std::min(notice_->heightForWidth(w), room / 2);
        notice_->setGeometry(0, top, w, used);
        notice_->raise();
    }
    tree_->setGeometry(0, top + used, w, room - used);
    list_->setGeometry(0, top + used, w, room - used);
}

void KivDeviceManagerWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    dlg_->OnClose();
}

void KivDeviceManagerWindow::keyPressEvent(QKeyEvent* event) {
    // Escape does not end the main window; the menu and the close box do.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    CAnchoredDialog::keyPressEvent(event);
}

void KivDeviceManagerWindow::done(int result) {
    if (ended_)
        return;
    ended_ = true;
    // The settings take the window's size before it is hidden.
    dlg_->OnDestroy();
    CAnchoredDialog::done(result);
}

void KivDeviceManagerWindow::SetWindowTitle(const std::string& text) {
    setWindowTitle(Q(text));
}

void KivDeviceManagerWindow::SetMenuPopupText(int position, const std::string& text) {
    if (position >= 0 && position < static_cast<int>(popups_.size()))
        popups_[static_cast<std::size_t>(position)]->setTitle(Q(text));
}

void KivDeviceManagerWindow::SetMenuItemText(int command, const std::string& text) {
    if (QAction* a = Command(command))
        a->setText(Q(text));
}

void KivDeviceManagerWindow::CheckMenuItem(int command, bool checked) {
    if (QAction* a = Command(command)) {
        a->setCheckable(true);
        a->setChecked(checked);
    }
}

void KivDeviceManagerWindow::EnableCommand(int command, bool enabled) {
    if (QAction* a = Command(command))
        a->setEnabled(enabled);
    if (QAction* a = toolbar_->action(command))
        a->setEnabled(enabled);
}

void KivDeviceManagerWindow::SetToolbarButtonPressed(int command, bool pressed) {
    if (QAction* a = toolbar_->action(command))
        a->setChecked(pressed);
}

void KivDeviceManagerWindow::SetToolbarItemVisible(int index, bool visible) {
    toolbar_->set_item_visible(index, visible);
}

void KivDeviceManagerWindow::ShowProgress() {
    toolbar_->ShowProgress();
}

void KivDeviceManagerWindow::HideProgress() {
    toolbar_->HideProgress();
}

void KivDeviceManagerWindow::SetTimer(int id, int milliseconds) {
    QTimer*& timer = timers_[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] { dlg_->OnTimer(id); });
    }
    timer->start(milliseconds);
}

void KivDeviceManagerWindow::KillTimer(int id) {
    const auto it = timers_.find(id);
    if (it != timers_.end())
        it->second->stop();
}

void KivDeviceManagerWindow::ResizeWindow(int cx, int cy) {
    resize(cx, cy);
}

void KivDeviceManagerWindow::MaximizeWindow() {
    setWindowState(windowState() | Qt::WindowMaximized);
}

WindowPlacement KivDeviceManagerWindow::Placement() {
    const bool maximized = (windowState() & Qt::WindowMaximized) != 0;
    QSize size = this->size();
    if (maximized && normalGeometry().isValid())
        size = normalGeometry().size();
    return {size.width(), size.height(), maximized};
}

void KivDeviceManagerWindow::EndDialog() {
    done(QDialog::Accepted);
}

void KivDeviceManagerWindow::EndModalDialog() {
    if (!modal_)
        return;
    // What a page opened over the dialog (a question, the recorder's
    // settings) ends first, top down; its caller then returns to the dialog.
    while (auto* top = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        if (top == modal_ || !top->isVisible())
            break;
        top->reject();
        if (top->isVisible())
            break;  // it ends when its work has
    }
    if (endForClose_)
        endForClose_();
}

void KivDeviceManagerWindow::Post(std::function<void()> call) {
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void KivDeviceManagerWindow::AttachRegistry(const std::shared_ptr<velkor::factory>& registry) {
    tree_ = new CDevicesTree(registry, this);
    velkor::qt::set_control_id(tree_, kTreeId);
    list_ = new CDevicesList(registry, this);
    velkor::qt::set_control_id(list_, kListId);
    list_->hide();
    // The tree's slots first, then the list's.
    tree_->connect_registry();
    list_->connect_registry();
    // The set-up wizard follows the registry's wizard_requested by itself.
    wizard_ = std::make_unique<velkor::wizard_launcher>(registry);

    connect(tree_, &CDevicesTree::context_menu, this,
            [this](QMenu** menu) { OnContextMenu(menu); });
    connect(list_, &CDevicesList::context_menu, this,
            [this](QMenu** menu) { OnContextMenu(menu); });
    connect(tree_, &CDevicesTree::selection_changed, this,
            [this](const QString& id) { OnTreeSelection(id); });
    connect(list_, &CDevicesList::selection_changed, this,
            [this](const QString& id) { OnListSelection(id); });
    connect(tree_, &CDevicesTree::activated, this,
            [this](const QString&) { dlg_->OnDoubleClick(); });
    connect(list_, &CDevicesList::activated, this,
            [this](const QString&) { dlg_->OnDoubleClick(); });
}

void KivDeviceManagerWindow::OnTreeSelection(const QString& id) {
    if (syncing_)
        return;
    syncing_ = true;
    list_->select_id(id.toStdString());
    syncing_ = false;
}

void KivDeviceManagerWindow::OnListSelection(const QString& id) {
    if (syncing_)
        return;
    syncing_ = true;
    tree_->select_id(id.toStdString());
    syncing_ = false;
}

void KivDeviceManagerWindow::OnContextMenu(QMenu** menu) {
    contextMenu_.reset();
    *menu = nullptr;
    const auto built = dlg_->BuildContextMenu();
    if (!built)
        return;
    contextMenu_ = std::make_unique<QMenu>();
    for (const ContextMenuItem& item : built->items) {
        QAction* action = contextMenu_->addAction(Q(item.text));
        action->setEnabled(item.enabled);
        if (item.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        const int command = item.command;
        connect(action, &QAction::triggered, this, [this, command] { dlg_->OnCommand(command); });
        if (command == built->default_command) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
            contextMenu_->setDefaultAction(action);
        }
    }
    *menu = contextMenu_.get();
}

void KivDeviceManagerWindow::ShowDetailedView(bool detailed) {
    if (!tree_ || !list_)
        return;
    // The keyboard goes on in the view that is shown.
    const bool hadFocus = tree_->hasFocus() || list_->hasFocus() || focusWidget() == nullptr;
    list_->setVisible(detailed);
    tree_->setVisible(!detailed);
    if (hadFocus) {
        if (detailed)
            list_->setFocus();
        else
            tree_->setFocus();
    }
}

void KivDeviceManagerWindow::EnableViews(bool enabled) {
    if (tree_)
        tree_->setEnabled(enabled);
    if (list_)
        list_->setEnabled(enabled);
}

void KivDeviceManagerWindow::RepaintViews() {
    if (tree_)
        tree_->viewport()->update();
    if (list_)
        list_->viewport()->update();
}

std::string KivDeviceManagerWindow::SelectedObjectId() {
    return tree_ ? tree_->selected_id() : std::string();
}

void KivDeviceManagerWindow::RefreshObject(const std::string& id) {
    tree_->update_object(id);
    list_->update_object(id);
}

void KivDeviceManagerWindow::StartTreeBlink(const std::string& id) {
    tree_->start_blink(id);
}

void KivDeviceManagerWindow::StopTreeBlink(int icon) {
    tree_->stop_blink(icon);
}

int KivDeviceManagerWindow::ListRowOf(const std::string& id) {
    return list_->find_row(id);
}

void KivDeviceManagerWindow::StartListBlink(int row) {
    list_->set_blink_row(row);
    list_->start_blink();
}

void KivDeviceManagerWindow::StopListBlink(int /*row*/, int icon) {
    list_->stop_blink(icon);
}

void KivDeviceManagerWindow::SortViews() {
    ++sorts_;
    tree_->sort_all();
    list_->sort_all();
    list_->ProportionalColumns();
    if (sorted_)
        sorted_();
}

bool KivDeviceManagerWindow::RunPropertiesDialog(const std::string& id) {
    // The dialog shares the object: a purge while it runs cannot free it.
    velkor::object::ptr object;
    if (const auto& registry = dlg_->Registry()) {
        const auto held = registry->lock();
        velkor::object* found = registry->find(id);
        if (found != nullptr && found->parent() != nullptr) {
            const auto& siblings = found->parent()->children();
            if (const auto it = siblings.find(id); it != siblings.end())
                object = it->second;
        }
    }
    if (!object)
        return false;
    CPropertiesDlg dialog(object, this);
    dialog.setObjectName("properties");
    dialog.SetSaveRequest([this] { dlg_->OnTabApply(); });
    return RunModal(dialog, [&dialog] { dialog.EndForClose(); }) == QDialog::Accepted;
}

int KivDeviceManagerWindow::RunModal(QDialog& dialog, std::function<void()> endForClose) {
    modal_ = &dialog;
    endForClose_ = std::move(endForClose);
    const int result = dialog.exec();
    modal_ = nullptr;
    endForClose_ = nullptr;
    return result;
}

void KivDeviceManagerWindow::RunSettingsDialog() {
    CSettingsDlg dialog(this);
    dialog.setObjectName("settings");
    RunModal(dialog, [&dialog] { dialog.reject(); });
}

void KivDeviceManagerWindow::RunSensorsDialog(const std::string& path) {
    CSensorsDlg dialog(path, this);
    // An OK that saved nothing (a damaged database left in place, its copy
    // named) is said in the dialog and in the program's log.
    dialog.SetLog([](const std::string& text) {
        std::fprintf(stderr, "KivDeviceManager: %s\n", text.c_str());
    });
    RunModal(dialog, [&dialog] { dialog.reject(); });
}

bool KivDeviceManagerWindow::OpenHelp(const std::string& target) {
    // $VELKOR_HELP_VIEWER, else the desktop's opener.
    const char* viewer = std::getenv("VELKOR_HELP_VIEWER");
    const QString program = viewer && *viewer ? QString::fromLocal8Bit(viewer) : "xdg-open";
    if (QStandardPaths::findExecutable(program).isEmpty() && !QFileInfo(program).isExecutable())
        return false;
    return QProcess::startDetached(program, {Q(target)});
}

void KivDeviceManagerWindow::ReportError(const std::string& text) {
    // The program's error output has the reason of a failed save already, in
    // its own words.
    auto* box =
        new QMessageBox(QMessageBox::Warning, windowTitle(), Q(text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("saveFailed");
    box->open();
}
