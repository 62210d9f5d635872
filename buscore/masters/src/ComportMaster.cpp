#include "buscore/masters/ComportMaster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_locks.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/port_map.h"

namespace {

using namespace std::chrono_literals;
namespace platform = velkor::platform;

// Long enough for a write in progress to finish (the port bounds its stalls).
constexpr auto kCloseWait = 2000ms;

}  // namespace

// The port as the RS-485 exchange sees it. Refuses every call while the master
// is closing, so that the worker never touches a port that is going away.
class CComportMaster::PortLink final : public IByteLink {
public:
    explicit PortLink(CComportMaster& master) : master_(master) {}

    int Write(const std::uint8_t* data, std::size_t n) override {
        if (master_.closing_.load())
            return -1;
        std::size_t written = 0;
        const int r = Seen(master_.serial_.Write(data, n, &written));
        return r == platform::kSerialOk ? static_cast<int>(written) : -1;
    }
    int Available() override {
        if (master_.closing_.load())
            return -1;
        std::size_t count = 0;
        if (Seen(master_.serial_.BytesAvailable(&count)) != platform::kSerialOk)
            return -1;
        return count > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(count);
    }
    int Read(std::uint8_t* data, std::size_t n) override {
        if (master_.closing_.load())
            return -1;
        std::size_t got = 0;
        if (Seen(master_.serial_.Read(data, n, &got)) != platform::kSerialOk)
            return -1;
        return static_cast<int>(got);
    }
    int Wait(platform::Nanoseconds timeout, platform::WakeEvent& wake) override {
        if (master_.closing_.load())
            return -1;
        switch (Seen(master_.serial_.WaitReadable(timeout, wake.Fd()))) {
            case platform::kSerialOk:
            case platform::kSerialTimeout:
            case platform::kSerialWoken:
                return 0;
            default:
                return -1;
        }
    }

private:
    // A hang-up or failed call of the port: its device may be gone.
    int Seen(int result) {
        if (result == platform::kSerialIoError)
            master_.portLost_.store(true);
        return result;
    }

    CComportMaster& master_;
};

CComportMaster::CComportMaster(std::uint32_t port) : port_(port) {
    identity_ = DeviceIdentity{kDeviceType, port};
    modbusManager_ = std::make_unique<CPackageManagerRS485RTU>();
    Start();
}

CComportMaster::~CComportMaster() {
    // The worker calls our virtuals: it must be gone before anything else.
    StopWorker();
    Close();
}

int CComportMaster::Start() {
    CRS485Master::Start();
    identity_ = DeviceIdentity{kDeviceType, port_};
    modelName_ = "COM" + std::to_string(port_);
    parity_ = kDefaultParity;
    baudRate_ = kDefaultBaudRate;
    LogMaster(": начало работы");
    StartWorker();
    return Result::Done;
}

std::string CComportMaster::GetDisplayName() const {
    return modelName_;
}

int CComportMaster::OpenPort() {
    // Only none, odd and even exist on the line; anything else is a bad setting.
    const std::uint8_t parity = parity_;
    if (parity > 2)
        return platform::kSerialOpenFailed;
    const std::optional<std::string> path = platform::PathOfPort(port_);
    if (!path)
        return platform::kSerialOpenFailed;
    const int opened = serial_.Open(*path, GetBaudRate(), parity);
    if (opened != platform::kSerialOk)
        return opened;
    if (const int flushed = serial_.FlushInput(); flushed != platform::kSerialOk) {
        serial_.Close();
        return flushed;
    }
    closing_.store(false);
    portLost_.store(false);
    // Whichever way it opened (a connect, or again before a process after a
    // loss), the last loss and failure are over: the next ones are said even
    // when their reason is the same.
    lossReported_.store(false);
    {
        std::lock_guard lock(openFailureMutex_);
        openFailure_.clear();
    }
    return platform::kSerialOk;
}

