// The common dialog base of the suite's small measurement programs, as a
// controller without a toolkit. It gives a program the suite's folders (path
// control), logging (log control), a parameter block kept in the file
// "<name><instance>.cfg" of the configuration folder and watched for outside
// changes, the exchange of that block with a host over the host socket
// ("<name><instance>.sock" in the runtime directory), embedding in a unit of the
// control panel, an optional data-server connection, the memory monitor, help
// and an orderly shutdown. A program derives from it, hands it its block and
// overrides the hooks; a view (the Qt dialog, or a test) shows it.
//
// Command line (plain substrings of the arguments, in this order, when the
// program is not inside a unit): "-z" host mode, else "-u" unit-server mode,
// else standalone, hidden with "-hide".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controls/IDataServerControl.h"
#include "controls/IUnitServerControl.h"
#include "dialogbase/ConfigWatcher.h"
#include "dialogbase/DUnit.h"
#include "dialogbase/DUnitSrv.h"
#include "dialogbase/DialogView.h"
#include "dialogbase/HostLink.h"
#include "dialogbase/MemoryLeak.h"
#include "shared/DKivPath.h"
#include "shared/DSRV.h"
#include "shared/DWindowslog.h"
#include "velkor/platform/file_settle.h"

// Why the parameter file cannot be used: anything but a regular file of
// exactly the block's length (a file that is missing is only new).
struct ConfigFileFault {
    enum Kind { None, Missing, NotRegular, WrongSize, Unreadable } kind = None;
    std::uint64_t size = 0;  // WrongSize: the file's length
    std::uint32_t type = 0;  // NotRegular: its S_IFMT bits
    int error = 0;           // Unreadable: the errno; WrongSize: why no copy was kept
    // A file is there that is not the program's to overwrite.
    bool Damaged() const { return kind != None && kind != Missing; }
};

class CDialog_Kiv : public velkor::controls::IDataServerEvents {
public:
    // Timer 10 reads again a parameter file of another length until it is
    // whole or has stayed as it is for the settle time.
    enum : int { kTimerApply = 8, kTimerServerQuiet = 9, kTimerConfigSettle = 10 };
    enum : int {
        kSiteDataServer = 1700,
        kSitePath = 1701,
        kSiteLog = 1702,
        kSiteUnit = 1703,
        kSiteMemory = 1704,
        kSiteUnitServer = 1705,
    };
    // Log codes: information, and faults of creation and of file access.
    static constexpr std::uint32_t kCodeInfo = 0x000200D8;
    static constexpr std::uint32_t kCodeCreateFailed = 0xC0020008;
    static constexpr std::uint32_t kCodeCloseRequest = 0xC0020014;
    static constexpr std::uint32_t kCodeFileAccess = 0xC0020018;
    // The control panel's socket, found when no host is known.
    static constexpr char kSuiteHostName[] = "Velkor";

    // `programName` loses a trailing ".exe"; `secondName` is not kept.
    CDialog_Kiv(IDialogView& view, const std::string& programName, const std::string& secondName,
                std::uint32_t copyDataId, bool useDataServer, std::int32_t channelNumber,
                bool connectWithId, std::int32_t connectionId);
    ~CDialog_Kiv() override;
    CDialog_Kiv(const CDialog_Kiv&) = delete;
    CDialog_Kiv& operator=(const CDialog_Kiv&) = delete;

    // The program's arguments joined by blanks; set before OnInitDialog.
    void SetCommandLine(const std::string& arguments) { commandLine_ = arguments; }

    virtual bool OnInitDialog();
    // Shutdown (once; later calls do nothing).
    void OnDestroy();
    void OnTimer(int id);
    // A message from a peer of the host socket or from the program itself;
    // returns the message's result.
    std::int64_t OnMessage(std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam,
                           const std::vector<std::uint8_t>& data = {}, std::uint32_t dwData = 0,
                           dialogbase::CHostLink::ConnectionId from = 0);
    // The window's close box, and the end of the user's session. A standalone
    // program saves its parameter file first; when that fails, the user is
    // told why and asked whether to close without it (No keeps the window).
    void OnClose();
    // A termination signal, which is no user's close: the window ends, and
    // the end saves the parameter file as it always does (a file that cannot
    // be written is logged; nobody is asked).
    void OnTerminate();
    void OnEndSession();
    void OnHelp();
    // A show or hide request of the window; true when it may be shown.
    bool OnShowWindow(bool show);
    bool MayShow() const;
    // WM_SHOWWINDOW messages that dialogs of this process saw in a unit or in
    // unit-server mode (from the third on, the window follows them).
    static int ShowMessagesSeen();

    // Hooks of a derived program.
    // Data-server event 3: the hook below when ready and initialised.
    void OnServerEvent3(std::int32_t value) override;
    virtual void SetDefaultParameters() {}
    virtual void ApplyParameters() {}
    virtual void OnDestroyHook() {}
    virtual bool ReadConfigFile();
    virtual bool WriteConfigFile();
    virtual void OnServerEvent2Hook(std::int32_t) {}
    virtual void OnServerEvent4Hook(float) {}
    virtual void OnServerEvent3Hook(std::int32_t) {}
    virtual void OnServerQuiet() {}
    virtual void OnServerActive() {}
    virtual void OnUnitEvent(std::int32_t) {}
    virtual void OnUnitData() {}
    virtual void OnSuiteCommand(std::uint64_t, std::uint64_t) {}
    virtual void OnSuiteCommand2(std::uint64_t, std::uint64_t) {}

