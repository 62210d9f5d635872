/*
 * Facade over all connection types. It holds one work per type in works_, guarded by a shared
 * mutex, plus the Ethernet and USB watchers made at Start from the given makers. Start and Stop
 * bracket everything; AddWork creates a type's work, registers it with its watcher and starts it,
 * and RemoveWork undoes that in reverse. Each operation runs under a shared lock, so many run at
 * once, while Start, Stop and work changes take it exclusively. Logs of removed works are kept in
 * log_, and TakeLog returns them merged by time.
 */
#include "buscore/works/ModbusWork.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>

#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/ResultCodes.h"
#include "buscore/works/ComportWork.h"
#include "buscore/works/EthernetWork.h"
#include "buscore/works/Usb_CanWork.h"
#include "buscore/works/Usb_Rs485Work.h"
#include "buscore/works/WorkTypes.h"

namespace {

// The work of a connection type. Types without a kind of their own get the
// plain work, which holds whatever masters their watcher brings.
std::unique_ptr<CMasterWork> CreateWork(std::int32_t type) {
    switch (type) {
        case DeviceTypes::SerialPort:
            return std::make_unique<CComportWork>();
        case DeviceTypes::EthernetCan:
        case DeviceTypes::EthernetRs485:
            // Both Ethernet types share one class, told apart by the type it stores.
            return std::make_unique<CEthernetWork>(type);
        case DeviceTypes::UsbRs485:
            return std::make_unique<CUsb_Rs485Work>();
        case DeviceTypes::UsbCan:
            return std::make_unique<CUsb_CanWork>();
        default:
            return std::make_unique<CMasterWork>(type);
    }
}

std::string HexSerial(std::uint64_t serial) {
    // 24 chars hold the 16 hex digits of any 64-bit serial plus the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(serial));
    return text;
}

// A line that is no longer there has no master to name it: its type and
// serial do, as its master did ("COM31", "Kiv N106 № 0x1a2b").
std::string GoneLineName(const DeviceIdentity& line) {
    // Serial ports are named by number (serial 31 gives COM31). Other types use the type's name,
    // or its number when no name is known, and the serial in hex.
    if (line.type == DeviceTypes::SerialPort)
        return "COM" + std::to_string(line.serial);
    return DeviceTypeNames::NameOr(line.type, "тип " + std::to_string(line.type)) + " № 0x" +
           HexSerial(line.serial);
}

}  // namespace

// The masters sleep in steps of 1 ms; Linux timers already have that
// resolution, so there is no system timer period to raise and restore.
CModbusWork::CModbusWork() = default;

// The makers are only kept here; the watchers are made anew at each Start.
CModbusWork::CModbusWork(ConverterWatchers watchers) : makers_(std::move(watchers)) {}

CModbusWork::~CModbusWork() {
    // Ends works and watchers if the owner never called Stop; after a Stop this just returns.
    Stop();
}

// ---- routing ----

// Every operation of the facade is one of the routes below around one call of
// a master (or work) operation, so an operation added to the master needs only
// its line here.
//
// On one master: 1. not started: -1; 2. no work of the identity's type: -4;
// 3. the work runs `op` on the master under its lock (-4 without a master of
// that serial).
template <class Op>
int CModbusWork::WithWork(std::int32_t type, Op&& op) {
    // The shared lock is held across op, so no work can be removed or destroyed while an operation
    // runs on it.
    std::shared_lock works(worksMutex_);
    if (!started_)
        return Result::NotStarted;
    // Checked after started_, so a stopped facade answers NotStarted whatever the type.
    const auto it = works_.find(type);
    if (it == works_.end())
        return Result::NoSuchObject;
    return op(*it->second);
}

template <class Op>
int CModbusWork::RouteToMaster(const DeviceIdentity& master, Op&& op) {
    // The work looks the master up by the identity's serial and runs op under its own lock, inside
    // the facade's shared lock.
    return WithWork(master.type, [&](CMasterWork& work) { return work.WithMaster(master, op); });
}

template <class Op>
int CModbusWork::ForEveryMaster(Op&& op) {
    // op goes to every work's ForEachMaster in type order; with no works this still returns Done.
    std::shared_lock works(worksMutex_);
    if (!started_)
        return Result::NotStarted;
    for (auto& entry : works_)
        entry.second->ForEachMaster(op);
    return Result::Done;
}