int CComportMaster::Open() {
    if (serial_.IsOpen())
        return Result::SameStateOrAbsent;
    const int opened = OpenPort();
    if (opened != platform::kSerialOk) {
        // Said once per reason: a line the window keeps connected is asked
        // to open again every second.
        const std::string why = OpenFailureText(opened);
        bool changed = false;
        {
            std::lock_guard lock(openFailureMutex_);
            changed = why != openFailure_;
            openFailure_ = why;
        }
        if (changed)
            LogMaster(": " + why + ", линия не подключена");
        // The port took the open but not the line settings or the emptying:
        // it is closed again, and that is reported as for any Close.
        if (opened != platform::kSerialOpenFailed && opened != platform::kSerialBusy)
            Deactivated();
        return Result::PortOpenFailed;
    }
    StoreActivationState(ActivationState::Activated);
    LogMaster(": активирован");
    MarkActivationChanged();
    return Result::Done;
}

int CComportMaster::Close() {
    // A line closed on purpose is not opened again by the next process.
    portLost_.store(false);
    if (!serial_.IsOpen())
        return Result::SameStateOrAbsent;
    // A running module holds pointers to the slaves about to be deleted: end
    // its process first, as the user would.
    if (GetProcessState() == ProcessState::Running)
        Interrupt();
    StoreActivationState(ActivationState::Deactivated);
    ClosePort();
    Deactivated();
    return Result::Done;
}

void CComportMaster::ClosePort() {
    closing_.store(true);
    WakeExchange();
    // Wait for the worker to leave an exchange before the descriptor goes
    // (it could be reused at once). The wake-up ends its wait and the
    // refusing link the exchange; the limit only guards against a stuck write.
    std::unique_lock lock(exchangeMutex_);
    platform::Clock().WaitFor(exchangeDone_, lock, kCloseWait, [&] { return !inExchange_; });
    serial_.Close();
}

bool CComportMaster::PortGone() const {
    if (!serial_.IsOpen())
        return false;
    if (serial_.HungUp())
        return true;
    // The map names another device for the port now (a simulator started
    // again, a link moved): the one held open is no longer COM<n>.
    const std::optional<std::string> path = platform::PathOfPort(port_);
    return !path || !serial_.IsOpenOn(*path);
}

void CComportMaster::BeforeProcessStart() {
    // A port that went away while the line was idle (a cable pulled and
    // plugged in again) is seen here, before the process meets it.
    if (!portLost_.load() && PortGone())
        portLost_.store(true);
    if (!portLost_.load())
        return;
    const bool wasOpen = serial_.IsOpen();
    if (wasOpen) {
        if (GetProcessState() == ProcessState::Running)
            Interrupt();
        ClosePort();
    }
    // The same line on the same port: its devices stay what the last search found.
    if (OpenPort() == platform::kSerialOk) {
        if (IsActive()) {
            LogMaster(": порт пропал и открыт снова");
        } else {
            StoreActivationState(ActivationState::Activated);
            LogMaster(": активирован");
            MarkActivationChanged();
        }
        return;
    }
    if (IsActive())
        Deactivated();
    portLost_.store(true);
    if (!lossReported_.exchange(true)) {
        LogMaster(": порт пропал и не открывается снова, линия отключена до его возвращения");
    }
}

void CComportMaster::Deactivated() {
    StoreActivationState(ActivationState::Deactivated);
    ClearSlaves();
    LogMaster(": деактивирован");
    MarkActivationChanged();
}

int CComportMaster::SetBaudRate(std::uint32_t baud) {
    if (baud == GetBaudRate())
        return Result::SameStateOrAbsent;
    baudRate_ = baud;
    if (!serial_.IsOpen() || serial_.SetBaudRate(baud) != platform::kSerialOk)
        return Result::PortOpenFailed;
    return Result::Done;
}

int CComportMaster::GetPortBaudRate(std::uint32_t& baud) const {
    baud = 0;
    if (!serial_.IsOpen())
        return Result::SameStateOrAbsent;
    return serial_.ReadBackBaudRate(&baud) == platform::kSerialOk ? Result::Done
                                                                  : Result::PortOpenFailed;
}

