#include "serviceapp/mainwindow/KivNxxxServiceWorkDlg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>

#include "buscore/records/TimeUtils.h"
#include "serviceapp/settings/SettingsFile.h"

namespace {

using Self = CKivNxxxServiceWorkDlg;
namespace M = OperationModes;

const char kTitle[] = "Сервисная работа с KivNxxx";
const char kNotActive[] = " (не задейств.)";
const char kAbortText[] = "Прервать";
// The prefix of a log line up to its closing bracket: what the lines sort by.
constexpr std::size_t kLogStampLength = 25;

struct ColumnSpec {
    const char* heading;
    int format;
    int width;
};
const ColumnSpec kTreeColumns[] = {
    {"     Имя устройства", 0, 150},  // room for the check-all box
    {"Адрес", 0, 50},
    {"Серийный номер", 0, 150},
    {"Скорость, бит/с", 0, 66},
    {"Версия ПО", 0, 66},
    {"Примечание", 0, 250},
    {"Состояние", 2, 150},
};
constexpr int kStateColumn = 6;
const ColumnSpec kErrorColumns[] = {
    {"№", 0, 50},
    {"Код ошибки", 0, 80},
    {"Время ошибки", 0, 120},
    {"Ошибка", 0, 400},
};

// Control, layout kind and edge flags, in the order they are registered.
struct LayoutEntry {
    int control;
    unsigned kind;
    int flags;
};
const LayoutEntry kLayout[] = {
    {Self::kUpdateLabel, AnchorTopLeft, 3},
    {Self::kUpdateSource, AnchorTopLeft, 7},
    {Self::kChooseUpdateFolder, AnchorRight, 6},
    {Self::kDeviceTree, Proportional, 12},
    {Self::kProgress, AnchorBottom, 12},
    {Self::kInfoGroup, AnchorBottom, 12},
    {Self::kErrorList, AnchorBottom, 12},
    {Self::kDeviceTitle, AnchorBottom, 0},
    {Self::kLog, AnchorBottom, 12},
    {Self::kSearch, AnchorBottomRight, 0},
    {Self::kAbort, AnchorBottomRight, 0},
    {Self::kRs485Init, AnchorBottomRight, 0},
    {Self::kReadErrors, AnchorBottomRight, 0},
    {Self::kUpdate, AnchorBottomRight, 0},
    {Self::kStatusBar, AnchorBottom, 12},
};

const int kActionButtons[] = {Self::kSearch, Self::kRs485Init, Self::kReadErrors, Self::kUpdate};

bool IsUsbConverter(std::int32_t type) {
    return type == DeviceTypes::UsbCan || type == DeviceTypes::UsbRs485;
}
bool IsRs485Converter(std::int32_t type) {
    return type == DeviceTypes::UsbRs485 || type == DeviceTypes::EthernetRs485;
}
bool IsCanConverter(std::int32_t type) {
    return type == DeviceTypes::UsbCan || type == DeviceTypes::EthernetCan;
}

std::string Unsigned(std::uint64_t v) {
    return std::to_string(v);
}

std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string VersionCell(const DeviceVersionInfo& version, std::int64_t buildTime) {
    std::string cell = Unsigned(version.major) + "." + Unsigned(version.minor);
    if (buildTime > 0) {
        const std::time_t t = static_cast<std::time_t>(buildTime);
        std::tm local{};
        char text[32];
        if (localtime_r(&t, &local) != nullptr &&
            std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local) > 0)
            cell += std::string(" (") + text + ")";
    }
    return cell;
}

// The user's data folder of the suite.
std::string DefaultDataRoot() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/velkor";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share/velkor";
    return {};
}

}  // namespace

CKivNxxxServiceWorkDlg::CKivNxxxServiceWorkDlg(IServiceWorkView& view)
    : CKivNxxxServiceWorkDlg(view, Options()) {}

CKivNxxxServiceWorkDlg::CKivNxxxServiceWorkDlg(IServiceWorkView& view, Options options)
    : view_(view), options_(std::move(options)), keys_(&view) {}

