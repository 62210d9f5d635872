// The main window of KivNxxxServiceWork, toolkit-free: it owns the bus-core
// facade, shows the tree of lines and devices and the core's log, polls the
// lines, runs one operation at a time and keeps the diagnostics windows. The
// Qt window (CKivNxxxServiceWorkWindow) renders it and forwards its events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/ModbusBase.h"
#include "serviceapp/controls/AutoScaleXY.h"
#include "serviceapp/mainwindow/OpcBridge.h"
#include "serviceapp/mainwindow/OperationMode.h"
#include "serviceapp/mainwindow/ServiceFacade.h"
#include "serviceapp/mainwindow/ServiceWorkView.h"
#include "serviceapp/mainwindow/TreeKeyAccessor.h"
#include "serviceapp/settings/ServiceSettings.h"
#include "serviceapp/settings/SettingsFile.h"
#include "serviceapp/update/UpdateNotes.h"
#include "serviceapp/update/UpdateSource.h"

class CKivNxxxServiceWorkDlg {
public:
    // Controls.
    static constexpr int kDeviceTree = 1000;
    static constexpr int kSearch = 1001;
    static constexpr int kReadErrors = 1002;
    static constexpr int kUpdate = 1003;
    static constexpr int kProgress = 1004;
    static constexpr int kInfoGroup = 1005;
    static constexpr int kErrorList = 1006;
    static constexpr int kDeviceTitle = 1007;
    static constexpr int kLog = 1008;
    static constexpr int kUpdateSource = 1009;
    static constexpr int kChooseUpdateFolder = 1010;
    static constexpr int kUpdateLabel = 1011;
    static constexpr int kRs485Init = 1012;
    static constexpr int kAbort = 1013;
    static constexpr int kStatusBar = 1014;

    // Menu commands.
    static constexpr int kCmdBaud19200 = 30000;
    static constexpr int kCmdBaud57600 = 30001;
    static constexpr int kCmdRestoreDefaults = 30100;
    static constexpr int kCmdUsbRs485Work = 30200;
    static constexpr int kCmdUsbCanWork = 30201;
    static constexpr int kCmdEthernetRs485Work = 30202;
    static constexpr int kCmdEthernetCanWork = 30203;
    static constexpr int kCmdComPortWork = 30204;
    static constexpr int kCmdWindowFirst = 30300;
    static constexpr int kCmdWindowLast = 30399;
    static constexpr int kCmdDataExchangeDiagnostics = 30400;
    static constexpr int kCmdLineSyncDiagnostics = 30401;
    static constexpr int kCmdNetSyncDiagnostics = 30402;
    static constexpr int kCmdDataQualityDiagnostics = 30403;
    static constexpr int kCmdWindowPlaceholder1 = 30500;
    static constexpr int kCmdWindowPlaceholder2 = 30501;
    static constexpr int kCmdWindowPlaceholder3 = 30502;
    static constexpr int kCmdStartOpcServer = 30600;
    static constexpr int kCmdConfigureOpcServer = 30601;
    static constexpr int kCmdStartAsOpcServer = 30700;
    static constexpr int kCmdExit = 57665;
    // Menu popups by position.
    static constexpr int kPopupFile = 0;
    static constexpr int kPopupSettings = 1;
    static constexpr int kPopupActions = 2;
    static constexpr int kPopupWindows = 3;

    // Timers: lines every second, log and operation progress every 100 ms.
    static constexpr int kTimerPollDevices = 1;
    static constexpr int kTimerPollLog = 2;
    static constexpr int kTimerOperation = 3;
    // The pause after an RS-485 initialisation, for the devices to restart
    // before the line's rate is set; single shot.
    static constexpr int kTimerInitWait = 4;
    static constexpr int kInitWaitMilliseconds = 3000;
    // Lines that appear within this many polls of the lines after the start
    // are present at start: each is searched once it is connected, if it is
    // within as many polls after it appeared.
    static constexpr int kStartPolls = 10;

