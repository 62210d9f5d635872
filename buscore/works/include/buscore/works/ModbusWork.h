#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/devices/DeviceVersionInfo.h"
#include "buscore/modules/UserPrompt.h"
#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/ErrorLogRecord.h"
#include "buscore/records/LineDevice.h"
#include "buscore/records/ModbusBase.h"
#include "buscore/records/NonCopyable.h"
#include "buscore/works/ConverterWatcher.h"
#include "buscore/works/MasterWork.h"

// The one entry of the bus core: every line and every device is reached
// through it. It holds one line work per registered connection type (1000
// serial ports, 6 and 8 USB converters, 25 and 46 Ethernet converters) and the
// converter watchers that bring the converters' masters.
//
// Operations on a master take the master's identity: the type code picks the
// work, the serial the master. Operations on a device take the line that holds
// it with its identity (LineDevice): only that line's master is asked.
// Operations on a set of devices give every master the entries that name it.
//
// Every operation gives an int result (0, or a negative code of ResultCodes.h)
// and clears its outputs before anything else. Lists are handed out as
// containers the caller owns. Codes of the facade itself: -1 not started; -2 not
// a connection type; -3 already started / not started / work exists / no such
// work; -4 no work for the type, no master with the serial, the line does not
// hold the device. The masters' own codes pass through for operations on one
// master.
//
// Threads: any thread may call any operation. Start, Stop, AddWork and
// RemoveWork change the works only while no other call runs (the works lock
// is shared by every other operation), so no call ever runs inside a work or
// master being deleted. Lock order: the works lock, a converter watcher's lock,
// a work's lock, a master's locks.
class CModbusWork : public CNonCopyable {
public:
    // Makers of the converter watchers; an empty maker means no watcher (no
    // converters of that kind are ever found).
    struct ConverterWatchers {
        std::function<std::unique_ptr<CConverterWatcher>()> ethernet;
        std::function<std::unique_ptr<CConverterWatcher>()> usb;
    };

    CModbusWork();
    explicit CModbusWork(ConverterWatchers watchers);
    ~CModbusWork() override;

    // ---- life cycle and registration ----
    bool IsStarted() const;
    int Start();
    int Stop();
    int AddWork(std::int32_t type);
    int RemoveWork(std::int32_t type);

    // ---- over all works ----
    int GetMasterCount(std::uint32_t& count) const;
    // Not started: -1 and both outputs untouched. Otherwise the identities of
    // all masters (works by type, masters by serial); never more than were
    // counted when the call began, and `count` is the number handed out.
    int GetMasters(std::vector<DeviceIdentity>& masters, std::uint32_t& count) const;
    // Every pending log line of the core, earliest first; each line once.
    int TakeLog(std::vector<LogEntry>& out);
    // The smallest progress of all masters, 100 without any.
    int GetProgress(std::uint32_t& percent);

    // ---- on one master ----
    int StartSlaveSearch(const DeviceIdentity& master);
    int GetSlaves(const DeviceIdentity& master, std::vector<DeviceIdentity>& slaves);
    int GetProcessKind(const DeviceIdentity& master, std::uint8_t& kind);
    int InterruptProcess(const DeviceIdentity& master);
    int OpenMaster(const DeviceIdentity& master);
    int CloseMaster(const DeviceIdentity& master);
    int RestartConverter(const DeviceIdentity& master);
    int HasMaster(const DeviceIdentity& master);
    int SetBaudRate(const DeviceIdentity& master, int baud);
    int RestoreBaudRate(const DeviceIdentity& master);
    int GetRequestDelay(const DeviceIdentity& master, std::int32_t& ms);
    int SetRequestDelay(const DeviceIdentity& master, int ms);
    int GetLinkText(const DeviceIdentity& master, std::string& text);
    // Why the line's last open failed (a busy port and who holds it); empty
    // when it did not fail or the line cannot tell.
    int GetOpenFailure(const DeviceIdentity& master, std::string& why);
    int IsMasterActive(const DeviceIdentity& master, std::uint8_t& active);
    int TakeActivationChanged(const DeviceIdentity& master, std::uint8_t& changed);
    int GetProcessState(const DeviceIdentity& master, std::uint8_t& state);
    int IsScanAddress(const DeviceIdentity& master, int address, std::uint8_t& result);
    int IsAddressSelected(const DeviceIdentity& master, int address, std::uint8_t& selected);
    int SelectAddress(const DeviceIdentity& master, int address, bool selected);
    // The low 8 bits of `address` are the bus address.
    int FindDeviceByAddress(const DeviceIdentity& master, int address, DeviceIdentity& device);