CKivNxxxServiceWorkDlg::~CKivNxxxServiceWorkDlg() {
    OnDestroy();
}

std::vector<std::string> CKivNxxxServiceWorkDlg::TextsOf(int item) {
    switch (item) {
        case kUpdateLabel:
            return {"Директория обновления ПО"};
        case kInfoGroup:
            return {"Информация по выбранному устройству"};
        case kDeviceTitle:
            return {"Устройство не выбрано"};
        case kChooseUpdateFolder:
            return {". . ."};
        case kSearch:
            return {"Поиск устройств"};
        case kRs485Init:
            return {"Инициализация устройств"};
        case kReadErrors:
            return {"Чтение ошибок"};
        case kUpdate:
            return {"Обновление ПО"};
        case kAbort:
            return {kAbortText,
                    "Прервать поиск",
                    "Прервать чтение",
                    "Прервать обновление",
                    "Прервать процесс",
                    "Прервать рестарт",
                    "Прервать инициализацию",
                    "Остановить диагностику",
                    "Остановить OPC-сервер"};
        default:
            return {};
    }
}

// ---- start and end ----

bool CKivNxxxServiceWorkDlg::OnInitDialog() {
    CreateWorkFolder();
    // Before any connection type is served: a type switched off is never opened.
    LoadSettingsFile();
    view_.SetWindowTitle(kTitle);
    InsertColumns();
    for (int id : {kUpdateLabel, kInfoGroup, kSearch, kRs485Init, kReadErrors, kUpdate})
        view_.SetItemText(id, TextsOf(id).front());
    view_.SetItemText(kAbort, kAbortText);
    view_.EnableItem(kAbort, false);
    view_.CreateStatusBar();
    RegisterLayout();

    // The menu marks of the settings read.
    view_.CheckMenuRadioItem(
        kCmdBaud19200, kCmdBaud57600,
        settings_.HiddenProtocolBaudRate == 19200 ? kCmdBaud19200 : kCmdBaud57600);
    const std::uint8_t switches[] = {settings_.UsbRs485Work, settings_.UsbCanWork,
                                     settings_.EthernetRs485Work, settings_.EthernetCanWork,
                                     settings_.ComPortWork};
    for (int id = kCmdUsbRs485Work; id <= kCmdComPortWork; ++id)
        view_.CheckMenuItem(id, switches[id - kCmdUsbRs485Work] != 0);
    view_.CheckMenuItem(kCmdStartAsOpcServer, settings_.StartAsOpcServer != 0);
    StartUpdateSource();

    facade_ = options_.makeFacade ? options_.makeFacade() : std::make_unique<CModbusWorkFacade>();
    if (!facade_ || facade_->Start() != 0) {
        facade_.reset();
        return false;
    }
    for (std::int32_t type : EnabledConnectionTypes(settings_))
        facade_->AddWork(type);
    // The actions wait for the first lines (PollDevices).
    DisableActionButtons();
    view_.SetTimer(kTimerPollDevices, 1000);
    view_.SetTimer(kTimerPollLog, 100);
    return true;
}

void CKivNxxxServiceWorkDlg::CreateWorkFolder() {
    workFolder_.clear();
    const std::string root = options_.dataRoot.empty() ? DefaultDataRoot() : options_.dataRoot;
    if (root.empty())
        return;
    const std::string folder = root + "/KivNxxxServiceWork/";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (std::filesystem::is_directory(folder, ec))
        workFolder_ = folder;
}

void CKivNxxxServiceWorkDlg::InsertColumns() {
    int i = 0;
    for (const ColumnSpec& c : kTreeColumns)
        view_.InsertTreeColumn(i++, c.heading, c.format, c.width);
    i = 0;
    for (const ColumnSpec& c : kErrorColumns)
        view_.InsertErrorColumn(i++, c.heading, c.width);
}