    // Messages from the child windows (queued).
    static constexpr unsigned kMsgDiagnosticWindowClosed = 0x040A;
    static constexpr unsigned kMsgOpcDialogClosed = 0x040B;

    // The log keeps this many lines; older ones are dropped as new ones come.
    static constexpr std::size_t kMaxLogLines = 10000;

    // The connection types registered at start, in this order.
    static constexpr std::int32_t kConnectionTypes[] = {8, 6, 46, 25, 1000};

    struct Options {
        // The folder that holds the work folder; empty: $XDG_DATA_HOME/velkor,
        // else ~/.local/share/velkor.
        std::string dataRoot;
        // Makes the bus core; empty: the real one.
        std::function<std::unique_ptr<IServiceFacade>()> makeFacade;
        // "-local" on the command line: no probe of the update source.
        bool localWork = false;
        // Limits and probe of the update source; its server comes from the settings.
        UpdateSourceOptions update;
        // The firmware search behind the update notes; empty: no notes.
        FirmwareSearch firmwareSearch;
        // Makes the OPC bridge over the bus core; empty: the program's bridge
        // over the real core, and none over any other.
        std::function<std::unique_ptr<IOpcBridge>(IServiceFacade&)> makeBridge;
        // Lines to connect in this run whatever the settings file saved for
        // them (--connect); the file keeps the value it holds for them unless
        // the user connects or disconnects them in the window.
        std::vector<DeviceIdentity> connectForThisRun;
    };

    struct DiagnosticWindowEntry {
        std::unique_ptr<IChildWindow> window;
        bool shown = false;
    };
    using MastersMap = std::map<DeviceIdentity, std::vector<DeviceIdentity>>;
    using Identities = std::vector<DeviceIdentity>;
    // Devices with the line that holds them: a tree row's key.
    using Entries = std::vector<LineDevice>;

    explicit CKivNxxxServiceWorkDlg(IServiceWorkView& view);
    CKivNxxxServiceWorkDlg(IServiceWorkView& view, Options options);
    ~CKivNxxxServiceWorkDlg();
    CKivNxxxServiceWorkDlg(const CKivNxxxServiceWorkDlg&) = delete;
    CKivNxxxServiceWorkDlg& operator=(const CKivNxxxServiceWorkDlg&) = delete;

    // ---- events of the window ----
    // false when the bus core could not be started (the window then has no
    // timers and no core).
    bool OnInitDialog();
    void OnTimer(int id);
    void OnSize(int cx, int cy);
    // Buttons and menu commands.
    void OnCommand(int id);
    // The close box, Enter, Escape and the exit command: whether the window may
    // close. While an operation writes into devices the user is asked first;
    // a question whose operation ends or changes while it shows is taken back
    // and the close is decided again for what runs then (asked anew, or done
    // when nothing that needs asking runs).
    bool OnClose();
    void OnDestroy();
    // 0x040A: the closing window's master (no identity from the network
    // window). The whole identity is compared: two lines of different types
    // may share a serial.
    long OnDiagnosticWindowClosed(const DeviceIdentity& master);
    // 0x040B.
    long OnOpcDialogClosed();
    // A right click on the tree; `row` is the row hit, 0 beside the rows.
    long OnTreeRightClick(TreeRow row);
    // The selection or a check box of the tree changed.
    long OnTreeItemChanged();
    // Commands 32768-32780 of the context menu, on the row last right-clicked.
    void OnDeviceCommand(int id);

    // ---- polls ----
    void PollDevices();
    void PollLog();
    // Adds one log line of the core at its place in time order.
    void AppendLogLine(const LogEntry& entry);
    // "[YYYY.MM.DD hh:mm:ss.mmm] - " and the text.
    static std::string FormatLogLine(const LogEntry& entry);

