/*
 * The controller behind a dialog of the suite. OnInitDialog creates the log, data-server, path and
 * unit controls, reads the folders, finds help, creates or reads the parameter file, listens at
 * the program's socket and settles the mode: inside a unit, host mode (-z), unit server (-u) or
 * standalone. Host frames arrive on the link's thread and are posted to the dialog thread, where
 * OnMessage handles them and OnHostFrame answers them. The parameter file is read into received_,
 * applied by ApplyReceived and merged field by field on save. A file of the wrong length is read
 * again on a timer until it settles, then judged damaged and copied aside. OnDestroy tears
 * everything down once, saving the parameters of a standalone program.
 */
#include "dialogbase/Dialog_Kiv.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "dialogbase/FormatOne.h"
#include "dialogbase/KeepAside.h"
#include "dialogbase/WindowMessages.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/replace_file.h"
#include "velkor/platform/runtime_dir.h"

// The process environment, handed to posix_spawn so a help viewer inherits it.
extern char** environ;

using namespace dialogbase;

namespace {

// File-exception causes of the class library the suite's programs report.
enum FileCause : int {
    kCauseNone = 0,
    kCauseGeneric = 1,
    kCauseFileNotFound = 2,
    kCauseBadPath = 3,
    kCauseTooManyOpenFiles = 4,
    kCauseAccessDenied = 5,
    kCauseDiskFull = 13,
};

// Why the program's own socket could not be made, in Russian, from the same
// causes the link and the runtime folder give in English: a log line holds
// one language.
std::string NoSocketInRussian(const std::string& run, const std::string& socketPath,
                              const CHostLink::ListenFailure& failure) {
    // An empty runtime path means the folder itself failed, so the cause is found again by looking
    // at it: not absolute, lstat fails, not a folder, owned by another user, or else its
    // permissions could not be narrowed.
    if (run.empty()) {
        const std::string folder = velkor::platform::RuntimeDirectoryPath();
        struct stat st {};
        std::string why;
        if (folder.empty() || folder[0] != '/')
            why = "путь не абсолютный";
        else if (lstat(folder.c_str(), &st) != 0)
            why = velkor::platform::WriteErrorInRussian(errno);
        else if (!S_ISDIR(st.st_mode))
            why = "это не папка";
        else if (st.st_uid != geteuid())
            why = "она принадлежит другому пользователю";
        else
            why = "её не удалось закрыть от других пользователей";
        return "папка сокетов «" + folder + "» недоступна: " + why;
    }
    // InUse and BadPath name the socket; System and None fall through to the errno text.
    switch (failure.kind) {
        case CHostLink::ListenFailure::InUse:
            return "сокет «" + socketPath + "» занят другой программой";
        case CHostLink::ListenFailure::BadPath:
            return "путь сокета «" + socketPath + "» пуст или слишком длинный";
        case CHostLink::ListenFailure::System:
        case CHostLink::ListenFailure::None:
            break;
    }
    return "сокет «" + socketPath +
           "» не создан: " + velkor::platform::WriteErrorInRussian(failure.error);
}

// Maps an errno of open to a file-exception cause. ENOENT is split by the parent folder: for
// "/a/b/tmp.tmp" with "/a/b" present it is kCauseFileNotFound, with "/a/b" missing kCauseBadPath;
// the error_code form keeps is_directory from throwing.
int CauseOf(int error, const std::string& path) {
    switch (error) {
        case ENOENT: {
            const auto parent = std::filesystem::path(path).parent_path();
            std::error_code ec;
            return parent.empty() || std::filesystem::is_directory(parent, ec) ? kCauseFileNotFound
                                                                               : kCauseBadPath;
        }
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return kCauseBadPath;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY:
            return kCauseAccessDenied;
        case EMFILE:
        case ENFILE:
            return kCauseTooManyOpenFiles;
        case ENOSPC:
        case EDQUOT:
            return kCauseDiskFull;
        default:
            return kCauseGeneric;
    }
}

// WM_SHOWWINDOW messages seen in a unit or in unit-server mode, by every dialog.
std::atomic<int> gShowMessages{0};

// A plain substring test, used for both the program name and the command-line switches.
bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A name with a slash is only checked as it is; otherwise each PATH entry is tried in order, with
// "/usr/bin:/bin" when PATH is unset. The result is the first executable candidate, or empty.
std::string FindInPath(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The "<=" lets a trailing colon yield a last, empty entry, which is skipped like any empty
    // one.
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

// Only a regular file counts, so a folder named like a help file leaves help absent.
bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A parameter file of another length is copied aside when it is at most this
// long; a larger one is no parameter file and is only left as it is.
constexpr std::size_t kMaxConfigKept = 1 << 20;

// How often a parameter file of another length is read again.
constexpr int kConfigSettlePollMs = 250;

// Whole seconds of the settle time, truncated, for the texts the user reads.
std::string SettleSeconds() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(velkor::platform::kFileSettleTime)
            .count());
}

}  // namespace

CDialog_Kiv::CDialog_Kiv(IDialogView& view, const std::string& programName,
                         const std::string& /*secondName*/, std::uint32_t copyDataId,
                         bool useDataServer, std::int32_t channelNumber, bool connectWithId,
                         std::int32_t connectionId)
    : view_(view),
      programName_(programName),
      copyDataId_(copyDataId),
      useDataServer_(useDataServer),
      channelNumber_(channelNumber),
      connectWithId_(connectWithId),
      connectionId_(connectionId) {
    // Drops the last four characters when ".exe" occurs in the name: "scope.exe" becomes "scope".
    if (Contains(programName_, ".exe") && programName_.size() >= 4)
        programName_.resize(programName_.size() - 4);
}

// OnDestroy returns at once when it has already run, so ending the dialog and then destroying the
// controller tears down only once.
CDialog_Kiv::~CDialog_Kiv() {
    OnDestroy();
}

// The process id stands in for a window handle in every frame's wParam.
std::uint64_t CDialog_Kiv::OwnWindow() {
    return static_cast<std::uint64_t>(getpid());
}

// block_ is the parameter block the window edits; received_ is a buffer of the same length into
// which file and host data land before ApplyReceived. Both stay the caller's and are used as long
// as the controller is.
void CDialog_Kiv::SetParameterBlock(void* block, void* received, std::size_t length) {
    block_ = static_cast<std::uint8_t*>(block);
    received_ = static_cast<std::uint8_t*>(received);
    length_ = length;
}