void CKivNxxxServiceWorkDlg::RegisterLayout() {
    layout_ = std::make_unique<CAutoScaleXY>();
    IScaleWindow& window = view_.LayoutWindow();
    layout_->Attach(window);
    for (const LayoutEntry& e : kLayout)
        layout_->Add(e.control, e.kind, e.flags);
    layout_->CaptureProportions();
    int cx = 0;
    int cy = 0;
    window.GetClientSize(cx, cy);
    layout_->OnSize(cx, cy);
}

void CKivNxxxServiceWorkDlg::OnSize(int cx, int cy) {
    if (layout_)
        layout_->OnSize(cx, cy);
}

bool CKivNxxxServiceWorkDlg::OnClose() {
    if (!M::WritesDevices(mode_))
        return true;
    const char* text =
        "Идёт запись конфигурации в устройства. Прервать запись и закрыть программу?";
    if (mode_ == M::FirmwareUpdate)
        text = "Идёт запись ПО во флеш-память устройств. Прервать обновление и закрыть программу?";
    else if (mode_ == M::AddressInit)
        text = "Идёт запись адресов в устройства. Прервать инициализацию и закрыть программу?";
    return view_.AskYesNo(kTitle, text);
}

void CKivNxxxServiceWorkDlg::OnDestroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    view_.KillTimer(kTimerPollDevices);
    view_.KillTimer(kTimerPollLog);
    view_.KillTimer(kTimerOperation);
    for (auto& [master, entry] : diagnosticWindows_)
        HideDiagnosticWindow(master);
    CloseOpcWindow();
    layout_.reset();
    ClearSlaveLists();
    masters_.clear();
    if (facade_) {
        facade_->Stop();
        facade_.reset();
    }
    SaveSettingsFile();
    notes_.reset();
    updateSource_.reset();
}

// ---- settings and the update source ----

void CKivNxxxServiceWorkDlg::Report(const std::string& text) {
    LogEntry entry;
    GetSystemTimeNow(entry.time);
    entry.text = text;
    AppendLogLine(entry);
}

void CKivNxxxServiceWorkDlg::LoadSettingsFile() {
    settings_ = DefaultServiceSettings();
    for (const std::string& message :
         LoadSettings(SettingsFilePath(workFolder_), settings_, connectFlags_))
        Report(message);
}

void CKivNxxxServiceWorkDlg::SaveSettingsFile() {
    const std::string file = SettingsFilePath(workFolder_);
    if (!file.empty() && !SaveSettings(file, settings_, connectFlags_))
        std::fprintf(stderr, "KivNxxxServiceWork: настройки не сохранены в %s\n", file.c_str());
}

void CKivNxxxServiceWorkDlg::StartUpdateSource() {
    UpdateSourceOptions options = options_.update;
    options.serverUrl = settings_.UpdateServerUrl;
    updateSource_ = std::make_unique<CUpdateSource>(std::move(options));
    updateSourceState_ = updateSource_->Decide(options_.localWork, settings_.UpdatePath);
    downloadsSeen_ = 0;
    if (options_.firmwareSearch)
        notes_ = std::make_unique<CUpdateNotes>(*updateSource_, options_.firmwareSearch);
    ShowUpdateSource();
}

void CKivNxxxServiceWorkDlg::ShowUpdateSource() {
    if (!updateSource_)
        return;
    const UpdateSourceView shown = updateSource_->Show(settings_.UpdatePath);
    view_.SetItemText(kUpdateSource, shown.text);
    view_.EnableItem(kChooseUpdateFolder, shown.chooseFolderEnabled);
    if (!shown.updateEnabled)
        view_.EnableItem(kUpdate, false);
}

std::string CKivNxxxServiceWorkDlg::EffectiveUpdatePath() const {
    return updateSource_ ? updateSource_->EffectivePath() : settings_.UpdatePath;
}