template <class Op>
int CModbusWork::OnLine(const LineDevice& device, Op&& op) {
    const int result = RouteToMaster(device.line, op);
    // The line's own codes (not active, no such device) are "not there" to
    // the caller.
    return result == Result::Done || result == Result::NotStarted ? result : Result::NoSuchObject;
}

template <class Op>
int CModbusWork::ForTheNamedLines(const std::vector<LineDevice>& devices,
                                  const std::string& operation, Op&& op, bool activeLines) {
    // reached marks named devices whose line had a master, and lines collects every line met.
    // Together they decide afterwards which named lines vanished.
    std::vector<bool> reached(devices.size(), false);
    std::set<DeviceIdentity> lines;
    // Lines that were or became disconnected, each with the number of its
    // devices (itself not counted) that were left alone.
    std::vector<std::pair<std::string, std::size_t>> off;
    std::vector<std::string> notOnLine;
    const int result = ForEveryMaster([&](CModbusMaster& m) {
        const DeviceIdentity line = m.GetIdentity();
        lines.insert(line);
        // op runs on every master, even one with none of the named devices (own empty), so an
        // operation that must skip such masters checks own itself.
        std::vector<DeviceIdentity> own;
        std::vector<std::size_t> named;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].line == line) {
                own.push_back(devices[i].device);
                named.push_back(i);
            }
        }
        op(m, own);
        if (named.empty())
            return;
        // Asked afterwards: a line whose port went away may have lost its
        // devices on the way.
        if (activeLines && !m.IsActive()) {
            std::size_t count = 0;
            for (const std::size_t i : named) {
                reached[i] = true;
                count += devices[i].device == line ? 0 : 1;
            }
            off.emplace_back(m.GetDisplayName(), count);
            return;
        }
        for (const std::size_t i : named) {
            std::string name;
            reached[i] = true;
            // GetDeviceName serves as a presence test: nonzero means the device was not found on
            // this line. The line itself is never tested.
            if (devices[i].device != line && m.GetDeviceName(devices[i].device, name) != 0)
                notOnLine.push_back(operation + ": устройство " +
                                    DeviceTypeNames::NameOr(devices[i].device.type) + " № " +
                                    HexSerial(devices[i].device.serial) + " не найдено на линии " +
                                    m.GetDisplayName());
        }
    });
    // Not started: nothing has been collected, so nothing is logged.
    if (result != Result::Done)
        return result;
    for (const auto& [line, count] : off) {
        log_.AddLog(operation + ": линия " + line + " отключена, её устройства (" +
                    std::to_string(count) + ") не затронуты");
    }
    for (std::string& line : notOnLine)
        log_.AddLog(std::move(line));
    // The lines that went away (a converter pulled out), once each.
    std::map<DeviceIdentity, std::size_t> gone;
    // A device counts only if no master was met for its line. Example: a pulled converter named
    // with two of its devices gives one line with count 2; the map logs each line once.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (reached[i] || lines.count(devices[i].line) != 0)
            continue;
        gone[devices[i].line] += devices[i].device == devices[i].line ? 0 : 1;
    }
    for (const auto& [line, count] : gone) {
        log_.AddLog(operation + ": линия " + GoneLineName(line) + " пропала, её устройства (" +
                    std::to_string(count) + ") не затронуты");
    }
    return result;
}

template <class Op>
int CModbusWork::RouteToWork(std::int32_t type, Op&& op) {
    std::shared_lock works(worksMutex_);
    const auto it = works_.find(type);
    // Unlike WithWork, started_ is not read. A stopped facade still answers NotStarted, because
    // StopWorks leaves works_ empty, and so does a type never added.
    if (it == works_.end())
        return Result::NotStarted;
    return op(*it->second);
}

// ---- life cycle and registration ----

bool CModbusWork::IsStarted() const {
    std::shared_lock works(worksMutex_);
    return started_;
}

