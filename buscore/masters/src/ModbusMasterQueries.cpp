// The queries that the line works make on a master for their callers. They run
// on the caller's thread next to the worker, so every device field is read
// under the slave lock and handed out as a copy, and every module setting
// under the module lock.
#include <algorithm>
#include <limits>

#include "buscore/masters/ModbusMaster.h"
#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/records/ResultCodes.h"

namespace {

// Addresses that can stand in a module's table (its entries are bytes).
bool IsByteAddress(int address) {
    // Accepts exactly 0 to 255, so the uint8_t casts made by its callers never wrap: 256 is
    // rejected instead of turning into address 0, and -1 instead of 255.
    return address >= 0 && address <= std::numeric_limits<std::uint8_t>::max();
}

}  // namespace

// Resolves the id first against the master's own identity and then against slaves_, and runs fn
// with the slave lock held; fn receives the device view plus the slave pointer, which is nullptr
// for the master. An unknown id gives NoSuchObject and fn is not called.
template <class Fn>
int CModbusMaster::WithDevice(const DeviceIdentity& id, DeviceScope scope, Fn&& fn) const {
    std::lock_guard lock(slaveMutex_);
    // The master's own fields change under the slave lock too (adoption,
    // results of a process), so they are read here like a slave's.
    if (id == identity_) {
        // Turning the master away here means that, in SlavesOnly scope, fn always gets a non-null
        // slave pointer, and the channel and address getters below dereference it unchecked.
        if (scope == DeviceScope::SlavesOnly)
            return Result::NoSuchObject;
        fn(static_cast<const CModbusDevice&>(*this), nullptr);
        return Result::Done;
    }
    const auto it = slaves_.find(id);
    if (it == slaves_.end())
        return Result::NoSuchObject;
    // The same slave is passed twice, once through its device base for the shared fields and once
    // as the slave for the slave-only ones.
    fn(static_cast<const CModbusDevice&>(*it->second), it->second.get());
    return Result::Done;
}

// Checks the master's activity before taking the slave lock; an inactive master returns
// MasterInactive without looking up the id or calling fn.
template <class Fn>
int CModbusMaster::WithActiveDevice(const DeviceIdentity& id, DeviceScope scope, Fn&& fn) const {
    if (!IsActive())
        return Result::MasterInactive;
    return WithDevice(id, scope, fn);
}

// Runs fn only when the running module is a CModbusFunctionModule; any other kind of running
// module gives NoProcess instead.
template <class Fn>
int CModbusMaster::WithModbusModule(Fn&& fn) {
    return WithRunningModule([&](CFunctionModule& module) {
        auto* modbus = dynamic_cast<CModbusFunctionModule*>(&module);
        return modbus != nullptr ? fn(*modbus) : Result::NoProcess;
    });
}

// The own device's first address is checked first, then every bus address of each slave in the
// map's order, and the first match wins. If two slaves share an address, the one the map yields
// first is returned. On a miss, out stays a default DeviceIdentity.
int CModbusMaster::FindDeviceByAddress(std::uint8_t address, DeviceIdentity& out) const {
    out = DeviceIdentity{};
    std::lock_guard lock(slaveMutex_);
    if (ownDevice_ && ownDevice_->GetFirstAddress() == address) {
        out = ownDevice_->GetIdentity();
        return Result::Done;
    }
    std::vector<std::uint8_t> addresses;
    for (const auto& [identity, slave] : slaves_) {
        slave->GetBusAddresses(addresses);
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
            out = identity;
            return Result::Done;
        }
    }
    return Result::NoSuchObject;
}

// Each getter resets out before the lookup, so a failed call hands back a known value (an empty
// name, 0 baud, parity 255). These three also work on an inactive master, unlike the
// WithActiveDevice reads below.
int CModbusMaster::GetDeviceName(const DeviceIdentity& id, std::string& out) const {
    out.clear();
    return WithDevice(id, DeviceScope::MasterOrSlave,
                      [&](const CModbusDevice& d, const CModbusSlave*) { out = d.GetModelName(); });
}

int CModbusMaster::GetDeviceBaudRate(const DeviceIdentity& id, std::uint32_t& out) const {
    out = 0;
    return WithDevice(id, DeviceScope::MasterOrSlave,
                      [&](const CModbusDevice& d, const CModbusSlave*) { out = d.GetBaudRate(); });
}

int CModbusMaster::GetDeviceParity(const DeviceIdentity& id, std::uint8_t& out) const {
    // 255 is what the caller sees when the id matches no device.
    out = 255;
    return WithDevice(id, DeviceScope::MasterOrSlave,
                      [&](const CModbusDevice& d, const CModbusSlave*) { out = d.GetParity(); });
}