int CComportMaster::Exchange(CPackageManager& manager, const ExchangePackage& request,
                             ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info) {
    {
        std::lock_guard lock(exchangeMutex_);
        inExchange_ = true;
    }
    // Whatever came in since the last exchange ended (bytes of a late answer,
    // line noise) is read away by the exchange, which also waits for the line
    // to fall silent: a flush here would hide a transmission still going on.
    PortLink link(*this);
    const int result = ExchangeOverLink(link, manager, request, answer, info);
    {
        std::lock_guard lock(exchangeMutex_);
        inExchange_ = false;
    }
    exchangeDone_.notify_all();
    return result;
}

std::string CComportMaster::GetOpenFailure() const {
    std::lock_guard lock(openFailureMutex_);
    return openFailure_;
}

std::string CComportMaster::OpenFailureText(int opened) const {
    const std::string name = "COM" + std::to_string(port_);
    const std::optional<std::string> path = platform::PathOfPort(port_);
    if (!path)
        return "порт " + name + " не открыт: его нет среди портов машины";
    const std::string port = "порт " + name + " (" + *path + ")";
    if (opened == platform::kSerialBusy) {
        const std::string holders = PortHolders(*path);
        return port + " занят другой программой" +
               (holders.empty() ? std::string(" (какой - система не сообщает)") : ": " + holders);
    }
    const int err = GetLastSystemError();
    if (opened == platform::kSerialOpenFailed && err != 0)
        return port + " не открыт: " + platform::SystemErrorInRussian(err) +
               (err == ENOTTY ? " (это не последовательный порт)" : "");
    return port + " не принял параметры линии";
}

namespace {

// A process's program name: the last part of its first argument, else its
// command name; printable bytes only.
std::string ProgramOf(long pid) {
    std::string name;
    for (const char* what : {"cmdline", "comm"}) {
        const std::string file = "/proc/" + std::to_string(pid) + "/" + what;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[256] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        name.assign(text, n > 0 ? std::strlen(text) : 0);
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        if (const auto slash = name.rfind('/'); slash != std::string::npos)
            name.erase(0, slash + 1);
        if (!name.empty())
            break;
    }
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return name;
}

}  // namespace

std::string PortHolders(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    std::string out;
    for (const platform::FlockHolder& holder : platform::FlockHolders(st.st_dev, st.st_ino)) {
        const std::string program = ProgramOf(holder.Pid);
        out += (out.empty() ? "" : ", ") + (program.empty() ? std::string("?") : program) +
               " (pid " + std::to_string(holder.Pid) + ")";
    }
    return out;
}

std::string ComportOpenFailure(const CComportMaster* master, std::uint32_t com) {
    const std::string name = "COM" + std::to_string(com);
    if (const auto path = platform::PathOfPort(com)) {
        if (master == nullptr)  // mapped only after the masters were made
            return "cannot open " + name + " (" + *path + "): it was not in the port map yet";
        const int err = master->GetLastSystemError();
        std::string why = err != 0 ? std::strerror(err) : "the port refused the line settings";
        if (err == ENOTTY)
            why += " (not a serial port)";
        if (err == EBUSY) {
            const std::string holders = PortHolders(*path);
            if (!holders.empty())
                why += " (held by " + holders + ")";
        }
        return "cannot open " + name + " (" + *path + "): " + why;
    }
    // Not mapped: a link in the folder may still be there, but unusable.
    const std::string folder = platform::PortsFolder();
    const std::string entry = folder + "/" + name;
    struct stat st {};
    if (!folder.empty() && lstat(entry.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return entry + " is not a symbolic link, so it names no port";
        char target[4096];
        const ssize_t n = readlink(entry.c_str(), target, sizeof target - 1);
        const std::string to(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (stat(entry.c_str(), &st) != 0)
            return entry + " -> " + to + ": " + std::strerror(errno) + " (a dangling link)";
        return entry + " -> " + to + ": not a character device (not a serial port)";
    }
    return name + " is not in the port map (no link in " +
           (folder.empty() ? std::string("the ports folder") : folder) +
           ", no serial device of the machine with that number)";
}
