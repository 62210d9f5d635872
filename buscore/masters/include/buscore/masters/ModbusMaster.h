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

#include "buscore/devices/LineAddresses.h"
#include "buscore/devices/ModbusDevice.h"
#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/FunctionModule.h"
#include "buscore/modules/registers/Registers.h"
#include "buscore/modules/registers/RegistersStorage.h"
#include "buscore/records/ExchangeInfo.h"
#include "buscore/records/ExchangePackage.h"
#include "buscore/records/HiddenProtocolPackageManager.h"
#include "buscore/records/NonCopyable.h"
#include "buscore/records/PackageManager.h"
#include "velkor/platform/wake_event.h"

class IUserPrompter;

namespace ProcessState {
inline constexpr std::uint8_t Idle = 1;
inline constexpr std::uint8_t Running = 2;
inline constexpr std::uint8_t StopRequested = 3;
inline constexpr std::uint8_t StartRequested = 4;
}  // namespace ProcessState

// How the last process of a master ended.
enum class ProcessEnd : std::uint8_t {
    None,         // none has ended yet
    Done,         // it ran to its end
    Interrupted,  // a caller interrupted it, or the master was stopped while it ran
    LineLost,     // the line went away under it (a port hung up, a converter vanished)
};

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
    // Why the last Open failed, for the user (Russian); empty when it did not
    // fail or the line cannot tell.
    virtual std::string GetOpenFailure() const { return {}; }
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
    ProcessEnd GetLastProcessEnd() const { return lastEnd_.load(); }

    // Stops the worker for good. A process that still runs ends there as
    // interrupted, with its interruption line (after the line-loss line when
    // the line is gone), so its lines are in the log before a caller takes it
    // for the last time. Link destructors call it first thing.
    void StopWorker();

    // Worker side.
    void StepProcessState();
    int NextRequest(ExchangePackage& package);
    void DeliverAnswer(const ExchangePackage& answer);

    void ClearSlaves();
    std::size_t GetSlaveCount() const;
    // Copies, under the slave lock.
    std::map<DeviceIdentity, CModbusSlave> CopySlaves() const;
    std::optional<CModbusSlave> CopyOwnDevice() const;
    // The master's own configuration image and version record, copied under the
    // slave lock. The worker rewrites them when a search ends, so any thread but
    // the worker reads them this way, never through GetConfiguration,
    // Configuration or GetVersionInfo.
    ConfigurationImage CopyMasterConfiguration() const;
    DeviceVersionInfo CopyMasterVersionInfo() const;

    // Called on the worker with every exchange record as it closes (a tool that
    // reports what could not be read). Set it while no process runs; an empty
    // function removes it.
    using ExchangeListener = std::function<void(const modbus::diagnostic::CExchangeInfo&)>;
    void SetExchangeListener(ExchangeListener listener);

    // Runs `fn` on the running module under the module lock; -12 when no
    // process runs.
    int WithRunningModule(const std::function<int(CFunctionModule&)>& fn);

    // ---- Queries of the line works, on the caller's thread ----
    // They never wait for the worker. Device data are addressed by identity:
    // the master's own identity gives the master's own fields, a slave's
    // identity that slave's; anything else is -4. Outputs are cleared first;
    // what is handed out is a copy taken under the slave lock. The queries
    // marked "active" answer -11 unless the master is activated.

    // The own device (CAN lines) when its first bus address is `address`, else
    // the first slave in identity order that answers there; -4 when none.
    int FindDeviceByAddress(std::uint8_t address, DeviceIdentity& out) const;
    // The model name (a serial-port master: "COM<n>").
    int GetDeviceName(const DeviceIdentity& id, std::string& out) const;
    int GetDeviceBaudRate(const DeviceIdentity& id, std::uint32_t& out) const;
    // 0 none, 1 odd, 2 even, 255 undetermined (also the cleared value).
    int GetDeviceParity(const DeviceIdentity& id, std::uint8_t& out) const;
    // Active. -12 without a process, -13 for a device that is not on the line.
    int GetDeviceProgress(const DeviceIdentity& id, std::int32_t& out);
    // Active, the next seven.
    int GetDeviceVersion(const DeviceIdentity& id, DeviceVersionInfo& out) const;
    int GetDeviceBuildTime(const DeviceIdentity& id, std::int64_t& out) const;
    int IsDeviceMarked(const DeviceIdentity& id, std::uint8_t& out) const;
    int GetDeviceErrors(const DeviceIdentity& id, std::vector<ErrorLogRecord>& out) const;
    int GetDeviceConfiguration(const DeviceIdentity& id, ConfigurationImage& out) const;
    // Stores the image that the next configuration write sends.
    int SetDeviceConfiguration(const DeviceIdentity& id, const ConfigurationImage& image);
    // 1 for the master, a slave's main address.
    int GetDeviceFirstBusAddress(const DeviceIdentity& id, std::uint8_t& out) const;
    // Active, slaves only (the master's own identity is -4); at most 255 entries.
    int GetDeviceChannelRegisters(const DeviceIdentity& id, std::vector<std::uint16_t>& out) const;
    int GetDeviceChannelNames(const DeviceIdentity& id, std::vector<std::string>& out) const;
    int GetDeviceBusAddresses(const DeviceIdentity& id, std::vector<std::uint8_t>& out) const;

    // The slaves' identities in map order; 0 also when there are none.
    int GetSlaves(std::vector<DeviceIdentity>& out) const;
    // Where each slave answers, as the last search found it (a copy).
    CLineAddresses CopyLineAddresses() const;
    // For each identity in order that is the master's or a slave's, that
    // device's configuration file and report (or register address table) go
    // into `folder`; other identities are skipped. A file that is not written
    // is one line of the master's log. Always 0; `written`, when given, grows
    // by the address tables that were written.
    int SaveConfigurations(const std::vector<DeviceIdentity>& ids, const std::string& folder);
    int SaveAddressTables(const std::vector<DeviceIdentity>& ids, bool includeType186,
                          const std::string& folder, std::size_t* written = nullptr);

    // The running process: 100 when idle or without a module, else the module's percent.
    int GetProgress();
    // The rest need a running process (-12 otherwise, or when its module is
    // not of the needed kind).
    int GetProcessKind(std::uint8_t& out);
    // Pause before each request of a running Modbus module, in ms.
    int GetRequestDelay(std::int32_t& out);
    int SetRequestDelay(std::int32_t ms);
    // The running Modbus module's address table. Addresses outside 0..255 are
    // in no table (and selecting one changes nothing).
    int IsScanAddress(int address, std::uint8_t& out);
    int IsAddressSelected(int address, std::uint8_t& out);
    int SelectAddress(int address, bool selected);

    // ---- Line diagnostics (ModbusMasterDiagnostics.cpp) ----
    // The four diagnostics processes run over the line's devices (the own
    // device first, then the slaves) until interrupted or until no address is
    // selected. Network synchronisation takes only the own device, and only
    // when it has that structure. -13 without devices to diagnose (the data
    // exchange starts with none).
    virtual int StartLineDiagnostics();
    int StartLineSynchronizationDiagnostics();
    int StartNetSynchronizationDiagnostics();
    int StartDataQualityDiagnostics();
    // On the running diagnostician and its diagnostic; -12 when no diagnostics
    // process runs. History is handed out as copies taken under the
    // diagnostic's lock.
    int IsDiagnosticKindEnabled(int kind, std::uint8_t& out);
    int EnableDiagnosticKind(int kind, bool enabled);
    // The value kinds, less those that need a structure no device of the line has.
    int GetDiagnosticKinds(std::vector<std::uint8_t>& out);
    int GetDiagnosticHistoryLength(std::uint32_t& out);
    int GetDiagnosticHistoryTimes(std::vector<double>& out);
    // Empty (and 0) when the diagnostic keeps no such series.
    int GetDiagnosticHistoryValues(int address, int kind, std::vector<float>& out);
    // Back to the first selected address, and the diagnostic emptied.
    int RestartDiagnostics();
    // -14 when the diagnostic holds no such value.
    int GetDiagnosticValue(std::uint8_t address, std::uint8_t kind, double& out);
    int GetDiagnosticLineValue(std::uint8_t kind, double& out);
    // The line's requests per second and data flow, truncated.
    int GetDiagnosticRequestRate(std::uint32_t& out);
    int GetDiagnosticDataFlow(std::uint64_t& out);
    // ---- Device operations: error logs, marking, restart, descriptors and
    // configuration writes. Each works on those of `devices` that are this
    // master's own device or its slaves; a process that runs is stopped first.
    // -11 inactive; -13 when none of the devices is the master's, except for
    // StartDescriptionReading (nothing happens) and StartConfigurationWrite
    // (AfterConfigurationWrite runs at once), which give 0 then.
    int StartErrorReading(const std::vector<DeviceIdentity>& devices);
    int MarkDevices(const std::vector<DeviceIdentity>& devices, bool on);
    // The power-cycle prompt goes to `prompter` (none: answered at once).
    int StartRestart(const std::vector<DeviceIdentity>& devices,
                     std::shared_ptr<IUserPrompter> prompter);
    int StartDescriptionReading(const std::vector<DeviceIdentity>& devices);
    int StartConfigurationWrite(const std::vector<DeviceIdentity>& devices);

    // ---- Firmware update, address assignment, register polling ----
    // (ModbusMasterServiceStarters.cpp, ModbusMasterRegisters.cpp)

    // Updates the firmware of those of `devices` that are on this line from the
    // ".upd" files in `folder`; -13 when none is.
    int StartFirmwareUpdate(const std::vector<DeviceIdentity>& devices, const std::string& folder);
    // Address assignment at `baud` (serial-port and USB-RS485 lines switch to it
    // and back). A line without the hidden-protocol codec sends nothing: -2.
    int StartAddressInitialization(int baud);
    // Devices that the last address assignment of this line gave an address
    // (ended or interrupted); -12 when none has ended since it began.
    int GetInitializedDeviceCount(std::uint32_t& out) const;
    // Polls the blocks added afterwards into a new, empty register store.
    int StartRegisterReading();
    // A block for the running register reader (register low, count high in
    // `registerWord`): -12 without one, -13 for a block that no request can read.
    int AddPolledRegister(int address, std::uint32_t registerWord, std::int32_t valueType);
    int ClearPolledRegisters();
    // Empties the register store, if there is one; always 0.
    int ClearRegisterValues();
    // Typed values of the register store: -12 unless the register reader runs
    // and the value is there with enough registers. Outputs are cleared first.
    int GetRegisterText(modbus::registers::RegisterRef ref, std::string& out);
    int GetRegisterUInt16(modbus::registers::RegisterRef ref, std::uint16_t& out);
    int GetRegisterUInt32(modbus::registers::RegisterRef ref, std::uint32_t& out);
    int GetRegisterTime(modbus::registers::RegisterRef ref, velkor::platform::FILETIME& out);
    int GetRegisterUInt64(modbus::registers::RegisterRef ref, std::uint64_t& out);