namespace {

// The log control's shared texts in English, by the same numbers.
const char* EnglishLogString(std::int32_t index) {
    static const char* const kTexts[] = {
        "",
        "Error connecting to the data server.",
        "The path control was not created.",
        "No access to the parameter file.",
        "No access to the file.",
        "Error reading the file.",
        "No write access to the signal folder.",
        "No write access to the result folder.",
        "Error writing the file.",
        "Not enough memory.",
        "Wrong parameters.",
        "The unit control was not created.",
        "The program started as part of a unit.",
        "The program started under the control of the main program.",
        "The program started.",
        "Sampling frequency of channel 0: %.3f Hz.",
        " Error code: %d.",
        "The data server has no channels.",
        "The help viewer could not be started.",
        "The program ended.",
        "The data server stopped.",
        "The data server started.",
        "A command to close the program was received.",
        " The program will be closed.",
    };
    constexpr auto count = static_cast<std::int32_t>(std::size(kTexts));
    // Index 0 and any index past the table give nullptr, which sends LogString on to the log
    // control.
    return index > 0 && index < count ? kTexts[index] : nullptr;
}

}  // namespace

// English from the table unless the log is Russian; an index the table lacks is also asked of the
// log control.
std::string CDialog_Kiv::LogString(std::int32_t index) {
    if (!russianLog_) {
        if (const char* english = EnglishLogString(index))
            return english;
    }
    return log_.GetString(index);
}

bool CDialog_Kiv::OnInitDialog() {
    // The link starts first: FindSuiteHost and Listen below need its reading thread to pass frames
    // and closings to the dialog.
    StartHostLink();
    // The log control comes first: everything after it may report through it.
    if (!log_.Create(kSiteLog)) {
        // Without a log control the host is at least notified, once the suite host's socket has
        // been connected.
        if (!host_.known)
            FindSuiteHost();
        PostToHost(WM_PROGRAM_NOTIFY);
    }

    if (useDataServer_) {
        // A nonzero result is logged with " Error code: N." appended by WriteLog.
        const std::int32_t result = ConnectDataServer();
        if (result != 0)
            WriteLog(LogString(1), 1, kCodeCreateFailed, result, WM_PROGRAM_NOTIFY);
    }

    if (!path_.Create(kSitePath))
        WriteLog(LogString(2), 1, kCodeCreateFailed, 0, WM_PROGRAM_NOTIFY);
    dirConfig_ = GetDirectory("DirConfig");
    dirHelp_ = GetDirectory("DirHelp");
    // The program's own help file first, else the shared one with the program's topic: for
    // "scope", ".../scope.chm", else ".../HELP_VELKOR.chm::scope.htm". helpPresent_ stays false
    // when neither exists.
    helpPath_ = dirHelp_ + programName_ + ".chm";
    if (!FileExists(helpPath_)) {
        helpPath_ = dirHelp_ + "HELP_VELKOR.chm";
        helpPresent_ = FileExists(helpPath_);
        if (helpPresent_)
            helpPath_ += "::" + programName_ + ".htm";
    } else {
        helpPresent_ = true;
    }

    dirSignal_ = GetDirectory("DirSignal");
    // With existence checked, a scratch file is created and removed to prove the folder can be
    // written; the compressed folder reports under the signal folder's text.
    if (const int cause = CheckFileAccess(dirSignal_ + "tmp.tmp", true))
        WriteLog(LogString(6), 1, kCodeFileAccess, cause, WM_PROGRAM_NOTIFY);
    dirCompressed_ = GetDirectory("DirCompressed");
    if (const int cause = CheckFileAccess(dirCompressed_ + "tmp.tmp", true))
        WriteLog(LogString(6), 1, kCodeFileAccess, cause, WM_PROGRAM_NOTIFY);
    dirResult_ = GetDirectory("DirResult");
    if (const int cause = CheckFileAccess(dirResult_ + "tmp.tmp", true))
        WriteLog(LogString(7), 1, kCodeFileAccess, cause, WM_PROGRAM_NOTIFY);
    dirCorrect_ = GetDirectory("DirCorrect");
    installLocation_ = GetDirectory("InstallLocation");

    // The help viewer: $VELKOR_HELP_VIEWER, else the desktop's opener.
    const char* viewer = std::getenv("VELKOR_HELP_VIEWER");
    // Resolved through PATH here, because OnHelp spawns the viewer by this exact path.
    helpViewer_ = FindInPath(viewer && *viewer ? viewer : "xdg-open");
    if (helpViewer_.empty() && viewer && *viewer)
        helpViewer_ = viewer;  // named but missing: a help request reports it

    // From here WM_MEMORY_PING reaches a monitor; OnMessage skips pings while there is none.
    memory_ = std::make_unique<CMemoryLeak>();

    // The defaults go into block_ and are copied to received_ and fileBlock_, so a file never read
    // still has a baseline for MergedForSave.
    SetDefaultParameters();
    if (block_ && received_) {
        std::memcpy(received_, block_, length_);
        fileBlock_.assign(block_, block_ + length_);
    }

    char instance[16];
    // Two digits of the instance set by a connected data server: instance 3 of "scope" gives
    // "scope03".
    std::snprintf(instance, sizeof instance, "%02d", static_cast<int>(instance_));
    nameWithInstance_ = programName_ + instance;
    // Without a configuration folder there is no parameter file: a bare name
    // would land in whatever folder the program was started from.
    int configAccess = 0;  // said below, once it is known whether the start reads the file
    if (!dirConfig_.empty()) {
        // For example "<DirConfig>scope03.cfg".
        configPath_ = dirConfig_ + nameWithInstance_ + ".cfg";
        // Only a file that is plainly absent gets the defaults written; any other access failure
        // is left to CheckFileAccess below.
        if (access(configPath_.c_str(), F_OK) != 0 && errno == ENOENT)
            WriteConfigFile();
        // Opened for reading and writing, without the create test, so an existing file is never
        // replaced here.
        configAccess = CheckFileAccess(configPath_, false);
        if (configAccess == 0) {
            // The watcher calls back on its own thread; the reload is posted so it runs on the
            // dialog thread like every other message.
            watcher_.Start(configPath_, [this] {
                view_.PostToDialog([this] { OnMessage(WM_RELOAD_CONFIG, 0, 0); });
            });
        }
    }
    {
        // The host reaches the program at its own socket.
        std::string error;
        CHostLink::ListenFailure failure;
        // The socket is "<runtime folder>/<name and instance>.sock"; when the folder or Listen
        // fails, the line goes straight to the log, in the log's language, without notifying a
        // host.
        const std::string run = velkor::platform::RuntimeDirectory(&error);
        std::string path;
        socketPath_.clear();
        if (!run.empty()) {
            path = run + "/" + nameWithInstance_ + ".sock";
            if (link_.Listen(path, error, &failure))
                socketPath_ = path;
        }
        if (socketPath_.empty())
            log_.WriteMessage(
                1, kCodeFileAccess,
                PrefixedLine(russianLog_ ? "Обмен с основной программой недоступен: " +
                                               NoSocketInRussian(run, path, failure)
                                         : "No exchange with the main program: " + error));
    }

    bool readAtStart = false;
    if (!unit_.Create(kSiteUnit))
        WriteLog(LogString(11), 1, kCodeCreateFailed, 0, WM_PROGRAM_NOTIFY);
    unit_.SetEventHandler([this](std::int32_t value) { OnUnitEvent(value); });
    // A zero from AttachWindow is taken as running inside a unit, where the window stays hidden
    // until OnShowWindow allows it.
    if (unit_.AttachWindow(static_cast<std::int64_t>(OwnWindow())) == 0) {
        insideUnit_ = true;
        standalone_ = hostMode_ = unitServerMode_ = showAllowed_ = false;
    } else {
        // Not inside a unit: the unit control is released, and the command line picks host mode
        // (-z), unit server (-u) or standalone, with -hide keeping a standalone window unseen.
        unit_.DetachWindow(static_cast<std::int64_t>(OwnWindow()));
        unit_.DestroyWindow();
        if (Contains(commandLine_, "-z")) {
            hostMode_ = true;
            standalone_ = false;
        } else if (Contains(commandLine_, "-u")) {
            unitServerMode_ = true;
            standalone_ = showAllowed_ = false;
            StartUnitServer();
        } else {
            standalone_ = true;
            hidden_ = Contains(commandLine_, "-hide");
            // A standalone program reads its file at the start unless it uses the data server and
            // keepRunning_ is false, as after ConnectDataServer found no channels and posted a
            // close.
            if (!(useDataServer_ && !keepRunning_)) {
                readAtStart = true;
                configFault_ = {};
                configAccepted_ = ReadConfigFile();
                if (configAccepted_) {
                    fileBlock_.assign(received_, received_ + length_);
                    // Applied by kTimerApply, which OnTimer holds back until LogStartMessage has
                    // set ready_.
                    view_.SetTimer(kTimerApply, 100);
                } else if (!configFault_.Damaged()) {
                    // A missing file is no damage: the defaults count as loaded, and the end
                    // writes them.
                    parametersLoaded_ = true;  // nothing to take: the defaults stay
                } else if (configFault_.kind == ConfigFileFault::WrongSize) {
                    // Perhaps half of a file another program is writing now:
                    // nothing is done to it or on the strength of it until
                    // it is whole or has stayed as it is.
                    startReadPending_ = true;
                    // The start's outcome waits for JudgeConfigFile, which clears
                    // startReadPending_ when it decides.
                    StartConfigSettle();
                } else {
                    // A file that is damaged in any other way is moved aside, and the defaults are
                    // written in its place only when the move succeeded.
                    const std::string aside = KeepDamagedConfigFileAside(configFault_);
                    if (!aside.empty()) {
                        // As at a first start: the defaults in its place, before
                        // the user is told (a signal may end the program then).
                        parametersLoaded_ = true;
                        WriteConfigFile();
                    }
                    OnConfigFileKeptAside(aside, configFault_);
                }
            }
        }
    }
    // A file the start could not use (a folder, one that cannot be read) was
    // named with its cause when it was read: one line, not a second one here.
    if (configAccess != 0 && !(readAtStart && configFault_.Damaged()))
        WriteLog(LogString(3), 1, kCodeFileAccess, configAccess, WM_PROGRAM_NOTIFY);
    // From here the data-server events are passed on (they also wait for ready_).
    initialised_ = true;
    return true;
}