void CKivNxxxServiceWorkDlg::ApplySettings(const ServiceSettings& wanted) {
    AppliedSettings applied = ::ApplySettings(settings_, wanted);
    settings_ = std::move(applied.settings);
    for (const SettingsAction& action : applied.actions) {
        switch (action.kind) {
            case SettingsAction::ShowUpdateSource:
                ShowUpdateSource();
                break;
            case SettingsAction::RebuildDeviceTree:
                RebuildDeviceTree();
                break;
            case SettingsAction::RadioCheck:
                view_.CheckMenuRadioItem(kCmdBaud19200, kCmdBaud57600, action.id);
                break;
            case SettingsAction::SetMenuCheck:
                view_.CheckMenuItem(action.id, action.on);
                break;
            case SettingsAction::AddWork:
                if (facade_)
                    facade_->AddWork(action.type);
                break;
            case SettingsAction::RemoveWork:
                if (facade_)
                    facade_->RemoveWork(action.type);
                break;
            case SettingsAction::Refused:
                view_.ShowMessage(kTitle, action.message);
                break;
        }
    }
}

void CKivNxxxServiceWorkDlg::ChooseUpdateFolder() {
    if (updateSourceState_ != UpdateSourceStates::Folder &&
        updateSourceState_ != UpdateSourceStates::Local)
        return;
    const std::optional<std::string> folder =
        view_.ChooseFolder("Выбор директории обновления", settings_.UpdatePath);
    if (!folder || folder->empty())
        return;
    ServiceSettings wanted = settings_;
    wanted.UpdatePath = folder->back() == '/' ? *folder : *folder + '/';
    ApplySettings(wanted);
}

// ---- commands and messages ----

void CKivNxxxServiceWorkDlg::OnCommand(int id) {
    if (id >= kCmdWindowFirst && id <= kCmdWindowLast) {
        OnWindowListCommand(id);
        return;
    }
    switch (id) {
        case kSearch:
            if (mode_ == M::Idle)
                StartSearch(M::Search);
            break;
        case kAbort:
            if (mode_ != M::Idle)
                AbortOperation();
            break;
        case kChooseUpdateFolder:
            ChooseUpdateFolder();
            break;
        case kCmdBaud19200:
        case kCmdBaud57600:
        case kCmdRestoreDefaults:
        case kCmdUsbRs485Work:
        case kCmdUsbCanWork:
        case kCmdEthernetRs485Work:
        case kCmdEthernetCanWork:
        case kCmdComPortWork:
            // The settings popup is off while an operation runs.
            if (mode_ != M::Idle)
                break;
            [[fallthrough]];
        case kCmdStartAsOpcServer:
            if (const auto wanted = SettingsForCommand(settings_, id))
                ApplySettings(*wanted);
            break;
        case kCmdExit:
            if (OnClose())
                view_.EndDialog();
            break;
        default:
            break;
    }
}

void CKivNxxxServiceWorkDlg::OnTimer(int id) {
    if (!facade_)
        return;
    switch (id) {
        case kTimerPollDevices:
            PollDevices();
            break;
        case kTimerPollLog:
            PollLog();
            break;
        case kTimerOperation:
            OnOperationTick();
            break;
        default:
            break;
    }
}

long CKivNxxxServiceWorkDlg::OnDiagnosticWindowClosed(const DeviceIdentity& closed) {
    if (diagnosticWindows_.count(closed))
        HideDiagnosticWindow(closed);
    // A message that arrives after its run has ended must not end the next one.
    if (!M::IsDiagnostics(mode_))
        return 0;
    const bool anyShown = std::any_of(diagnosticWindows_.begin(), diagnosticWindows_.end(),
                                      [](const auto& e) { return e.second.shown; });
    if (!anyShown)
        AbortOperation();
    return 0;
}

long CKivNxxxServiceWorkDlg::OnOpcDialogClosed() {
    CloseOpcWindow();
    if (mode_ == M::OpcServer)
        AbortOperation();
    return 0;
}

void CKivNxxxServiceWorkDlg::CloseOpcWindow() {
    if (opcWindow_) {
        opcWindow_->Close();
        opcWindow_.reset();
    }
}

// ---- polls ----

