#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/records/DeviceIdentity.h"

// A Modbus module that works on chosen devices rather than on every address:
// its address table holds one selected entry per device, at the device's
// first bus address, in the order the devices were given.
//
// The identity and display name of every entered device are taken when the
// module is built (on the caller's thread, while no process runs), so the
// worker's log lines and the callers' progress queries never read the device
// objects themselves.
class CDeviceListModule : public CModbusFunctionModule {
public:
    // Which device keeps an address that several devices give as their first.
    enum class SharedAddress { FirstStays, LastStaysAtOne };

    ~CDeviceListModule() override = default;

    void FillSlave(CModbusSlave& slave) override;

protected:
    CDeviceListModule(std::uint8_t kind, std::string endText);

    // Empties the table and enters the devices (then Start() prepares the
    // first request). A device without a first
    // address on the bus (1..63) cannot be reached by the walk, whose end is
    // address 64: it is left out with a log line. Returns the entered addresses
    // in table order.
    std::vector<std::uint8_t> EnterDevices(const std::vector<CModbusDevice*>& devices,
                                           SharedAddress rule = SharedAddress::FirstStays);

    // "устройство <display name> (<address>)" for an entered address, else nothing.
    std::optional<std::string> DeviceLabel(std::uint8_t address) const;
    // The entered address of a device object or identity.
    std::optional<std::uint8_t> AddressOf(const CModbusDevice& device) const;
    std::optional<std::uint8_t> AddressOf(const DeviceIdentity& identity) const;
    // Logs "<label>: <text>" for an entered address.
    void LogDevice(std::uint8_t address, const std::string& text);
    std::size_t DeviceCount() const { return entered_.size(); }

private:
    struct Entered {
        const CModbusDevice* device;
        DeviceIdentity identity;
        std::string name;
    };
    std::map<std::uint8_t, Entered> entered_;
};