    // ---- line diagnostics, on one master ----
    // Starters of the four diagnostics processes, and the operations on the
    // running one: -12 when none runs; -14 when the diagnostic holds no such
    // value. History comes as copies: time stamps (OLE dates, local time) and
    // one series per address and kind, one sample per time stamp.
    int StartLineDiagnostics(const DeviceIdentity& master);
    int StartLineSynchronizationDiagnostics(const DeviceIdentity& master);
    int StartNetSynchronizationDiagnostics(const DeviceIdentity& master);
    int StartDataQualityDiagnostics(const DeviceIdentity& master);
    int IsDiagnosticKindEnabled(const DeviceIdentity& master, int kind, std::uint8_t& enabled);
    int EnableDiagnosticKind(const DeviceIdentity& master, int kind, bool enabled);
    int GetDiagnosticKinds(const DeviceIdentity& master, std::vector<std::uint8_t>& kinds);
    int GetDiagnosticHistoryLength(const DeviceIdentity& master, std::uint32_t& length);
    int GetDiagnosticHistoryTimes(const DeviceIdentity& master, std::vector<double>& times);
    int GetDiagnosticHistoryValues(const DeviceIdentity& master, int address, int kind,
                                   std::vector<float>& values);
    int RestartDiagnostics(const DeviceIdentity& master);
    int GetDiagnosticValue(const DeviceIdentity& master, std::uint8_t address, std::uint8_t kind,
                           double& value);
    // The int argument is not used.
    int GetDiagnosticRequestRate(const DeviceIdentity& master, int, std::uint32_t& rate);
    int GetDiagnosticLineValue(const DeviceIdentity& master, std::uint8_t kind, double& value);
    int GetDiagnosticDataFlow(const DeviceIdentity& master, int, std::uint64_t& flow);

    // ---- firmware update, address assignment, register polling ----
    // The update goes to every master with the whole set (each takes its own
    // devices; -13 of a master without any is not reported): 0 once all had it.
    int StartAddressInitialization(const DeviceIdentity& master, int baud);
    // Devices the line's last address assignment gave an address; -12 when
    // none has ended since the last began.
    int GetInitializedDeviceCount(const DeviceIdentity& master, std::uint32_t& count);
    int StartRegisterReading(const DeviceIdentity& master);
    // Register in the low 16 bits of `registerWord`, count in the high 16.
    int AddPolledRegister(const DeviceIdentity& master, int address, std::uint32_t registerWord,
                          std::int32_t valueType);
    int ClearPolledRegisters(const DeviceIdentity& master);
    int ClearRegisterValues(const DeviceIdentity& master);
    // The polled values of a master's line: 0, -1, -4 or -12.
    int GetRegisterText(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                        std::string& text);
    int GetRegisterUInt16(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                          std::uint16_t& value);
    int GetRegisterUInt32(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                          std::uint32_t& value);
    int GetRegisterTime(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                        velkor::platform::FILETIME& time);
    int GetRegisterUInt64(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                          std::uint64_t& value);

    // ---- on one work, started or not: -1 when no work has the type ----
    int GetHigherBaudRate(const std::int32_t& type, int baud);
    int GetLowerBaudRate(const std::int32_t& type, int baud);

    // ---- on one line only ----
    // For a device that more than one line sees (two converters on one bus):
    // the image of that line's copy of the device, and a write by that line's
    // master alone. Results of one master.
    int GetLineDeviceConfiguration(const DeviceIdentity& master, const DeviceIdentity& device,
                                   ConfigurationImage& image);
    int SetLineDeviceConfiguration(const DeviceIdentity& master, const DeviceIdentity& device,
                                   const ConfigurationImage& image);
    int StartLineConfigurationWrite(const DeviceIdentity& master,
                                    const std::vector<DeviceIdentity>& devices);