int CModbusWork::Start() {
    // Exclusive: no routed operation runs while the watchers are made.
    std::unique_lock works(worksMutex_);
    if (started_)
        return Result::SameStateOrAbsent;
    log_.AddLog("Начало работы с устройствами KivNxxx");
    // A missing maker, or one that returns null, leaves that watcher absent; every later use
    // checks for it.
    if (makers_.ethernet && (ethernetWatcher_ = makers_.ethernet()))
        ethernetWatcher_->Start();
    if (makers_.usb && (usbWatcher_ = makers_.usb()))
        usbWatcher_->Start();
    // Set only after both watchers started, under the exclusive lock, so no caller sees a started
    // facade without them.
    started_ = true;
    return Result::Done;
}

int CModbusWork::Stop() {
    std::unique_lock works(worksMutex_);
    if (!started_)
        return Result::SameStateOrAbsent;
    // Works and watchers end before the closing line, so their lines come before it in log_.
    StopWorks();
    // "c" is a Latin letter in this line, as it always was.
    log_.AddLog("Окончание работы c устройствами KivNxxx");
    started_ = false;
    return Result::Done;
}

void CModbusWork::StopWorks() {
    // Each work leaves both watchers before it is stopped, so a watcher stops editing its masters
    // before StopAll empties them. Its log then moves to log_ before it is destroyed. The watchers
    // themselves stop only after every work is gone.
    for (auto& [type, work] : works_) {
        if (ethernetWatcher_)
            ethernetWatcher_->RemoveWork(type);
        if (usbWatcher_)
            usbWatcher_->RemoveWork(type);
        work->StopAll();
        KeepLog(*work);
        work.reset();
    }
    works_.clear();
    if (ethernetWatcher_) {
        ethernetWatcher_->Stop();
        ethernetWatcher_.reset();
    }
    if (usbWatcher_) {
        usbWatcher_->Stop();
        usbWatcher_.reset();
    }
}

// The work's lines, with those of the masters it still holds, move into the facade's log and so
// outlive the work.
void CModbusWork::KeepLog(CMasterWork& work) {
    std::vector<LogEntry> lines;
    work.TakeLog(lines);
    for (const auto& line : lines)
        log_.AddLogEntry(line);
}

int CModbusWork::AddWork(std::int32_t type) {
    std::unique_lock works(worksMutex_);
    if (!started_)
        return Result::NotStarted;
    if (!IsSupportedWorkType(type))
        return Result::NotSupported;
    if (works_.count(type) != 0)
        return Result::SameStateOrAbsent;
    // The type was just found absent under the exclusive lock, so emplace always inserts here.
    CMasterWork& work = *works_.emplace(type, CreateWork(type)).first->second;
    // Registered with its watcher before Start, so converters found from now on get masters in
    // this work. A USB type never reaches the Ethernet watcher, nor an Ethernet type the USB one.
    if (IsUsbConverterType(type) && usbWatcher_)
        usbWatcher_->AddWork(type, work);
    if (IsEthernetConverterType(type) && ethernetWatcher_)
        ethernetWatcher_->AddWork(type, work);
    work.Start();
    return Result::Done;
}

int CModbusWork::RemoveWork(std::int32_t type) {
    std::unique_lock works(worksMutex_);
    if (!started_)
        return Result::NotStarted;
    if (!IsSupportedWorkType(type))
        return Result::NotSupported;
    const auto it = works_.find(type);
    if (it == works_.end())
        return Result::SameStateOrAbsent;
    // Same order as StopWorks: the watcher lets go of the work before its masters are stopped.
    if (IsUsbConverterType(type) && usbWatcher_)
        usbWatcher_->RemoveWork(type);
    if (IsEthernetConverterType(type) && ethernetWatcher_)
        ethernetWatcher_->RemoveWork(type);
    it->second->StopAll();
    KeepLog(*it->second);
    // Erase destroys the work only after its log is kept in log_.
    works_.erase(it);
    return Result::Done;
}

// ---- over all works ----

int CModbusWork::GetMasterCount(std::uint32_t& count) const {
    // Zeroed before the lock, so a not-started facade also reports 0.
    count = 0;
    std::shared_lock works(worksMutex_);
    if (!started_)
        return Result::NotStarted;
    for (const auto& entry : works_)
        count += entry.second->GetMasterCount();
    return Result::Done;
}