void CKivNxxxServiceWorkDlg::PollDevices() {
    std::uint32_t count = 0;
    if (!facade_ || facade_->GetMasterCount(count) != 0)
        return;
    if (count != masters_.size()) {
        bool search = false;
        if (masters_.empty()) {
            view_.EnableItem(kSearch, true);
            search = true;
        } else if (count == 0) {
            DisableActionButtons();
        }
        SyncMasters();
        RebuildDeviceTree();
        if (search)
            StartSearch(M::Search);
        return;
    }
    bool changed = false;
    for (const auto& [master, slaves] : masters_) {
        std::uint8_t flag = 0;
        facade_->TakeActivationChanged(master, flag);
        changed = changed || flag != 0;
    }
    if (changed) {
        SyncMasters();
        RebuildDeviceTree();
        return;
    }
    // Firmware files fetched since: the notes change.
    if (updateSource_ && updateSource_->CompletedDownloads() != downloadsSeen_) {
        downloadsSeen_ = updateSource_->CompletedDownloads();
        RebuildDeviceTree();
    }
}

void CKivNxxxServiceWorkDlg::PollLog() {
    std::vector<LogEntry> lines;
    if (!facade_ || facade_->TakeLog(lines) != 0)
        return;
    for (const LogEntry& line : lines)
        AppendLogLine(line);
    if (!lines.empty() && !logLines_.empty())
        view_.SelectLogLine(logLines_.size() - 1);
}

std::string CKivNxxxServiceWorkDlg::FormatLogLine(const LogEntry& entry) {
    const auto& t = entry.time;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04u.%02u.%02u %02u:%02u:%02u.%03u] - ", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return stamp + entry.text;
}

void CKivNxxxServiceWorkDlg::AppendLogLine(const LogEntry& entry) {
    std::string line = FormatLogLine(entry);
    // Time order by the stamp; lines of one stamp stay in the order they came.
    const auto stampOf = [](const std::string& s) {
        return std::string_view(s).substr(0, kLogStampLength);
    };
    const auto at = std::upper_bound(
        logLines_.begin(), logLines_.end(), line,
        [&](const std::string& a, const std::string& b) { return stampOf(a) < stampOf(b); });
    const auto index = static_cast<std::size_t>(std::distance(logLines_.begin(), at));
    logLines_.insert(at, line);
    view_.InsertLogLine(index, line);
    if (logLines_.size() > kMaxLogLines) {
        const std::size_t drop = logLines_.size() - kMaxLogLines;
        logLines_.erase(logLines_.begin(), logLines_.begin() + static_cast<std::ptrdiff_t>(drop));
        view_.RemoveFirstLogLines(drop);
    }
}

// ---- lines and the tree ----

void CKivNxxxServiceWorkDlg::SetConnectFlag(const DeviceIdentity& master, bool connect) {
    connectFlags_[master] = connect;
}

void CKivNxxxServiceWorkDlg::ClearSlaveLists() {
    for (auto& [master, slaves] : masters_)
        slaves.clear();
}

void CKivNxxxServiceWorkDlg::SyncMasters() {
    ClearSlaveLists();
    masters_.clear();
    std::vector<DeviceIdentity> masters;
    std::uint32_t count = 0;
    if (!facade_ || facade_->GetMasters(masters, count) != 0 || count == 0)
        return;
    masters.resize(std::min<std::size_t>(masters.size(), count));
    for (const DeviceIdentity& master : masters) {
        std::uint8_t active = 0;
        if (facade_->IsMasterActive(master, active) == 0) {
            const auto flag = connectFlags_.find(master);
            if (flag == connectFlags_.end()) {
                // New USB converters are connected; other lines keep their state.
                bool connect = active != 0;
                if (IsUsbConverter(master.type) && active == 0) {
                    connect = true;
                    facade_->OpenMaster(master);
                }
                connectFlags_[master] = connect;
            } else if (active != 0 && !flag->second) {
                if (mode_ == M::OpcServer)
                    flag->second = true;  // the server keeps what it publishes
                else
                    facade_->CloseMaster(master);
            } else if (active == 0 && flag->second) {
                facade_->OpenMaster(master);
            }
        }
        std::vector<DeviceIdentity>& list = masters_[master];
        std::vector<DeviceIdentity> slaves;
        if (facade_->GetSlaves(master, slaves) != 0 || slaves.empty())
            continue;
        std::vector<std::pair<std::uint8_t, DeviceIdentity>> byAddress;
        for (const DeviceIdentity& slave : slaves) {
            std::uint8_t address = 0;
            facade_->GetDeviceFirstBusAddress(slave, address);
            byAddress.emplace_back(address, slave);
        }
        std::stable_sort(byAddress.begin(), byAddress.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : byAddress)
            list.push_back(entry.second);
    }
}