protected:
    CModbusMaster();

    // One exchange of `request` through `manager` over the link (each link
    // kind has its own timing). Fills `answer` and closes `info`; returns the
    // exchange result (0, -1 .. -4).
    virtual int Exchange(CPackageManager& manager, const ExchangePackage& request,
                         ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info) = 0;

    // Called on the caller's thread as a process is asked to start, before
    // anything else: a link whose port went away opens it again here.
    virtual void BeforeProcessStart() {}

    // Worker, after each exchange: the link's port went away (a hang-up). The
    // running process then ends at once, as interrupted, with one line naming
    // the line, instead of failing request by request until its end.
    virtual bool LinkLost() const { return false; }
    // The line that ends a process the line's loss broke off, after "Мастер <name>".
    virtual std::string LostLineText() const { return ": линия пропала, процесс прерван"; }

    // Called on the worker in every active cycle once the process state has
    // been stepped, with the state it now has: a link that must act when a
    // process starts or ends watches it here.
    virtual void ProcessStepped(std::uint8_t /*state*/) {}

    // Worker: hands a record of the line to the running diagnostics process's
    // diagnostic, when one runs.
    void HandToDiagnostic(const modbus::diagnostic::CDiagnosticInfo& info);

    // Stop word 0, then the worker thread running ExchangeLoop.
    void StartWorker();
    // The link's Start sets 0 (exchanges run while it is 0 or more).
    void SetStopWord(std::int32_t word) { stop_.store(word); }
    // An exchange in progress must end (stop requested, or the worker stops).
    bool StopRequested() const;
    // Set whenever StopRequested may have turned true, and by WakeExchange; an
    // exchange resets it before it looks at StopRequested, then waits on it.
    velkor::platform::WakeEvent& ExchangeWake() { return exchangeWake_; }
    // Ends the waits of an exchange in progress (a link that is closing).
    void WakeExchange() { exchangeWake_.Set(); }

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
    // Worker (or the caller once the worker is gone): a running process ends
    // as interrupted because the line went away, with the line-loss line.
    void EndForLostLine();
    // The end of an address assignment: the line's own rate again, and the
    // rate it had before when no device was given an address.
    void EndAddressInitialization(const CFunctionModule* module);
    void TakeOverModuleLog();
    std::vector<CModbusDevice*> DevicesOf(const std::vector<DeviceIdentity>& ids);
    // Runs `fn` on the device `id` names, under the slave lock (queries).
    enum class DeviceScope { MasterOrSlave, SlavesOnly };
    template <class Fn>
    int WithDevice(const DeviceIdentity& id, DeviceScope scope, Fn&& fn) const;
    template <class Fn>
    int WithActiveDevice(const DeviceIdentity& id, DeviceScope scope, Fn&& fn) const;
    template <class Fn>
    int WithModbusModule(Fn&& fn);
    int StartDiagnostics(std::uint8_t kind);
    // Runs `fn` on the diagnostic of the running diagnostics process under the
    // module lock; -12 without one.
    template <class Fn>
    int WithDiagnostic(Fn&& fn);

    std::atomic<std::int32_t> stop_{-1};
    std::atomic<std::uint8_t> activation_{ActivationState::Deactivated};
    std::atomic<std::uint8_t> activationChanged_{0};
    std::atomic<std::uint8_t> processState_{ProcessState::Idle};
    // Set by Interrupt (true) or a starter (false) before it requests a stop:
    // whether the worker applies the end of the process or discards the module.
    std::atomic<bool> interruptRequested_{false};
    std::atomic<ProcessEnd> lastEnd_{ProcessEnd::None};
    // Set with the stop that the line's loss asked for, taken by the step that ends it.
    std::atomic<bool> lineLost_{false};
    // The rate a serial line had before an address assignment moved it
    // (0: not moved), and what the last assignment achieved (-1: none ended).
    std::uint32_t rateBeforeInitialization_ = 0;
    std::atomic<std::int64_t> initializedDevices_{-1};

    // The register reader's store. Getters on other threads take a reference
    // under the lock, so the worker's drop never deletes a store in use.
    std::shared_ptr<modbus::registers::CRegistersStorage> RegisterStore() const;
    void SetRegisterStore(std::shared_ptr<modbus::registers::CRegistersStorage> store);
    template <class Out>
    int GetRegisterValue(modbus::registers::RegisterRef ref, Out& out,
                         int (modbus::registers::CRegistersStorage::*get)(
                             modbus::registers::RegisterRef, Out&) const);

    mutable std::mutex registerStoreMutex_;
    std::shared_ptr<modbus::registers::CRegistersStorage> registerStore_;

    std::thread worker_;
    velkor::platform::WakeEvent exchangeWake_;
    std::mutex listenerMutex_;
    ExchangeListener listener_;
    std::unique_ptr<CFunctionModule> module_;
    std::mutex moduleMutex_;
    std::mutex callerMutex_;  // one starter or Interrupt at a time
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
};