    // Data-server control events 1 to 4.
    void OnServerEvent1(std::int32_t value) override;
    void OnServerEvent2(std::int32_t value) override;
    void OnServerEvent4(float value) override;

    // For derived programs. The line is the log prefix and the text: after a
    // prefix that is the program's title alone, ": " stands between them.
    void WriteLog(const std::string& text, std::int32_t category, std::uint32_t code,
                  std::int32_t error, std::uint32_t hostMessage);
    void ReportError(const std::string& text, std::uint32_t code, std::int32_t error);
    void LogStartMessage();
    // ApplyParameters, noting that the block now holds what was received (the
    // file's values and what changed since); the derived program calls it
    // where it applies a change of its own.
    void ApplyReceived();
    // True while ApplyParameters takes what another program wrote into the
    // parameter file while this one runs (not the file read at the start).
    bool ApplyingFileChange() const { return applyingFileChange_; }
    std::string GetDirectory(const std::string& key);
    // The line that says the parameter file at `path` was not written
    // (`error`: the errno, 0 when there is none to give; `why`, when not
    // empty, the reason in the same language instead), in Russian or in English.
    static std::string ConfigNotSavedText(const std::string& path, int error, bool russian,
                                          const std::string& why = {});
    // The line that says a parameter file of `length` bytes could not be used
    // and was kept aside as `aside`, in Russian or in English: a file of
    // another length that stayed so for the settle time by a copy (the file
    // stays until the end writes the block in its place), one that cannot be
    // read by its rename; empty `aside`: no copy could be kept, or it could
    // not be moved, and it stays as it is.
    static std::string ConfigFileKeptAsideText(const std::string& path, const std::string& aside,
                                               const ConfigFileFault& fault, std::size_t length,
                                               bool russian);
    // The file-exception cause of opening the file for reading and writing
    // (0: accessible). With `checkExistence` a missing file is created and
    // removed again.
    int CheckFileAccess(const std::string& path, bool checkExistence);

    // State.
    bool IsStandalone() const { return standalone_; }
    bool IsHidden() const { return hidden_; }
    bool IsInsideUnit() const { return insideUnit_; }
    bool IsUnitServerMode() const { return unitServerMode_; }
    bool IsHostMode() const { return hostMode_; }
    bool IsReady() const { return ready_; }
    bool IsInitialised() const { return initialised_; }
    bool ConfigurationAccepted() const { return configAccepted_; }
    bool KeepRunning() const { return keepRunning_; }
    bool ServerActive() const { return serverActive_; }
    bool HelpPresent() const { return helpPresent_; }
    bool HostKnown() const { return host_.known; }
    std::uint64_t HostWindow() const { return host_.window; }
    std::int32_t InstanceNumber() const { return instance_; }
    float Frequency() const { return frequency_; }
    const std::string& ProgramName() const { return programName_; }
    const std::string& NameWithInstance() const { return nameWithInstance_; }
    const std::string& ConfigPath() const { return configPath_; }
    const std::string& ConfigFolder() const { return dirConfig_; }
    const std::string& HelpPath() const { return helpPath_; }
    const std::string& HostSocketPath() const { return socketPath_; }
    const std::string& LogPrefix() const { return logPrefix_; }
    const CMemoryLeak* MemoryMonitor() const { return memory_.get(); }
    bool WatcherRunning() const { return watcher_.Running(); }
    const std::vector<pid_t>& HelpViewers() const { return helpViewers_; }
    // The window id the program gives itself in host messages (its process id).
    static std::uint64_t OwnWindow();

protected:
    // Takes the parameters read at the start whose timer has not fired yet.
    void TakePendingParameters();
    void SetParameterBlock(void* block, void* received, std::size_t length);
    // The language of the program's log lines (Russian unless a program that
    // speaks English says so): one language per line, the prefix's too.
    void SetLogInRussian(bool russian) { russianLog_ = russian; }
    bool LogInRussian() const { return russianLog_; }
    // The log control's shared text by number, in the log's language.
    std::string LogString(std::int32_t index);
    // The parameter file could not be used at start and was kept aside (see
    // ConfigFileKeptAsideText); the base has logged it. A window tells the user.
    virtual void OnConfigFileKeptAside(const std::string& /*aside*/, const ConfigFileFault&) {}
    std::size_t BlockLength() const { return length_; }
    // The block's fields as (offset, length) pairs, covering it: a change of
    // the file from outside and a save merge field by field, so that a field
    // one program changed never mixes with another's. One field by default.
    virtual std::vector<std::pair<std::size_t, std::size_t>> BlockFields() const {
        return {{0, length_}};
    }
    // A timer of the derived program's own (any id but the base's).
    virtual void OnTimerHook(int /*id*/) {}

