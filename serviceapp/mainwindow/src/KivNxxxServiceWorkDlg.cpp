/*
 * Drives the main window of the service program through the abstract IServiceWorkView. At start it
 * reads the settings file, builds columns, menus and layout, and starts the bus facade with work
 * for each connection type the settings enable. It then polls the lines every second and the log
 * every 100 ms. Lines and their devices are mirrored in masters_ and in the tree, whose rows map
 * back to a LineDevice through keys_. Each user action starts one operation mode through
 * BeginOperation. The operation tick ends it when the processes stop, and RunFollowUp then chains
 * the next step: searches, firmware update, restart, and writing back the configurations held in
 * pending_.
 */
#include "serviceapp/mainwindow/KivNxxxServiceWorkDlg.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "buscore/config/ConfigFile.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/TimeUtils.h"
#include "serviceapp/settings/SettingsFile.h"
#include "serviceapp/tree/DeviceCommands.h"
#include "serviceapp/tree/OperationSteps.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace {

using Self = CKivNxxxServiceWorkDlg;
namespace M = OperationModes;
namespace C = DeviceCommands;

// The connection types whose work the settings switch on and off: the
// type's code, whether the settings let it work, and its name in the log.
struct WorkType {
    std::int32_t type;
    std::uint8_t on;
    const char* name;
};
// Built anew from the current settings on each call, so a switch changed in this run is seen by
// the next message; the order here is the order the switched-off names are listed in
// TellWhenNoSearchBegins.
std::vector<WorkType> WorkTypes(const ServiceSettings& s) {
    return {{8, s.UsbRs485Work, "USB-RS485 (KivN106)"},
            {6, s.UsbCanWork, "USB-CAN (KivN104)"},
            {46, s.EthernetRs485Work, "Ethernet-RS485 (KivN130)"},
            {25, s.EthernetCanWork, "Ethernet-CAN (KivN119)"},
            {1000, s.ComPortWork, "COM порт"}};
}

// Serves as the window title and as the caption of every message box and yes/no question the
// dialog shows.
const char kTitle[] = "Сервисная работа с KivNxxx";
// Appended to the name cell of a line row whose master is not active (RowCellsOf).
const char kNotActive[] = " (не задейств.)";
// The abort button's idle text: set at start, restored by EndOperation, and first in
// TextsOf(kAbort).
const char kAbortText[] = "Прервать";
// The prefix of a log line up to its closing bracket: what the lines sort by.
constexpr std::size_t kLogStampLength = 25;

// Heading, format code passed to the view unchanged, and width of one list column.
struct ColumnSpec {
    const char* heading;
    int format;
    int width;
};
// Tree columns in display order; the array index is the column index given to InsertTreeColumn,
// which kStateColumn and the tab-separated cells from RowCellsOf follow.
const ColumnSpec kTreeColumns[] = {
    {"     Имя устройства", 0, 150},  // room for the check-all box
    {"Адрес", 0, 50},
    {"Серийный номер", 0, 150},
    {"Скорость, бит/с", 0, 66},
    {"Версия ПО", 0, 66},
    {"Примечание", 0, 250},
    {"Состояние", 2, 150},
};
// Index of the last tree column, where UpdateDeviceProgress writes per-row progress and
// ClearProgressCells blanks it.
constexpr int kStateColumn = 6;
// Error list columns, filled by ShowDeviceInfo in this order: entry number, code, local time,
// text.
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
// Added one by one by RegisterLayout before the proportions are captured; the kind and the flags
// reach CAutoScaleXY unchanged.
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

// Disabled together while an operation runs or no line is present; kAbort is enabled and disabled
// on its own by BeginOperation and EndOperation.
const int kActionButtons[] = {Self::kSearch, Self::kRs485Init, Self::kReadErrors, Self::kUpdate};

// A USB converter seen for the first time is opened automatically by SyncMasters, unlike other
// lines.
bool IsUsbConverter(std::int32_t type) {
    return type == DeviceTypes::UsbCan || type == DeviceTypes::UsbRs485;
}
// RS-485 lines show parity next to their rate, and they alone take part in rate stepping and in
// line-setting alignment.
bool IsRs485Converter(std::int32_t type) {
    return type == DeviceTypes::UsbRs485 || type == DeviceTypes::EthernetRs485;
}
// A CAN converter's own row shows address "1" in the address column; other line rows show "-".
bool IsCanConverter(std::int32_t type) {
    return type == DeviceTypes::UsbCan || type == DeviceTypes::EthernetCan;
}

// A line's own row and entry.
LineDevice OwnEntry(const DeviceIdentity& line) {
    // A line row uses the line as both its line and its device; Holds, CollectChecked and the
    // context menu tell line rows from device rows by this equality.
    return {line, line};
}

// A line's name as one folder of a path: a converter's name comes from the
// converter, so a '/' or a control character in it is no path of its own.
std::string FolderNameOf(std::string name) {
    // Each '/' and each byte below 0x20 becomes '_', e.g. "USB/1" gives "USB_1".
    for (char& c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    }
    // An empty name or a dot name would name no folder, the same one or the parent: the prefix
    // gives "_", "_." or "_..".
    if (name.empty() || name == "." || name == "..")
        name = "_" + name;
    return name;
}

std::string Unsigned(std::uint64_t v) {
    return std::to_string(v);
}

// Lower-case hex without a prefix; 24 bytes hold the 16 digits of any 64-bit value plus the
// terminator, e.g. 255 gives "ff".
std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

// The forms local times are shown and named in.
enum class TimeForm { Shown, Day, DayAndTime };

// Unix seconds as local time; empty when it cannot be shown.
std::string LocalTime(std::int64_t unixTime, TimeForm form) {
    // localtime_r fails for values the platform cannot convert, and the caller then gets an empty
    // string rather than a wrong time.
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return {};
    // 64 bytes fit every form below; strftime returns 0 when the text would not fit, which is
    // turned into an empty string.
    char text[64];
    std::size_t n = 0;
    // Shown is for display; Day and DayAndTime use only underscores and digits, so
    // BackupConfiguration can use them as folder names.
    switch (form) {
        case TimeForm::Shown:
            n = std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
            break;
        case TimeForm::Day:
            n = std::strftime(text, sizeof text, "%Y_%m_%d", &local);
            break;
        case TimeForm::DayAndTime:
            n = std::strftime(text, sizeof text, "%Y_%m_%d %H_%M_%S", &local);
            break;
    }
    return n == 0 ? std::string() : std::string(text, n);
}

// Example: version 2.5 with a positive build time gives "2.5 (dd.mm.yyyy hh:mm:ss)"; build time 0,
// a negative one or one that cannot be shown gives just "2.5".
std::string VersionCell(const DeviceVersionInfo& version, std::int64_t buildTime) {
    std::string cell = Unsigned(version.major) + "." + Unsigned(version.minor);
    if (buildTime > 0) {
        const std::string built = LocalTime(buildTime, TimeForm::Shown);
        if (!built.empty())
            cell += " (" + built + ")";
    }
    return cell;
}

// Why the image of a file cannot be written into a device whose image is
// `device`; empty when it can.
std::string WhyNotAnImageFor(const ConfigurationImage& file, const ConfigurationImage& device) {
    std::array<std::uint16_t, 16> id{};
    // A negative result means no identification structure was found, so the file is refused before
    // its device type is read.
    if (FindIdentificationStructure(file, id) < 0)
        return "в файле нет структуры идентификации устройства, это не файл конфигурации";
    // The type codes of both images are compared, so a file saved from a device of another type is
    // refused before any structure is walked.
    if (GetDeviceTypeCode(file) != GetDeviceTypeCode(device))
        return "в файле конфигурация устройства другого типа (" +
               Unsigned(GetDeviceTypeCode(file)) + ", а устройство - " +
               Unsigned(GetDeviceTypeCode(device)) + ")";
    // Every structure whole: a file cut short would have its last one written
    // in part, or silently not at all.
    for (std::size_t index = 0; index <= 0xFFFF;) {
        const StructureHeader h = ReadStructureHeader(file, static_cast<std::uint16_t>(index));
        // Type 0xFFFF or length 0 ends the chain; a length of 0 would also never move index
        // forward.
        if (h.type == 0xFFFF || h.length == 0)
            break;
        // Example: a 50-word structure at word 100 of a 120-word file is refused with 20 words
        // reported present.
        if (index + h.length > file.size())
            return "файл обрезан: структура типа " + Unsigned(h.type) + " (слово " +
                   Unsigned(index) + ") длиной " + Unsigned(h.length) +
                   " слов, а в файле от неё только " + Unsigned(file.size() - index);
        index += h.length;
    }
    // And every structure of the device there, of its length: the write
    // matches them by type and place, so one missing (a file cut at a
    // structure's end) or of another length would be left unwritten while
    // the rest is written and called done.
    const auto structures = [](const ConfigurationImage& image) {
        std::map<std::uint16_t, std::vector<std::uint16_t>> lengths;
        for (std::size_t index = 0; index <= 0xFFFF;) {
            const StructureHeader h = ReadStructureHeader(image, static_cast<std::uint16_t>(index));
            if (h.type == 0xFFFF || h.length == 0 || index + h.length > image.size())
                break;
            lengths[h.type].push_back(h.length);
            index += h.length;
        }
        return lengths;
    };
    const auto inFile = structures(file);
    // Only the device's structures are demanded; types the file holds beyond them do not make it
    // refused here.
    for (const auto& [type, lengths] : structures(device)) {
        const auto found = inFile.find(type);
        const std::size_t held = found == inFile.end() ? 0 : found->second.size();
        // Example: the device holds 3 structures of one type and the file 2, so the file is
        // refused with "2 из 3" for that type.
        if (held < lengths.size())
            return "файл не полный образ конфигурации: в нём структур типа " + Unsigned(type) +
                   " " + Unsigned(held) + " из " + Unsigned(lengths.size()) +
                   " (файл обрезан или от другой версии ПО)";
        // Lengths are compared position by position, the k-th of a type in the file against the
        // k-th in the device; found is valid here, since lengths has at least one entry and held
        // is not smaller.
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            if (found->second[k] != lengths[k])
                return "структура типа " + Unsigned(type) + " (" + Unsigned(k + 1) +
                       "-я) в файле " + "длиной " + Unsigned(found->second[k]) +
                       " слов, а в устройстве " + Unsigned(lengths[k]) +
                       " (файл от другой версии ПО)";
        }
    }
    // Empty: the file may be written into the device.
    return {};
}

// The program's bridge over the real bus core; none over any other.
std::unique_ptr<IOpcBridge> MakeBridge(IServiceFacade& facade) {
    // Only a CModbusWorkFacade exposes Work(); a facade of another type supplied through Options
    // gets no bridge, and the OPC paths then run without one.
    if (auto* core = dynamic_cast<CModbusWorkFacade*>(&facade))
        return std::make_unique<COpcWorkBridge>(core->Work());
    return nullptr;
}

// The user's data folder of the suite.
std::string DefaultDataRoot() {
    // Only absolute values are taken; a relative or empty XDG_DATA_HOME falls back to HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/velkor";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share/velkor";
    // Neither variable usable: CreateWorkFolder then leaves workFolder_ empty, so WorkSubfolder
    // refuses and the OPC tag default has no place.
    return {};
}

}  // namespace

// Uses default-constructed Options; OnInitDialog and CreateWorkFolder fall back to the real
// facade, MakeBridge and DefaultDataRoot for each of its members left empty.
CKivNxxxServiceWorkDlg::CKivNxxxServiceWorkDlg(IServiceWorkView& view)
    : CKivNxxxServiceWorkDlg(view, Options()) {}