int CModbusWork::GetMasters(std::vector<DeviceIdentity>& masters, std::uint32_t& count) const {
    std::shared_lock works(worksMutex_);
    if (!started_)
        return Result::NotStarted;
    masters.clear();
    count = 0;
    // A watcher may add masters between the two passes; the second never hands
    // out more than the first counted.
    std::size_t counted = 0;
    for (const auto& entry : works_)
        counted += entry.second->GetMasterCount();
    masters.reserve(counted);
    for (const auto& entry : works_)
        entry.second->ListMasters(masters, counted - masters.size());
    count = static_cast<std::uint32_t>(masters.size());
    return Result::Done;
}

int CModbusWork::TakeLog(std::vector<LogEntry>& out) {
    out.clear();
    std::shared_lock works(worksMutex_);
    if (!started_)
        return Result::NotStarted;
    // The facade's own lines go first, then each work's in type order; the sort below only
    // reorders lines of different milliseconds.
    log_.TakeLog(out);
    std::vector<LogEntry> lines;
    for (auto& entry : works_) {
        entry.second->TakeLog(lines);
        out.insert(out.end(), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
    }
    // UTC, not the local time shown: local time repeats an hour when daylight
    // saving ends. Stable, so lines of one millisecond keep the order in which
    // they were collected.
    std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) {
        // Dividing by 10000 compares whole milliseconds: ticks 15000 and 19999 both give 1, so
        // those two lines keep their collected order.
        return a.utcTicks / 10000 < b.utcTicks / 10000;
    });
    return Result::Done;
}

int CModbusWork::GetProgress(std::uint32_t& percent) {
    percent = 0;
    std::shared_lock works(worksMutex_);
    if (!started_)
        return Result::NotStarted;
    // Unsigned, so that a work's negative value never lowers the result.
    std::uint32_t smallest = 100;
    // With no works the result stays 100; a work's -1 becomes 4294967295 and so is never the
    // smallest.
    for (auto& entry : works_)
        smallest = std::min(smallest, static_cast<std::uint32_t>(entry.second->GetProgress()));
    percent = smallest;
    return Result::Done;
}

// ---- on one master ----

int CModbusWork::StartSlaveSearch(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.StartSlaveSearch(); });
}

int CModbusWork::GetSlaves(const DeviceIdentity& master, std::vector<DeviceIdentity>& slaves) {
    slaves.clear();
    return RouteToMaster(master, [&](CModbusMaster& m) { return m.GetSlaves(slaves); });
}

int CModbusWork::GetProcessKind(const DeviceIdentity& master, std::uint8_t& kind) {
    kind = 0;
    return RouteToMaster(master, [&](CModbusMaster& m) { return m.GetProcessKind(kind); });
}

int CModbusWork::InterruptProcess(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.Interrupt(); });
}

int CModbusWork::OpenMaster(const DeviceIdentity& master) {
    return WithWork(master.type, [&](CMasterWork& work) {
        // A USB-RS485 converter opens under the USB watcher's lock, so that a
        // poll of the watcher never meets it half open.
        std::unique_lock<std::mutex> watcher;
        // The two tests together pick only the USB-RS485 type. The watcher's lock is taken before
        // WithMaster takes the work's lock, the order the watcher itself uses.
        if (IsRs485ConverterType(master.type) && IsUsbConverterType(master.type) && usbWatcher_)
            watcher = usbWatcher_->HoldLock();
        return work.WithMaster(master, [](CModbusMaster& m) { return m.Open(); });
    });
}

int CModbusWork::CloseMaster(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.Close(); });
}

int CModbusWork::RestartConverter(const DeviceIdentity& master) {
    // Goes to the work, not to a master. The base work returns Done without touching any master,
    // while the Ethernet work passes it to the master of that identity.
    return WithWork(master.type, [&](CMasterWork& work) { return work.RestartConverter(master); });
}

int CModbusWork::HasMaster(const DeviceIdentity& master) {
    // The op does nothing, so the result is the routing's alone: Done when the work holds a master
    // of that serial.
    return RouteToMaster(master, [](CModbusMaster&) { return Result::Done; });
}

int CModbusWork::SetBaudRate(const DeviceIdentity& master, int baud) {
    return RouteToMaster(
        master, [&](CModbusMaster& m) { return m.SetBaudRate(static_cast<std::uint32_t>(baud)); });
}

int CModbusWork::RestoreBaudRate(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.RestoreBaudRate(); });
}

