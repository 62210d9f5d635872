/*
 * Walks the bus addresses 1 to 63, each of which can be selected or not, and builds one request
 * for the address being polled. `currentAddress_` holds that address, or a value of `kDone` or
 * above once the walk is over. `Start` and `FirstAddress` pick the first selected address.
 * `NextAddress` closes the current device with `EndDevice`, moves forward to the next selected
 * entry in list order and opens it with `BeginDevice`. The derived module's `BeginDevice` sets
 * `function_`, `register_`, `count_` and the request data, which `FillRequest` then copies into
 * each package.
 */
#include "buscore/modules/ModbusFunctionModule.h"

#include <algorithm>
#include <cstring>

#include "velkor/platform/clock.h"

CModbusFunctionModule::CModbusFunctionModule() {
    // Every address starts out selected. The entries are in ascending address order, and
    // `NextAddress` relies on that when it searches forward from the current entry.
    addresses_.reserve(63);
    for (std::uint8_t a = 1; a <= 63; ++a)
        addresses_.emplace_back(a, true, nullptr);
}

int CModbusFunctionModule::Start() {
    FirstAddress();
    BeginDevice();
    return 0;
}

int CModbusFunctionModule::FillRequest(ExchangePackage& package) {
    CFunctionModule::FillRequest(package);
    const std::uint8_t current = currentAddress_.load();
    // Past the last selected address there is nothing to send: kind 0 and -1 tell the caller so
    // (`CRegisterReader` turns this into a pause).
    if (current >= kDone) {
        package.kind = 0;
        return -1;
    }
    // A negative pause (from the rate control) means none, never an endless sleep;
    // a stop of the process ends the pause at once.
    if (const std::int32_t pause = pause_.load(); pause > 0)
        SleepUnlessCancelled(pause);
    package.address = current;
    package.function = function_;
    package.reg = register_;
    package.count = count_;
    package.dataLength = requestDataLength_;
    // The whole buffer is copied whatever `requestDataLength_` says; the length field tells the
    // receiver how much of it counts.
    std::memcpy(package.data, requestData_, sizeof requestData_);
    return 0;
}

int CModbusFunctionModule::GetProgress() {
    const std::uint8_t current = currentAddress_.load();
    int selected = 0;
    int below = 0;
    for (const auto& e : addresses_) {
        if (!e.selected.load())
            continue;
        ++selected;
        if (e.address < current)
            ++below;
    }
    // With nothing selected the walk counts as finished, and this also avoids dividing by zero.
    if (selected == 0)
        return 100;
    // The result is truncated. Example: 10 selected addresses with the current one being the fifth
    // gives 4 below, so 4 / 10 * 100 = 40.
    return static_cast<int>(static_cast<double>(below) / selected * 100.0);
}

// An address outside 1 to 63 matches no entry and is ignored.
void CModbusFunctionModule::SetAddressSelected(std::uint8_t address, bool selected) {
    for (auto& e : addresses_) {
        if (e.address == address) {
            e.selected.store(selected ? 1 : 0);
            return;
        }
    }
}

void CModbusFunctionModule::FirstAddress() {
    for (const auto& e : addresses_) {
        if (e.selected.load()) {
            currentAddress_.store(e.address);
            return;
        }
    }
    // With no address selected the walk is over at once, and `FillRequest` sends nothing.
    currentAddress_.store(kDone);
}

void CModbusFunctionModule::NextAddress() {
    const std::uint8_t current = currentAddress_.load();
    if (current >= kDone)
        return;
    // The derived module closes out the address it was working on before `currentAddress_`
    // changes.
    EndDevice();
    velkor::platform::SleepMs(1);
    // If the current address is not in the list or no later entry is selected, the walk ends at
    // `kDone`.
    std::uint8_t next = kDone;
    const auto it = std::find_if(addresses_.begin(), addresses_.end(),
                                 [&](const AddressEntry& e) { return e.address == current; });
    if (it != addresses_.end()) {
        for (auto j = it + 1; j != addresses_.end(); ++j) {
            if (j->selected.load()) {
                next = j->address;
                break;
            }
        }
    }
    currentAddress_.store(next);
    // `BeginDevice` is called even when the walk has ended, so derived versions must return early
    // on `kDone`.
    BeginDevice();
}

void CModbusFunctionModule::Retry() {
    // The sixth call since the last reset gives up on the address, clears the count and moves on.
    if (++failures_ > 5) {
        failures_ = 0;
        NextAddress();
    }
}

bool CModbusFunctionModule::HasAddress(std::uint8_t address) const {
    return std::any_of(addresses_.begin(), addresses_.end(),
                       [&](const AddressEntry& e) { return e.address == address; });
}

bool CModbusFunctionModule::IsAddressSelected(std::uint8_t address) const {
    for (const auto& e : addresses_) {
        if (e.address == address)
            return e.selected.load() != 0;
    }
    return false;
}

// Returns null when the walk is over or the current address has no entry.
CModbusFunctionModule::AddressEntry* CModbusFunctionModule::EntryOfCurrentAddress() {
    const std::uint8_t current = currentAddress_.load();
    for (auto& e : addresses_) {
        if (e.address == current)
            return &e;
    }
    return nullptr;
}

// Returns null when no entry holds `device`.
CModbusFunctionModule::AddressEntry* CModbusFunctionModule::EntryOfDevice(
    const CModbusDevice* device) {
    for (auto& e : addresses_) {
        if (e.device == device)
            return &e;
    }
    return nullptr;
}