// keys_ is tied to the view, so tree rows can carry their LineDevice keys; nothing starts until
// OnInitDialog.
CKivNxxxServiceWorkDlg::CKivNxxxServiceWorkDlg(IServiceWorkView& view, Options options)
    : view_(view), options_(std::move(options)), keys_(&view) {}

// OnDestroy guards itself with destroyed_, so after an earlier call from the window's own destroy
// this one does nothing.
CKivNxxxServiceWorkDlg::~CKivNxxxServiceWorkDlg() {
    OnDestroy();
}

// Texts of the controls; kAbort lists its idle text first, then per-operation variants. Any other
// id gives an empty list, so callers take front() only of the ids listed here.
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
    // First: the settings file path and the backups depend on workFolder_.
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
    // In the order of the menu ids kCmdUsbRs485Work to kCmdComPortWork; the loop below indexes
    // this array by id minus the first, so those ids must be consecutive and in this order.
    const std::uint8_t switches[] = {settings_.UsbRs485Work, settings_.UsbCanWork,
                                     settings_.EthernetRs485Work, settings_.EthernetCanWork,
                                     settings_.ComPortWork};
    for (int id = kCmdUsbRs485Work; id <= kCmdComPortWork; ++id)
        view_.CheckMenuItem(id, switches[id - kCmdUsbRs485Work] != 0);
    view_.CheckMenuItem(kCmdStartAsOpcServer, settings_.StartAsOpcServer != 0);
    // Before the facade starts, so the update source row is shown even when the bus core fails to
    // start.
    StartUpdateSource();

    // Options may supply the facade, and tests can replace the bus core this way; otherwise the
    // real one is made.
    facade_ = options_.makeFacade ? options_.makeFacade() : std::make_unique<CModbusWorkFacade>();
    // A facade that is missing or fails to start is dropped and false returned before any timer is
    // set; every handler that tests facade_ then does nothing.
    if (!facade_ || facade_->Start() != 0) {
        facade_.reset();
        return false;
    }
    // Work is added only for the connection types the settings enable; ApplySettings adds and
    // removes types later.
    for (std::int32_t type : EnabledConnectionTypes(settings_))
        facade_->AddWork(type);
    // The bridge is made over the started facade, so it exists only when the start succeeded.
    bridge_ = options_.makeBridge ? options_.makeBridge(*facade_) : MakeBridge(*facade_);
    // The server mode needs the lines it publishes: it starts with the first ones.
    opcAtStart_ = settings_.StartAsOpcServer != 0;
    // The actions wait for the first lines (PollDevices).
    DisableActionButtons();
    // Lines every second, the log every 100 ms; OnDestroy kills both.
    view_.SetTimer(kTimerPollDevices, 1000);
    view_.SetTimer(kTimerPollLog, 100);
    return true;
}

// When set, workFolder_ ends with '/', so file and subfolder names are appended to it directly; it
// stays empty when no root is known or the folder cannot be made.
void CKivNxxxServiceWorkDlg::CreateWorkFolder() {
    workFolder_.clear();
    const std::string root = options_.dataRoot.empty() ? DefaultDataRoot() : options_.dataRoot;
    if (root.empty())
        return;
    const std::string folder = root + "/KivNxxxServiceWork/";
    std::error_code ec;
    // Errors go into ec and are not reported; only the is_directory check decides, so a folder
    // already there counts as made.
    std::filesystem::create_directories(folder, ec);
    if (std::filesystem::is_directory(folder, ec))
        workFolder_ = folder;
}

// Column indexes follow array order for both lists.
void CKivNxxxServiceWorkDlg::InsertColumns() {
    int i = 0;
    for (const ColumnSpec& c : kTreeColumns)
        view_.InsertTreeColumn(i++, c.heading, c.format, c.width);
    i = 0;
    for (const ColumnSpec& c : kErrorColumns)
        view_.InsertErrorColumn(i++, c.heading, c.width);
}

// Order matters: the controls are added, their proportions captured from the dialog's current
// layout, then one OnSize lays them out for the current client size.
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

// Ignored before RegisterLayout and after OnDestroy has reset layout_.
void CKivNxxxServiceWorkDlg::OnSize(int cx, int cy) {
    if (layout_)
        layout_->OnSize(cx, cy);
}

// The question asked before closing during the current mode; empty means the window may close
// without asking. Other modes ask only when M::WritesDevices says they write into devices.
std::string CKivNxxxServiceWorkDlg::CloseQuestion() const {
    switch (mode_) {
        case M::FirmwareUpdate:
            return "Идёт запись ПО во флеш-память устройств. Прервать обновление и закрыть "
                   "программу?";
        case M::RestartAfterUpdate:
        case M::SearchAfterRestart:
            // The configurations saved before the update wait to be written back.
            if (pending_.empty())
                return {};
            return "Идёт обновление ПО: устройства перезапускаются, затем в них будет записана "
                   "конфигурация, сохранённая перед обновлением. Прервать обновление и закрыть "
                   "программу?";
        case M::AddressInit:
            // initWait_ is set once the initialisation's processes have ended and the restart
            // pause runs (OnOperationTick).
            if (initWait_)
                return "Устройства перезапускаются после записи адресов. Прервать инициализацию "
                       "и закрыть программу?";
            return "Идёт запись адресов в устройства. Прервать инициализацию и закрыть программу?";
        default:
            if (M::WritesDevices(mode_))
                return "Идёт запись конфигурации в устройства. Прервать запись и закрыть "
                       "программу?";
            return {};
    }
}

// Returns true when the window may close. The operation may move on while the modal question
// shows, so an answer counts only for the question that is still true at the time it is given.
bool CKivNxxxServiceWorkDlg::OnClose() {
    // A close while the question shows waits for its answer.
    if (!closeQuestion_.empty() || destroyed_)
        return false;
    // Example: asked during FirmwareUpdate, the update ends and RestartAfterUpdate runs before
    // "Да"; the text differs, so the loop asks again about the restart; had the chain ended,
    // CloseQuestion is empty and the window closes.
    for (;;) {
        const std::string text = CloseQuestion();
        if (text.empty())
            return true;
        closeQuestion_ = text;
        // An empty answer is taken as the question being withdrawn (KeepCloseQuestionTrue), and
        // the loop asks again.
        const std::optional<bool> answer = view_.AskYesNo(kTitle, text);
        // Cleared at once, so KeepCloseQuestionTrue has nothing to compare against until the next
        // question.
        closeQuestion_.clear();
        // A termination signal ended the window while the question showed.
        if (destroyed_)
            return false;
        if (answer && !*answer)
            return false;
        if (answer && CloseQuestion() == text)
            return true;
        // Taken back, or a "Да" to what runs no more: decided for what runs now.
    }
}

// Called after each mode change; when the close question on show no longer fits what runs, the
// view withdraws it and OnClose's loop asks again.
void CKivNxxxServiceWorkDlg::KeepCloseQuestionTrue() {
    if (!closeQuestion_.empty() && CloseQuestion() != closeQuestion_)
        view_.WithdrawQuestion();
}

// Runs once. Timers stop first so no poll or tick runs during teardown, processes are interrupted
// before the last log is taken, and the facade stops only after the windows and the bridge are
// gone.
void CKivNxxxServiceWorkDlg::OnDestroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    view_.KillTimer(kTimerPollDevices);
    view_.KillTimer(kTimerPollLog);
    view_.KillTimer(kTimerOperation);
    view_.KillTimer(kTimerInitWait);
    // A close or a signal ends the OPC server mode as its stop does: the
    // tags are saved (a tag file that could not be read is kept aside).
    if (mode_ == M::OpcServer)
        StopOpcServerMode();
    // After the server mode's stop above, mode_ still names it, so its line processes are
    // interrupted here too.
    if (facade_ && mode_ != M::Idle) {
        // The user agreed to stop it, or a signal ended the program: each line
        // ends its process as the abort button ends it, so every device's
        // result is logged; nothing follows.
        for (const auto& [master, slaves] : masters_)
            facade_->InterruptProcess(master);
        if (pendingFromUpdate_)
            DropUpdateConfigurations({}, "программа закрыта до их записи");
        // Reported first, then dropped, so nothing writes them later.
        ClearPendingConfigurations();
        mode_ = M::Idle;
    }
    // What the core logged up to here is shown (and echoed) before it stops.
    PollLog();
    // Each diagnostic window is closed while the facade still runs.
    for (auto& [master, entry] : diagnosticWindows_)
        HideDiagnosticWindow(master);
    CloseOpcWindow();
    // Reset first, so a late OnSize does nothing.
    layout_.reset();
    ClearSlaveLists();
    masters_.clear();
    bridge_.reset();
    if (facade_) {
        facade_->Stop();
        facade_.reset();
    }
    // After the facade stops; writes only when settingsWritable_ is set.
    SaveSettingsFile();
    notes_.reset();
    updateSource_.reset();
}

// ---- settings and the update source ----

void CKivNxxxServiceWorkDlg::Report(const std::string& text) {
    // Program messages are stamped with the current time and sorted into the log like the core's
    // lines.
    LogEntry entry;
    GetSystemTimeNow(entry.time);
    entry.text = text;
    AppendLogLine(entry);
}

// Starts from defaults and lets LoadSettings fill in what the file holds; each message it returns
// is logged. settingsAsRead_ keeps what was read, so the exit save can tell this run's changes
// from what the file holds.
void CKivNxxxServiceWorkDlg::LoadSettingsFile() {
    settings_ = DefaultServiceSettings();
    // Writable unless the file is judged Untouched below.
    settingsWritable_ = true;
    const std::string file = SettingsFilePath(workFolder_);
    // Stays Missing unless LoadSettings reports otherwise.
    SettingsFileState state = SettingsFileState::Missing;
    std::string damaged;
    for (const std::string& message :
         LoadSettings(file, settings_, connectFlags_, &state, &damaged))
        Report(message);
    settingsAsRead_ = {settings_, connectFlags_, {}};
    // The command line decides for its own run: a flag the file holds is
    // written back as it was. A line the file does not know yet is recorded
    // as it is in this run, as every newly seen line is.
    for (const DeviceIdentity& line : options_.connectForThisRun) {
        // The file's own flag is kept in storedConnectFlags_, which SaveSettingsFile writes back
        // over the forced true; a line the file lacks gets no stored flag, so its true is saved.
        if (const auto saved = connectFlags_.find(line); saved != connectFlags_.end())
            storedConnectFlags_[line] = saved->second;
        connectFlags_[line] = true;
        // A line of a type the settings switch off never shows: said, not
        // left to the user to wonder.
        for (const WorkType& t : WorkTypes(settings_))
            if (t.type == line.type && t.on == 0)
                Report("Линия " + std::to_string(line.type) + ":" + std::to_string(line.serial) +
                       " из --connect не будет подключена: в настройках отключена работа с "
                       "мастерами " +
                       t.name);
    }
    // What could not be read is never written over, nor moved: a writer may
    // still be at it (a pause longer than the settle time) and would finish
    // into a moved file. A copy of what was judged is kept; the file stays
    // for the user to mend, and the exit's save merges into it only if it
    // reads by then.
    if (state == SettingsFileState::Damaged) {
        std::string error;
        // KeepSettingsFileAside runs only when LoadSettings handed back the damaged bytes; it
        // returns the copy's name, or an empty one with error set.
        const std::string aside =
            damaged.empty() ? std::string() : KeepSettingsFileAside(file, damaged, &error);
        // The bytes of the copy are recorded in settingsAsRead_, which the exit save receives.
        if (!aside.empty())
            settingsAsRead_.keptBytes = damaged;
        Report("Повреждённый файл настроек оставлен на месте" +
               (aside.empty() ? (damaged.empty() ? std::string()
                                                 : " (копию сохранить не удалось: " + error + ")")
                              : ", его копия сохранена под именем " + aside) +
               "; пока он не исправлен, настройки в него не записываются: " + file);
    } else if (state == SettingsFileState::Untouched) {
        // Untouched: the file stays as found, and SaveSettingsFile returns before writing.
        settingsWritable_ = false;
        Report("Файл настроек оставлен как есть, настройки не будут записаны в него при выходе: " +
               file);
    }
}