std::map<DeviceIdentity, bool> CKivNxxxServiceWorkDlg::CollectCheckStates() {
    std::set<DeviceIdentity> known;
    for (const auto& [master, slaves] : masters_) {
        known.insert(master);
        known.insert(slaves.begin(), slaves.end());
    }
    std::map<DeviceIdentity, bool> checks;
    for (TreeRow row = view_.NextTreeRow(0); row != 0; row = view_.NextTreeRow(row)) {
        const DeviceIdentity key = keys_.GetKey(row);
        if (known.count(key) != 0)
            checks[key] = view_.IsTreeRowChecked(row);
    }
    return checks;
}

void CKivNxxxServiceWorkDlg::RebuildDeviceTree() {
    if (notes_)
        notes_->BeginRebuild();
    const std::map<DeviceIdentity, bool> checks = CollectCheckStates();
    view_.DeleteAllTreeRows();
    for (const auto& [master, slaves] : masters_) {
        const TreeRow row = AddMasterRow(master, checks);
        for (const DeviceIdentity& slave : slaves)
            AddDeviceRow(row, master, slave, checks);
        view_.ExpandTreeRow(row);
    }
}

std::string CKivNxxxServiceWorkDlg::RowCellsOf(const DeviceIdentity& identity,
                                               const DeviceIdentity& master, bool isMaster,
                                               bool active) {
    std::string name;
    facade_->GetDeviceName(identity, name);
    std::string addresses;
    if (isMaster) {
        if (!active)
            name += kNotActive;
        addresses = IsCanConverter(identity.type) ? "1" : "-";
    } else {
        std::vector<std::string> channels;
        if (facade_->GetDeviceChannelNames(identity, channels) == 0 && !channels.empty()) {
            name += " (";
            for (std::size_t i = 0; i < channels.size(); ++i)
                name += (i ? ", " : "") + channels[i];
            name += ")";
        }
        std::vector<std::uint8_t> list;
        facade_->GetDeviceBusAddresses(identity, list);
        for (std::size_t i = 0; i < list.size(); ++i)
            addresses += (i ? ", " : "") + Unsigned(list[i]);
    }
    std::int32_t baud = 0;
    facade_->GetDeviceBaudRate(identity, baud);
    std::string speed = Unsigned(static_cast<std::uint32_t>(baud));
    if (IsRs485Converter(master.type) && (!isMaster || active)) {
        std::uint8_t parity = 255;
        facade_->GetDeviceParity(identity, parity);
        speed += " (" + Unsigned(parity) + ")";
    }
    DeviceVersionInfo version;
    facade_->GetDeviceVersion(identity, version);
    std::int64_t built = 0;
    facade_->GetDeviceBuildTime(identity, built);
    const std::string note = notes_ ? notes_->NoteFor(version, !isMaster) : std::string();
    // Cells 0 to 6; the state (6) is filled during operations.
    std::string cells;
    for (const std::string& cell : {name, addresses, TreeKeyAccessor::FormatSerial(identity.serial),
                                    speed, VersionCell(version, built), note, std::string()})
        cells += cell + '\t';
    return cells;
}

TreeRow CKivNxxxServiceWorkDlg::AddMasterRow(const DeviceIdentity& master,
                                             const std::map<DeviceIdentity, bool>& checks) {
    std::uint8_t active = 0;
    facade_->IsMasterActive(master, active);
    const TreeRow row = view_.InsertTreeRow(0, RowCellsOf(master, master, true, active != 0));
    keys_.SetKey(row, master);
    const auto check = checks.find(master);
    view_.SetTreeRowChecked(row, check == checks.end() || check->second);
    return row;
}