int CModbusWork::GetRequestDelay(const DeviceIdentity& master, std::int32_t& ms) {
    ms = 0;
    return RouteToMaster(master, [&](CModbusMaster& m) { return m.GetRequestDelay(ms); });
}

int CModbusWork::SetRequestDelay(const DeviceIdentity& master, int ms) {
    return RouteToMaster(master, [&](CModbusMaster& m) { return m.SetRequestDelay(ms); });
}

int CModbusWork::GetLinkText(const DeviceIdentity& master, std::string& text) {
    text.clear();
    return RouteToMaster(master, [&](CModbusMaster& m) { return m.GetLinkText(text); });
}

int CModbusWork::GetOpenFailure(const DeviceIdentity& master, std::string& why) {
    why.clear();
    return RouteToMaster(master, [&](CModbusMaster& m) {
        // The master's text is copied out under the work's lock, and the call always counts as
        // Done once the master is found.
        why = m.GetOpenFailure();
        return Result::Done;
    });
}

int CModbusWork::IsMasterActive(const DeviceIdentity& master, std::uint8_t& active) {
    active = 0;
    return RouteToMaster(master, [&](CModbusMaster& m) {
        // Converted to 0 or 1 for the caller's byte.
        active = m.IsActive() ? 1 : 0;
        return Result::Done;
    });
}

int CModbusWork::TakeActivationChanged(const DeviceIdentity& master, std::uint8_t& changed) {
    changed = 0;
    return RouteToMaster(master, [&](CModbusMaster& m) {
        // TakeActivationChanged is called while the work's lock is held, so reads by two callers
        // are never interleaved.
        changed = m.TakeActivationChanged();
        return Result::Done;
    });
}

int CModbusWork::GetProcessState(const DeviceIdentity& master, std::uint8_t& state) {
    state = 0;
    return RouteToMaster(master, [&](CModbusMaster& m) {
        state = m.GetProcessState();
        return Result::Done;
    });
}

int CModbusWork::IsScanAddress(const DeviceIdentity& master, int address, std::uint8_t& result) {
    result = 0;
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.IsScanAddress(address, result); });
}

int CModbusWork::IsAddressSelected(const DeviceIdentity& master, int address,
                                   std::uint8_t& selected) {
    selected = 0;
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.IsAddressSelected(address, selected); });
}

int CModbusWork::SelectAddress(const DeviceIdentity& master, int address, bool selected) {
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.SelectAddress(address, selected); });
}

int CModbusWork::FindDeviceByAddress(const DeviceIdentity& master, int address,
                                     DeviceIdentity& device) {
    device = DeviceIdentity{};
    return RouteToMaster(master, [&](CModbusMaster& m) {
        return m.FindDeviceByAddress(static_cast<std::uint8_t>(address), device);
    });
}

// ---- line diagnostics, on one master ----

int CModbusWork::StartLineDiagnostics(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.StartLineDiagnostics(); });
}

int CModbusWork::StartLineSynchronizationDiagnostics(const DeviceIdentity& master) {
    return RouteToMaster(master,
                         [](CModbusMaster& m) { return m.StartLineSynchronizationDiagnostics(); });
}

int CModbusWork::StartNetSynchronizationDiagnostics(const DeviceIdentity& master) {
    return RouteToMaster(master,
                         [](CModbusMaster& m) { return m.StartNetSynchronizationDiagnostics(); });
}

int CModbusWork::StartDataQualityDiagnostics(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.StartDataQualityDiagnostics(); });
}

int CModbusWork::IsDiagnosticKindEnabled(const DeviceIdentity& master, int kind,
                                         std::uint8_t& enabled) {
    enabled = 0;
    return RouteToMaster(
        master, [&](CModbusMaster& m) { return m.IsDiagnosticKindEnabled(kind, enabled); });
}

int CModbusWork::EnableDiagnosticKind(const DeviceIdentity& master, int kind, bool enabled) {
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.EnableDiagnosticKind(kind, enabled); });
}

int CModbusWork::GetDiagnosticKinds(const DeviceIdentity& master,
                                    std::vector<std::uint8_t>& kinds) {
    kinds.clear();
    return RouteToMaster(master, [&](CModbusMaster& m) { return m.GetDiagnosticKinds(kinds); });
}

int CModbusWork::GetDiagnosticHistoryLength(const DeviceIdentity& master, std::uint32_t& length) {
    length = 0;
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.GetDiagnosticHistoryLength(length); });
}