// Called from OnDestroy after the facade has stopped, so failures go to stderr rather than to the
// log.
void CKivNxxxServiceWorkDlg::SaveSettingsFile() {
    const std::string file = SettingsFilePath(workFolder_);
    if (!settingsWritable_)
        return;
    // This run's flags, with each line forced by --connect put back to the file's flag, unless the
    // user chose for it in this run (OnDeviceCommand erases it from storedConnectFlags_).
    std::map<DeviceIdentity, bool> flags = connectFlags_;
    for (const auto& [line, stored] : storedConnectFlags_)
        flags[line] = stored;
    // Written into the file as it is now: what the user did not change in
    // this run keeps what the file holds, and what the program does not know
    // stays.
    std::string why;
    std::string keptAside;
    // An empty path (no work folder) writes nothing and reports nothing.
    if (!file.empty() && !SaveSettings(file, settings_, flags, &why, &settingsAsRead_, &keptAside))
        std::fprintf(stderr, "KivNxxxServiceWork: настройки не сохранены в %s: %s\n", file.c_str(),
                     why.c_str());
    if (!keptAside.empty())
        std::fprintf(stderr,
                     "KivNxxxServiceWork: копия повреждённого файла настроек сохранена под "
                     "именем %s\n",
                     keptAside.c_str());
}

// Rebuilt with the settings' server URL; Decide fixes updateSourceState_, which governs the folder
// button, the update button and the address tables.
void CKivNxxxServiceWorkDlg::StartUpdateSource() {
    UpdateSourceOptions options = options_.update;
    options.serverUrl = settings_.UpdateServerUrl;
    updateSource_ = std::make_unique<CUpdateSource>(std::move(options));
    updateSourceState_ = updateSource_->Decide(options_.localWork, settings_.UpdatePath);
    // Counted from zero again, so PollDevices rebuilds the tree after the first completed
    // download.
    downloadsSeen_ = 0;
    // Notes for the tree's note column exist only when Options supply a firmware search.
    if (options_.firmwareSearch)
        notes_ = std::make_unique<CUpdateNotes>(*updateSource_, options_.firmwareSearch);
    ShowUpdateSource();
}

// The update button is only disabled here, never enabled; EndOperation enables it unless the
// source is unreachable.
void CKivNxxxServiceWorkDlg::ShowUpdateSource() {
    if (!updateSource_)
        return;
    const UpdateSourceView shown = updateSource_->Show(settings_.UpdatePath);
    view_.SetItemText(kUpdateSource, shown.text);
    view_.EnableItem(kChooseUpdateFolder, shown.chooseFolderEnabled);
    if (!shown.updateEnabled)
        view_.EnableItem(kUpdate, false);
}

// Without an update source, the path from the settings is used as it stands.
std::string CKivNxxxServiceWorkDlg::EffectiveUpdatePath() const {
    return updateSource_ ? updateSource_->EffectivePath() : settings_.UpdatePath;
}

void CKivNxxxServiceWorkDlg::ApplySettings(const ServiceSettings& wanted) {
    // ::ApplySettings decides the new settings and the actions they need; this method only carries
    // out those actions in the order given.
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
                // Work changes need a facade; before the facade exists or after a failed start
                // they are skipped.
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
    // Only in the folder and local source states is the folder the user's to pick; other states
    // return without a dialog.
    if (updateSourceState_ != UpdateSourceStates::Folder &&
        updateSourceState_ != UpdateSourceStates::Local)
        return;
    const std::optional<std::string> folder =
        view_.ChooseFolder("Выбор директории обновления", settings_.UpdatePath);
    // A cancelled or empty choice changes nothing.
    if (!folder || folder->empty())
        return;
    ServiceSettings wanted = settings_;
    // Stored with a trailing '/', e.g. "/data/fw" becomes "/data/fw/", so file names can be
    // appended directly.
    wanted.UpdatePath = folder->back() == '/' ? *folder : *folder + '/';
    ApplySettings(wanted);
}

// ---- commands and messages ----

void CKivNxxxServiceWorkDlg::OnCommand(int id) {
    // Window-list commands occupy a range of ids and are routed before the switch.
    if (id >= kCmdWindowFirst && id <= kCmdWindowLast) {
        OnWindowListCommand(id);
        return;
    }
    switch (id) {
        case kSearch:
        case kRs485Init:
        case kReadErrors:
        case kUpdate:
            // Every action is ignored while an operation runs.
            if (Busy())
                break;
            // A start of the user's ends any alignment cycle.
            alignmentRounds_ = 0;
            if (id == kSearch) {
                StartSearch(M::Search);
            } else if (id == kRs485Init) {
                StartHiddenInit();
            } else if (id == kUpdate) {
                StartConfigSave(M::SaveConfiguration);
            } else {
                // Collected here rather than in StartReadErrors, so an empty selection is reported
                // and no mode begins.
                operationDevices_ = CollectCheckedDevices();
                if (operationDevices_.empty()) {
                    Report("Чтение ошибок не начато: " + WhyNothingChecked());
                    break;
                }
                StartReadErrors();
            }
            break;
        case kCmdDataExchangeDiagnostics:
        case kCmdLineSyncDiagnostics:
        case kCmdNetSyncDiagnostics:
        case kCmdDataQualityDiagnostics:
        case kCmdStartOpcServer:
            if (Busy())
                break;
            // The OPC server starts even with no checked line; each diagnostics needs at least one
            // connected checked line.
            operationIds_ = CollectCheckedMasters();
            if (operationIds_.empty() && id != kCmdStartOpcServer) {
                Report("Диагностика не начата: " + WhyNothingChecked());
                break;
            }
            if (id == kCmdDataExchangeDiagnostics)
                StartDataExchangeDiagnostics();
            else if (id == kCmdLineSyncDiagnostics)
                StartLineSyncDiagnostics();
            else if (id == kCmdNetSyncDiagnostics)
                StartNetSyncDiagnostics();
            else if (id == kCmdDataQualityDiagnostics)
                StartDataQualityDiagnostics();
            else
                StartOpcServerMode();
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
            // Idle: on to the shared handling; kCmdStartAsOpcServer itself is applied even while
            // an operation runs.
            [[fallthrough]];
        case kCmdStartAsOpcServer:
            // No value comes back when the command changes nothing.
            if (const auto wanted = SettingsForCommand(settings_, id))
                ApplySettings(*wanted);
            break;
        case kCmdExit:
            // Exit asks the same close question as the window's close box.
            if (OnClose())
                view_.EndDialog();
            break;
        default:
            break;
    }
}

void CKivNxxxServiceWorkDlg::OnTimer(int id) {
    // No facade (a failed start, or after OnDestroy): timer messages are ignored.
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
        case kTimerInitWait:
            // Killed first, so the pause fires once.
            view_.KillTimer(kTimerInitWait);
            // Ends the initialisation only if it still waits; an abort meanwhile has already ended
            // it and cleared initWait_.
            if (initWait_ && mode_ == M::AddressInit)
                EndOperation(false);
            break;
        default:
            break;
    }
}

long CKivNxxxServiceWorkDlg::OnDiagnosticWindowClosed(const DeviceIdentity& closed) {
    // The closed line's window is hidden and its menu mark cleared before the run is judged.
    if (diagnosticWindows_.count(closed))
        HideDiagnosticWindow(closed);
    // A message that arrives after its run has ended must not end the next one.
    if (!M::IsDiagnostics(mode_))
        return 0;
    // The run ends only when no window of it is shown any more.
    const bool anyShown = std::any_of(diagnosticWindows_.begin(), diagnosticWindows_.end(),
                                      [](const auto& e) { return e.second.shown; });
    if (!anyShown)
        AbortOperation();
    return 0;
}

// The window is closed first, then the server mode ends through AbortOperation.
long CKivNxxxServiceWorkDlg::OnOpcDialogClosed() {
    CloseOpcWindow();
    if (mode_ == M::OpcServer)
        AbortOperation();
    return 0;
}

void CKivNxxxServiceWorkDlg::CloseOpcWindow() {
    // Does nothing when no window is open, so it may be called from several paths.
    if (opcWindow_) {
        opcWindow_->Close();
        opcWindow_.reset();
    }
}

// ---- polls ----

void CKivNxxxServiceWorkDlg::PollDevices() {
    // Counted even when the query fails; the start window of kStartPolls polls depends on it.
    ++polls_;
    std::vector<DeviceIdentity> lines;
    std::uint32_t count = 0;
    // A failed query leaves everything as it was until the next poll.
    if (!facade_ || facade_->GetMasters(lines, count) != 0)
        return;
    // Only the first count entries are lines; the vector may hold more.
    lines.resize(std::min<std::size_t>(lines.size(), count));
    // The lines themselves, not their number: a converter pulled and another
    // plugged in between two polls leaves as many lines as before.
    const bool sameLines = lines.size() == masters_.size() &&
                           std::equal(lines.begin(), lines.end(), masters_.begin(),
                                      [](const DeviceIdentity& line, const auto& known) {
                                          return line == known.first;
                                      });
    if (!sameLines) {
        bool search = false;
        // First lines after none: search is enabled again and a search, or the start-up server
        // mode, begins.
        if (masters_.empty()) {
            view_.EnableItem(kSearch, true);
            search = true;
        } else if (lines.empty()) {
            DisableActionButtons();
        }
        SyncMasters();
        RebuildDeviceTree();
        // The start-up server mode takes the place of the first search, once only.
        if (search && opcAtStart_) {
            opcAtStart_ = false;
            // The server publishes the lines as they come; it searches nothing.
            awaitingSearch_.clear();
            operationIds_.clear();
            StartOpcServerMode();
        } else if (search) {
            StartSearch(M::Search);
        }
        StartAwaitedSearch();
        TellWhenNoSearchBegins();
        return;
    }
    // Same lines: only an activation change or new firmware downloads rebuild the tree.
    bool changed = false;
    for (const auto& [master, slaves] : masters_) {
        std::uint8_t flag = 0;
        // Every line is asked; changed records whether any of them reported a change.
        facade_->TakeActivationChanged(master, flag);
        changed = changed || flag != 0;
    }
    if (changed) {
        SyncMasters();
        RebuildDeviceTree();
    } else if (updateSource_ && updateSource_->CompletedDownloads() != downloadsSeen_) {
        // Firmware files fetched since: the notes change.
        downloadsSeen_ = updateSource_->CompletedDownloads();
        RebuildDeviceTree();
    }
    // Lines seen at start may connect later within the start window; they are searched as soon as
    // nothing runs.
    StartAwaitedSearch();
    TellWhenNoSearchBegins();
}

