#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buscore/devices/ModbusDevice.h"
#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/FunctionModule.h"
#include "buscore/records/ExchangeInfo.h"
#include "buscore/records/ExchangePackage.h"
#include "buscore/records/HiddenProtocolPackageManager.h"
#include "buscore/records/NonCopyable.h"
#include "buscore/records/PackageManager.h"

namespace ProcessState {
inline constexpr std::uint8_t Idle = 1;
inline constexpr std::uint8_t Running = 2;
inline constexpr std::uint8_t StopRequested = 3;
inline constexpr std::uint8_t StartRequested = 4;
}  // namespace ProcessState

namespace ActivationState {
inline constexpr std::uint8_t Deactivated = 0;
inline constexpr std::uint8_t Activating = 1;
inline constexpr std::uint8_t Activated = 2;
}  // namespace ActivationState

// The bus master of one line. It is itself a device (the line's identity),
// keeps the devices found on the line as slaves, and runs one worker thread
// that drives the running function module request by request.
//
// Callers (one at a time per master) start and interrupt processes through the
// process state: 1 idle, 4 start requested, 2 running, 3 stop requested. The
// caller writes 4 and 3, the worker 2 and 1. Everything that touches the
// running module's results (end of process, adoption, interruption) runs on the
// worker; callers only request and wait, and every wait ends when the master
// stops being active.
//
// Link classes supply Exchange, call StartWorker from their Start and MUST call
// StopWorker first thing in their destructor (the worker calls their virtuals).
class CModbusMaster : public CModbusDevice, public CNonCopyable {
public:
    // What a starter asks of StartProcess.
    struct ProcessStart {
        std::string startText;  // follows "Мастер <name>"
        // A device starter works on those of `devices` that belong to this master.
        bool usesDevices = false;
        std::vector<DeviceIdentity> devices;
        // A device starter finding none of its devices returns this; with 0 it
        // runs onEmptyList instead and succeeds without starting anything.
        int emptyListResult = -13;
        std::function<void()> onEmptyList;
        // The starter's own preparations, after the start line.
        std::function<void()> prepare;
        // Builds the module from the device list; a negative result refuses the
        // start (state stays idle) and is returned.
        std::function<int(const std::vector<CModbusDevice*>& devices,
                          std::unique_ptr<CFunctionModule>& module)>
            create;
    };

    ~CModbusMaster() override;

    void TakeLog(std::vector<LogEntry>& out) override;

    virtual int Open() = 0;
    virtual int Close() = 0;
    virtual int RestartConverter() { return 0; }
    virtual int SetBaudRate(std::uint32_t baud) = 0;
    virtual int RestoreBaudRate() = 0;
    virtual int Interrupt();
    virtual int GetLinkText(std::string& out);
    virtual int Start() = 0;
    // The worker thread's body: the exchange cycle over Exchange.
    virtual int ExchangeLoop();
    virtual void SetActivationState(std::uint8_t state);
    virtual void AfterConfigurationWrite() {}
    virtual void AdoptFoundSlaves();

    int StartSlaveSearch();
    // The one way to start a process (see ProcessStart).
    int StartProcess(const ProcessStart& start);

    bool IsActive() const { return activation_.load() == ActivationState::Activated; }
    std::uint8_t GetActivationState() const { return activation_.load(); }
    std::uint8_t TakeActivationChanged() { return activationChanged_.exchange(0); }
    std::uint8_t GetProcessState() const { return processState_.load(); }

    // Worker side.
    void StepProcessState();
    int NextRequest(ExchangePackage& package);
    void DeliverAnswer(const ExchangePackage& answer);

    void ClearSlaves();
    std::size_t GetSlaveCount() const;
    // Copies, under the slave lock.
    std::map<DeviceIdentity, CModbusSlave> CopySlaves() const;
    std::optional<CModbusSlave> CopyOwnDevice() const;

    // Runs `fn` on the running module under the module lock; -12 when no
    // process runs.
    int WithRunningModule(const std::function<int(CFunctionModule&)>& fn);

protected:
    CModbusMaster();

    // One exchange of `request` through `manager` over the link (the Part of
    // each link gives its timing). Fills `answer` and closes `info`; returns the
    // exchange result (0, -1 .. -4).
    virtual int Exchange(CPackageManager& manager, const ExchangePackage& request,
                         ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info) = 0;

    // Called on the worker in every active cycle once the process state has
    // been stepped, with the state it now has: a link that must act when a
    // process starts or ends watches it here.
    virtual void ProcessStepped(std::uint8_t /*state*/) {}

    // Stop word 0, then the worker thread running ExchangeLoop.
    void StartWorker();
    // Stop word -1, then joins the worker.
    void StopWorker();
    // The link's Start sets 0 (exchanges run while it is 0 or more).
    void SetStopWord(std::int32_t word) { stop_.store(word); }
    // An exchange in progress must end (stop requested, or the worker stops).
    bool StopRequested() const;

    // Link classes that change the activation without its log line (a serial
    // port's Open and Close log their own).
    void StoreActivationState(std::uint8_t state);
    void MarkActivationChanged() { activationChanged_.store(1); }

    // "Мастер <display name>" followed by `text`.
    void LogMaster(std::string_view text);

    std::unique_ptr<CPackageManager> modbusManager_;
    std::unique_ptr<CHiddenProtocolPackageManager> hiddenManager_;
    // Guards slaves_ and ownDevice_ (and the master's own device fields that
    // adoption changes).
    mutable std::mutex slaveMutex_;
    std::map<DeviceIdentity, std::unique_ptr<CModbusSlave>> slaves_;
    std::unique_ptr<CModbusSlave> ownDevice_;

private:
    void Signal();
    // Ends the running module's own waits (its pause) for a stop.
    void CancelRunningModule();
    bool WaitForEvent(std::chrono::nanoseconds timeout, const std::function<bool()>& ready);
    // 0 once the state differs from `state`; -11 when the master stops being active.
    int WaitWhileState(std::uint8_t state);
    void FinishProcess(bool interrupted);
    void TakeOverModuleLog();
    std::vector<CModbusDevice*> DevicesOf(const std::vector<DeviceIdentity>& ids);

    std::atomic<std::int32_t> stop_{-1};
    std::atomic<std::uint8_t> activation_{ActivationState::Deactivated};
    std::atomic<std::uint8_t> activationChanged_{0};
    std::atomic<std::uint8_t> processState_{ProcessState::Idle};
    // Set by Interrupt (true) or a starter (false) before it requests a stop:
    // whether the worker applies the end of the process or discards the module.
    std::atomic<bool> interruptRequested_{false};

    std::thread worker_;
    std::unique_ptr<CFunctionModule> module_;
    std::mutex moduleMutex_;
    std::mutex callerMutex_;  // one starter or Interrupt at a time
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
};