void CDialog_Kiv::StartHostLink() {
    std::string error;
    // Both handlers run on the link's thread and only post, so OnHostFrame and OnHostClosed run on
    // the dialog thread.
    link_.Start(
        [this](CHostLink::ConnectionId from, HostFrame frame) {
            view_.PostToDialog([this, from, f = std::move(frame)] { OnHostFrame(from, f); });
        },
        [this](CHostLink::ConnectionId id) {
            view_.PostToDialog([this, id] { OnHostClosed(id); });
        },
        error);
}

void CDialog_Kiv::StartUnitServer() {
    bool ok = unitServer_.Create(kSiteUnitServer) && unitServer_.OpenUnitServer() == 0;
    std::uint32_t size = 0;
    ok = ok && unitServer_.GetUnitDataSize(&size) == 0;
    // The buffer grows only when unitData_.ownsBuffer is 1; one already large enough is kept as it
    // is.
    if (ok && unitBuffer_.size() < size) {
        if (unitData_.ownsBuffer != 1) {
            ok = false;
        } else {
            try {
                // An allocation failure counts as a failed start, like any failed step above.
                unitBuffer_.resize(size);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
    }
    // unitData_ is pointed at the buffer only once every step succeeded.
    if (ok) {
        unitData_.buffer = unitBuffer_.data();
        unitData_.size = static_cast<std::uint32_t>(unitBuffer_.size());
        return;
    }
    // On failure the server is closed and its window destroyed, so OnDestroy's calls find nothing
    // open.
    ReportError(LogString(11), kCodeCreateFailed, 0);
    unitServer_.CloseUnitServer();
    unitServer_.DestroyWindow();
}

// The connection kind goes by priority: a channel number, else the id, else a plain connect.
// OnDestroy disconnects in the same order. The result is 0 when there is no data-server control,
// so nothing is logged then.
std::int32_t CDialog_Kiv::ConnectDataServer() {
    if (!server_.Create(kSiteDataServer))
        return 0;  // no data-server control: nothing to connect to
    server_.SetEventSink(this);
    std::int32_t result;
    if (channelNumber_ != 0)
        result = server_.ConnectNumbered(channelNumber_);
    else if (connectWithId_)
        result = server_.ConnectWithId(connectionId_);
    else
        result = server_.Connect();
    std::int32_t instance = 0;
    if (result == 0) {
        frequency_ = server_.GetFrequency(0);
        // A frequency of 0 gives an inverse of 0 rather than a division by zero.
        inverseFrequency_ = frequency_ != 0.f ? 1.f / frequency_ : 0.f;
        instance = server_.GetInstanceNumber();
        // A negative instance number is stored as 0.
        instance_ = instance < 0 ? 0 : instance;
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, " №%02d. ", static_cast<int>(instance_));
    // Added even after a failed connect, with the instance as it stood: "Scope" becomes "Scope
    // №00. ".
    logPrefix_ += suffix;
    // A plain connection with no channels cannot work: the program logs it, stops saving at the
    // end, and posts a close that runs after the start.
    if (channelNumber_ == 0 && server_.GetChannelCount() == 0) {
        WriteLog(LogString(17), 1, kCodeCreateFailed, 0, WM_PROGRAM_NOTIFY);
        keepRunning_ = false;
        view_.PostToDialog([this] { OnMessage(WM_CLOSE, 0, 0); });
    }
    return result;
}

std::string CDialog_Kiv::GetDirectory(const std::string& key) {
    return path_.GetPath(key);
}

// Returns a FileCause, 0 when the file can be opened. With checkExistence the file is created
// exclusively and removed, which proves it can be created without touching an existing one; EEXIST
// falls through to opening that file.
int CDialog_Kiv::CheckFileAccess(const std::string& path, bool checkExistence) {
    if (checkExistence) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
            return kCauseNone;
        }
        if (errno != EEXIST)
            return CauseOf(errno, path);
    }
    // For "/a/b/tmp.tmp" in a missing "/a/b" this fails with ENOENT and gives kCauseBadPath.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return CauseOf(errno, path);
    close(fd);
    return kCauseNone;
}