    // ---- settings and the update source ----
    const ServiceSettings& Settings() const { return settings_; }
    // Takes what differs from the current settings and acts on it.
    void ApplySettings(const ServiceSettings& wanted);
    void ShowUpdateSource();
    int UpdateSourceState() const { return updateSourceState_; }
    // The folder firmware files are read from (a temporary one in the web state).
    std::string EffectiveUpdatePath() const;
    // Button 1010.
    void ChooseUpdateFolder();

    // ---- lines and the tree ----
    void SyncMasters();
    void RebuildDeviceTree();
    // Whether a master is to be connected when it is next seen.
    void SetConnectFlag(const DeviceIdentity& master, bool connect);
    const std::map<DeviceIdentity, bool>& ConnectFlags() const { return connectFlags_; }
    const MastersMap& Masters() const { return masters_; }
    // Checked rows in tree order: the masters; the masters (as {line, line})
    // and the devices, each with its line.
    Identities CollectCheckedMasters();
    Entries CollectCheckedDevices();
    // The title and the error list of the information panel.
    void ShowDeviceInfo(const LineDevice& entry);
    const LineDevice& ContextIdentity() const { return contextId_; }

    // ---- operations ----
    void BeginOperation(OperationMode mode);
    void EndOperation(bool interrupted);
    void AbortOperation();
    // Every line, or only `lines`.
    void StartSearch(OperationMode mode, const Identities* lines = nullptr);
    void StartHiddenInit();
    void StartReadErrors();
    void StartFirmwareUpdate();
    void StartRestart(OperationMode mode);
    void StartConfigSave(OperationMode mode);
    void StartConfigRestore(OperationMode mode);
    void StartDataExchangeDiagnostics();
    void StartLineSyncDiagnostics();
    void StartNetSyncDiagnostics();
    void StartDataQualityDiagnostics();
    void StartOpcServerMode();
    void StopOpcServerMode();
    OperationMode Mode() const { return mode_; }
    // An operation runs (the pause after an RS-485 initialisation included).
    bool Busy() const { return mode_ != OperationModes::Idle; }
    // The lines an operation runs on (search, initialisation, diagnostics,
    // the OPC server mode).
    const Identities& OperationIdentities() const { return operationIds_; }
    // The devices a device operation runs on, each on its line.
    const Entries& OperationDevices() const { return operationDevices_; }

    // ---- configurations ----
    void SnapshotConfigurations(const Entries& entries);
    void ClearPendingConfigurations() {
        pending_.clear();
        pendingFromUpdate_ = false;
    }
    // Each line's devices go into a folder of that line below the backup's
    // folder: two devices of one type and serial on two lines never share a
    // file. The backup's folder, empty when none was written.
    std::string BackupConfiguration(const Entries& entries, bool withTime);
    void BackupAllConfigurations();
    void AlignLineSettings();
    void OpenAddressTables();
    const std::map<LineDevice, ConfigurationImage>& PendingConfigurations() const {
        return pending_;
    }
    IOpcBridge* Bridge() { return bridge_.get(); }

    // ---- diagnostics windows ----
    // An entry without a window, not shown (a diagnostics mode adds them).
    void AddDiagnosticWindowEntry(const DeviceIdentity& master);
    void ShowDiagnosticWindow(const DeviceIdentity& master);
    void HideDiagnosticWindow(const DeviceIdentity& master);
    // Hides every window and forgets the entries.
    void CloseDiagnosticWindows();
    void RebuildWindowMenu();
    const std::map<DeviceIdentity, DiagnosticWindowEntry>& DiagnosticWindows() const {
        return diagnosticWindows_;
    }

    // ---- state ----
    IServiceFacade* Facade() { return facade_.get(); }
    // Ends with '/'; empty when it could not be made.
    const std::string& WorkFolder() const { return workFolder_; }
    const std::deque<std::string>& LogLines() const { return logLines_; }
    // Called after each rebuild of the tree that followed a finished search.
    // The OPC server mode over every line the window has, as the menu item
    // starts it over the checked ones (the command line's way in).
    void StartOpcServerOnEveryLine();
    // Why other programs cannot reach the OPC server, in the log's words;
    // empty while they can (or when there is no server).
    std::string OpcServerProblem();

