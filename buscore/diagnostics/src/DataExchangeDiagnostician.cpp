/*
 * Walks the selected addresses with a command read (function 3, four registers from 0) followed by
 * function-4 reads of each channel register of the device, and slips in requests for selection
 * changes made while it runs. The caller's SetAddressSelected queues each change; the worker's
 * HandleAnswer sends the oldest queued change before any data request. step_ and lastRegister_
 * carry the walk from one answer to the next.
 */
#include "buscore/diagnostics/DataExchangeDiagnostician.h"

#include <optional>

#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/DeviceIdentity.h"

namespace {

constexpr std::uint8_t kCommandFunction = 3;
constexpr std::uint8_t kDataFunction = 4;
constexpr std::uint8_t kClosingFunction = 71;
constexpr std::uint16_t kCommandCount = 4;
constexpr std::uint16_t kDefaultDataRegister = 20;
constexpr std::uint16_t kDataCount = 120;
constexpr std::uint16_t kUsbCanDataCount = 500;
constexpr std::uint16_t kNone = 0xFFFF;

// Converters and lines are asked for no data.
bool IsLineType(std::int32_t type) {
    return type == DeviceTypes::UsbCan || type == DeviceTypes::UsbRs485 ||
           type == DeviceTypes::EthernetCan || type == DeviceTypes::EthernetRs485 ||
           type == DeviceTypes::SerialPort;
}

}  // namespace

// The first device whose first address is 1 decides the data count and whether selection changes
// are queued at all; building_ lets SetAddressSelected add entries while the table is built, and
// address 2 is selected even without a device.
CDataExchangeDiagnostician::CDataExchangeDiagnostician(
    const std::vector<CModbusDevice*>& devices,
    std::unique_ptr<modbus::diagnostic::CDataExchangeDiagnostic> diagnostic)
    : CDiagnostician(std::move(diagnostic), ModuleKind::DataExchangeDiagnostician,
                     "окончание диагностики линии", {kCommandFunction, kDataFunction}) {
    for (CModbusDevice* d : devices) {
        auto* slave = dynamic_cast<CModbusSlave*>(d);
        if (slave != nullptr && slave->GetFirstAddress() == 1) {
            address1Device_ = slave;
            break;
        }
    }
    building_ = true;
    BuildAddressTable(devices);
    SetAddressSelected(2, true);
    building_ = false;
    FirstAddress();
    BeginDevice();
}

void CDataExchangeDiagnostician::EnterEmptyAddress(std::uint8_t address) {
    if (!HasAddress(address))
        SetAddressSelected(address, false);
}

// An existing entry changes only when its flag flips; after the build an unknown address is
// ignored. While an address-1 device exists, each change, including every entry added during the
// build, is queued.
void CDataExchangeDiagnostician::SetAddressSelected(std::uint8_t address, bool selected) {
    const std::uint8_t flag = selected ? 1 : 0;
    bool changed = false;
    AddressEntry* entry = nullptr;
    for (auto& e : addresses_) {
        if (e.address == address) {
            entry = &e;
            break;
        }
    }
    if (entry != nullptr) {
        changed = entry->selected.exchange(flag) != flag;
    } else if (building_) {
        // Once built, the table keeps its shape: the worker walks it unlocked.
        addresses_.emplace_back(address, selected, nullptr);
        changed = true;
    }
    if (changed && address1Device_ != nullptr) {
        std::lock_guard lock(pendingMutex_);
        pending_.push_back({address, selected});
    }
}

std::size_t CDataExchangeDiagnostician::PendingSelections() {
    std::lock_guard lock(pendingMutex_);
    return pending_.size();
}

void CDataExchangeDiagnostician::BeginAddress() {
    step_ = 0;
    if (KindEnabled(kCommandFunction))
        PrepareRequest(kCommandFunction, 0, kCommandCount);
    else
        PrepareDataRequest();
}

void CDataExchangeDiagnostician::PrepareDataRequest() {
    const AddressEntry* entry = EntryOfCurrentAddress();
    if (entry == nullptr || !KindEnabled(kDataFunction)) {
        NextAddress();
        return;
    }
    const auto* device = static_cast<const CModbusSlave*>(entry->device);
    std::uint16_t reg = kDefaultDataRegister;
    // The first data read starts at the channel register of this address, or 20 when there is none
    // or no device; later reads follow GetNextChannelRegister from the last one until it gives
    // kNone.
    if (step_ == 0) {
        if (device != nullptr) {
            reg = device->GetChannelRegisterOfAddress(entry->address);
            if (reg == kNone)
                reg = kDefaultDataRegister;
        }
    } else {
        reg = device != nullptr ? device->GetNextChannelRegister(lastRegister_) : kNone;
        if (reg == kNone) {
            NextAddress();
            return;
        }
    }
    PrepareRequest(kDataFunction, reg, DataCount(device));
    lastRegister_ = reg;
    step_ = 1;
}

// 0 registers for converter and line devices, 500 when the address-1 device is a USB-CAN
// converter, 120 otherwise.
std::uint16_t CDataExchangeDiagnostician::DataCount(const CModbusSlave* device) const {
    if (device != nullptr && IsLineType(device->GetIdentity().type))
        return 0;
    if (address1Device_ != nullptr && address1Device_->GetIdentity().type == DeviceTypes::UsbCan)
        return kUsbCanDataCount;
    return kDataCount;
}

void CDataExchangeDiagnostician::HandleAnswer(const ExchangePackage& /*answer*/) {
    // The answers are counted by the diagnostic, which has the exchange record.
    std::optional<Selection> selection;
    {
        std::lock_guard lock(pendingMutex_);
        if (!pending_.empty()) {
            selection = pending_.front();
            pending_.pop_front();
        }
    }
    // A queued change goes first and moves the current address to it: selecting sends the command
    // read, deselecting sends function 71 with no registers.
    if (selection) {
        currentAddress_.store(selection->address);
        if (selection->selected)
            PrepareRequest(kCommandFunction, 0, kCommandCount);
        else
            PrepareRequest(kClosingFunction, 0, 0);
        return;
    }
    if (step_ == 0 || step_ == 1)
        PrepareDataRequest();
    else
        NextAddress();
}