// Returns an open descriptor only for a regular file exactly length_ bytes long; the caller closes
// it. Every other outcome returns -1 and leaves its kind, size, type or errno in fault.
int CDialog_Kiv::OpenConfigFile(ConfigFileFault& fault) {
    fault = {};
    // Only a regular file of the block's size, opened without waiting: a
    // FIFO in its place never holds the dialog.
    const velkor::platform::OpenedFile file =
        velkor::platform::OpenRegularFile(configPath_, length_);
    switch (file.status) {
        case velkor::platform::FileReadStatus::Ok:
            // Any other size is WrongSize with the size found, as is a file over the limit.
            if (file.size == length_)
                return file.fd;
            close(file.fd);
            fault = {ConfigFileFault::WrongSize, file.size};
            return -1;
        case velkor::platform::FileReadStatus::TooLarge:
            fault = {ConfigFileFault::WrongSize, file.size};
            return -1;
        case velkor::platform::FileReadStatus::NotRegular:
            fault = {ConfigFileFault::NotRegular, 0, file.type};
            return -1;
        case velkor::platform::FileReadStatus::NotFound:
            fault.kind = ConfigFileFault::Missing;
            return -1;
        case velkor::platform::FileReadStatus::Unreadable:
            break;
    }
    fault = {ConfigFileFault::Unreadable, 0, 0, file.error};
    return -1;
}

// Reads exactly length_ bytes and copies them into received_ only when all arrived. A file that
// ends early, having shrunk since it was opened, is WrongSize with the bytes read so far; a read
// error is Unreadable. With no path or buffer it returns false and leaves configFault_ as it was.
bool CDialog_Kiv::ReadConfigFile() {
    if (configPath_.empty() || !received_)
        return false;
    const int fd = OpenConfigFile(configFault_);
    if (fd < 0)
        return false;
    // Read into a copy first: a short read must not leave half a block.
    std::vector<std::uint8_t> bytes(length_);
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < length_) {
        const ssize_t n = read(fd, bytes.data() + done, length_ - done);
        // An interrupted read is retried without counting as an error.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (!ok)
            configFault_ = n == 0 ? ConfigFileFault{ConfigFileFault::WrongSize, done}
                                  : ConfigFileFault{ConfigFileFault::Unreadable, 0, 0, errno};
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    close(fd);
    if (ok)
        std::memcpy(received_, bytes.data(), length_);
    return ok;
}