void CKivNxxxServiceWorkDlg::AddDeviceRow(TreeRow parent, const DeviceIdentity& master,
                                          const DeviceIdentity& device,
                                          const std::map<DeviceIdentity, bool>& checks) {
    const TreeRow row = view_.InsertTreeRow(parent, RowCellsOf(device, master, false, true));
    keys_.SetKey(row, device);
    const auto check = checks.find(device);
    view_.SetTreeRowChecked(row, check == checks.end() || check->second);
}

void CKivNxxxServiceWorkDlg::DisableActionButtons() {
    for (int id : kActionButtons)
        view_.EnableItem(id, false);
}

// ---- operations ----

void CKivNxxxServiceWorkDlg::BeginOperation(OperationMode mode) {
    view_.SetProgressRange(0, 100);
    view_.SetProgressPos(0);
    DisableActionButtons();
    view_.EnableItem(kAbort, true);
    view_.EnableMenuPopup(kPopupSettings, false);
    view_.EnableMenuPopup(kPopupActions, false);
    ClearProgressCells();
    mode_ = mode;
    view_.SetTimer(kTimerOperation, 100);
}

void CKivNxxxServiceWorkDlg::ClearProgressCells() {
    for (TreeRow row = view_.NextTreeRow(0); row != 0; row = view_.NextTreeRow(row))
        view_.SetTreeCell(row, kStateColumn, {});
}

void CKivNxxxServiceWorkDlg::OnOperationTick() {
    const bool running = std::any_of(masters_.begin(), masters_.end(), [this](const auto& m) {
        std::uint8_t state = 0;
        return facade_->GetProcessState(m.first, state) == 0 && state == 2;
    });
    if (!running) {
        if (mode_ != M::OpcServer)
            EndOperation(false);
        return;
    }
    std::uint32_t percent = 0;
    facade_->GetProgress(percent);
    view_.SetProgressText(Unsigned(percent) + "%");
    view_.SetProgressPos(static_cast<int>(std::min<std::uint32_t>(percent, 100)));
    for (TreeRow row = view_.NextTreeRow(0); row != 0; row = view_.NextTreeRow(row))
        UpdateDeviceProgress(row);
}

void CKivNxxxServiceWorkDlg::UpdateDeviceProgress(TreeRow row) {
    const DeviceIdentity key = keys_.GetKey(row);
    if (std::find(operationIds_.begin(), operationIds_.end(), key) == operationIds_.end())
        return;
    std::int32_t percent = 0;
    if (facade_->GetDeviceProgress(key, percent) != 0)
        percent = 100;
    const std::string text =
        percent == 0 ? "Ожидание..." : Unsigned(static_cast<std::uint32_t>(percent)) + "%";
    if (view_.GetTreeCell(row, kStateColumn) != text)
        view_.SetTreeCell(row, kStateColumn, text);
}

void CKivNxxxServiceWorkDlg::EndOperation(bool interrupted) {
    (void)interrupted;  // the follow-ups of the search do not depend on it
    view_.SetStatusText({});
    for (int id : {kSearch, kRs485Init, kReadErrors})
        view_.EnableItem(id, true);
    view_.EnableItem(kUpdate, updateSourceState_ != 3);
    view_.SetItemText(kAbort, kAbortText);
    view_.EnableItem(kAbort, false);
    view_.EnableMenuPopup(kPopupSettings, true);
    view_.EnableMenuPopup(kPopupActions, true);
    view_.EnableMenuPopup(kPopupWindows, false);
    view_.KillTimer(kTimerOperation);
    view_.SetProgressText({});
    view_.SetProgressRange(0, 100);
    view_.SetProgressPos(0);
    ClearProgressCells();
    const OperationMode mode = mode_;
    mode_ = M::Idle;
    if (mode == M::Search || mode == M::SearchAfterRestart || mode == M::SearchAfterInit) {
        AfterSearch();
    } else if (M::IsDiagnostics(mode)) {
        for (auto& [master, entry] : diagnosticWindows_)
            HideDiagnosticWindow(master);
        diagnosticWindows_.clear();
    } else if (mode == M::OpcServer) {
        CloseOpcWindow();
    }
}

