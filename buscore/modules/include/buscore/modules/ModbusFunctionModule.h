#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "buscore/modules/FunctionModule.h"

class CModbusDevice;
class CModbusSlave;

// A function module that walks bus addresses (1..63 unless a device-list module
// rebuilds the table) and sends one Modbus request at a time.
//
// The caller's thread may change selections and the pause (under the master's
// module lock) while the worker runs the module, so those and the current
// address are atomics; the table's shape is fixed once the module runs.
class CModbusFunctionModule : public CFunctionModule {
public:
    static constexpr std::uint8_t kDone = 64;  // current address after the walk

    struct AddressEntry {
        AddressEntry(std::uint8_t a, bool sel, CModbusDevice* dev)
            : address(a), selected(sel ? 1 : 0), device(dev) {}
        AddressEntry(const AddressEntry& o)
            : address(o.address), selected(o.selected.load()), device(o.device) {}
        AddressEntry& operator=(const AddressEntry& o) {
            address = o.address;
            selected = o.selected.load();
            device = o.device;
            return *this;
        }

        std::uint8_t address;
        std::atomic<std::uint8_t> selected;
        CModbusDevice* device;  // the device answering here, or null
    };

    CModbusFunctionModule();
    ~CModbusFunctionModule() override = default;

    // FirstAddress, then BeginDevice.
    int Start() override;
    int FillRequest(ExchangePackage& package) override;
    int GetProgress() override;

    virtual void FillSlave(CModbusSlave& slave) = 0;
    virtual void ApplyResult(CModbusDevice& device) = 0;
    virtual void SetAddressSelected(std::uint8_t address, bool selected);
    virtual void BeginDevice() = 0;
    virtual void EndDevice() = 0;

    void FirstAddress();
    void NextAddress();
    // Counts a failed exchange; after the sixth in a row moves to the next address.
    void Retry();

    bool HasAddress(std::uint8_t address) const;
    bool IsAddressSelected(std::uint8_t address) const;
    std::int32_t GetPause() const { return pause_.load(); }
    void SetPause(std::int32_t ms) { pause_.store(ms); }
    std::uint8_t GetCurrentAddress() const { return currentAddress_.load(); }

protected:
    AddressEntry* EntryOfCurrentAddress();
    AddressEntry* EntryOfDevice(const CModbusDevice* device);
    // Device-list modules replace the table before the module runs.
    void SetAddressTable(std::vector<AddressEntry> table) { addresses_ = std::move(table); }
    const std::vector<AddressEntry>& AddressTable() const { return addresses_; }

    std::vector<AddressEntry> addresses_;
    std::atomic<std::uint8_t> currentAddress_{1};
    std::uint8_t function_ = 0;
    std::uint16_t register_ = 0;
    std::uint16_t count_ = 0;
    std::int32_t failures_ = 0;
    std::atomic<std::int32_t> pause_{0};
};