// Reports once why no search has begun after the start window, and hands the reason to
// onNoSearch_, if set, once.
void CKivNxxxServiceWorkDlg::TellWhenNoSearchBegins() {
    // The lines present at start searched by themselves until then.
    if (noSearchTold_ || searchBegun_ || polls_ <= kStartPolls || !awaitingSearch_.empty())
        return;
    noSearchTold_ = true;
    std::string why;
    if (mode_ == M::OpcServer) {
        why = "программа работает в режиме OPC-сервера";
    } else if (!masters_.empty()) {
        why = "ни одна линия не подключена";
    } else {
        why = "нет ни одной линии";
        std::string off;
        for (const WorkType& t : WorkTypes(settings_)) {
            if (t.on == 0)
                off += (off.empty() ? "" : ", ") + std::string(t.name);
        }
        if (!off.empty())
            why += " (в настройках отключена работа с мастерами: " + off + ")";
    }
    Report("Поиск устройств не начат: " + why);
    // The handler is moved out and cleared before the call, so it runs at most once and may set a
    // new one.
    if (const auto handler = std::move(onNoSearch_)) {
        onNoSearch_ = {};
        handler(why);
    }
}

// Searches the lines noted at start (SyncMasters) once each is connected; a line that went away,
// or did not connect by its deadline, stops waiting.
void CKivNxxxServiceWorkDlg::StartAwaitedSearch() {
    if (Busy() || !facade_ || awaitingSearch_.empty())
        return;
    Identities lines;
    for (auto it = awaitingSearch_.begin(); it != awaitingSearch_.end();) {
        if (masters_.count(it->first) == 0) {
            it = awaitingSearch_.erase(it);  // gone again
        } else if (IsConnected(it->first)) {
            lines.push_back(it->first);
            ++it;
        } else if (polls_ > it->second) {
            it = awaitingSearch_.erase(it);  // not connected at start
        } else {
            ++it;
        }
    }
    // StartSearch removes each line it started from awaitingSearch_.
    if (!lines.empty())
        StartSearch(M::Search, &lines);
}

// False also when there is no facade or the query fails.
bool CKivNxxxServiceWorkDlg::IsConnected(const DeviceIdentity& master) {
    std::uint8_t active = 0;
    return facade_ && facade_->IsMasterActive(master, active) == 0 && active != 0;
}

// Tells the bridge every line the user wants connected, present or not.
void CKivNxxxServiceWorkDlg::TellBridgeConnectedLines() {
    if (!bridge_)
        return;
    std::vector<DeviceIdentity> lines;
    for (const auto& [line, connect] : connectFlags_) {
        if (connect)
            lines.push_back(line);
    }
    bridge_->SetConnectedLines(lines);
}

// Appends the core's log, then the bridge's, and scrolls to the last line only when something was
// added.
void CKivNxxxServiceWorkDlg::PollLog() {
    std::vector<LogEntry> lines;
    if (!facade_ || facade_->TakeLog(lines) != 0)
        return;
    for (const LogEntry& line : lines)
        AppendLogLine(line);
    std::size_t taken = lines.size();
    if (bridge_) {
        for (const std::string& line : bridge_->TakeLog()) {
            Report(line);
            ++taken;
        }
    }
    // The last line in stamp order, which is not the newest when a line arrives with an older
    // stamp.
    if (taken != 0 && !logLines_.empty())
        view_.SelectLogLine(logLines_.size() - 1);
}

// Fixed-width fields keep the stamp's length constant, which kLogStampLength relies on.
std::string CKivNxxxServiceWorkDlg::FormatLogLine(const LogEntry& entry) {
    const auto& t = entry.time;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04u.%02u.%02u %02u:%02u:%02u.%03u] - ", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return stamp + entry.text;
}

// Keeps logLines_ sorted by stamp: upper_bound places a line after every line of the same stamp.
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
    // The lines first in stamp order are dropped beyond kMaxLogLines, from the list and the view
    // together, so their indexes stay aligned.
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

// Rebuilds masters_ from the facade: each line's open state is brought in line with connectFlags_,
// and its devices are listed by first bus address. A failed query or zero lines leaves masters_
// empty.
void CKivNxxxServiceWorkDlg::SyncMasters() {
    ClearSlaveLists();
    masters_.clear();
    std::vector<DeviceIdentity> masters;
    std::uint32_t count = 0;
    if (!facade_ || facade_->GetMasters(masters, count) != 0 || count == 0)
        return;
    masters.resize(std::min<std::size_t>(masters.size(), count));
    for (const DeviceIdentity& master : masters) {
        // Only a line first seen within the start window waits for a search, for kStartPolls more
        // polls; lines seen later are searched by the user.
        if (seenLines_.insert(master).second && polls_ <= kStartPolls)
            awaitingSearch_[master] = polls_ + kStartPolls;
        std::uint8_t active = 0;
        if (facade_->IsMasterActive(master, active) == 0) {
            const auto flag = connectFlags_.find(master);
            // First sight of the line: its current state is recorded as its flag.
            if (flag == connectFlags_.end()) {
                // New USB converters are connected; other lines keep their state.
                bool connect = active != 0;
                if (IsUsbConverter(master.type) && active == 0) {
                    connect = true;
                    facade_->OpenMaster(master);
                }
                connectFlags_[master] = connect;
            } else if (active != 0 && !flag->second) {
                facade_->CloseMaster(master);
            } else if (active == 0 && flag->second) {
                facade_->OpenMaster(master);
            }
        }
        LineName(master);  // noted while the line is there
        // Every line gets an entry, even with no devices or a failing device query.
        std::vector<DeviceIdentity>& list = masters_[master];
        std::vector<DeviceIdentity> slaves;
        if (facade_->GetSlaves(master, slaves) != 0 || slaves.empty())
            continue;
        std::vector<std::pair<std::uint8_t, DeviceIdentity>> byAddress;
        for (const DeviceIdentity& slave : slaves) {
            std::uint8_t address = 0;
            // A failing address query leaves 0, which sorts that device first.
            facade_->GetDeviceFirstBusAddress({master, slave}, address);
            byAddress.emplace_back(address, slave);
        }
        // Stable: devices of the same address keep the facade's order.
        std::stable_sort(byAddress.begin(), byAddress.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : byAddress)
            list.push_back(entry.second);
    }
    // The bridge hears the flags after any new line has been given one.
    TellBridgeConnectedLines();
}

// Check states by key, only for rows whose entry masters_ still holds, so RebuildDeviceTree can
// carry them over.
std::map<LineDevice, bool> CKivNxxxServiceWorkDlg::CollectCheckStates() {
    std::map<LineDevice, bool> checks;
    for (TreeRow row = view_.NextTreeRow(0); row != 0; row = view_.NextTreeRow(row)) {
        const LineDevice key = keys_.GetKey(row);
        if (Holds(key))
            checks[key] = view_.IsTreeRowChecked(row);
    }
    return checks;
}

// Empty when the facade gives no reason; otherwise ": reason", ready to append to a message.
std::string CKivNxxxServiceWorkDlg::WhyNotOpen(const DeviceIdentity& master) {
    std::string why;
    if (facade_)
        facade_->GetOpenFailure(master, why);
    return why.empty() ? std::string() : ": " + why;
}

// True when the entry's line is present and, for a device entry, the device is listed under that
// same line, not under another line.
bool CKivNxxxServiceWorkDlg::Holds(const LineDevice& entry) const {
    const auto line = masters_.find(entry.line);
    return line != masters_.end() &&
           (entry.device == entry.line || std::find(line->second.begin(), line->second.end(),
                                                    entry.device) != line->second.end());
}

std::string CKivNxxxServiceWorkDlg::LineName(const DeviceIdentity& master) {
    std::string name;
    if (facade_)
        facade_->GetDeviceName(OwnEntry(master), name);
    // A line that went away is named as it was last seen.
    if (!name.empty())
        lineNames_[master] = name;
    else if (const auto known = lineNames_.find(master); known != lineNames_.end())
        name = known->second;
    else
        name = DeviceTypeNames::NameOr(master.type, "тип " + std::to_string(master.type));
    // A serial port's name is its number; converters of one kind share a name.
    if (master.type == DeviceTypes::SerialPort)
        return name;
    // Example: a line named "X" with serial 0x1a gives "X № 1a".
    return name + " № " + Hex(master.serial);
}

// Check states are read before the rows are deleted; rebuilding_ makes OnTreeItemChanged ignore
// the view's notifications while rows are inserted.
void CKivNxxxServiceWorkDlg::RebuildDeviceTree() {
    if (notes_)
        notes_->BeginRebuild();
    const std::map<LineDevice, bool> checks = CollectCheckStates();
    rebuilding_ = true;
    view_.DeleteAllTreeRows();
    for (const auto& [master, slaves] : masters_) {
        const TreeRow row = AddMasterRow(master, checks);
        for (const DeviceIdentity& slave : slaves)
            AddDeviceRow(row, master, slave, checks);
        view_.ExpandTreeRow(row);
    }
    rebuilding_ = false;
    // The information panel follows: shown again, or cleared when its device has gone.
    RefreshDeviceInfo();
}

void CKivNxxxServiceWorkDlg::RefreshDeviceInfo() {
    if (!shownDevice_)
        return;
    const LineDevice shown = *shownDevice_;
    if (Holds(shown)) {
        ShowDeviceInfo(shown);
        return;
    }
    // Its row has gone (its line pulled, a search without it): nothing of it
    // stays on show.
    shownDevice_.reset();
    view_.SetItemText(kDeviceTitle, TextsOf(kDeviceTitle).front());
    view_.DeleteAllErrorRows();
}

// Builds the row's seven cells as tab-separated text, a tab after each, in kTreeColumns order; the
// state cell starts empty.
std::string CKivNxxxServiceWorkDlg::RowCellsOf(const LineDevice& entry, bool isMaster,
                                               bool active) {
    const DeviceIdentity& identity = entry.device;
    const DeviceIdentity& master = entry.line;
    std::string name;
    facade_->GetDeviceName(entry, name);
    std::string addresses;
    if (isMaster) {
        if (!active)
            name += kNotActive;
        // Line rows show address "1" for a CAN converter and "-" otherwise.
        addresses = IsCanConverter(identity.type) ? "1" : "-";
    } else {
        std::vector<std::string> channels;
        if (facade_->GetDeviceChannelNames(entry, channels) == 0 && !channels.empty()) {
            name += " (";
            for (std::size_t i = 0; i < channels.size(); ++i)
                name += (i ? ", " : "") + channels[i];
            name += ")";
        }
        std::vector<std::uint8_t> list;
        facade_->GetDeviceBusAddresses(entry, list);
        // Example: addresses 3 and 4 give "3, 4".
        for (std::size_t i = 0; i < list.size(); ++i)
            addresses += (i ? ", " : "") + Unsigned(list[i]);
    }
    std::int32_t baud = 0;
    facade_->GetDeviceBaudRate(entry, baud);
    std::string speed = Unsigned(static_cast<std::uint32_t>(baud));
    // Parity follows the rate for RS-485 devices and for active RS-485 line rows; 255 stays when
    // the facade does not tell it, e.g. "19200 (255)".
    if (IsRs485Converter(master.type) && (!isMaster || active)) {
        std::uint8_t parity = 255;
        facade_->GetDeviceParity(entry, parity);
        speed += " (" + Unsigned(parity) + ")";
    }
    DeviceVersionInfo version;
    facade_->GetDeviceVersion(entry, version);
    std::int64_t built = 0;
    facade_->GetDeviceBuildTime(entry, built);
    // The note is looked up by version; whether the row is a device is passed along, and without
    // notes the cell is empty.
    const std::string note = notes_ ? notes_->NoteFor(version, !isMaster) : std::string();
    // Cells 0 to 6; the state (6) is filled during operations.
    std::string cells;
    for (const std::string& cell : {name, addresses, TreeKeyAccessor::FormatSerial(identity.serial),
                                    speed, VersionCell(version, built), note, std::string()})
        cells += cell + '\t';
    return cells;
}