int CModbusWork::GetDiagnosticHistoryTimes(const DeviceIdentity& master,
                                           std::vector<double>& times) {
    times.clear();
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.GetDiagnosticHistoryTimes(times); });
}

int CModbusWork::GetDiagnosticHistoryValues(const DeviceIdentity& master, int address, int kind,
                                            std::vector<float>& values) {
    values.clear();
    return RouteToMaster(master, [&](CModbusMaster& m) {
        return m.GetDiagnosticHistoryValues(address, kind, values);
    });
}

int CModbusWork::RestartDiagnostics(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.RestartDiagnostics(); });
}

int CModbusWork::GetDiagnosticValue(const DeviceIdentity& master, std::uint8_t address,
                                    std::uint8_t kind, double& value) {
    value = 0;
    return RouteToMaster(
        master, [&](CModbusMaster& m) { return m.GetDiagnosticValue(address, kind, value); });
}

int CModbusWork::GetDiagnosticRequestRate(const DeviceIdentity& master, int, std::uint32_t& rate) {
    rate = 0;
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.GetDiagnosticRequestRate(rate); });
}

int CModbusWork::GetDiagnosticLineValue(const DeviceIdentity& master, std::uint8_t kind,
                                        double& value) {
    value = 0;
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.GetDiagnosticLineValue(kind, value); });
}

int CModbusWork::GetDiagnosticDataFlow(const DeviceIdentity& master, int, std::uint64_t& flow) {
    flow = 0;
    return RouteToMaster(master, [&](CModbusMaster& m) { return m.GetDiagnosticDataFlow(flow); });
}

// ---- on one work ----

int CModbusWork::GetHigherBaudRate(const std::int32_t& type, int baud) {
    // Routed by type alone, with no master involved; an absent type gives NotStarted.
    return RouteToWork(type, [&](CMasterWork& w) { return w.GetHigherBaudRate(baud); });
}

int CModbusWork::GetLowerBaudRate(const std::int32_t& type, int baud) {
    return RouteToWork(type, [&](CMasterWork& w) { return w.GetLowerBaudRate(baud); });
}

// ---- on one line only ----

int CModbusWork::GetLineDeviceConfiguration(const DeviceIdentity& master,
                                            const DeviceIdentity& device,
                                            ConfigurationImage& image) {
    // Unlike GetDeviceConfiguration, this goes through RouteToMaster, so the master's own result
    // codes reach the caller unchanged.
    image.clear();
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.GetDeviceConfiguration(device, image); });
}

int CModbusWork::SetLineDeviceConfiguration(const DeviceIdentity& master,
                                            const DeviceIdentity& device,
                                            const ConfigurationImage& image) {
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.SetDeviceConfiguration(device, image); });
}

int CModbusWork::StartLineConfigurationWrite(const DeviceIdentity& master,
                                             const std::vector<DeviceIdentity>& devices) {
    // The devices go to the one named master only. No line is checked for being active, and
    // nothing is logged for devices it lacks.
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.StartConfigurationWrite(devices); });
}

void CModbusWork::SetUserPrompter(std::shared_ptr<IUserPrompter> prompter) {
    // A mutex of its own, not worksMutex_, so the prompter can be swapped while operations run.
    std::lock_guard lock(prompterMutex_);
    prompter_ = std::move(prompter);
}

std::shared_ptr<IUserPrompter> CModbusWork::Prompter() const {
    std::lock_guard lock(prompterMutex_);
    // A copy of the shared pointer, so a caller keeps its prompter even if SetUserPrompter
    // replaces it meanwhile.
    return prompter_;
}

// ---- firmware update, address assignment, register polling ----

int CModbusWork::StartAddressInitialization(const DeviceIdentity& master, int baud) {
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.StartAddressInitialization(baud); });
}

int CModbusWork::GetInitializedDeviceCount(const DeviceIdentity& master, std::uint32_t& count) {
    count = 0;
    return RouteToMaster(master,
                         [&](CModbusMaster& m) { return m.GetInitializedDeviceCount(count); });
}

int CModbusWork::StartRegisterReading(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.StartRegisterReading(); });
}