    void SetSearchEndedHandler(std::function<void()> handler) {
        onSearchEnded_ = std::move(handler);
    }
    // Called once, the first time the window is idle after a search ended:
    // the device writes that search started (a line-rate alignment) and the
    // searches after them have ended too.
    void SetSettledHandler(std::function<void()> handler) { onSettled_ = std::move(handler); }
    // Called once, when no search has begun by the time the lines present at
    // start are known and none will begin by itself (no line, none connected,
    // the OPC server mode): why, in the log's words.
    void SetNoSearchHandler(std::function<void(const std::string&)> handler) {
        onNoSearch_ = std::move(handler);
    }

    // Every text a fixed-size control can show, so the window can make room for it.
    static std::vector<std::string> TextsOf(int item);

private:
    // What a close would break off now, as the question to the user; empty
    // when a close needs no question.
    std::string CloseQuestion() const;
    // Takes back a close question shown for what no longer runs.
    void KeepCloseQuestionTrue();
    void CreateWorkFolder();
    void LoadSettingsFile();
    void SaveSettingsFile();
    void StartUpdateSource();
    void Report(const std::string& text);
    void InsertColumns();
    void RegisterLayout();
    void DisableActionButtons();
    void ClearSlaveLists();
    // The information panel again for the device it shows, or emptied when
    // the tree no longer has that device.
    void RefreshDeviceInfo();
    void OnOperationTick();
    void UpdateDeviceProgress(TreeRow row);
    void ClearProgressCells();
    void AfterSearch(OperationMode mode);
    // The search of the lines present at start that no search has covered
    // yet and that are connected now; only while idle.
    void StartAwaitedSearch();
    // Says in the log, and tells the no-search handler, once it is sure that
    // no search begins by itself.
    void TellWhenNoSearchBegins();
    // Whether the master is active now.
    bool IsConnected(const DeviceIdentity& master);
    // A line as the log names it: its name, with its serial where the name
    // alone does not tell two lines of a kind apart ("COM31",
    // "KivN106 USB-RS485 № 1a2b").
    std::string LineName(const DeviceIdentity& master);
    // ": " and why the line's last open failed; empty when it cannot tell.
    std::string WhyNotOpen(const DeviceIdentity& master);
    // Whether the tree's lines hold the entry now.
    bool Holds(const LineDevice& entry) const;
    // The configurations saved before a firmware update that will not be
    // written back: said with where their backup is, then dropped.
    void DropUpdateConfigurations(const Entries& entries, const std::string& why);
    // Tells the OPC bridge which lines the user keeps connected.
    void TellBridgeConnectedLines();
    void BeginWithTexts(OperationMode mode);
    void StartDiagnostics(OperationMode mode);
    void RunFollowUp(OperationMode mode, bool interrupted);
    void ChangeLineBaudRate(bool higher);
    void RestoreConfigurationFromFile();
    // Makes the device's pending configuration, from its line's copy, when
    // missing and writes the line settings into it; a new one that could not
    // take them is dropped.
    void PendLineSettings(const LineDevice& entry, std::uint32_t baud,
                          std::optional<std::uint32_t> parity);
    // A folder below the work folder, made when missing; empty when it cannot
    // be, with a log line: `what` was not done, the folder and why.
    std::string WorkSubfolder(const std::string& relative, const std::string& what);
    void OnWindowListCommand(int id);
    void CloseOpcWindow();
    // The status line of the OPC server mode, with what keeps other programs out.
    void ShowOpcServerState();
    std::map<LineDevice, bool> CollectCheckStates();
    // The checked rows in tree order, masters as {line, line}, with the
    // checked devices when asked.
    Entries CollectChecked(bool withDevices);
    // Why a collection of the checked rows is empty: the checked lines that
    // are not connected, by name, or that nothing connected is checked.
    std::string WhyNothingChecked();
    TreeRow AddMasterRow(const DeviceIdentity& master, const std::map<LineDevice, bool>& checks);
    void AddDeviceRow(TreeRow parent, const DeviceIdentity& master, const DeviceIdentity& device,
                      const std::map<LineDevice, bool>& checks);
    std::string RowCellsOf(const LineDevice& entry, bool isMaster, bool active);