TreeRow CKivNxxxServiceWorkDlg::AddMasterRow(const DeviceIdentity& master,
                                             const std::map<LineDevice, bool>& checks) {
    std::uint8_t active = 0;
    facade_->IsMasterActive(master, active);
    const LineDevice key = OwnEntry(master);
    // Line rows are top-level (parent 0); device rows go under them in AddDeviceRow.
    const TreeRow row = view_.InsertTreeRow(0, RowCellsOf(key, true, active != 0));
    keys_.SetKey(row, key);
    const auto check = checks.find(key);
    // A row not seen before starts checked; otherwise its previous check state is kept.
    view_.SetTreeRowChecked(row, check == checks.end() || check->second);
    return row;
}

void CKivNxxxServiceWorkDlg::AddDeviceRow(TreeRow parent, const DeviceIdentity& master,
                                          const DeviceIdentity& device,
                                          const std::map<LineDevice, bool>& checks) {
    const LineDevice key{master, device};
    const TreeRow row = view_.InsertTreeRow(parent, RowCellsOf(key, false, true));
    keys_.SetKey(row, key);
    const auto check = checks.find(key);
    view_.SetTreeRowChecked(row, check == checks.end() || check->second);
}

void CKivNxxxServiceWorkDlg::DisableActionButtons() {
    for (int id : kActionButtons)
        view_.EnableItem(id, false);
}

// ---- the context menu and the information panel ----

CKivNxxxServiceWorkDlg::Entries CKivNxxxServiceWorkDlg::CollectChecked(bool withDevices) {
    // A disconnected line takes no part in an operation, nor do its rows.
    std::set<DeviceIdentity> connected;
    // Each line's connection is asked once up front rather than once per row.
    for (const auto& [master, list] : masters_) {
        if (IsConnected(master))
            connected.insert(master);
    }
    Entries out;
    for (TreeRow row = view_.NextTreeRow(0); row != 0; row = view_.NextTreeRow(row)) {
        if (!view_.IsTreeRowChecked(row))
            continue;
        // A row stands for the device of its own line, never for one of the
        // same type and serial on another line.
        const LineDevice key = keys_.GetKey(row);
        if (connected.count(key.line) == 0 || !Holds(key))
            continue;
        // Without withDevices only checked line rows count; checked device rows are skipped.
        if (key.device == key.line || withDevices)
            out.push_back(key);
    }
    return out;
}

std::string CKivNxxxServiceWorkDlg::WhyNothingChecked() {
    // The lines that hold checked rows but are not connected, in tree order.
    std::vector<std::string> lines;
    // Lists each line at most once, in the order of the first checked row on it.
    for (TreeRow row = view_.NextTreeRow(0); row != 0; row = view_.NextTreeRow(row)) {
        const LineDevice key = keys_.GetKey(row);
        if (!view_.IsTreeRowChecked(row) || !Holds(key) || IsConnected(key.line))
            continue;
        const std::string name = LineName(key.line);
        if (std::find(lines.begin(), lines.end(), name) == lines.end())
            lines.push_back(name);
    }
    if (lines.empty())
        return "не отмечено ни одной подключённой линии или устройства";
    std::string list;
    for (const std::string& name : lines)
        list += (list.empty() ? "" : ", ") + name;
    // Singular or plural wording by the number of lines named.
    return lines.size() == 1 ? "отмеченная линия " + list + " не подключена"
                             : "отмеченные линии " + list + " не подключены";
}

CKivNxxxServiceWorkDlg::Identities CKivNxxxServiceWorkDlg::CollectCheckedMasters() {
    // Line rows only, so each checked, connected line appears once.
    Identities masters;
    for (const LineDevice& entry : CollectChecked(false))
        masters.push_back(entry.line);
    return masters;
}

CKivNxxxServiceWorkDlg::Entries CKivNxxxServiceWorkDlg::CollectCheckedDevices() {
    return CollectChecked(true);
}

long CKivNxxxServiceWorkDlg::OnTreeItemChanged() {
    // The rows' own check boxes being set while the tree is rebuilt.
    if (!facade_ || rebuilding_)
        return 0;
    // Only a selected row is shown; no selection leaves the panel as it is.
    if (const TreeRow row = view_.SelectedTreeRow(); row != 0)
        ShowDeviceInfo(keys_.GetKey(row));
    return 0;
}

// Remembers the entry, so RefreshDeviceInfo can redraw or clear it; the error list stays empty
// when the facade cannot give errors.
void CKivNxxxServiceWorkDlg::ShowDeviceInfo(const LineDevice& entry) {
    if (!facade_)
        return;
    shownDevice_ = entry;
    std::string name;
    facade_->GetDeviceName(entry, name);
    view_.SetItemText(kDeviceTitle, name + " № " + Hex(entry.device.serial));
    view_.DeleteAllErrorRows();
    std::vector<ErrorLogRecord> records;
    if (facade_->GetDeviceErrors(entry, records) != 0)
        return;
    for (const ErrorLogRecord& r : records) {
        // The text field is converted from CP1251 over its whole fixed size.
        view_.AppendErrorRow({Unsigned(r.entryNumber), Unsigned(r.errorCode),
                              LocalTime(r.time, TimeForm::Shown),
                              velkor::platform::Cp1251FieldToUtf8(r.text, sizeof r.text)});
    }
}

// Nothing while busy or on empty space. The menu row describes the clicked row so BuildDeviceMenu
// offers only fitting commands, and contextId_ keeps the row for OnDeviceCommand.
long CKivNxxxServiceWorkDlg::OnTreeRightClick(TreeRow row) {
    if (Busy() || row == 0 || !facade_)
        return 0;
    contextId_ = keys_.GetKey(row);
    const DeviceIdentity line = contextId_.line;
    MenuRow menuRow;
    menuRow.type = contextId_.device.type;
    // A line row counts as one only while its line is still in masters_.
    menuRow.isMaster = contextId_.device == line && masters_.count(line) != 0;
    std::uint8_t flag = 0;
    if (menuRow.isMaster) {
        facade_->IsMasterActive(line, flag);
        menuRow.active = flag != 0;
        // A step is offered only where the line's work has a next rate.
        std::int32_t baud = 0;
        if (menuRow.active && IsRs485Converter(line.type) &&
            facade_->GetDeviceBaudRate(contextId_, baud) == 0) {
            // SteppedBaudRate gives no value when no step exists from the current rate, and the
            // item is then left out.
            menuRow.canRaiseRate =
                SteppedBaudRate(baud, facade_->GetHigherBaudRate(line.type, baud)).has_value();
            menuRow.canLowerRate =
                SteppedBaudRate(baud, facade_->GetLowerBaudRate(line.type, baud)).has_value();
        }
    } else {
        facade_->IsDeviceMarked(contextId_, flag);
        menuRow.marked = flag != 0;
    }
    std::vector<std::pair<int, std::string>> items;
    for (MenuItem& item : BuildDeviceMenu(menuRow, Busy()))
        items.emplace_back(item.id, std::move(item.text));
    if (items.empty())
        return 0;
    // 0 means the menu was dismissed.
    if (const int chosen = view_.TrackPopupMenu(items); chosen != 0)
        OnDeviceCommand(chosen);
    return 0;
}

void CKivNxxxServiceWorkDlg::OnDeviceCommand(int id) {
    // The menu exists only while idle; a command that arrives later is late.
    if (Busy() || !facade_)
        return;
    // Every user command ends an alignment cycle, as OnCommand does for the buttons.
    alignmentRounds_ = 0;
    // Line commands act on the line of a line's row; device commands on the
    // row's device on that row's line.
    const DeviceIdentity context = contextId_.line;
    const bool lineRow = contextId_.device == context;
    const auto master = lineRow ? masters_.find(context) : masters_.end();
    switch (id) {
        case C::Connect:
            if (!lineRow)
                break;
            // Connect and Disconnect record the user's choice and tell the bridge before opening
            // or closing the line.
            connectFlags_[context] = true;
            storedConnectFlags_.erase(context);  // the user's choice is kept
            TellBridgeConnectedLines();
            // Reported only when the open fails and the line is still not connected.
            if (facade_->OpenMaster(context) != 0 && !IsConnected(context))
                Report("Линия " + LineName(context) + " не подключена" + WhyNotOpen(context));
            break;
        case C::Disconnect:
            if (!lineRow)
                break;
            connectFlags_[context] = false;
            storedConnectFlags_.erase(context);
            TellBridgeConnectedLines();
            facade_->CloseMaster(context);
            break;
        case C::RestartConverter:
            if (lineRow)
                facade_->RestartConverter(context);
            break;
        case C::RestartLine:
        case C::RestartLineWithoutMaster: {
            // Restart is offered only for lines of the known connection types that are still
            // present.
            const bool lineType =
                std::find(std::begin(kConnectionTypes), std::end(kConnectionTypes), context.type) !=
                std::end(kConnectionTypes);
            if (!lineType || master == masters_.end())
                break;
            operationDevices_.clear();
            // RestartLine restarts the line's own row too; RestartLineWithoutMaster restarts only
            // its devices.
            if (id == C::RestartLine)
                operationDevices_.push_back(contextId_);
            for (const DeviceIdentity& slave : master->second)
                operationDevices_.push_back({context, slave});
            StartRestart(M::Restart);
            break;
        }
        case C::RestartDevice:
            operationDevices_ = {contextId_};
            StartRestart(M::Restart);
            break;
        case C::RaiseBaudRate:
        case C::LowerBaudRate:
            ChangeLineBaudRate(id == C::RaiseBaudRate);
            break;
        case C::Mark:
        case C::Unmark:
            operationDevices_ = {contextId_};
            // The mark is set on the device at once; the Mark mode then follows its process until
            // it ends.
            facade_->MarkDevice(contextId_, id == C::Mark);
            BeginWithTexts(M::Mark);
            break;
        case C::RestoreConfiguration:
            RestoreConfigurationFromFile();
            break;
        case C::AddressTable:
            operationDevices_ = {contextId_};
            StartConfigSave(M::AddressTable);
            break;
        default:
            break;
    }
}

// Steps an RS-485 line one rate up or down the facade's table, writing the new rate into the line
// and each of its devices through pending configurations.
void CKivNxxxServiceWorkDlg::ChangeLineBaudRate(bool higher) {
    const DeviceIdentity context = contextId_.line;
    if (contextId_.device != context || !IsRs485Converter(context.type))
        return;
    std::int32_t baud = 0;
    facade_->GetDeviceBaudRate(contextId_, baud);
    const int next = higher ? facade_->GetHigherBaudRate(context.type, baud)
                            : facade_->GetLowerBaudRate(context.type, baud);
    // No rate (an unknown current rate, a line without a table) is never
    // written; the end of the table changes nothing.
    const std::optional<std::uint32_t> rate = SteppedBaudRate(baud, next);
    if (!rate) {
        // Example: a rate returned unchanged and above 0 is the end of the table ("already
        // highest" or "lowest"); a rate of 0 gives "no next rate".
        Report("Скорость обмена линии " + LineName(context) + " не изменена: " +
               (next == baud && baud > 0
                    ? std::string(higher ? "она уже наибольшая" : "она уже наименьшая")
                    : std::string("для этой линии нет следующей скорости")));
        return;
    }
    if (const auto master = masters_.find(context); master != masters_.end()) {
        // Parity is left as it is (nullopt).
        PendLineSettings(OwnEntry(context), *rate, std::nullopt);
        for (const DeviceIdentity& slave : master->second)
            PendLineSettings({context, slave}, *rate, std::nullopt);
    }
    // When no configuration could be read, pending_ is empty and StartConfigRestore does nothing.
    StartConfigRestore(M::ChangeBaudRate);
}