void CKivNxxxServiceWorkDlg::AfterSearch() {
    SyncMasters();
    RebuildDeviceTree();
    for (const DeviceIdentity& master : operationIds_)
        facade_->RestoreBaudRate(master);
    // A copy: the handler may replace itself.
    if (const auto handler = onSearchEnded_)
        handler();
}

void CKivNxxxServiceWorkDlg::AbortOperation() {
    if (facade_) {
        for (const auto& [master, slaves] : masters_)
            facade_->InterruptProcess(master);
    }
    EndOperation(true);
}

void CKivNxxxServiceWorkDlg::StartSearch(OperationMode mode) {
    if (mode_ != M::Idle || !facade_)
        return;
    ClearSlaveLists();
    operationIds_.clear();
    for (const auto& [master, slaves] : masters_) {
        operationIds_.push_back(master);
        facade_->StartSlaveSearch(master);
    }
    view_.SetStatusText("Поиск устройств...");
    view_.SetItemText(kAbort, "Прервать поиск");
    BeginOperation(mode);
}

// ---- diagnostics windows ----

void CKivNxxxServiceWorkDlg::AddDiagnosticWindowEntry(const DeviceIdentity& master) {
    diagnosticWindows_.try_emplace(master);
}

void CKivNxxxServiceWorkDlg::ShowDiagnosticWindow(const DeviceIdentity& master) {
    const auto it = diagnosticWindows_.find(master);
    if (it == diagnosticWindows_.end() || it->second.shown)
        return;
    it->second.shown = true;
    if (!it->second.window)
        it->second.window = view_.CreateDiagnosticWindow(mode_, master);
    if (it->second.window)
        it->second.window->Show();
    const auto index = std::distance(diagnosticWindows_.begin(), it);
    view_.CheckMenuItem(kCmdWindowFirst + static_cast<int>(index), true);
}

void CKivNxxxServiceWorkDlg::HideDiagnosticWindow(const DeviceIdentity& master) {
    const auto it = diagnosticWindows_.find(master);
    if (it == diagnosticWindows_.end())
        return;
    it->second.shown = false;
    if (it->second.window) {
        it->second.window->Close();
        it->second.window.reset();
    }
    const auto index = std::distance(diagnosticWindows_.begin(), it);
    view_.CheckMenuItem(kCmdWindowFirst + static_cast<int>(index), false);
}

void CKivNxxxServiceWorkDlg::RebuildWindowMenu() {
    view_.EnableMenuPopup(kPopupWindows, true);
    std::vector<std::pair<int, std::string>> items;
    if (mode_ == M::NetSyncDiagnostics) {
        items.emplace_back(kCmdWindowFirst, "Окно диагностики синхронизации сети");
    } else if (M::IsDiagnostics(mode_) && facade_) {
        int index = 0;
        for (const auto& [master, entry] : diagnosticWindows_) {
            std::uint8_t kind = 0;
            facade_->GetProcessKind(master, kind);
            // Each item keeps its entry's place, so its command and mark name that entry.
            if (kind == 10 || kind == 11 || kind == 13) {
                std::string name;
                facade_->GetDeviceName(master, name);
                items.emplace_back(kCmdWindowFirst + index,
                                   "Окно диагностики - " + name + " № " + Hex(master.serial));
            }
            ++index;
        }
    }
    view_.SetWindowListItems(items);
}

void CKivNxxxServiceWorkDlg::OnWindowListCommand(int id) {
    const auto index = static_cast<std::size_t>(id - kCmdWindowFirst);
    if (index >= diagnosticWindows_.size())
        return;
    const auto it = std::next(diagnosticWindows_.begin(), static_cast<std::ptrdiff_t>(index));
    const DeviceIdentity master = it->first;
    if (it->second.shown)
        HideDiagnosticWindow(master);
    else
        ShowDiagnosticWindow(master);
}