// Checks run in this order: inactive master gives MasterInactive, an idle process gives NoProcess,
// no module gives NoProcess, and an unknown id gives NoDevice. So a missing module takes
// precedence over an unknown device.
int CModbusMaster::GetDeviceProgress(const DeviceIdentity& id, std::int32_t& out) {
    out = 0;
    if (!IsActive())
        return Result::MasterInactive;
    if (GetProcessState() == ProcessState::Idle)
        return Result::NoProcess;
    // Membership first: the master's own code never holds two of its locks.
    const bool known = WithDevice(id, DeviceScope::MasterOrSlave,
                                  [](const CModbusDevice&, const CModbusSlave*) {}) == Result::Done;
    // known was computed under the slave lock, which WithDevice released before this point, so the
    // slave lock and the module lock are never held together.
    std::lock_guard lock(moduleMutex_);
    if (!module_)
        return Result::NoProcess;
    if (!known)
        return Result::NoDevice;
    // The module keeps progress per device, keyed by the same identity.
    out = module_->GetDeviceProgress(id);
    return Result::Done;
}

// From here on, reads need an active master: an inactive one gets MasterInactive, with out left at
// its reset value.
int CModbusMaster::GetDeviceVersion(const DeviceIdentity& id, DeviceVersionInfo& out) const {
    out = DeviceVersionInfo{};
    return WithActiveDevice(
        id, DeviceScope::MasterOrSlave,
        [&](const CModbusDevice& d, const CModbusSlave*) { out = d.GetVersionInfo(); });
}

int CModbusMaster::GetDeviceBuildTime(const DeviceIdentity& id, std::int64_t& out) const {
    out = 0;
    return WithActiveDevice(
        id, DeviceScope::MasterOrSlave,
        [&](const CModbusDevice& d, const CModbusSlave*) { out = d.GetBuildTime(); });
}

int CModbusMaster::IsDeviceMarked(const DeviceIdentity& id, std::uint8_t& out) const {
    out = 0;
    return WithActiveDevice(
        id, DeviceScope::MasterOrSlave,
        [&](const CModbusDevice& d, const CModbusSlave*) { out = d.IsMarked(); });
}

// The log is copied into out while the slave lock is held, so the caller owns its own copy.
int CModbusMaster::GetDeviceErrors(const DeviceIdentity& id,
                                   std::vector<ErrorLogRecord>& out) const {
    out.clear();
    return WithActiveDevice(id, DeviceScope::MasterOrSlave,
                            [&](const CModbusDevice& d, const CModbusSlave*) { d.GetErrors(out); });
}

int CModbusMaster::GetDeviceConfiguration(const DeviceIdentity& id, ConfigurationImage& out) const {
    out.clear();
    return WithActiveDevice(
        id, DeviceScope::MasterOrSlave,
        [&](const CModbusDevice& d, const CModbusSlave*) { d.GetConfiguration(out); });
}

// The lookup is written out here because WithDevice is const and hands out const devices, while
// setting a configuration needs mutable ones. It keeps the same order of checks: the master's own
// identity first, then slaves_.
int CModbusMaster::SetDeviceConfiguration(const DeviceIdentity& id,
                                          const ConfigurationImage& image) {
    if (!IsActive())
        return Result::MasterInactive;
    std::lock_guard lock(slaveMutex_);
    if (id == identity_) {
        SetNewConfiguration(image);
        return Result::Done;
    }
    const auto it = slaves_.find(id);
    if (it == slaves_.end())
        return Result::NoSuchObject;
    it->second->SetNewConfiguration(image);
    return Result::Done;
}

// Unlike the lookups that use SlavesOnly scope, this one accepts the master too.
int CModbusMaster::GetDeviceFirstBusAddress(const DeviceIdentity& id, std::uint8_t& out) const {
    out = 0;
    return WithActiveDevice(id, DeviceScope::MasterOrSlave,
                            [&](const CModbusDevice&, const CModbusSlave* slave) {
                                // The master has no slave entry to ask, so it reports address 1.
                                out = slave != nullptr ? slave->GetFirstAddress() : 1;
                            });
}

int CModbusMaster::GetDeviceChannelRegisters(const DeviceIdentity& id,
                                             std::vector<std::uint16_t>& out) const {
    out.clear();
    return WithActiveDevice(
        id, DeviceScope::SlavesOnly,
        [&](const CModbusDevice&, const CModbusSlave* slave) { slave->GetChannelRegisters(out); });
}

int CModbusMaster::GetDeviceChannelNames(const DeviceIdentity& id,
                                         std::vector<std::string>& out) const {
    out.clear();
    return WithActiveDevice(
        id, DeviceScope::SlavesOnly,
        [&](const CModbusDevice&, const CModbusSlave* slave) { slave->GetChannelNames(out); });
}

int CModbusMaster::GetDeviceBusAddresses(const DeviceIdentity& id,
                                         std::vector<std::uint8_t>& out) const {
    out.clear();
    return WithActiveDevice(
        id, DeviceScope::SlavesOnly,
        [&](const CModbusDevice&, const CModbusSlave* slave) { slave->GetBusAddresses(out); });
}