    IDialogView& view_;
    std::string logPrefix_;

private:
    // The log prefix and `text`, as WriteLog puts them on one line.
    std::string PrefixedLine(const std::string& text) const;

    bool russianLog_ = true;
    struct Host {
        bool known = false;
        std::uint64_t window = 0;
        dialogbase::CHostLink::ConnectionId connection = 0;
    };

    std::int32_t ConnectDataServer();
    void StartHostLink();
    void FindSuiteHost();
    void PostToHost(std::uint32_t message);
    void OnHostFrame(dialogbase::CHostLink::ConnectionId from, const dialogbase::HostFrame& frame);
    void OnHostClosed(dialogbase::CHostLink::ConnectionId id);
    void StartUnitServer();
    void StopHelpViewers();
    // Opens the parameter file for reading when it is a regular file of the
    // block's length; otherwise `fault` says why not.
    int OpenConfigFile(ConfigFileFault& fault);
    // A parameter file that cannot be read is moved aside with one line; the
    // name it has now, or empty when it stays in the way (`fault` then says
    // when that is because it is no regular file).
    std::string KeepDamagedConfigFileAside(ConfigFileFault& fault);
    // The parameter file as it is now, read whole when it is a regular file
    // of at most 1 MiB; the fault says why it cannot be used (None: `bytes`
    // is the block).
    ConfigFileFault LookAtConfigFile(std::string& bytes) const;
    // A parameter file of another length may be one another program is
    // writing now: it is read again (timer 10) until it is whole, and taken,
    // or has stayed as it is for the settle time, and is damaged: a copy is
    // kept aside and the file stays where it is. `tell`: a file of the start
    // judged now is told in the window too.
    void StartConfigSettle(bool tell = true);
    void StopConfigSettle();
    void JudgeConfigFile(bool tell);
    // The file, read whole into the received copy, taken: at the start as
    // the start's values, later as another program's change, field by field
    // over what this window has.
    void TakeConfigFile();
    // The block to write over `current`, the file as it is now: its fields,
    // with the window's in place of those the window changed.
    std::vector<std::uint8_t> MergedForSave(const std::vector<std::uint8_t>& current) const;
    // The parameter file written at a close the user asked for: true when the
    // window may close (written, or the user closes without it).
    bool SaveConfigAtClose();
    // The caption of the program's message boxes: its title.
    std::string MessageCaption() const;

    // Construction arguments.
    std::string programName_;
    std::uint32_t copyDataId_;
    bool useDataServer_;
    std::int32_t channelNumber_;
    bool connectWithId_;
    std::int32_t connectionId_;
    std::string commandLine_;

    // The parameter block and its received copy.
    std::uint8_t* block_ = nullptr;
    std::uint8_t* received_ = nullptr;
    std::size_t length_ = 0;

    std::string dirConfig_, dirSignal_, dirCompressed_, dirResult_, dirCorrect_, installLocation_;
    std::string dirHelp_, helpPath_, helpViewer_;
    std::string nameWithInstance_, configPath_, socketPath_;

    Host host_;
    std::int32_t instance_ = 0;
    float frequency_ = 0.f;
    float inverseFrequency_ = 0.f;

    bool standalone_ = true;
    bool hidden_ = false;
    bool insideUnit_ = false;
    bool unitServerMode_ = false;
    bool hostMode_ = false;
    bool ready_ = false;
    bool configAccepted_ = false;
    bool showAllowed_ = true;
    bool initialised_ = false;
    bool serverActive_ = false;
    bool keepRunning_ = true;
    // The block holds what the parameter file gave (or the file had nothing
    // to give): before that, writing the block would replace the file's
    // values with the defaults.
    bool parametersLoaded_ = false;
    ConfigFileFault configFault_;  // of the last read of the parameter file
    int configWriteError_ = 0;     // errno of the last failed write of it
    std::string configWriteWhy_;   // or its reason, where there is no errno
    // The block as the parameter file last held it (read, or written by this
    // program): what the window changed since, and what another program did.
    std::vector<std::uint8_t> fileBlock_;
    velkor::platform::FileSettle configSettle_;
    bool configSettling_ = false;
    // The file of the start has not been taken or judged yet.
    bool startReadPending_ = false;
    // The file judged damaged, unchanged since, and whether a copy of it is
    // kept: only then is the block written in its place.
    velkor::platform::FileStamp configJudged_;
    bool configJudgedCopied_ = false;
    bool applyingFileChange_ = false;
    // The parameter file was written at close, or the user closed without
    // it: the end does not write it again.
    bool configSettled_ = false;
    bool helpPresent_ = false;
    bool destroyed_ = false;

    CDWindowslog log_;
    CDKivPath path_;
    CDSRV server_;
    CDUnit unit_;
    CDUnitSrv unitServer_;
    std::unique_ptr<CMemoryLeak> memory_;
    dialogbase::CConfigWatcher watcher_;
    dialogbase::CHostLink link_;
    velkor::controls::UnitDataRecord unitData_;
    std::vector<std::byte> unitBuffer_;
    std::vector<pid_t> helpViewers_;
};