// Checks the chosen file step by step and writes it only after every check passes; the first
// failure is logged with the device and its line named.
void CKivNxxxServiceWorkDlg::RestoreConfigurationFromFile() {
    const std::optional<std::string> file =
        view_.ChooseOpenFile(".dat", {"Файл конфигурации (*.dat)", "Все файлы (*.*)"});
    // Busy is checked after the file dialog, since timers keep running while it shows.
    if (!file || Busy())
        return;
    std::string name;
    facade_->GetDeviceName(contextId_, name);
    const std::string refused = "Конфигурация из файла " + *file + " не записана в " + name +
                                " № " + Hex(contextId_.device.serial) + " (линия " +
                                LineName(contextId_.line) + "): ";
    // Looked at whole before anything is written: a file that is no image of
    // this device (junk, cut short, another type's) never reaches it.
    const velkor::platform::FileReadResult read = velkor::platform::CheckRegularFile(*file);
    if (!read) {
        // The limit passed is the largest image in bytes, two per word.
        Report(refused + velkor::platform::DescribeFileReadFailure(read, kMaxImageWords * 2));
        return;
    }
    ConfigurationImage image;
    // An odd byte count cannot be made of whole 16-bit words.
    if (read.size % 2 != 0 || LoadConfigImage(*file, image) != ConfigFileResult::Ok) {
        Report(refused + "файл длиной " + Unsigned(read.size) +
               " байт не образ конфигурации (слова по 2 байта, не больше " +
               Unsigned(kMaxImageWords) + ")");
        return;
    }
    ConfigurationImage current;
    // The device's current image is the reference for the type and structure checks.
    if (facade_->GetDeviceConfiguration(contextId_, current) != 0 || current.empty()) {
        Report(refused + "конфигурация устройства не прочитана, найдите устройство заново");
        return;
    }
    if (const std::string why = WhyNotAnImageFor(image, current); !why.empty()) {
        Report(refused + why);
        return;
    }
    // The snapshot makes a pending entry for the device, whose image the file's then replaces; a
    // device whose configuration is not read again gets no entry, and nothing is written.
    SnapshotConfigurations({contextId_});
    const auto pending = pending_.find(contextId_);
    if (pending != pending_.end())
        pending->second = std::move(image);
    StartConfigRestore(M::RestoreConfiguration);
}

// ---- operations ----

void CKivNxxxServiceWorkDlg::BeginOperation(OperationMode mode) {
    // Switches the window into an operation: action buttons and the settings and actions popups
    // off, abort on, progress and state cells cleared, then mode_ set and the 100 ms tick started.
    view_.SetProgressRange(0, 100);
    view_.SetProgressPos(0);
    DisableActionButtons();
    view_.EnableItem(kAbort, true);
    view_.EnableMenuPopup(kPopupSettings, false);
    view_.EnableMenuPopup(kPopupActions, false);
    ClearProgressCells();
    mode_ = mode;
    view_.SetTimer(kTimerOperation, 100);
    // Last, so a close question on show is judged against the new mode.
    KeepCloseQuestionTrue();
}

void CKivNxxxServiceWorkDlg::BeginWithTexts(OperationMode mode) {
    // Status bar and abort texts come from the mode's texts.
    const OperationTexts texts = OperationTextsOf(mode);
    view_.SetStatusText(texts.status);
    view_.SetItemText(kAbort, texts.abort);
    BeginOperation(mode);
}

void CKivNxxxServiceWorkDlg::ClearProgressCells() {
    for (TreeRow row = view_.NextTreeRow(0); row != 0; row = view_.NextTreeRow(row))
        view_.SetTreeCell(row, kStateColumn, {});
}

// Each tick: the operation ends when no line reports process state 2; until then overall and
// per-row progress are updated.
void CKivNxxxServiceWorkDlg::OnOperationTick() {
    if (mode_ == M::OpcServer)
        ShowOpcServerState();
    const bool running = std::any_of(masters_.begin(), masters_.end(), [this](const auto& m) {
        std::uint8_t state = 0;
        return facade_->GetProcessState(m.first, state) == 0 && state == 2;
    });
    if (!running) {
        if (mode_ == M::OpcServer || initWait_)
            return;  // the server runs until stopped; the pause runs out by itself
        if (mode_ == M::AddressInit) {
            // The devices restart after taking their addresses: a timer, so the
            // window stays responsive and the abort button works meanwhile.
            initWait_ = true;
            view_.SetTimer(kTimerInitWait, kInitWaitMilliseconds);
            KeepCloseQuestionTrue();
            return;
        }
        EndOperation(false);
        return;
    }
    std::uint32_t percent = 0;
    facade_->GetProgress(percent);
    view_.SetProgressText(Unsigned(percent) + "%");
    // The bar is capped at 100, while the text shows the percent as reported.
    view_.SetProgressPos(static_cast<int>(std::min<std::uint32_t>(percent, 100)));
    for (TreeRow row = view_.NextTreeRow(0); row != 0; row = view_.NextTreeRow(row))
        UpdateDeviceProgress(row);
}

// Progress is shown for line rows in operationIds_ and for entries in operationDevices_.
void CKivNxxxServiceWorkDlg::UpdateDeviceProgress(TreeRow row) {
    const LineDevice key = keys_.GetKey(row);
    const bool line =
        key.device == key.line &&
        std::find(operationIds_.begin(), operationIds_.end(), key.line) != operationIds_.end();
    if (!line && std::find(operationDevices_.begin(), operationDevices_.end(), key) ==
                     operationDevices_.end())
        return;
    std::int32_t percent = 0;
    // A failing query counts as done, 100%.
    if (facade_->GetDeviceProgress(key, percent) != 0)
        percent = 100;
    // 0 shows a waiting text instead of "0%".
    const std::string text =
        percent == 0 ? "Ожидание..." : Unsigned(static_cast<std::uint32_t>(percent)) + "%";
    // Written only when it changes, so an unchanged cell is not redrawn each tick.
    if (view_.GetTreeCell(row, kStateColumn) != text)
        view_.SetTreeCell(row, kStateColumn, text);
}

// Restores the idle window, then runs the finished mode's follow-up, which may start the next mode
// at once; onSettled_ fires only when that leaves the window idle after a search has ended.
void CKivNxxxServiceWorkDlg::EndOperation(bool interrupted) {
    view_.SetStatusText({});
    for (int id : {kSearch, kRs485Init, kReadErrors})
        view_.EnableItem(id, true);
    // Update stays off while the update source is unreachable.
    view_.EnableItem(kUpdate, updateSourceState_ != UpdateSourceStates::Unreachable);
    view_.SetItemText(kAbort, kAbortText);
    view_.EnableItem(kAbort, false);
    view_.EnableMenuPopup(kPopupSettings, true);
    view_.EnableMenuPopup(kPopupActions, true);
    // The window list is closed with every operation; diagnostics and the server mode open it
    // again through RebuildWindowMenu.
    view_.EnableMenuPopup(kPopupWindows, false);
    view_.KillTimer(kTimerOperation);
    view_.KillTimer(kTimerInitWait);
    initWait_ = false;
    view_.SetProgressText({});
    view_.SetProgressRange(0, 100);
    view_.SetProgressPos(0);
    ClearProgressCells();
    // The finished mode is kept for the follow-up, and mode_ is set idle before the follow-up may
    // start the next one.
    const OperationMode mode = mode_;
    mode_ = M::Idle;
    RunFollowUp(mode, interrupted);
    StartAwaitedSearch();
    KeepCloseQuestionTrue();
    if (mode_ == M::Idle && searchEnded_ && onSettled_) {
        const auto handler = std::move(onSettled_);
        onSettled_ = {};
        handler();
    }
}

void CKivNxxxServiceWorkDlg::RunFollowUp(OperationMode mode, bool interrupted) {
    if (!facade_)
        return;
    // FollowUpOf chooses the next step from the finished mode and whether it was interrupted.
    switch (FollowUpOf(mode, interrupted)) {
        case FollowUp::Nothing:
            break;
        case FollowUp::AfterSearch:
            AfterSearch(mode);
            break;
        case FollowUp::StartFirmwareUpdate:
            StartFirmwareUpdate();
            break;
        case FollowUp::RestartAfterUpdate:
            StartRestart(M::RestartAfterUpdate);
            break;
        case FollowUp::SearchAfterRestart:
            StartSearch(M::SearchAfterRestart);
            break;
        case FollowUp::Search:
            StartSearch(M::Search);
            break;
        case FollowUp::BaudStepThenSearch:
            // The devices given an address answer at the initialisation rate
            // from now on; a line where none was keeps its rate.
            for (const DeviceIdentity& master : operationIds_) {
                std::uint32_t initialized = 0;
                if (facade_->GetInitializedDeviceCount(master, initialized) != 0 ||
                    initialized == 0)
                    continue;
                std::int32_t baud = 0;
                facade_->GetDeviceBaudRate(OwnEntry(master), baud);
                // Set only on a line whose rate differs from the initialisation rate.
                if (static_cast<std::uint32_t>(baud) != settings_.HiddenProtocolBaudRate)
                    facade_->SetBaudRate(master,
                                         static_cast<int>(settings_.HiddenProtocolBaudRate));
            }
            StartSearch(M::SearchAfterInit);
            break;
        case FollowUp::OpenAddressTables:
            OpenAddressTables();
            break;
        case FollowUp::RestoreStep:
            ClearPendingConfigurations();
            // The lines whose own rate was written (a rate step).
            for (const LineDevice& entry : operationDevices_)
                if (entry.device == entry.line)
                    facade_->RestoreBaudRate(entry.line);
            StartSearch(M::Search);
            break;
        case FollowUp::CloseDiagnostics:
            CloseDiagnosticWindows();
            break;
        case FollowUp::StopOpcServer:
            StopOpcServerMode();
            break;
    }
}

// After a search: lines and tree are refreshed, losses after an initialisation reported, and every
// configuration backed up. Then the update's configurations are written back, or RS-485 line
// settings aligned, at most kMaxAlignmentRounds rounds in a row.
void CKivNxxxServiceWorkDlg::AfterSearch(OperationMode mode) {
    SyncMasters();
    RebuildDeviceTree();
    if (mode == M::SearchAfterInit) {
        // A device the initialisation made unreachable must not pass unsaid.
        for (const auto& [line, before] : devicesBeforeInit_) {
            const auto found = masters_.find(line);
            if (found == masters_.end() || !IsConnected(line)) {
                // The line went away (a converter pulled, a port gone): its
                // devices were not searched, so nothing is said of them but that.
                Report("После инициализации устройств линия " + before.name +
                       (found == masters_.end() ? " пропала" : " отключена") +
                       ", её устройства не найдены заново (до инициализации: " +
                       Unsigned(before.devices) + ")");
                continue;
            }
            const std::size_t after = found->second.size();
            // Example: 5 devices before and 4 after is reported as "4 из 5"; the same or more is
            // not reported.
            if (after >= before.devices)
                continue;
            Report("После инициализации устройств на линии " + before.name +
                   " найдено меньше устройств, чем до неё: " + Unsigned(after) + " из " +
                   Unsigned(before.devices));
        }
    }
    devicesBeforeInit_.clear();
    // Without time in the folder name: the backups of one day share one folder.
    BackupAllConfigurations();
    if (!pending_.empty()) {
        // Configurations saved before a firmware update wait to be written back.
        StartConfigRestore(M::RestoreAfterUpdate);
    } else {
        AlignLineSettings();
        // Each round writes the pending settings and searches again; the counter is reset by any
        // start of the user's.
        if (!pending_.empty() && alignmentRounds_ < kMaxAlignmentRounds) {
            ++alignmentRounds_;
            StartConfigRestore(M::ChangeBaudRate);
        } else {
            if (!pending_.empty()) {
                // A device that keeps reporting other line settings after
                // each write would start this cycle for ever.
                Report("Настройка скорости обмена остановлена: после " +
                       std::to_string(alignmentRounds_) + " попыток устройства (" +
                       std::to_string(pending_.size()) +
                       ") по-прежнему работают с другими параметрами линии, чем их "
                       "преобразователь");
                ClearPendingConfigurations();
            }
            alignmentRounds_ = 0;
            // Once alignment ends, each searched line has RestoreBaudRate called on it.
            for (const DeviceIdentity& master : operationIds_)
                facade_->RestoreBaudRate(master);
        }
    }
    searchEnded_ = true;
    // A copy: the handler may replace itself.
    if (const auto handler = onSearchEnded_)
        handler();
}