// Writes block_ to the parameter file; on false, configWriteError_ or configWriteWhy_ says why for
// ConfigNotSavedText. On success fileBlock_ becomes what was written, the baseline for the next
// merge, and the judged state is cleared.
bool CDialog_Kiv::WriteConfigFile() {
    configWriteError_ = 0;
    configWriteWhy_.clear();
    if (configPath_.empty() || !block_)
        return false;
    std::vector<std::uint8_t> bytes(block_, block_ + length_);
    // The file as it is now: another program may have changed it since this
    // one read it, and only what the window changed goes over that.
    std::string now;
    ConfigFileFault fault = LookAtConfigFile(now);
    // A whole file is merged: only fields the window changed since the last read or write override
    // it.
    if (fault.kind == ConfigFileFault::None) {
        bytes = MergedForSave(std::vector<std::uint8_t>(now.begin(), now.end()));
    } else if (fault.kind == ConfigFileFault::WrongSize) {
        // Never written over from what may be half of another program's
        // file: only the file judged damaged, unchanged since and copied
        // aside, is replaced.
        if (!configSettling_ &&
            !(configJudgedCopied_ && velkor::platform::StampFile(configPath_) == configJudged_))
            StartConfigSettle(false);
        // A file of the wrong length starts a silent settle, unless one runs or the file already
        // judged and copied is unchanged, and is looked at again at once; it is replaced only when
        // it is that judged file with its copy kept.
        JudgeConfigFile(false);
        if (!(configJudgedCopied_ && velkor::platform::StampFile(configPath_) == configJudged_)) {
            const std::string length = std::to_string(fault.size);
            const std::string block = std::to_string(length_);
            // The reason ConfigNotSavedText shows in place of an errno.
            configWriteWhy_ =
                russianLog_
                    ? "его длина " + length + " байт, а должна быть " + block +
                          ", и он менялся в последние " + SettleSeconds() +
                          " с: возможно, его сейчас записывает другая программа, поэтому он "
                          "оставлен как есть"
                    : "it is " + length + " bytes long instead of " + block +
                          " bytes and changed within the last " + SettleSeconds() +
                          " s: another program may be writing it now, so it was left as it is";
            return false;
        }
    } else if (fault.Damaged()) {
        // What stands there and cannot be read is the user's: moved aside
        // first, never written over.
        if (KeepDamagedConfigFileAside(fault).empty())
            return false;
    }
    // Written beside the file and renamed, so a reader never sees half a
    // block; a file that is a link stays one. Only a regular file, or
    // nothing yet, is replaced: never a device or a FIFO a link names.
    const velkor::platform::WritableFile written = velkor::platform::ReplaceFileWhole(
        configPath_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The written file is no longer the one judged, so a later wrong length has to settle again.
    if (written) {
        fileBlock_ = std::move(bytes);
        configJudged_ = {};
        configJudgedCopied_ = false;
        return true;
    }
    // A failure that gives no errno is reported as EEXIST.
    configWriteError_ = written.error != 0 ? written.error : EEXIST;
    return false;
}

// Starts from the file's current bytes and copies each field of block_ that differs from
// fileBlock_. If the window changed the field at 8 and another program the field at 0, the result
// keeps the other program's field 0 and this window's field 8.
std::vector<std::uint8_t> CDialog_Kiv::MergedForSave(
    const std::vector<std::uint8_t>& current) const {
    std::vector<std::uint8_t> merged(current);
    for (const auto& [at, size] : BlockFields()) {
        // A field reaching past the block, the file or the baseline is left as the file has it.
        if (at + size > length_ || at + size > merged.size() || at + size > fileBlock_.size())
            continue;
        if (std::memcmp(block_ + at, fileBlock_.data() + at, size) != 0)
            std::memcpy(merged.data() + at, block_ + at, size);
    }
    return merged;
}

// Reads up to the larger of the block length and kMaxConfigKept, so a file of the wrong length up
// to that size is held and can be copied. bytes stays empty unless the read succeeded.
ConfigFileFault CDialog_Kiv::LookAtConfigFile(std::string& bytes) const {
    bytes.clear();
    velkor::platform::FileReadResult read =
        velkor::platform::ReadRegularFile(configPath_, std::max(length_, kMaxConfigKept));
    switch (read.status) {
        case velkor::platform::FileReadStatus::Ok:
            bytes = std::move(read.bytes);
            if (bytes.size() == length_)
                return {};
            return {ConfigFileFault::WrongSize, bytes.size()};
        case velkor::platform::FileReadStatus::TooLarge:
            // Beyond the limit only the size is known, and no copy can be kept.
            return {ConfigFileFault::WrongSize, read.size};
        case velkor::platform::FileReadStatus::NotRegular:
            return {ConfigFileFault::NotRegular, 0, read.type};
        case velkor::platform::FileReadStatus::NotFound:
            return {ConfigFileFault::Missing};
        case velkor::platform::FileReadStatus::Unreadable:
            break;
    }
    return {ConfigFileFault::Unreadable, 0, 0, read.error};
}

// Starts once: the poll timer runs every kConfigSettlePollMs, and the first look is taken at once;
// tell says whether a start decided by it is reported through OnConfigFileKeptAside.
void CDialog_Kiv::StartConfigSettle(bool tell) {
    if (configSettling_)
        return;
    configSettling_ = true;
    configSettle_.Clear();
    view_.SetTimer(kTimerConfigSettle, kConfigSettlePollMs);
    JudgeConfigFile(tell);  // the first reading: the settle time runs from it
}

void CDialog_Kiv::StopConfigSettle() {
    if (!configSettling_)
        return;
    configSettling_ = false;
    configSettle_.Clear();
    view_.KillTimer(kTimerConfigSettle);
}

// One look at a settling file, on the timer or from WriteConfigFile. A whole file is taken; a
// missing or otherwise damaged one ends the settle and, if the start was waiting, settles the
// start as it would have. A file of the wrong length goes on only once configSettle_ reports the
// stamp and bytes as settled.
void CDialog_Kiv::JudgeConfigFile(bool tell) {
    if (!configSettling_)
        return;
    // Stamped before it is read: a write while it is read shows as a change
    // at the next look.
    const velkor::platform::FileStamp stamp = velkor::platform::StampFile(configPath_);
    std::string bytes;
    // The same reading feeds the settle check and the copy, so the copy holds exactly the bytes
    // judged.
    ConfigFileFault fault = LookAtConfigFile(bytes);
    if (fault.kind == ConfigFileFault::None) {
        // Whole now: the writer has finished.
        StopConfigSettle();
        // bytes is length_ long here, since None means the size matched.
        std::memcpy(received_, bytes.data(), length_);
        TakeConfigFile();
        return;
    }
    if (fault.kind != ConfigFileFault::WrongSize) {
        // Gone, or something else in its place: as at a start that found it so.
        StopConfigSettle();
        // Only the start's pending decision needs more; a change found later leaves things as they
        // are.
        if (!startReadPending_)
            return;
        startReadPending_ = false;
        configFault_ = fault;
        if (!fault.Damaged()) {
            parametersLoaded_ = true;
            return;
        }
        // As at the start: moved aside, and the defaults written only if the move worked.
        const std::string aside = KeepDamagedConfigFileAside(configFault_);
        if (!aside.empty()) {
            parametersLoaded_ = true;
            WriteConfigFile();
        }
        if (tell)
            OnConfigFileKeptAside(aside, configFault_);
        return;
    }
    if (!configSettle_.Settled(stamp, bytes))
        return;
    // It has stayed as it is: damaged. It stays where it is (a writer that
    // only paused goes on writing that file), and a copy of it is kept.
    StopConfigSettle();
    // The stamp WriteConfigFile compares against: it replaces the file only while the file is
    // unchanged since this.
    configJudged_ = stamp;
    std::string copy;
    if (fault.size <= kMaxConfigKept) {
        // The copy goes beside the file a link points at, not beside the link.
        std::string target = velkor::platform::FileBehindLinks(configPath_);
        if (target.empty())
            target = configPath_;
        struct stat st {};
        // Only the read and write bits carry over (0755 gives 0644); 0600 when stat fails.
        const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
        copy = velkor::platform::CopyToFreeName(target, ".damaged", bytes, mode);
        // errno is used when set, else EIO, so the text always names a cause.
        fault.error = copy.empty() ? (errno != 0 ? errno : EIO) : 0;
    } else {
        // EFBIG makes the text name the size limit instead of a system error.
        fault.error = EFBIG;
    }
    configJudgedCopied_ = !copy.empty();
    WriteLog(ConfigFileKeptAsideText(configPath_, copy, fault, length_, russianLog_), 1,
             kCodeFileAccess, 0, WM_PROGRAM_NOTIFY);
    if (!startReadPending_)
        return;
    startReadPending_ = false;
    configFault_ = fault;
    // The end writes the block in place of a file whose copy is kept.
    parametersLoaded_ = configJudgedCopied_;
    if (tell)
        OnConfigFileKeptAside(copy, fault);
}

// Takes the parameters now in received_ from a whole file. A file the start still waited for, or
// one read again before the window took its values, is applied as the start's values: now when
// ready_, else by kTimerApply. A later change is merged by field first.
void CDialog_Kiv::TakeConfigFile() {
    StopConfigSettle();
    configJudged_ = {};
    configJudgedCopied_ = false;
    const std::vector<std::uint8_t> file(received_, received_ + length_);
    if (startReadPending_ || (standalone_ && !parametersLoaded_)) {
        // The file of the start, whole at last, or again before the window
        // took it: the start's values.
        startReadPending_ = false;
        configFault_ = {};
        configAccepted_ = true;
        fileBlock_ = file;
        // Before the start line the timer defers the apply, as OnTimer does.
        if (!ready_) {
            view_.SetTimer(kTimerApply, 100);
            return;
        }
        view_.KillTimer(kTimerApply);
        ApplyReceived();
        return;
    }
    // A field the file holds as it held it before keeps what this window
    // has (a folder the user chose and has not saved yet).
    if (fileBlock_.size() == length_)
        for (const auto& [at, size] : BlockFields())
            if (at + size <= length_ &&
                std::memcmp(file.data() + at, fileBlock_.data() + at, size) == 0)
                std::memcpy(received_ + at, block_ + at, size);
    // If the window changed field A and the file changed field B, received_ keeps A from block_
    // and B from the file before it is applied.
    fileBlock_ = file;
    // Set only during this apply, so ApplyParameters can tell a file change from a start or a
    // host's data.
    applyingFileChange_ = true;
    ApplyReceived();
    applyingFileChange_ = false;
}

std::string CDialog_Kiv::ConfigNotSavedText(const std::string& path, int error, bool russian,
                                            const std::string& why) {
    std::string text = russian ? "Параметры не сохранены в файле «" + path + "»"
                               : "The parameters were not saved to the file «" + path + "»";
    // An explicit reason wins over the errno text; with neither, the sentence ends after the path.
    if (!why.empty())
        text += ": " + why;
    else if (error != 0)
        text += ": " + (russian ? velkor::platform::WriteErrorInRussian(error)
                                : std::string(std::strerror(error)));
    return text + ".";
}

// Returns whether the window may close. Only a running standalone program with loaded parameters,
// a path and no save done yet writes here; a failed write is logged and, when the window may show,
// the user is asked, with No keeping the window open.
bool CDialog_Kiv::SaveConfigAtClose() {
    if (!(standalone_ && keepRunning_ && parametersLoaded_) || configPath_.empty() ||
        configSettled_)
        return true;
    if (WriteConfigFile()) {
        // Set after a save or after the user agreed to close without one, so OnDestroy does not
        // write again.
        configSettled_ = true;
        return true;
    }
    const std::string text =
        ConfigNotSavedText(configPath_, configWriteError_, russianLog_, configWriteWhy_);
    WriteLog(text, 1, kCodeFileAccess, 0, WM_PROGRAM_NOTIFY);
    // A window that is not shown cannot ask: the line in the log is all.
    if (MayShow() &&
        !view_.AskYesNo(MessageCaption(),
                        text + (russianLog_ ? "\n\nЗакрыть программу без сохранения параметров?"
                                            : "\n\nClose the program without saving them?")))
        return false;
    configSettled_ = true;
    return true;
}

std::string CDialog_Kiv::MessageCaption() const {
    // The prefix without the instance number a data-server program adds.
    std::string caption = logPrefix_;
    // "Scope №03. " becomes "Scope": the instance part and then trailing spaces and dots are cut.
    if (const auto sign = caption.find(" №"); sign != std::string::npos)
        caption.resize(sign);
    while (!caption.empty() && (caption.back() == ' ' || caption.back() == '.'))
        caption.pop_back();
    // An empty prefix falls back to the program name.
    return caption.empty() ? programName_ : caption;
}

std::string CDialog_Kiv::KeepDamagedConfigFileAside(ConfigFileFault& fault) {
    std::uint32_t type = 0;
    // type is nonzero when the path is not a regular file, which was then left in place.
    const std::string aside = dialogbase::KeepAside(configPath_, &type);
    // The fault is rewritten so the text gives the real file type instead of the read error that
    // type caused.
    if (type != 0)
        fault = {ConfigFileFault::NotRegular, 0, type};  // a socket cannot even be opened
    // Logged whether or not the move worked; the returned name is empty when it did not.
    WriteLog(ConfigFileKeptAsideText(configPath_, aside, fault, length_, russianLog_), 1,
             kCodeFileAccess, 0, WM_PROGRAM_NOTIFY);
    return aside;
}

// Builds the line on a parameter file not used, in Russian or English. A wrong length was judged
// after settling, so its text says whether a copy was kept and the file left in place. Other
// faults say whether the file was renamed, is not regular, or could not be renamed.
std::string CDialog_Kiv::ConfigFileKeptAsideText(const std::string& path, const std::string& aside,
                                                 const ConfigFileFault& fault, std::size_t length,
                                                 bool russian) {
    const auto pick = [russian](const char* ru, const char* en) { return russian ? ru : en; };
    std::string why;
    // For WrongSize the English reads "it is 10 bytes long instead of 64 bytes".
    switch (fault.kind) {
        case ConfigFileFault::WrongSize:
            why = pick("его длина ", "it is ") + std::to_string(fault.size) +
                  pick(" байт, а должна быть ", " bytes long instead of ") +
                  std::to_string(length) + pick("", " bytes");
            break;
        case ConfigFileFault::NotRegular:
            why = russian ? velkor::platform::NotRegularInRussian(fault.type)
                          : velkor::platform::NotRegularInEnglish(fault.type);
            break;
        case ConfigFileFault::Unreadable: {
            velkor::platform::FileReadResult read;
            read.status = velkor::platform::FileReadStatus::Unreadable;
            read.error = fault.error;
            why = russian
                      ? velkor::platform::DescribeFileReadFailure(read, length)
                      : "it cannot be read: " + velkor::platform::FileReadFailureInEnglish(read);
            break;
        }
        case ConfigFileFault::None:
        case ConfigFileFault::Missing:
            break;
    }
    std::string text = pick("Файл параметров «", "The parameter file «") + path +
                       pick("» не используется: ", "» is not used: ") + why;
    if (fault.kind == ConfigFileFault::WrongSize) {
        // Judged once it had stayed so: a copy is kept, the file stays.
        text += pick(", и он не менялся ", ", and it has not changed for ") + SettleSeconds() +
                pick(" с. ", " s. ");
        if (!aside.empty())
            return text + pick("Его копия сохранена под именем «", "A copy of it was kept as «") +
                   aside +
                   pick(
                       "», используются значения по умолчанию; при закрытии программы её "
                       "параметры записываются на его место.",
                       "», and default values are used; when the program closes, its "
                       "parameters are written in its place.");
        // EFBIG marks a file over kMaxConfigKept; any other value is a system error.
        const std::string cause =
            fault.error == EFBIG ? pick("он больше ", "it is larger than ") +
                                       std::to_string(kMaxConfigKept) + pick(" байт", " bytes")
                                 : (russian ? velkor::platform::WriteErrorInRussian(fault.error)
                                            : velkor::platform::SystemErrorInEnglish(fault.error));
        return text + pick("Копию сохранить не удалось (", "No copy of it could be kept (") +
               cause +
               pick(
                   "), поэтому он оставлен как есть; значения по умолчанию действуют до "
                   "закрытия программы и не записываются на его место.",
                   "), so it was left as it is; default values last until the program closes "
                   "and are not written in its place.");
    }
    text += ". ";
    if (!aside.empty())
        text += pick("Он сохранён под именем «", "It was kept as «") + aside +
                pick("», используются значения по умолчанию.", "», and default values are used.");
    else if (fault.kind == ConfigFileFault::NotRegular)
        text += pick(
            "Это не обычный файл, поэтому он оставлен как есть; значения по умолчанию действуют "
            "до закрытия программы и не записываются на его место.",
            "It is not a regular file, so it was left as it is; default values last until the "
            "program closes and are not written in its place.");
    else
        text += pick(
            "Переименовать его не удалось, поэтому он оставлен как есть; значения по "
            "умолчанию действуют до закрытия программы и не записываются на его место.",
            "It could not be renamed, so it was left as it is; default values last until "
            "the program closes and are not written in its place.");
    return text;
}

std::string CDialog_Kiv::PrefixedLine(const std::string& text) const {
    // With a data-server connection the prefix ends in " №NN. "; without one
    // it is the bare title, which ": " keeps apart from the text.
    std::string line = logPrefix_;
    // "Scope" and "text" give "Scope: text"; "Scope №03. " and "text" give "Scope №03. text"; an
    // empty text gets no ": ".
    if (!line.empty() && line.back() != ' ' && !text.empty())
        line += ": ";
    return line + text;
}

// Writes one line to the log, with " Error code: N." when error is nonzero. Any code other than 4
// also reaches the host: the suite host is looked for when none is known, and hostMessage is
// posted unless it is 0.
void CDialog_Kiv::WriteLog(const std::string& text, std::int32_t category, std::uint32_t code,
                           std::int32_t error, std::uint32_t hostMessage) {
    std::string line = PrefixedLine(text);
    if (error != 0)
        line += FormatOne(LogString(16), error);
    log_.WriteMessage(category, code, line);
    if (code != 4) {
        if (!host_.known)
            FindSuiteHost();
        if (host_.known && hostMessage != 0)
            PostToHost(hostMessage);
    }
}

void CDialog_Kiv::ReportError(const std::string& text, std::uint32_t code, std::int32_t error) {
    WriteLog(text, 1, code, error, WM_PROGRAM_NOTIFY);
}

// The start line depends on the mode: 12 inside a unit or as unit server, 13 in host mode, 14
// standalone. A data-server program also logs the frequency with three decimals.
void CDialog_Kiv::LogStartMessage() {
    const int index = (insideUnit_ || unitServerMode_) ? 12 : hostMode_ ? 13 : 14;
    WriteLog(LogString(index), 4, kCodeInfo, 0, 0);
    if (useDataServer_)
        WriteLog(FormatOne(LogString(15), frequency_), 4, kCodeInfo, 0, 0);
    // ready_ is set only here; it releases kTimerApply and the data-server events.
    ready_ = true;
}

// Applied parameters count as loaded, which lets the end save them.
void CDialog_Kiv::ApplyReceived() {
    ApplyParameters();
    parametersLoaded_ = true;
}

void CDialog_Kiv::FindSuiteHost() {
    std::string error;
    const std::string run = velkor::platform::RuntimeDirectory(&error);
    if (run.empty())
        return;
    const std::string path = run + "/" + kSuiteHostName + ".sock";
    // Without the suite host's socket no connection is tried.
    if (access(path.c_str(), F_OK) != 0)
        return;
    const auto connection = link_.Connect(path, error);
    // The suite host is known by its connection only; its window stays 0 until WM_SET_HOST_WINDOW.
    if (connection != 0)
        host_ = Host{true, 0, connection};
}

void CDialog_Kiv::PostToHost(std::uint32_t message) {
    if (!host_.known || host_.connection == 0)
        return;
    HostFrame frame;
    frame.message = message;
    // The process id as the sender.
    frame.wParam = OwnWindow();
    // A failed send on a connection that has since closed forgets the host, so the next WriteLog
    // looks for it again.
    if (!link_.Send(host_.connection, frame) && !link_.IsOpen(host_.connection))
        host_ = Host{};
}

// Every request is answered with OnMessage's result in lParam, 0 included. Replies are never
// handled, so two programs cannot answer each other endlessly; after OnDestroy nothing is
// answered.
void CDialog_Kiv::OnHostFrame(CHostLink::ConnectionId from, const HostFrame& frame) {
    if (destroyed_ || (frame.message & kHostReplyFlag))
        return;
    const std::int64_t result =
        OnMessage(frame.message, frame.wParam, frame.lParam, frame.data, frame.dwData, from);
    HostFrame reply;
    reply.message = frame.message | kHostReplyFlag;
    reply.lParam = static_cast<std::uint64_t>(result);
    link_.Send(from, reply);
}

void CDialog_Kiv::OnHostClosed(CHostLink::ConnectionId id) {
    if (host_.connection == id)
        host_ = Host{};
}

// Handles a host's or the program's own message on the dialog thread and returns the lParam of the
// reply. After OnDestroy every message gives 0.
std::int64_t CDialog_Kiv::OnMessage(std::uint32_t message, std::uint64_t wParam,
                                    std::uint64_t lParam, const std::vector<std::uint8_t>& data,
                                    std::uint32_t /*dwData*/, CHostLink::ConnectionId from) {
    if (destroyed_)
        return 0;
    switch (message) {
        case WM_SET_HOST_WINDOW:
            // The host is whoever sends this, reached over the connection it came on.
            host_ = Host{true, wParam, from};
            return 1;
        case WM_SEND_PARAMETERS: {
            if (!host_.known || host_.connection == 0 || !block_)
                return 0;
            HostFrame frame;
            frame.message = WM_COPYDATA;
            frame.wParam = OwnWindow();
            frame.dwData = copyDataId_;
            frame.data.assign(block_, block_ + length_);
            // Sends the current block as WM_COPYDATA with the program's identifier; 1 only when
            // the frame went out whole.
            return link_.Send(host_.connection, frame) ? 1 : 0;
        }
        case WM_COPYDATA:
            // Data of any other length is refused and marks the parameters as not accepted.
            if (data.size() != length_ || !received_) {
                configAccepted_ = false;
                return 0;
            }
            std::memcpy(received_, data.data(), length_);
            // Before the start line the apply waits for kTimerApply.
            if (ready_) {
                ApplyReceived();
            } else {
                view_.SetTimer(kTimerApply, 100);
            }
            configAccepted_ = true;
            return 1;
        case WM_UNIT_SERVER_DATA:
            if (unitServer_.HasWindow() && unitServer_.ReadUnitData(&unitData_) == 0)
                OnUnitData();
            return 0;
        case WM_RELOAD_CONFIG:
            // A wrong length in a standalone program is judged once it stops changing; other
            // faults are left as they are.
            if (ReadConfigFile())
                TakeConfigFile();
            else if (standalone_ && configFault_.kind == ConfigFileFault::WrongSize)
                StartConfigSettle();  // judged once it stops changing
            return 0;
        case WM_MEMORY_PING:
            // lParam 1 starts a watch; the monitor gets the host's window and the program's own.
            if (memory_)
                memory_->OnPing(lParam == 1, host_.window, OwnWindow());
            return 0;
        case WM_SUITE_COMMAND:
        case WM_SUITE_COMMAND2:
            OnSuiteCommand(wParam, lParam);
            return 0;
        case WM_CLOSE_REQUEST:
            WriteLog(LogString(22) + LogString(23), 1, kCodeCloseRequest, 0, WM_PROGRAM_NOTIFY);
            // Ends the dialog directly, without OnClose's question; OnDestroy still saves a
            // standalone program's parameters and logs a failure.
            view_.EndDialog();
            return 0;
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_COMMAND:
            if (wParam == ID_HELP)
                OnHelp();
            return 0;
        default:
            return 0;
    }
}

// Applies start parameters still waiting for kTimerApply, so a close right after the start saves
// them and not the defaults.
void CDialog_Kiv::TakePendingParameters() {
    // Parameters read at the start and not taken yet (their timer had not
    // fired) are taken now: what the end saves does not depend on how soon
    // after the start it came.
    if (standalone_ && ready_ && configAccepted_ && !parametersLoaded_) {
        view_.KillTimer(kTimerApply);
        ApplyReceived();
    }
}

void CDialog_Kiv::OnClose() {
    TakePendingParameters();
    // The parameters are saved while the window is still there to say that
    // they could not be, and the user may stay rather than lose them.
    if (!SaveConfigAtClose())
        return;
    // EndDialog reaches OnDestroy through the view's done, while the window is still there.
    view_.EndDialog();
}

void CDialog_Kiv::OnTerminate() {
    TakePendingParameters();
    // The end (OnDestroy) saves the parameter file, or logs why it could not.
    view_.EndDialog();
}

// Unlike OnTerminate, parameters still waiting are not applied first.
void CDialog_Kiv::OnEndSession() {
    view_.EndDialog();
}

// kTimerApply waits for ready_; kTimerServerQuiet ends a burst of data-server events;
// kTimerConfigSettle takes the next look at a settling file; any other id goes to OnTimerHook.
void CDialog_Kiv::OnTimer(int id) {
    if (id == kTimerApply) {
        if (!ready_)
            return;  // keeps firing until the start line is logged
        view_.KillTimer(kTimerApply);
        ApplyReceived();
    } else if (id == kTimerServerQuiet) {
        view_.KillTimer(kTimerServerQuiet);
        serverActive_ = false;
        OnServerQuiet();
    } else if (id == kTimerConfigSettle) {
        JudgeConfigFile(true);
    } else {
        OnTimerHook(id);
    }
}

void CDialog_Kiv::OnServerEvent1(std::int32_t) {
    if (!ready_ || !initialised_)
        return;
    // Each event restarts the 300 ms timer: OnServerActive runs once at the first event of a
    // burst, OnServerQuiet after 300 ms without one.
    view_.SetTimer(kTimerServerQuiet, 300);
    if (!serverActive_) {
        serverActive_ = true;
        OnServerActive();
    }
}

void CDialog_Kiv::OnServerEvent2(std::int32_t value) {
    if (ready_ && initialised_)
        OnServerEvent2Hook(value);
}

void CDialog_Kiv::OnServerEvent3(std::int32_t value) {
    if (ready_ && initialised_)
        OnServerEvent3Hook(value);
}

void CDialog_Kiv::OnServerEvent4(float value) {
    if (ready_ && initialised_)
        OnServerEvent4Hook(value);
}

// Inside a unit or as unit server, the first two show messages of all dialogs together are
// ignored; from the third on, the requested state becomes showAllowed_. The result is what the
// view's setVisible obeys when showing.
bool CDialog_Kiv::OnShowWindow(bool show) {
    if (insideUnit_ || unitServerMode_) {
        if (++gShowMessages > 2)
            showAllowed_ = show;
    }
    return MayShow();
}

int CDialog_Kiv::ShowMessagesSeen() {
    return gShowMessages;
}

// A unit or unit-server window shows only when allowed; a standalone one only without -hide; a
// host-mode window always may.
bool CDialog_Kiv::MayShow() const {
    if ((insideUnit_ || unitServerMode_) && !showAllowed_)
        return false;
    return !(standalone_ && hidden_);
}

// Starts the viewer with the help path as its one argument and keeps its pid. Viewers that have
// ended are collected first, so none is left as a zombie. A failed spawn is logged and sends
// WM_PROGRAM_HELP_FAILED.
void CDialog_Kiv::OnHelp() {
    if (!helpPresent_ || helpViewer_.empty())
        return;
    // Viewers that have ended are collected, so none is left as a zombie.
    std::erase_if(helpViewers_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; });
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string viewer = helpViewer_;
    std::string path = helpPath_;
    // Copies, because argv needs writable strings.
    char* argv[] = {viewer.data(), path.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn takes the path literally, so a viewer name that FindInPath did not resolve fails
    // here and is logged.
    const int rc = posix_spawn(&pid, viewer.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0)
        helpViewers_.push_back(pid);
    else
        WriteLog(LogString(18), 2, kCodeFileAccess, 0, WM_PROGRAM_HELP_FAILED);
}

// Each viewer still running gets SIGTERM and up to 100 checks 10 ms apart, about a second, before
// SIGKILL and a blocking wait.
void CDialog_Kiv::StopHelpViewers() {
    for (pid_t pid : helpViewers_) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            continue;
        kill(pid, SIGTERM);
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!gone)
                usleep(10'000);
        }
        if (!gone) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    helpViewers_.clear();
}

