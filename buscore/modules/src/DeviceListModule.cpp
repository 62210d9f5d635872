/*
 * Builds the address table that list-based bus modules work through, from a list of devices.
 * EnterDevices keeps the bus address, identity and display name of each accepted device in
 * entered_, and hands the same addresses to SetAddressTable. DeviceLabel, AddressOf and LogDevice
 * look things up in entered_, so they only see the devices from the most recent EnterDevices call.
 * Derived modules call EnterDevices in their constructors, before Start.
 */
#include "buscore/modules/DeviceListModule.h"

#include <algorithm>
#include <utility>

#include "buscore/devices/ModbusSlave.h"

CDeviceListModule::CDeviceListModule(std::uint8_t kind, std::string endText) {
    kind_ = kind;
    endText_ = std::move(endText);
}

void CDeviceListModule::FillSlave(CModbusSlave& /*slave*/) {}

std::vector<std::uint8_t> CDeviceListModule::EnterDevices(
    const std::vector<CModbusDevice*>& devices, SharedAddress rule) {
    std::vector<AddressEntry> table;
    std::vector<std::uint8_t> addresses;
    // Clearing entered_ first makes a second call replace the earlier entries instead of adding to
    // them.
    entered_.clear();
    for (CModbusDevice* device : devices) {
        if (device == nullptr)
            continue;
        const auto* slave = dynamic_cast<const CModbusSlave*>(device);
        // A device that is not a CModbusSlave gets address 0, so the check below skips it.
        const std::uint8_t address = slave != nullptr ? slave->GetFirstAddress() : 0;
        // Only addresses from 1 up to, but not including, kDone are accepted. Anything else is
        // logged and left out of both the table and entered_.
        if (address == 0 || address >= kDone) {
            AddLog("устройство " + device->GetDisplayName() +
                   ": нет адреса на линии от 1 до 63, устройство пропущено");
            continue;
        }
        const Entered entered{device, device->GetIdentity(), device->GetDisplayName()};
        // This is a linear search of the table built so far, used to detect a second device at an
        // address already taken.
        const auto taken = std::find_if(table.begin(), table.end(), [&](const AddressEntry& e) {
            return e.address == address;
        });
        // By default the first device at an address wins. With LastStaysAtOne, a later device at
        // address 1 takes over that table entry and its entered_ record. The address is not pushed
        // again, so the result holds no duplicates. Example: A@1, B@5, C@1 gives table {1:A, 5:B}
        // by default and {1:C, 5:B} with LastStaysAtOne; both return {1, 5}.
        if (taken == table.end()) {
            table.emplace_back(address, true, device);
            addresses.push_back(address);
            entered_.insert_or_assign(address, entered);
        } else if (rule == SharedAddress::LastStaysAtOne && address == 1) {
            taken->device = device;
            entered_.insert_or_assign(address, entered);
        }
    }
    SetAddressTable(std::move(table));
    // Addresses come back in the order they first appeared in the device list.
    return addresses;
}

std::optional<std::string> CDeviceListModule::DeviceLabel(std::uint8_t address) const {
    const auto it = entered_.find(address);
    if (it == entered_.end())
        return std::nullopt;
    return "устройство " + it->second.name + " (" + std::to_string(address) + ")";
}

std::optional<std::uint8_t> CDeviceListModule::AddressOf(const CModbusDevice& device) const {
    // Matches by object pointer, not by identity. A device that was skipped or replaced at address
    // 1 yields nullopt.
    for (const auto& [address, entered] : entered_) {
        if (entered.device == &device)
            return address;
    }
    return std::nullopt;
}

// Compares identities by value and returns the first entry that matches in entered_'s iteration
// order.
std::optional<std::uint8_t> CDeviceListModule::AddressOf(const DeviceIdentity& identity) const {
    for (const auto& [address, entered] : entered_) {
        if (entered.identity == identity)
            return address;
    }
    return std::nullopt;
}

void CDeviceListModule::LogDevice(std::uint8_t address, const std::string& text) {
    // An address that was never entered produces no log line at all.
    if (const auto label = DeviceLabel(address))
        AddLog(*label + ": " + text);
}
