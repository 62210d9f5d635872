// KivServer: the data server, a program without a window. One runs per user
// on the machine: a second start, from any login session, finds the lock
// taken, says which process holds it and ends.
// SIGTERM, SIGINT and SIGHUP (the end of the user's session) close it cleanly;
// during its start-up they end it at once.
#include <fcntl.h>
#include <libudev.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KivServerController.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"
#include "velkor/platform/start_up_signals.h"
#include "velkor/platform/text.h"

namespace {

// One server per user on the machine, whatever the login session (see
// InstanceLock): a second start says which process holds the lock and ends.
constexpr const char* kLockBase = velkor::kadc::kDataServerLockName;

void Usage(FILE* to) {
    std::fprintf(
        to,
        "usage: KivServer [--help]\n"
        "The data server of the Velkor suite: opens every device that KADC offers\n"
        "(or serves two demo channels when there is none) and publishes their\n"
        "channels to client programs. It takes no options; its settings come from:\n"
        "  VELKOR_KADC_CONFIG  KADC configuration file (default ~/.config/velkor/kadc.ini)\n"
        "  VELKOR_PATHS_INI    folders DirConfig (devices.cfg) and DirCorrect (ADC.dat,\n"
        "                      prus.dat)\n"
        "  VELKOR_LOG_DIR      folder of the log file velkor.log\n"
        "  VELKOR_SHM_PREFIX   prefix of the shared memory names (tests)\n"
        "  -h, --help          this text\n"
        "One server runs per user; it ends on SIGTERM, SIGINT or SIGHUP, and by\n"
        "itself when no client program has been connected for 200 passes (about\n"
        "2 s with devices, about 20 s in demo mode).\n");
}

// 0 to run, else the exit status (2 for a wrong invocation).
int ParseArguments(int argc, char** argv) {
    static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    velkor::platform::CommandLine line(argc, argv, "h", kOptions);
    for (int opt; (opt = line.Next()) != -1;) {
        if (opt == 'h') {
            Usage(stdout);
            return -1;
        }
        return velkor::platform::RefuseInvocation("KivServer", line.Error());
    }
    return 0;
}

// A device interface name in the form the suite's rule reads:
// "\\?\USB#VID_vvvv&PID_pppp#serial#{class}".
std::string UsbInterfaceName(udev_device* device) {
    const char* vendor = udev_device_get_sysattr_value(device, "idVendor");
    const char* product = udev_device_get_sysattr_value(device, "idProduct");
    const char* serial = udev_device_get_sysattr_value(device, "serial");
    if (vendor == nullptr) {
        vendor = udev_device_get_property_value(device, "ID_VENDOR_ID");
        product = udev_device_get_property_value(device, "ID_MODEL_ID");
    }
    if (vendor == nullptr)
        return {};
    return std::string("\\\\?\\USB#VID_") + vendor + "&PID_" + (product ? product : "0000") + "#" +
           (serial ? serial : "0") + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("KivServer");
    if (const int parsed = ParseArguments(argc, argv); parsed != 0)
        return parsed < 0 ? 0 : parsed;

    // Stop signals are taken through a descriptor once the server runs. They
    // are blocked first of all, before any thread starts and before the lock
    // is taken, so that whatever ends the start-up finds the lock either not
    // taken or taken and noted here. A signal during the start-up (which may
    // wait on a device that does not answer) ends the program: what this
    // holder of the lock made goes with it.
    std::atomic<bool> lockTaken{false};
    // The KADC configuration record goes too: while this process holds the
    // lock, no other process's record is taken, so one there is this one's or
    // a stale one.
    const std::vector<std::string> madeHere = {
        velkor::ipc::SharedMemoryName(velkor::controls::kSrvInfoName),
        velkor::ipc::SharedMemoryName(velkor::controls::kSharedDataName),
        velkor::ipc::SharedMemoryName(velkor::kadc::kConfigPublicationName),
        velkor::ipc::SharedMemoryName(kLockBase)};
    velkor::platform::StartUpSignals startUp("KivServer", [&madeHere, &lockTaken] {
        // The objects of the server that holds the lock are not this one's.
        if (!lockTaken)
            return;
        // The simulated devices' objects that no client holds open.
        velkor::kadc::ReleaseSharedObjects();
        for (const std::string& name : madeHere)
            if (!name.empty())
                shm_unlink(name.c_str());
    });

    velkor::ipc::InstanceLock lock;
    velkor::ipc::InstanceLock::Result taken = velkor::ipc::InstanceLock::Result::kFault;
    {
        const auto step = startUp.BeginStep();
        taken = lock.Take(kLockBase, "KivServer");
        lockTaken = taken == velkor::ipc::InstanceLock::Result::kTaken;
    }
    switch (taken) {
        case velkor::ipc::InstanceLock::Result::kHeld:
            std::fprintf(
                stderr, "KivServer: already running (process %s)\n",
                lock.Holder().empty() ? "?" : velkor::platform::Printable(lock.Holder()).c_str());
            return 1;
        case velkor::ipc::InstanceLock::Result::kFault:
            return 2;
        case velkor::ipc::InstanceLock::Result::kTaken:
            break;
    }

    const sigset_t& stopSignals = startUp.Set();

    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");

    velkor::dataserver::KivServerController controller;
    if (const char* vendor = std::getenv("VELKOR_USB_VENDOR"))
        controller.SetUsbVendor(vendor);

    const int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier signalNotifier(sfd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info{};
        while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        controller.Close();
    });

    // USB arrivals and removals.
    udev* udevContext = udev_new();
    udev_monitor* monitor =
        udevContext != nullptr ? udev_monitor_new_from_netlink(udevContext, "udev") : nullptr;
    std::unique_ptr<QSocketNotifier> usbNotifier;
    if (monitor != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") >= 0 &&
        udev_monitor_enable_receiving(monitor) >= 0) {
        usbNotifier =
            std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor), QSocketNotifier::Read);
        QObject::connect(usbNotifier.get(), &QSocketNotifier::activated, [&] {
            while (udev_device* device = udev_monitor_receive_device(monitor)) {
                const char* action = udev_device_get_action(device);
                if (action != nullptr &&
                    (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
                    controller.UsbChange(UsbInterfaceName(device));
                udev_device_unref(device);
            }
        });
    }

    controller.Create();
    int status = 0;
    QTimer::singleShot(0, [&] {
        const bool initialised = controller.Initialise();
        startUp.Started();
        if (!initialised) {
            status = 3;
            controller.Close();
        }
    });
    const int loop = app.exec();

    usbNotifier.reset();
    if (monitor != nullptr)
        udev_monitor_unref(monitor);
    if (udevContext != nullptr)
        udev_unref(udevContext);
    close(sfd);
    lock.Release();
    return status != 0 ? status : loop;
}