// Runs once, from the view's shutdown or the destructor. The watcher stops first, so no reload is
// posted during teardown. The data server is disconnected the way it was connected. The mode then
// decides: a standalone program saves, host mode tells the host, a unit detaches, a unit server
// closes. The link stops last, after the end line could still notify the host.
void CDialog_Kiv::OnDestroy() {
    if (destroyed_)
        return;
    watcher_.Stop();
    OnDestroyHook();
    StopHelpViewers();
    // Releases the memory cell while the process is still whole.
    memory_.reset();
    if (useDataServer_ && server_.HasWindow()) {
        // The way the connection was made: a channel number wins over the id.
        if (channelNumber_ != 0)
            server_.DisconnectNumbered();
        else if (connectWithId_)
            server_.DisconnectWithId(connectionId_);
        else
            server_.Disconnect();
        server_.SetEventSink(nullptr);
        server_.DestroyWindow();
    }
    path_.DestroyWindow();
    // Written only when running, loaded, not saved at close and with a path, so a dialog closed
    // before it took the file's values leaves the file as it was.
    if (standalone_) {
        // A dialog closed before it took the file's values (a signal while a
        // message of its start is open) leaves the file as it was.
        if (keepRunning_ && parametersLoaded_ && !configSettled_ && !configPath_.empty() &&
            !WriteConfigFile())
            WriteLog(
                ConfigNotSavedText(configPath_, configWriteError_, russianLog_, configWriteWhy_), 1,
                kCodeFileAccess, 0, WM_PROGRAM_NOTIFY);
    } else if (hostMode_) {
        PostToHost(WM_PROGRAM_CLOSED);
    } else if (insideUnit_) {
        unit_.DetachWindow(static_cast<std::int64_t>(OwnWindow()));
        unit_.DestroyWindow();
    } else if (unitServerMode_) {
        unitServer_.CloseUnitServer();
        unitServer_.DestroyWindow();
    }
    // After the save: a save that met a file of the wrong length may have started the settle
    // timer.
    StopConfigSettle();
    // Logged before the log control goes; category 4 with code kCodeInfo and no host message.
    WriteLog(LogString(19), 4, kCodeInfo, 0, 0);
    log_.DestroyWindow();
    link_.Stop();
    // From here OnMessage and OnHostFrame ignore everything posted late.
    destroyed_ = true;
}
