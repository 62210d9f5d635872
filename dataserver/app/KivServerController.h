// The data server's hidden window, as a controller object of a headless
// program: it holds the three outside controls, runs the start-up in order,
// relays the log lines of worker threads to the log control on its own thread,
// notices USB devices of the suite coming and going, and tears down.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/DKivPath.h"
#include "shared/DSRV.h"
#include "shared/DWindowslog.h"
#include "velkor/dataserver/Playback.h"
#include "velkor/dataserver/ReaderThread.h"
#include "velkor/dataserver/ServerContext.h"
#include "velkor/dataserver/ServerSetup.h"
#include "velkor/dataserver/SharedData.h"
#include "velkor/dataserver/WatchdogHook.h"

namespace velkor::dataserver {

// Log messages that worker threads post, and the category each one logs in.
inline constexpr int kLogInfo = 0x69A;       // category 0
inline constexpr int kLogCategory2 = 0x69B;  // category 2
inline constexpr int kLogFault = 0x69C;      // category 1
inline constexpr int kLogClock = 0x69D;      // category 4

// True for the device name of a USB device interface that belongs to the
// suite: the name without its first four characters and without everything
// from its last '#', in upper case, holds `vendor` ("VID_" and four
// hexadecimal digits; an empty `vendor` accepts any such text).
bool IsSuiteUsbDevice(const std::string& deviceName, const std::string& vendor);

// A device the KADC configuration names, with where it is.
struct ConfiguredDevice {
    int Type = 0;
    int Number = 0;
    std::string Where;  // "simulated", or the module's address and port
};

class KivServerController : public QObject {
    Q_OBJECT
public:
    explicit KivServerController(QObject* parent = nullptr);
    ~KivServerController() override;

    // Window creation: the folder above the program's own goes to Arcfile.
    void Create();
    // The start-up, step by step. False when it could not go on; the program
    // then closes.
    bool Initialise();
    // Closing: the close line, the run flag cleared, devices released; then
    // the application quits.
    void Close();

    // Worker threads log through this; the line reaches the log control on the
    // controller's thread. Unknown messages are dropped.
    void PostLog(int message, std::uint32_t code, const std::string& text);
    // The same for any category.
    void PostLine(int category, std::uint32_t code, const std::string& text);

    // A USB device interface arrived or went away.
    void UsbChange(const std::string& deviceName);

    // The USB vendor text of the suite's devices (see IsSuiteUsbDevice).
    void SetUsbVendor(std::string vendor) { usbVendor_ = std::move(vendor); }

    SrvInfo* Info() const { return myInfo_; }
    int Running() const { return ctx_ != nullptr ? ctx_->Run.load() : 0; }
    int UsbChanges() const { return usbChanges_.load(); }
    const ListFileState& DeviceListState() const { return listState_; }

private:
    // ": " and why the control could not make the shared block, when it can tell.
    std::string BlockFailure() const;
    void Log(int category, std::uint32_t code, const std::string& text);
    // Logs and says it on stderr too: what a user starting the program must see.
    void Say(int category, std::uint32_t code, const std::string& text);
    // Which KADC configuration file is used, or why none could be read, and
    // each of its lines that is not used; true when one was read.
    bool ReportKadcConfiguration();
    // The configured devices that did not open.
    void ReportSilentDevices();
    std::string Folder(const char* key);
    bool StartAcquisitionThreads();
    void Teardown();

    CDSRV srv_;
    CDKivPath path_;
    CDWindowslog log_;
    SrvInfo* myInfo_ = nullptr;
    std::unique_ptr<ServerContext> ctx_;
    std::unique_ptr<CWatchdogHook> watchdog_;
    std::unique_ptr<CPlayback> playback_;
    std::unique_ptr<CSharedData> sharedData_;
    std::unique_ptr<CReaderThread> reader_;
    std::thread readerThread_;
    std::thread ethernetThread_;
    std::vector<std::thread> usbThreads_;
    std::atomic<int> usbChanges_{0};
    std::string usbVendor_;
    std::string listPath_;
    ListFileState listState_;
    std::vector<ConfiguredDevice> configuredDevices_;
    bool closed_ = false;
};

}  // namespace velkor::dataserver
