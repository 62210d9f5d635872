#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "buscore/masters/RS485Master.h"
#include "velkor/platform/serial_port.h"

// The master of an RS-485 line behind a serial port of the machine ("COM<n>",
// resolved to a device through the port map). Its worker runs from creation
// on; it exchanges only while the port is open. Final: the worker starts in
// the constructor, before a derived part could be built.
class CComportMaster final : public CRS485Master {
public:
    static constexpr std::int32_t kDeviceType = 1000;
    static constexpr std::uint32_t kDefaultBaudRate = 19200;
    static constexpr std::uint8_t kDefaultParity = 1;  // odd

    explicit CComportMaster(std::uint32_t port);
    ~CComportMaster() override;

    std::string GetDisplayName() const override;
    // 0; -3 already open; -5 the port is missing, held by another opener, or
    // refuses the line settings.
    int Open() override;
    // 0; -3 already closed.
    int Close() override;
    // -3 for the rate in use. The rate is kept even when the port is closed or
    // refuses it (-5), so that the next Open uses it.
    int SetBaudRate(std::uint32_t baud) override;
    int RestoreBaudRate() override { return 0; }
    int Start() override;

    std::uint32_t GetPortNumber() const { return port_; }
    // The rate the driver reports for the open port; -3 while closed, -5 on failure.
    int GetPortBaudRate(std::uint32_t& baud) const;
    // errno of the port's last failed system call: why an Open gave -5.
    int GetLastSystemError() const { return serial_.LastSystemError(); }
    // Why the last Open gave -5, in Russian, naming the program that holds a
    // busy port where the system tells it; empty after one that succeeded.
    std::string GetOpenFailure() const override;

protected:
    // A port whose device went away (a hang-up: the converter unplugged, the
    // pseudo-terminal gone), met by an exchange or seen now, is closed and
    // opened again before the next process, keeping the line's devices; while
    // it cannot be, the line is off (without devices) and the log says so once.
    void BeforeProcessStart() override;
    bool LinkLost() const override { return portLost_.load(); }
    std::string LostLineText() const override { return ": порт пропал, процесс прерван"; }
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override;

private:
    class PortLink;
    // What every close of the port ends with: inactive, no slaves, logged.
    void Deactivated();
    // The port of the map opened with the line's settings and emptied; a
    // serial-port result code. The activation is the caller's.
    int OpenPort();
    // Why an OpenPort that gave `opened` failed, for the user.
    std::string OpenFailureText(int opened) const;
    // Lets the port go once the worker has left its exchange.
    void ClosePort();
    // The open port hung up, or the map names another device for it now.
    bool PortGone() const;
    // Tests and benchmarks run single exchanges through it.
    friend class ComportMasterProbe;

    std::uint32_t port_;
    velkor::platform::SerialPort serial_;
    // Set by the worker for the whole of an exchange; Close waits (with a time
    // limit) for it to clear before it lets the port go.
    std::mutex exchangeMutex_;
    std::condition_variable exchangeDone_;
    bool inExchange_ = false;
    // Set while Close runs: the port refuses the worker at once, so a long
    // answer time-out does not hold Close up.
    std::atomic<bool> closing_{false};
    // Set by an exchange that met a hang-up; cleared by any Close or Open.
    std::atomic<bool> portLost_{false};
    std::atomic<bool> lossReported_{false};  // the line that it cannot be opened again
    // Why the last Open failed; the log says each new reason once, not at
    // every attempt (the window asks again every second for a line it keeps
    // connected).
    mutable std::mutex openFailureMutex_;
    std::string openFailure_;
};

// The programs that hold `path` (a serial device) locked, as "name (pid N)"
// joined by ", "; empty when none is known.
std::string PortHolders(const std::string& path);

// Why port COM<com> could not be opened, in the system's words where it has
// them: `master` is the port's master after an Open that failed, or null when
// no master was made for the port (it was not in the port map).
std::string ComportOpenFailure(const CComportMaster* master, std::uint32_t com);
