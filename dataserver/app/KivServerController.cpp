#include "KivServerController.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "velkor/arcfile/arcfile.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/SampleConversion.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/kadc/kadc.h"

namespace velkor::dataserver {

namespace {

std::string ProgramPath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

bool IsSuiteUsbDevice(const std::string& deviceName, const std::string& vendor) {
    if (deviceName.size() <= 4)
        return false;
    std::string name = deviceName.substr(4);
    const auto hash = name.rfind('#');
    if (hash != std::string::npos)
        name.erase(hash);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!vendor.empty()) {
        std::string wanted = vendor;
        std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return name.find(wanted) != std::string::npos;
    }
    for (auto at = name.find("VID_"); at != std::string::npos; at = name.find("VID_", at + 1))
        if (at + 8 <= name.size() && IsHex(name[at + 4]) && IsHex(name[at + 5]) &&
            IsHex(name[at + 6]) && IsHex(name[at + 7]))
            return true;
    return false;
}

KivServerController::KivServerController(QObject* parent) : QObject(parent) {
    // What of the KADC configuration is not used is said here, in order,
    // on stderr and in the log (ReportKadcConfiguration), not by KADC.
    kadc::SetConfigProblemsReporter([](const std::string&) {});
    // The dialog's controls: data server 1000, path 1002, log 1003.
    srv_.Create(1000);
    path_.Create(1002);
    log_.Create(1003);
}

KivServerController::~KivServerController() {
    Teardown();
}

void KivServerController::Log(int category, std::uint32_t code, const std::string& text) {
    log_.WriteMessage(category, code, text);
}

void KivServerController::PostLog(int message, std::uint32_t code, const std::string& text) {
    int category = -1;
    switch (message) {
        case kLogInfo:
            category = 0;
            break;
        case kLogCategory2:
            category = 2;
            break;
        case kLogFault:
            category = 1;
            break;
        case kLogClock:
            category = 4;
            break;
        default:
            return;
    }
    PostLine(category, code, text);
}

void KivServerController::PostLine(int category, std::uint32_t code, const std::string& text) {
    QMetaObject::invokeMethod(
        this, [this, category, code, text] { Log(category, code, text); }, Qt::QueuedConnection);
}

void KivServerController::Create() {
    // The folder above the program's folder, with its trailing separator.
    const std::string program = ProgramPath();
    if (program.empty())
        return;
    std::filesystem::path folder = std::filesystem::path(program).parent_path().parent_path();
    std::string text = folder.string();
    if (text.empty() || text.back() != '/')
        text += '/';
    ArcfileInit(text.c_str());
}

// A folder of the path control, ending in '/'.
std::string KivServerController::Folder(const char* key) {
    std::string folder = path_.GetValue(key);
    if (folder.empty())
        folder = path_.GetPath(key);
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// ": " and why the control could not make the block, when it can tell.
std::string KivServerController::BlockFailure() const {
    const auto* control = dynamic_cast<const controls::CDataServerCtrl*>(srv_.Control());
    return control != nullptr && !control->LastError().empty() ? ": " + control->LastError()
                                                               : std::string();
}

bool KivServerController::Initialise() {
    // Build date: the last change of the program file.
    struct stat st {};
    if (stat("/proc/self/exe", &st) == 0) {
        std::tm tm{};
        const std::time_t t = st.st_mtime;
        localtime_r(&t, &tm);
        char line[64];
        std::snprintf(line, sizeof line, "KivServer Build date: %d-%d-%d", tm.tm_mday,
                      tm.tm_mon + 1, tm.tm_year + 1900);
        Log(0, kCodeInfo, line);
    }

    if (srv_.GetInfoPointer(&myInfo_) != 0 || myInfo_ == nullptr) {
        myInfo_ = nullptr;
        const std::int32_t running = controls::CDataServerCtrl::RunningServer();
        Say(1, kCodeFault,
            running != 0 ? "KivServer: the data server of process " + std::to_string(running) +
                               " is running; its shared objects are left alone"
                         : "KivServer: the shared structure of the data server is not "
                           "available" +
                               BlockFailure());
        return false;
    }
    ResetSrvInfo(*myInfo_);

    listPath_ = Folder("DirConfig") + "devices.cfg";
    listState_ = LookUpDeviceList(listPath_);

    ReadCorrectionFiles(*myInfo_, Folder("DirCorrect"),
                        [this](const std::string& text) { Say(1, kCodeFault, text); });
    return StartAcquisitionThreads();
}

bool KivServerController::StartAcquisitionThreads() {
    ctx_ = std::make_unique<ServerContext>();
    ServerContext& ctx = *ctx_;
    ctx.Info = myInfo_;
    ctx.ListPath = listPath_;
    ctx.ListWatch = LookAtListFile(listPath_);
    ctx.GeneratorText = ServerString(102);
    ctx.MilliVoltText = ServerString(103);
    // Worker threads reach the log control, the closing and the clients only
    // through this thread's queue or the controls' own locks.
    ctx.Hooks.Log = [this](int category, std::uint32_t code, const std::string& text) {
        PostLine(category, code, text);
    };
    ctx.Hooks.Close = [this] {
        QMetaObject::invokeMethod(
            this, [this] { Close(); }, Qt::QueuedConnection);
    };
    // A user who started the server alone learns why it ended.
    ctx.Hooks.CloseWithoutClients = [this](double idleSeconds) {
        QMetaObject::invokeMethod(
            this,
            [this, idleSeconds] {
                if (closed_)
                    return;
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%.0f", idleSeconds < 1 ? 1 : idleSeconds);
                Say(0, kCodeInfo,
                    std::string("KivServer: no client program connected for ") + seconds +
                        " s; closing (a client such as kivserver-monitor or KivDeviceManager "
                        "keeps the data server running)");
                Close();
            },
            Qt::QueuedConnection);
    };
    ctx.Hooks.Notify = [this](std::int32_t kind, std::int32_t value) { srv_.Notify(kind, value); };
    // The control queues the characters for each client: the reader never waits.
    ctx.Hooks.PutGpsData = [this](const std::string& text, std::int32_t count) {
        srv_.PutGpsData(text, count);
    };
    playback_ = std::make_unique<CPlayback>(ctx);
    AttachServerParts(ctx, *playback_);
    ctx.Hooks.PathValue = [this](const std::string& key) { return path_.GetValue(key); };
    ctx.Hooks.ServerTime = [this] { return srv_.GetServerTime(); };
    watchdog_ = CWatchdogHook::FromSystemSetting(
        [this](const std::string& text) { PostLine(1, kCodeFault, text); });
    ctx.Watchdog = watchdog_.get();

    const bool configured = ReportKadcConfiguration();
    StartUpDevices(ctx);
    // Client programs open the devices with the configuration the server
    // opened them with, not with a file of their own.
    if (std::string why; !kadc::ServeConfiguration(&why))
        Say(1, kCodeFault,
            "KivServer: the KADC configuration cannot be shared with client programs (" + why +
                "); they read their own");
    if (configured)
        ReportSilentDevices();
    // Whatever the configuration was, the user learns that the channels are
    // not a device's.
    if (SrvLoad(myInfo_->Demo) != 0)
        Say(0, kCodeInfo, "KivServer: no device offered a channel; serving the demo channels");

    CSharedData::Failure failure = CSharedData::Failure::None;
    std::string why;
    sharedData_ = CSharedData::Create(&failure, &why);
    if (!sharedData_) {
        std::fprintf(stderr, "KivServer: cannot create the channel rings: %s\n", why.c_str());
        Log(1, kCodeFault,
            failure == CSharedData::Failure::Map ? "KivServer: Open FILE_MAP_ALL_ACCESS FALSE"
                                                 : "KivServer: Open Data Thread FALSE");
        // The log names the object and why, as stderr does.
        Log(1, kCodeFault,
            failure == CSharedData::Failure::Space
                ? "KivServer: " + why
                : "KivServer: cannot create the channel rings: " + why);
        ctx.Run = 0;
        return false;
    }
    // Clients map these rings only, not what a server before this one left.
    sharedData_->Publish(*myInfo_);
    ctx.Data = sharedData_->Floats();
    ctx.DataFloats = sharedData_->Count();
    ctx.AreaClean.fill(true);  // a fresh object reads as zeros

    StartUpChannels(ctx);

    reader_ = std::make_unique<CReaderThread>(ctx);
    readerThread_ = std::thread([this] { reader_->Run(); });
    SrvStore(myInfo_->FileBusy, 0);
    ethernetThread_ = std::thread([this] { EthernetWatchThread(*ctx_); });
    return true;
}

void KivServerController::Say(int category, std::uint32_t code, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    Log(category, code, text);
}

bool KivServerController::ReportKadcConfiguration() {
    // KADC's own reading: the devices named here are those it opens.
    const kadc::ConfigurationReport config = kadc::DescribeConfiguration();
    if (config.Path.empty()) {
        Say(1, kCodeFault,
            "KivServer: no KADC configuration file (neither VELKOR_KADC_CONFIG nor HOME is "
            "set); only the built-in device types are known");
        return false;
    }
    if (!config.Unread.empty()) {
        Say(1, kCodeFault,
            "KivServer: cannot read the KADC configuration file " + config.Path + ": " +
                config.Unread);
        return false;
    }
    Say(0, kCodeInfo, "KivServer: KADC configuration file " + config.Path);
    // One line each: the file, the line, its text and why it is not used.
    for (const std::string& problem : config.Problems)
        Say(1, kCodeFault, "KivServer: " + problem);
    configuredDevices_.clear();
    for (const kadc::ConfiguredDevice& d : config.Devices)
        configuredDevices_.push_back(
            {d.Type, d.Number,
             d.Simulated ? std::string("simulated") : d.Address + ":" + std::to_string(d.Port)});
    return true;
}

void KivServerController::ReportSilentDevices() {
    for (const ConfiguredDevice& d : configuredDevices_) {
        bool opened = false;
        for (int m = 0; m < ModuleCount(*myInfo_) && !opened; ++m)
            opened = myInfo_->Module[m].typeADC == d.Type && myInfo_->Module[m].nDSP == d.Number;
        for (int m = 0; m < DacModuleCount(*myInfo_) && !opened; ++m)
            opened =
                myInfo_->ModuleDAC[m].typeADC == d.Type && myInfo_->ModuleDAC[m].nDSP == d.Number;
        if (opened)
            continue;
        // One that answered and is not served was said in the log with why;
        // the user starting the server sees it too.
        if (const auto refused = ctx_->NotServed.find({d.Type, d.Number});
            refused != ctx_->NotServed.end()) {
            std::fprintf(stderr, "%s\n", refused->second.c_str());
            continue;
        }
        // A module whose family's driver library is missing or is no library
        // was never asked: that is said, not that it did not answer.
        // Nor is a simulated device whose object is in the way (a folder,
        // another user's): the object is named with the cause.
        std::string why = "did not answer";
        char driver[512] = {};
        char object[512] = {};
        if (d.Where != "simulated" &&
            KGetDriverError(d.Type, driver, sizeof driver) == KADC_E_DRIVER)
            why = std::string("cannot be opened: its driver library cannot be loaded: ") + driver;
        else if (KGetOpenError(d.Type, d.Number, object, sizeof object) == KADC_E_NO_DEVICE)
            why = std::string("cannot be opened: ") + object;
        Say(1, kCodeFault,
            "KivServer: configured device type " + std::to_string(d.Type) + " number " +
                std::to_string(d.Number) + " (" + d.Where + ") " + why);
    }
}

void KivServerController::UsbChange(const std::string& deviceName) {
    if (!IsSuiteUsbDevice(deviceName, usbVendor_))
        return;
    ++usbChanges_;
    if (ctx_ == nullptr || ctx_->Run.load() == 0)
        return;
    // Finders that already ended are collected; a new one returns at once
    // when another is scanning, which then scans once more.
    for (auto it = usbThreads_.begin(); it != usbThreads_.end();) {
        if (ctx_->UsbPending.load() == 0 && it->joinable()) {
            it->join();
            it = usbThreads_.erase(it);
        } else {
            ++it;
        }
    }
    usbThreads_.emplace_back([this] { UsbFinderThread(*ctx_); });
}

void KivServerController::Close() {
    if (closed_)
        return;
    closed_ = true;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[128];
    std::strftime(when, sizeof when, "%A, %B %d, %Y, %H:%M:%S", &tm);
    Log(0, kCodeInfo, std::string("KivServer: OnClose - ") + when);
    Teardown();
    QCoreApplication::quit();
}

void KivServerController::Teardown() {
    if (ctx_ != nullptr) {
        ctx_->Run = 0;
        for (std::thread* t : {&readerThread_, &ethernetThread_})
            if (t->joinable())
                t->join();
        for (std::thread& t : usbThreads_)
            if (t.joinable())
                t.join();
        usbThreads_.clear();
        kadc::WithdrawConfiguration();
    }
    if (myInfo_ == nullptr)
        return;
    if (sharedData_ != nullptr) {
        sharedData_->Unlink();
        sharedData_.reset();
    }
    // Rings, then every device this process opened, whatever side it served.
    const int adc = ModuleCount(*myInfo_);
    const int dac = DacModuleCount(*myInfo_);
    for (int m = 0; m < adc; ++m) {
        void* ring = nullptr;
        AdcRemBuffer(myInfo_->Module[m].typeADC, myInfo_->Module[m].nDSP, &ring);
    }
    for (int m = 0; m < dac; ++m) {
        void* ring = nullptr;
        AdcRemBufferDac(myInfo_->ModuleDAC[m].typeADC, myInfo_->ModuleDAC[m].nDSP, &ring);
    }
    if (ctx_ != nullptr) {
        CloseDevices(*ctx_);
        ctx_->Data = nullptr;
    }
    SrvStore(myInfo_->QuantityModule, 0);
    SrvStore(myInfo_->QuantityModuleDAC, 0);
    myInfo_ = nullptr;
    srv_.DestroyWindow();  // the block goes with the control
}

}  // namespace velkor::dataserver