    IServiceWorkView& view_;
    Options options_;
    std::unique_ptr<CAutoScaleXY> layout_;
    std::map<DeviceIdentity, DiagnosticWindowEntry> diagnosticWindows_;
    std::unique_ptr<IChildWindow> opcWindow_;
    std::unique_ptr<IServiceFacade> facade_;
    TreeKeyAccessor keys_;
    MastersMap masters_;
    std::vector<DeviceIdentity> operationIds_;
    Entries operationDevices_;
    // Read from, set on and written by the line of its key alone, though
    // another line may see the device too (two converters on one bus) or hold
    // one of the same type and serial.
    std::map<LineDevice, ConfigurationImage> pending_;
    // The pending configurations are those saved before a firmware update,
    // backed up in updateBackup_.
    bool pendingFromUpdate_ = false;
    std::string updateBackup_;
    LineDevice contextId_{};
    // The device the information panel shows.
    std::optional<LineDevice> shownDevice_;
    std::unique_ptr<IOpcBridge> bridge_;
    // The OPC server mode waits for the first lines when it starts with the program.
    bool opcAtStart_ = false;
    // What the status line says keeps other programs from the OPC server.
    std::optional<std::string> opcProblemShown_;
    // The pause after mode 11 has begun.
    bool initWait_ = false;
    // Alignments in a row that each led to another search.
    int alignmentRounds_ = 0;
    // Polls of the lines so far.
    int polls_ = 0;
    // Lines seen so far; the lines present at start that no search has
    // covered yet, with the last poll at which they are still searched.
    std::set<DeviceIdentity> seenLines_;
    std::map<DeviceIdentity, int> awaitingSearch_;
    // The name and the devices each line had when an RS-485 initialisation began.
    struct LineBeforeInit {
        std::string name;
        std::size_t devices = 0;
    };
    std::map<DeviceIdentity, LineBeforeInit> devicesBeforeInit_;
    // The name each line had when last seen.
    std::map<DeviceIdentity, std::string> lineNames_;
    bool rebuilding_ = false;
    std::string workFolder_;
    OperationMode mode_ = OperationModes::Idle;
    std::map<DeviceIdentity, bool> connectFlags_;
    // The lines of Options::connectForThisRun that the settings file holds a
    // flag for, with that flag, written back at the end in their place.
    std::map<DeviceIdentity, bool> storedConnectFlags_;
    ServiceSettings settings_ = DefaultServiceSettings();
    // False when the file found at the start could neither be read nor moved
    // aside: it is not written over at the end.
    bool settingsWritable_ = true;
    // The settings and flags as the file gave them: at the end only what
    // differs from these is written into the file.
    SettingsAsRead settingsAsRead_;
    std::unique_ptr<CUpdateSource> updateSource_;
    std::unique_ptr<CUpdateNotes> notes_;
    std::uint64_t downloadsSeen_ = 0;
    // 0 reachable .. 3 unreachable update source; only 3 keeps the update button off.
    int updateSourceState_ = 0;
    std::deque<std::string> logLines_;
    std::function<void()> onSearchEnded_;
    std::function<void()> onSettled_;
    std::function<void(const std::string&)> onNoSearch_;
    bool searchBegun_ = false;
    bool noSearchTold_ = false;
    bool searchEnded_ = false;
    bool destroyed_ = false;
    // The close question shown now; empty while none shows.
    std::string closeQuestion_;
};