int CModbusWork::AddPolledRegister(const DeviceIdentity& master, int address,
                                   std::uint32_t registerWord, std::int32_t valueType) {
    return RouteToMaster(master, [&](CModbusMaster& m) {
        return m.AddPolledRegister(address, registerWord, valueType);
    });
}

int CModbusWork::ClearPolledRegisters(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.ClearPolledRegisters(); });
}

int CModbusWork::ClearRegisterValues(const DeviceIdentity& master) {
    return RouteToMaster(master, [](CModbusMaster& m) { return m.ClearRegisterValues(); });
}

int CModbusWork::GetRegisterText(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                                 std::string& text) {
    text.clear();
    // Routed through the work's own register getter, which clears the value again and finds the
    // master itself.
    return WithWork(master.type,
                    [&](CMasterWork& w) { return w.GetRegisterText(master, ref, text); });
}

int CModbusWork::GetRegisterUInt16(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                                   std::uint16_t& value) {
    value = 0;
    return WithWork(master.type,
                    [&](CMasterWork& w) { return w.GetRegisterUInt16(master, ref, value); });
}

int CModbusWork::GetRegisterUInt32(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                                   std::uint32_t& value) {
    value = 0;
    return WithWork(master.type,
                    [&](CMasterWork& w) { return w.GetRegisterUInt32(master, ref, value); });
}

int CModbusWork::GetRegisterTime(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                                 velkor::platform::FILETIME& time) {
    time = velkor::platform::FILETIME{};
    return WithWork(master.type,
                    [&](CMasterWork& w) { return w.GetRegisterTime(master, ref, time); });
}

int CModbusWork::GetRegisterUInt64(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                                   std::uint64_t& value) {
    value = 0;
    return WithWork(master.type,
                    [&](CMasterWork& w) { return w.GetRegisterUInt64(master, ref, value); });
}

// ---- on the devices of named lines ----

int CModbusWork::GetDeviceName(const LineDevice& device, std::string& name) {
    name.clear();
    // The device's line names the master; OnLine maps every code other than Done and NotStarted to
    // NoSuchObject.
    return OnLine(device, [&](CModbusMaster& m) { return m.GetDeviceName(device.device, name); });
}

int CModbusWork::GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud) {
    baud = 0;
    return OnLine(device, [&](CModbusMaster& m) {
        std::uint32_t rate = 0;
        const int r = m.GetDeviceBaudRate(device.device, rate);
        // The master's unsigned rate is handed back as signed, and r is returned as it is so
        // OnLine can remap it.
        baud = static_cast<std::int32_t>(rate);
        return r;
    });
}

int CModbusWork::GetDeviceParity(const LineDevice& device, std::uint8_t& parity) {
    // 255 rather than 0 is the value left when no master answers.
    parity = 255;
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.GetDeviceParity(device.device, parity); });
}

int CModbusWork::GetDeviceProgress(const LineDevice& device, std::int32_t& percent) {
    percent = 0;
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.GetDeviceProgress(device.device, percent); });
}

int CModbusWork::GetDeviceVersion(const LineDevice& device, DeviceVersionInfo& version) {
    version = DeviceVersionInfo{};
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.GetDeviceVersion(device.device, version); });
}

int CModbusWork::GetDeviceBuildTime(const LineDevice& device, std::int64_t& unixTime) {
    unixTime = 0;
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.GetDeviceBuildTime(device.device, unixTime); });
}

int CModbusWork::IsDeviceMarked(const LineDevice& device, std::uint8_t& marked) {
    marked = 0;
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.IsDeviceMarked(device.device, marked); });
}

int CModbusWork::GetDeviceErrors(const LineDevice& device, std::vector<ErrorLogRecord>& records) {
    records.clear();
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.GetDeviceErrors(device.device, records); });
}

int CModbusWork::GetDeviceConfiguration(const LineDevice& device, ConfigurationImage& image) {
    image.clear();
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.GetDeviceConfiguration(device.device, image); });
}

int CModbusWork::SetDeviceConfiguration(const LineDevice& device, const ConfigurationImage& image) {
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.SetDeviceConfiguration(device.device, image); });
}

int CModbusWork::GetDeviceChannelRegisters(const LineDevice& device,
                                           std::vector<std::uint16_t>& registers) {
    registers.clear();
    return OnLine(device, [&](CModbusMaster& m) {
        return m.GetDeviceChannelRegisters(device.device, registers);
    });
}