// Interrupts every line's process, drops the configurations the mode held, then ends the operation
// as interrupted.
void CKivNxxxServiceWorkDlg::AbortOperation() {
    // Before the lines stop: a pass of the bridge would start them again.
    if (mode_ == M::OpcServer && bridge_)
        bridge_->StopPublishing();
    if (facade_) {
        for (const auto& [master, slaves] : masters_)
            facade_->InterruptProcess(master);
    }
    switch (mode_) {
        case M::SearchAfterRestart:
        case M::FirmwareUpdate:
        case M::RestartAfterUpdate:
            // The rest of the update's chain is not done: its saved
            // configurations are said to be left unwritten, with their backup.
            if (pendingFromUpdate_)
                DropUpdateConfigurations({}, "обновление ПО прервано");
            ClearPendingConfigurations();
            break;
        case M::RestoreAfterUpdate:
            // The lines name each device written and not written.
            if (pendingFromUpdate_ && !updateBackup_.empty())
                Report(
                    "Запись конфигурации, сохранённой перед обновлением ПО, прервана; "
                    "резервная копия: " +
                    updateBackup_);
            ClearPendingConfigurations();
            break;
        case M::RestoreConfiguration:
        case M::ChangeBaudRate:
            ClearPendingConfigurations();
            break;
        default:
            break;
    }
    EndOperation(true);
}

// With lines null, every line in masters_ is searched. Each line goes into operationIds_ even when
// its search did not start.
void CKivNxxxServiceWorkDlg::StartSearch(OperationMode mode, const Identities* lines) {
    if (Busy() || !facade_)
        return;
    searchBegun_ = true;
    Identities all;
    for (const auto& [master, slaves] : masters_)
        all.push_back(master);
    // The device lists are emptied; AfterSearch's SyncMasters fills them from the search's result.
    ClearSlaveLists();
    operationIds_.clear();
    for (const DeviceIdentity& master : lines != nullptr ? *lines : all) {
        operationIds_.push_back(master);
        if (facade_->StartSlaveSearch(master) == 0) {
            // A line whose search started no longer waits in awaitingSearch_.
            awaitingSearch_.erase(master);
            continue;
        }
        // A line the user keeps connected that would not open (a port another
        // program holds) is named, not passed over in silence.
        const auto flag = connectFlags_.find(master);
        if (flag != connectFlags_.end() && flag->second && !IsConnected(master))
            Report("Поиск устройств: линия " + LineName(master) + " не подключена" +
                   WhyNotOpen(master));
    }
    BeginWithTexts(mode);
}

// Address initialisation of the connected RS-485 lines, after the user has power-cycled the
// devices.
void CKivNxxxServiceWorkDlg::StartHiddenInit() {
    if (Busy() || !facade_)
        return;
    // Asked twice, before and after the message box, since lines can connect or go away while it
    // shows.
    const auto rs485Lines = [this] {
        Identities lines;
        for (const auto& [master, slaves] : masters_) {
            if (IsRs485Master(master.type) && IsConnected(master))
                lines.push_back(master);
        }
        return lines;
    };
    const char kNoLine[] = "Инициализация устройств не начата: нет подключённой линии RS-485";
    if (rs485Lines().empty()) {
        Report(kNoLine);
        return;
    }
    view_.ShowMessage(kTitle, "Переподключите питание и нажмите ОК!!!");
    // The box let the timers run: a search may have begun meanwhile.
    if (Busy() || !facade_)
        return;
    operationIds_.clear();
    devicesBeforeInit_.clear();
    for (const DeviceIdentity& master : rs485Lines()) {
        // A line that did not start it (disconnected) is not touched after.
        if (facade_->StartAddressInitialization(
                master, static_cast<int>(settings_.HiddenProtocolBaudRate)) == 0) {
            operationIds_.push_back(master);
            // Named now: a line that goes away meanwhile has no name after.
            LineBeforeInit& before = devicesBeforeInit_[master];
            // The device count before the initialisation, compared with the count after the search
            // that follows it (AfterSearch).
            before.devices = masters_.at(master).size();
            before.name = LineName(master);
        }
    }
    if (operationIds_.empty()) {
        Report(kNoLine);
        return;
    }
    BeginWithTexts(M::AddressInit);
}

void CKivNxxxServiceWorkDlg::StartReadErrors() {
    if (Busy() || !facade_)
        return;
    facade_->StartErrorReading(operationDevices_);
    BeginWithTexts(M::ReadErrors);
}

// Saves and backs up the checked devices' configurations before the firmware is written;
// pendingFromUpdate_ marks that pending_ holds them for writing back after the restart.
void CKivNxxxServiceWorkDlg::StartFirmwareUpdate() {
    if (Busy() || !facade_)
        return;
    const Entries checked = CollectCheckedDevices();
    operationDevices_.clear();
    if (!checked.empty()) {
        SnapshotConfigurations(checked);
        // With time in the folder name, so each update has its own backup folder.
        updateBackup_ = BackupConfiguration(checked, true);
        pendingFromUpdate_ = !pending_.empty();
        facade_->StartFirmwareUpdate(checked, EffectiveUpdatePath());
        operationDevices_ = checked;
    }
    // With nothing checked the mode ends at its first tick.
    BeginWithTexts(M::FirmwareUpdate);
}

void CKivNxxxServiceWorkDlg::StartRestart(OperationMode mode) {
    if (Busy() || !facade_)
        return;
    facade_->StartRestart(operationDevices_);
    BeginWithTexts(mode);
}

// Description reading for SaveConfiguration (the checked devices) or AddressTable
// (operationDevices_ set by the caller).
void CKivNxxxServiceWorkDlg::StartConfigSave(OperationMode mode) {
    if (Busy() || !facade_)
        return;
    if (mode == M::SaveConfiguration)
        operationDevices_ = CollectCheckedDevices();
    facade_->StartDescriptionReading(operationDevices_);
    BeginWithTexts(mode);
}

// Writes every pending image: entries whose line is gone or disconnected are removed and reported
// first, and the rest go to the facade in one write, ordered by first bus address.
void CKivNxxxServiceWorkDlg::StartConfigRestore(OperationMode mode) {
    if (pending_.empty() || Busy() || !facade_)
        return;
    // A device whose line went away (a converter pulled out during an
    // update), or that its line no longer holds, is written by nobody.
    Entries gone;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (Holds(it->first) && IsConnected(it->first.line)) {
            ++it;
            continue;
        }
        gone.push_back(it->first);
        it = pending_.erase(it);
    }
    if (!gone.empty() && mode == M::RestoreAfterUpdate) {
        DropUpdateConfigurations(gone, "их линия пропала или отключена");
    } else if (!gone.empty()) {
        for (const LineDevice& entry : gone)
            Report("Конфигурация не записана в " + DeviceTypeNames::NameOr(entry.device.type) +
                   " № " + Hex(entry.device.serial) + ": линия " + LineName(entry.line) +
                   " пропала или отключена");
    }
    if (pending_.empty()) {
        ClearPendingConfigurations();
        return;
    }
    std::vector<std::pair<std::uint8_t, LineDevice>> byAddress;
    for (const auto& [entry, image] : pending_) {
        // Each image is handed to the facade before the write starts.
        facade_->SetDeviceConfiguration(entry, image);
        std::uint8_t address = 0;
        facade_->GetDeviceFirstBusAddress(entry, address);
        byAddress.emplace_back(address, entry);
    }
    std::stable_sort(byAddress.begin(), byAddress.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each image is written by the line of its entry alone.
    operationDevices_.clear();
    for (const auto& entry : byAddress)
        operationDevices_.push_back(entry.second);
    facade_->StartConfigurationWrite(operationDevices_);
    BeginWithTexts(mode);
}

void CKivNxxxServiceWorkDlg::DropUpdateConfigurations(const Entries& entries,
                                                      const std::string& why) {
    // An empty entries list stands for every pending entry.
    const Entries dropped = [&] {
        if (!entries.empty())
            return entries;
        Entries all;
        for (const auto& [entry, image] : pending_)
            all.push_back(entry);
        return all;
    }();
    if (dropped.empty())
        return;
    std::string names;
    for (const LineDevice& entry : dropped)
        names += (names.empty() ? "" : ", ") + DeviceTypeNames::NameOr(entry.device.type) + " № " +
                 Hex(entry.device.serial) + " (линия " + LineName(entry.line) + ")";
    Report("Конфигурация, сохранённая перед обновлением ПО, не записана обратно в устройства (" +
           Unsigned(dropped.size()) + "): " + why + ": " + names + ". " +
           (updateBackup_.empty() ? std::string("Резервная копия не сохранена")
                                  : "Её можно восстановить из резервной копии в " + updateBackup_ +
                                        " (\"Восстановить конфигурацию\")"));
}

void CKivNxxxServiceWorkDlg::StartDataExchangeDiagnostics() {
    StartDiagnostics(M::DataExchangeDiagnostics);
}
void CKivNxxxServiceWorkDlg::StartLineSyncDiagnostics() {
    StartDiagnostics(M::LineSyncDiagnostics);
}
void CKivNxxxServiceWorkDlg::StartNetSyncDiagnostics() {
    StartDiagnostics(M::NetSyncDiagnostics);
}
void CKivNxxxServiceWorkDlg::StartDataQualityDiagnostics() {
    StartDiagnostics(M::DataQualityDiagnostics);
}

// Starts the chosen diagnostics on each line in operationIds_, then makes a window entry for each
// line whose process is of the expected kind; the first entry's window is shown.
void CKivNxxxServiceWorkDlg::StartDiagnostics(OperationMode mode) {
    if (Busy() || !facade_)
        return;
    CloseDiagnosticWindows();
    for (const DeviceIdentity& master : operationIds_) {
        switch (mode) {
            case M::DataExchangeDiagnostics:
                facade_->StartLineDiagnostics(master);
                break;
            case M::LineSyncDiagnostics:
                facade_->StartLineSynchronizationDiagnostics(master);
                break;
            case M::NetSyncDiagnostics:
                facade_->StartNetSynchronizationDiagnostics(master);
                break;
            default:
                facade_->StartDataQualityDiagnostics(master);
                break;
        }
    }
    BeginWithTexts(mode);
    // The process kind each mode expects, checked on every line so only lines where the
    // diagnostics began get a window.
    const std::uint8_t wanted = mode == M::DataExchangeDiagnostics ? 10
                                : mode == M::LineSyncDiagnostics   ? 11
                                : mode == M::NetSyncDiagnostics    ? 12
                                                                   : 13;
    for (const auto& [master, slaves] : masters_) {
        std::uint8_t kind = 0;
        if (facade_->GetProcessKind(master, kind) != 0 || kind != wanted)
            continue;
        // One window shows every line's network synchronisation.
        AddDiagnosticWindowEntry(mode == M::NetSyncDiagnostics ? DeviceIdentity{} : master);
    }
    // No line started it: no window and no window menu.
    if (diagnosticWindows_.empty())
        return;
    RebuildWindowMenu();
    ShowDiagnosticWindow(diagnosticWindows_.begin()->first);
}