// Needs neither an active master nor a process, and always returns Done. It lists only slaves_, in
// map order; the master's own identity is never included.
int CModbusMaster::GetSlaves(std::vector<DeviceIdentity>& out) const {
    out.clear();
    std::lock_guard lock(slaveMutex_);
    out.reserve(slaves_.size());
    for (const auto& entry : slaves_)
        out.push_back(entry.first);
    return Result::Done;
}

// The snapshot is built under the slave lock, so the caller can use it after the lock is released;
// the master's own device is not in it.
CLineAddresses CModbusMaster::CopyLineAddresses() const {
    CLineAddresses line;
    std::lock_guard lock(slaveMutex_);
    for (const auto& [id, slave] : slaves_) {
        std::vector<std::uint8_t> addresses;
        slave->GetBusAddresses(addresses);
        line.Add(id, slave->GetDisplayName(), std::move(addresses),
                 slave->GetNamedChannelsAddress());
    }
    return line;
}

// Ids that match no device are skipped silently, and the call returns Done whatever each save
// reported; the problem lines are collected under the lock.
int CModbusMaster::SaveConfigurations(const std::vector<DeviceIdentity>& ids,
                                      const std::string& folder) {
    std::vector<std::string> problems;
    for (const auto& id : ids) {
        WithDevice(id, DeviceScope::MasterOrSlave,
                   [&](const CModbusDevice& d, const CModbusSlave*) {
                       for (std::string& line : d.SaveConfiguration(folder))
                           problems.push_back(std::move(line));
                   });
    }
    // Logged outside the slave lock.
    for (std::string& line : problems)
        AddLog(std::move(line));
    return Result::Done;
}

// Unknown ids are skipped and Done is always returned. *written is only incremented, never reset,
// so the caller sets its starting value. For example, with three ids where one lacks its
// configuration, one saves with one problem line and one saves cleanly, *written grows by 1 and
// two lines are logged.
int CModbusMaster::SaveAddressTables(const std::vector<DeviceIdentity>& ids, bool includeType186,
                                     const std::string& folder, std::size_t* written) {
    std::vector<std::string> problems;
    for (const auto& id : ids) {
        WithDevice(id, DeviceScope::MasterOrSlave,
                   [&](const CModbusDevice& d, const CModbusSlave*) {
                       // A device without both images has no table to write: the
                       // log says which one is missing, so that nothing is left unsaid.
                       if (d.Configuration().empty() || d.Descriptors().empty()) {
                           problems.push_back(
                               "Таблица адресов " + d.GetDisplayName() + " не сгенерирована: " +
                               (d.Configuration().empty() ? "конфигурация не прочитана"
                                                          : "описатели настроек не прочитаны"));
                           return;
                       }
                       // An empty list means the table was written without problems; only then
                       // does the device count as written.
                       std::vector<std::string> lines = d.SaveAddressTable(includeType186, folder);
                       if (written != nullptr && lines.empty())
                           ++*written;
                       for (std::string& line : lines)
                           problems.push_back(std::move(line));
                   });
    }
    for (std::string& line : problems)
        AddLog(std::move(line));
    return Result::Done;
}

// Reports 100 both when no process runs and when the process has no module.
int CModbusMaster::GetProgress() {
    if (GetProcessState() == ProcessState::Idle)
        return 100;
    std::lock_guard lock(moduleMutex_);
    return module_ ? module_->GetProgress() : 100;
}

// Reports the kind of any running module, not only Modbus ones.
int CModbusMaster::GetProcessKind(std::uint8_t& out) {
    out = 0;
    return WithRunningModule([&](CFunctionModule& module) {
        out = module.GetKind();
        return Result::Done;
    });
}

int CModbusMaster::GetRequestDelay(std::int32_t& out) {
    out = 0;
    return WithModbusModule([&](CModbusFunctionModule& module) {
        out = module.GetPause();
        return Result::Done;
    });
}

// ms is passed to SetPause as given.
int CModbusMaster::SetRequestDelay(std::int32_t ms) {
    return WithModbusModule([&](CModbusFunctionModule& module) {
        module.SetPause(ms);
        return Result::Done;
    });
}

// An address outside 0 to 255 still gives Done, with out left at 0; for example, 300 reports "not
// scanned" instead of an error.
int CModbusMaster::IsScanAddress(int address, std::uint8_t& out) {
    out = 0;
    return WithModbusModule([&](CModbusFunctionModule& module) {
        out = IsByteAddress(address) && module.HasAddress(static_cast<std::uint8_t>(address));
        return Result::Done;
    });
}

int CModbusMaster::IsAddressSelected(int address, std::uint8_t& out) {
    out = 0;
    return WithModbusModule([&](CModbusFunctionModule& module) {
        out =
            IsByteAddress(address) && module.IsAddressSelected(static_cast<std::uint8_t>(address));
        return Result::Done;
    });
}

// Addresses outside 0 to 255 are ignored, and the call still returns Done.
int CModbusMaster::SelectAddress(int address, bool selected) {
    return WithModbusModule([&](CModbusFunctionModule& module) {
        if (IsByteAddress(address))
            module.SetAddressSelected(static_cast<std::uint8_t>(address), selected);
        return Result::Done;
    });
}
