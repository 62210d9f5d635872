// KivServer: the data server, a program without a window. One runs per user:
// a second start finds the lock taken, says which process holds it and ends.
// SIGTERM, SIGINT and SIGHUP (the end of the user's session) close it cleanly.
#include <fcntl.h>
#include <libudev.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "KivServerController.h"
#include "velkor/platform/runtime_dir.h"

namespace {

// Holds "KIVSERVER.EXE.lock" in the runtime directory; the kernel drops the
// lock when the process ends, however it ends.
int TakeInstanceLock(std::string* holder) {
    std::string error;
    const std::string dir = velkor::platform::RuntimeDirectory(&error);
    if (dir.empty()) {
        std::fprintf(stderr, "KivServer: no runtime directory: %s\n", error.c_str());
        return -2;
    }
    const std::string path = dir + "/KIVSERVER.EXE.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "KivServer: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return -2;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n > 0)
            *holder = std::string(text, static_cast<std::size_t>(n));
        close(fd);
        return -1;
    }
    const std::string pid = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0)
        std::fprintf(stderr, "KivServer: cannot note the process id in the lock file\n");
    return fd;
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
    // Stop signals are taken through a descriptor; block them before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string holder;
    const int lock = TakeInstanceLock(&holder);
    if (lock == -1) {
        std::fprintf(stderr, "KivServer: already running (process %s)\n",
                     holder.empty() ? "?" : holder.c_str());
        return 1;
    }
    if (lock < 0)
        return 2;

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
        if (!controller.Initialise()) {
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
    close(lock);
    return status != 0 ? status : loop;
}