// Serves every connected line, checked or not.
void CKivNxxxServiceWorkDlg::StartOpcServerOnEveryLine() {
    if (Busy())
        return;
    operationIds_.clear();
    for (const auto& [master, slaves] : masters_) {
        if (IsConnected(master))
            operationIds_.push_back(master);
    }
    StartOpcServerMode();
}

// The bridge gets the lines and the tag file before the lines read registers; its polling is set
// up once the mode has begun.
void CKivNxxxServiceWorkDlg::StartOpcServerMode() {
    if (Busy() || !facade_)
        return;
    if (bridge_) {
        TellBridgeConnectedLines();
        bridge_->SetTagFile(settings_.OpcConfiguration);
        bridge_->LoadTags();
    }
    for (const DeviceIdentity& master : operationIds_)
        facade_->StartRegisterReading(master);
    BeginWithTexts(M::OpcServer);
    // Reset so ShowOpcServerState writes the status even when the problem text is empty.
    opcProblemShown_.reset();
    ShowOpcServerState();
    if (bridge_)
        bridge_->SetupPolling();
    if (!opcWindow_) {
        opcWindow_ = view_.CreateOpcWindow(bridge_ ? bridge_->Work() : nullptr);
        if (opcWindow_)
            opcWindow_->Show();
    }
    // Escape hides the tag window; "Окна" shows it again.
    RebuildWindowMenu();
}

std::string CKivNxxxServiceWorkDlg::OpcServerProblem() {
    return bridge_ ? bridge_->EndpointProblem() : std::string();
}

// The status text changes only when the problem text changes.
void CKivNxxxServiceWorkDlg::ShowOpcServerState() {
    const std::string problem = OpcServerProblem();
    if (opcProblemShown_ == problem)
        return;
    opcProblemShown_ = problem;
    view_.SetStatusText(problem.empty()
                            ? OperationTextsOf(M::OpcServer).status
                            : "Работа в режиме OPC-сервера, недоступного другим программам: " +
                                  problem);
}

// Saves the tags to the configured file, or to a default in the work folder, and records that path
// in the settings through ApplySettings.
void CKivNxxxServiceWorkDlg::StopOpcServerMode() {
    if (bridge_) {
        // First: no pass starts a line again while the tags are saved.
        bridge_->StopPublishing();
        std::string path = settings_.OpcConfiguration;
        if (path.empty() && !workFolder_.empty())
            path = workFolder_ + "KivNxxxServiceWork.kopc";
        if (!path.empty()) {
            bridge_->SaveTags(path);
            ServiceSettings wanted = settings_;
            wanted.OpcConfiguration = path;
            ApplySettings(wanted);
        }
    }
    CloseOpcWindow();
}

// ---- configurations ----

void CKivNxxxServiceWorkDlg::SnapshotConfigurations(const Entries& entries) {
    // Replaces pending_; devices whose configuration cannot be read or is empty are left out.
    ClearPendingConfigurations();
    if (!facade_)
        return;
    for (const LineDevice& entry : entries) {
        ConfigurationImage image;
        if (facade_->GetDeviceConfiguration(entry, image) == 0 && !image.empty())
            pending_[entry] = std::move(image);
    }
}

void CKivNxxxServiceWorkDlg::PendLineSettings(const LineDevice& entry, std::uint32_t baud,
                                              std::optional<std::uint32_t> parity) {
    // Adds or updates a pending image with new line settings; an image read here is dropped again
    // when WriteLineSettings reports nothing written.
    auto it = pending_.find(entry);
    const bool made = it == pending_.end();
    if (made) {
        ConfigurationImage image;
        if (facade_->GetDeviceConfiguration(entry, image) != 0 || image.empty())
            return;
        it = pending_.emplace(entry, std::move(image)).first;
    }
    // An image without line settings would be written back unchanged.
    if (!WriteLineSettings(it->second, baud, parity) && made)
        pending_.erase(it);
}

// Creates the subfolder under workFolder_ and returns its path; on failure it walks the path's
// parts to name what blocks it, logs that, and returns empty.
std::string CKivNxxxServiceWorkDlg::WorkSubfolder(const std::string& relative,
                                                  const std::string& what) {
    if (workFolder_.empty())
        return {};
    const std::string folder = workFolder_ + relative;
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
        return folder;
    // What stands in the way: a file (or anything else) where a folder of the
    // path should be is the user's and stays; else the system's reason.
    std::string why = velkor::platform::SystemErrorInRussian(made ? made.value() : ENOTDIR);
    std::filesystem::path at = workFolder_;
    for (const auto& part : std::filesystem::path(relative)) {
        if (part.empty())
            continue;
        at /= part;
        // symlink_status sees a link itself; status then follows it, so a link to a folder counts
        // as a folder.
        const std::filesystem::file_status st = std::filesystem::symlink_status(at, ec);
        if (!std::filesystem::exists(st))
            break;
        if (std::filesystem::is_directory(std::filesystem::status(at, ec)))
            continue;
        why = at.string() + (std::filesystem::is_regular_file(st) ? " - это файл, а не папка"
                                                                  : " - это не папка");
        break;
    }
    Report(what + ": папка " + folder + " не создана: " + why);
    return {};
}

// Backs up configurations per line in ConfigurationBackup/<day>/<line name>/ and returns the day
// folder when at least one line's folder was made, otherwise empty.
std::string CKivNxxxServiceWorkDlg::BackupConfiguration(const Entries& entries, bool withTime) {
    if (entries.empty() || !facade_)
        return {};
    const std::string day =
        LocalTime(std::time(nullptr), withTime ? TimeForm::DayAndTime : TimeForm::Day);
    if (day.empty())
        return {};
    std::map<DeviceIdentity, Entries> byLine;
    for (const LineDevice& entry : entries)
        byLine[entry.line].push_back(entry);
    const std::string relative = "ConfigurationBackup/" + day + "/";
    const char what[] = "Резервные копии конфигурации не сохранены";
    const std::string dayFolder = WorkSubfolder(relative, what);
    if (dayFolder.empty())
        return {};
    std::string written;
    for (const auto& [line, own] : byLine) {
        const std::string folder =
            WorkSubfolder(relative + FolderNameOf(LineName(line)) + "/", what);
        if (folder.empty())
            continue;
        facade_->SaveConfigurations(own, folder);
        written = dayFolder;
    }
    return written;
}

void CKivNxxxServiceWorkDlg::BackupAllConfigurations() {
    // Every line and each of its devices, as masters_ holds them after the search.
    Entries all;
    for (const auto& [master, slaves] : masters_) {
        all.push_back(OwnEntry(master));
        for (const DeviceIdentity& slave : slaves)
            all.push_back({master, slave});
    }
    BackupConfiguration(all, false);
}

// Queues new line settings for each RS-485 device whose rate or parity differs from its
// converter's.
void CKivNxxxServiceWorkDlg::AlignLineSettings() {
    ClearPendingConfigurations();
    if (!facade_)
        return;
    // Rate 0 and parity 255 where a device does not tell them.
    const auto lineSettingsOf = [this](const LineDevice& device) {
        std::int32_t baud = 0;
        std::uint8_t parity = 255;
        if (facade_->GetDeviceBaudRate(device, baud) != 0)
            baud = 0;
        if (facade_->GetDeviceParity(device, parity) != 0)
            parity = 255;
        return std::pair{baud, parity};
    };
    for (const auto& [master, slaves] : masters_) {
        if (!IsRs485Converter(master.type))
            continue;
        const auto [baud, parity] = lineSettingsOf(OwnEntry(master));
        // A rate or parity the converter did not tell is never written into its devices.
        if (!LineSettingsKnown(baud, parity))
            continue;
        for (const DeviceIdentity& slave : slaves) {
            // Example: converter at (19200, 0) and a device at (57600, 0): the device gets a
            // pending image with 19200 and parity 0.
            if (lineSettingsOf({master, slave}) != std::pair{baud, parity})
                PendLineSettings({master, slave}, static_cast<std::uint32_t>(baud), parity);
        }
    }
}

void CKivNxxxServiceWorkDlg::OpenAddressTables() {
    if (!facade_)
        return;
    const std::string folder = WorkSubfolder("AddressTables/", "Таблица адресов не сгенерирована");
    if (folder.empty())
        return;
    // The folder is shown over a table that is there; a table that could not
    // be written (a FIFO or a folder in its place, a device whose descriptors
    // were not read) is a line of the bus core's log, and a run that wrote
    // none says so here too.
    if (facade_->SaveAddressTables(operationDevices_,
                                   updateSourceState_ == UpdateSourceStates::Local, folder) > 0)
        view_.OpenFolder(folder);
    else
        Report("Таблица адресов не сгенерирована, папка " + folder + " не открыта");
}

// ---- diagnostics windows ----

void CKivNxxxServiceWorkDlg::AddDiagnosticWindowEntry(const DeviceIdentity& master) {
    // try_emplace: a repeated line, e.g. the shared entry of network synchronisation, keeps its
    // one entry.
    diagnosticWindows_.try_emplace(master);
}

// The window is created on first show and kept until hidden; the menu mark uses the entry's
// position in the map, which matches RebuildWindowMenu's indexes.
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

// Closing destroys the window, so the next show creates it anew.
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

void CKivNxxxServiceWorkDlg::CloseDiagnosticWindows() {
    // Hidden one by one so each menu mark is cleared before the entries go.
    for (auto& [master, entry] : diagnosticWindows_)
        HideDiagnosticWindow(master);
    diagnosticWindows_.clear();
}

// In server mode one item for the tag window; in network-sync diagnostics one shared item; in
// other diagnostics one item per line of a listed process kind, each at its entry's index.
void CKivNxxxServiceWorkDlg::RebuildWindowMenu() {
    view_.EnableMenuPopup(kPopupWindows, true);
    std::vector<std::pair<int, std::string>> items;
    if (mode_ == M::OpcServer) {
        if (opcWindow_)
            items.emplace_back(kCmdWindowFirst, "Окно OPC-сервера");
    } else if (mode_ == M::NetSyncDiagnostics) {
        items.emplace_back(kCmdWindowFirst, "Окно диагностики синхронизации сети");
    } else if (M::IsDiagnostics(mode_) && facade_) {
        int index = 0;
        for (const auto& [master, entry] : diagnosticWindows_) {
            std::uint8_t kind = 0;
            facade_->GetProcessKind(master, kind);
            // Each item keeps its entry's place, so its command and mark name that entry.
            if (kind == 10 || kind == 11 || kind == 13) {
                std::string name;
                facade_->GetDeviceName(OwnEntry(master), name);
                items.emplace_back(kCmdWindowFirst + index,
                                   "Окно диагностики - " + name + " № " + Hex(master.serial));
            }
            ++index;
        }
    }
    view_.SetWindowListItems(items);
}

// Toggles the diagnostic window whose map position is the command's offset from kCmdWindowFirst;
// in server mode only the first id shows the tag window.
void CKivNxxxServiceWorkDlg::OnWindowListCommand(int id) {
    if (mode_ == M::OpcServer) {
        if (opcWindow_ && id == kCmdWindowFirst)
            opcWindow_->Show();
        return;
    }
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