int CModbusWork::GetDeviceChannelNames(const LineDevice& device, std::vector<std::string>& names) {
    names.clear();
    return OnLine(device,
                  [&](CModbusMaster& m) { return m.GetDeviceChannelNames(device.device, names); });
}

int CModbusWork::GetDeviceBusAddresses(const LineDevice& device,
                                       std::vector<std::uint8_t>& addresses) {
    addresses.clear();
    return OnLine(device, [&](CModbusMaster& m) {
        return m.GetDeviceBusAddresses(device.device, addresses);
    });
}

int CModbusWork::GetDeviceFirstBusAddress(const LineDevice& device, std::uint8_t& address) {
    address = 0;
    return OnLine(device, [&](CModbusMaster& m) {
        return m.GetDeviceFirstBusAddress(device.device, address);
    });
}

int CModbusWork::StartErrorReading(const std::vector<LineDevice>& devices) {
    // Every master gets the call, with an empty list when none of its devices are named; missing
    // and inactive lines are logged.
    return ForTheNamedLines(devices, "Чтение лога ошибок",
                            [&](CModbusMaster& m, const std::vector<DeviceIdentity>& own) {
                                m.StartErrorReading(own);
                            });
}

int CModbusWork::MarkDevice(const LineDevice& device, bool on) {
    // One device wrapped in a list, so a missing or inactive line is logged like the group
    // operations.
    return ForTheNamedLines(
        {device}, on ? "Выделение устройства" : "Сброс выделения устройства",
        [&](CModbusMaster& m, const std::vector<DeviceIdentity>& own) { m.MarkDevices(own, on); });
}

int CModbusWork::StartRestart(const std::vector<LineDevice>& devices) {
    // Taken once before the walk, so all lines get the same prompter even if SetUserPrompter runs
    // meanwhile.
    const std::shared_ptr<IUserPrompter> prompter = Prompter();
    return ForTheNamedLines(devices, "Рестарт устройств",
                            [&](CModbusMaster& m, const std::vector<DeviceIdentity>& own) {
                                m.StartRestart(own, prompter);
                            });
}

int CModbusWork::StartDescriptionReading(const std::vector<LineDevice>& devices) {
    return ForTheNamedLines(devices, "Чтение описателей настроек",
                            [&](CModbusMaster& m, const std::vector<DeviceIdentity>& own) {
                                m.StartDescriptionReading(own);
                            });
}

int CModbusWork::StartConfigurationWrite(const std::vector<LineDevice>& devices) {
    return ForTheNamedLines(devices, "Изменение конфигурации устройств",
                            [&](CModbusMaster& m, const std::vector<DeviceIdentity>& own) {
                                m.StartConfigurationWrite(own);
                            });
}

int CModbusWork::StartFirmwareUpdate(const std::vector<LineDevice>& devices, std::string folder) {
    return ForTheNamedLines(devices, "Обновление ПО",
                            [&](CModbusMaster& m, const std::vector<DeviceIdentity>& own) {
                                // folder is captured by reference and outlives the walk, since it
                                // is a parameter of this call.
                                m.StartFirmwareUpdate(own, folder);
                            });
}

int CModbusWork::SaveConfigurations(const std::vector<LineDevice>& devices, std::string folder) {
    return ForTheNamedLines(
        devices, "Сохранение конфигурации",
        [&](CModbusMaster& m, const std::vector<DeviceIdentity>& own) {
            // Masters with none of the named devices are skipped, and false as the last argument
            // means inactive lines are not reported as off.
            if (!own.empty())
                m.SaveConfigurations(own, folder);
        },
        false);
}

int CModbusWork::SaveAddressTables(const std::vector<LineDevice>& devices, bool includeType186,
                                   std::string folder, std::size_t* written) {
    // Every master adds its tables to this one counter through the pointer; written gets the
    // total, 0 when the facade is not started.
    std::size_t tables = 0;
    const int result = ForTheNamedLines(
        devices, "Таблица адресов",
        [&](CModbusMaster& m, const std::vector<DeviceIdentity>& own) {
            if (!own.empty())
                m.SaveAddressTables(own, includeType186, folder, &tables);
        },
        false);
    if (written != nullptr)
        *written = tables;
    return result;
}