    // ---- on the devices of named lines ----
    // A device is known by its line and its identity: two lines may each hold
    // a device of one type and serial, so nothing is ever looked for by the
    // identity alone. Each entry names the line that holds the device: only
    // that line's master takes it, so a device of the same type and serial on
    // another line is never reached; the master's own identity answers the
    // queries as {line, line}. Queries: -1 not started, -4 when the line is
    // not there or does not hold the device (its own codes are not passed on),
    // else the line's answer. Sets: every master of every work gets the
    // entries that name it (none, and a process running on an active master
    // is still stopped); -1 when not started, else 0; an entry whose line is
    // gone, was disconnected on the way or does not hold the device is a log
    // line. Their results come through the queries (GetDeviceErrors,
    // IsDeviceMarked, ...), the progress and the log.
    int GetDeviceName(const LineDevice& device, std::string& name);
    int GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud);
    int GetDeviceParity(const LineDevice& device, std::uint8_t& parity);
    int GetDeviceProgress(const LineDevice& device, std::int32_t& percent);
    int GetDeviceVersion(const LineDevice& device, DeviceVersionInfo& version);
    int GetDeviceBuildTime(const LineDevice& device, std::int64_t& unixTime);
    int IsDeviceMarked(const LineDevice& device, std::uint8_t& marked);
    int GetDeviceErrors(const LineDevice& device, std::vector<ErrorLogRecord>& records);
    int GetDeviceConfiguration(const LineDevice& device, ConfigurationImage& image);
    int SetDeviceConfiguration(const LineDevice& device, const ConfigurationImage& image);
    int GetDeviceChannelRegisters(const LineDevice& device, std::vector<std::uint16_t>& registers);
    int GetDeviceChannelNames(const LineDevice& device, std::vector<std::string>& names);
    int GetDeviceBusAddresses(const LineDevice& device, std::vector<std::uint8_t>& addresses);
    int GetDeviceFirstBusAddress(const LineDevice& device, std::uint8_t& address);
    int StartErrorReading(const std::vector<LineDevice>& devices);
    int MarkDevice(const LineDevice& device, bool on);
    int StartRestart(const std::vector<LineDevice>& devices);
    int StartDescriptionReading(const std::vector<LineDevice>& devices);
    int StartConfigurationWrite(const std::vector<LineDevice>& devices);
    int StartFirmwareUpdate(const std::vector<LineDevice>& devices, std::string folder);
    int SaveConfigurations(const std::vector<LineDevice>& devices, std::string folder);
    int SaveAddressTables(const std::vector<LineDevice>& devices, bool includeType186,
                          std::string folder, std::size_t* written = nullptr);

    // How the masters' prompts reach the user (the restart's call to cycle the
    // power). Without one a prompt counts as answered at once: the log says
    // what to do and the second window runs. Any time, started or not.
    void SetUserPrompter(std::shared_ptr<IUserPrompter> prompter);

private:
    using WorkMap = std::map<std::int32_t, std::unique_ptr<CMasterWork>>;

    // `op` on the work of a type: -1 not started, -4 no such work.
    template <class Op>
    int WithWork(std::int32_t type, Op&& op);
    // Routing of an operation on one master (see the .cpp).
    template <class Op>
    int RouteToMaster(const DeviceIdentity& master, Op&& op);
    // Hands an operation to every master of every work.
    template <class Op>
    int ForEveryMaster(Op&& op);
    template <class Op>
    int RouteToWork(std::int32_t type, Op&& op);
    // A query on the device of a named line.
    template <class Op>
    int OnLine(const LineDevice& device, Op&& op);
    // Hands every master the entries that name it; what could not be reached
    // is a log line. `activeLines`: the operation needs the line connected
    // (the saves do not: they write what the line holds).
    template <class Op>
    int ForTheNamedLines(const std::vector<LineDevice>& devices, const std::string& operation,
                         Op&& op, bool activeLines = true);

    // Deletes every work and the watchers (the works lock held exclusively).
    void StopWorks();
    // The pending lines of a work about to be deleted (and of its masters) go
    // to the facade's own log, so that the next TakeLog still delivers them.
    void KeepLog(CMasterWork& work);

    ConverterWatchers makers_;
    // Guards everything below; shared by every call that only uses the works.
    mutable std::shared_mutex worksMutex_;
    bool started_ = false;
    WorkMap works_;
    std::unique_ptr<CConverterWatcher> ethernetWatcher_;
    std::unique_ptr<CConverterWatcher> usbWatcher_;
    // The facade's own lines (start and end of the work with the devices).
    CModbusBase log_;

    // ---- device operations ----
    std::shared_ptr<IUserPrompter> Prompter() const;
    mutable std::mutex prompterMutex_;
    std::shared_ptr<IUserPrompter> prompter_;
};
