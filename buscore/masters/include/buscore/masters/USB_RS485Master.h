#pragma once

#include <cstdint>

#include "buscore/masters/RS485Master.h"
#include "buscore/masters/USBMaster.h"

// The master of an RS-485 line behind a USB-RS485 converter, an FTDI serial
// device. The converter keeps its line baud rate and parity in the first four
// bytes of its EEPROM user area (a little-endian word: the rate with bit 0
// cleared, bit 0 the parity, 0 none and 1 odd); Open applies it, SetBaudRate
// changes only the running line, AfterConfigurationWrite stores a changed
// configuration there. Final: the worker starts in the constructor.
class CUSB_RS485Master final : public CUSBMaster, public CRS485Master {
public:
    static constexpr std::int32_t kDeviceType = 8;
    // Lower-case text the converter's description holds.
    static constexpr const char* kDescriptionText = "kivn106";
    // Rates a stored word may give; anything else (a blank or erased EEPROM) is
    // not a rate the line can run at.
    static constexpr std::uint32_t kMinBaudRate = 300;
    static constexpr std::uint32_t kMaxBaudRate = 3'000'000;

    explicit CUSB_RS485Master(const FT_DEVICE_LIST_INFO_NODE& record);
    ~CUSB_RS485Master() override;

    // The stored rate, read from the EEPROM (0 when it cannot be read).
    std::uint32_t GetBaudRate() const override;
    // 0; -3 not deactivated; -6 no such device, it is open elsewhere, its
    // EEPROM word cannot be read or is blank, or a set-up call failed.
    int Open() override;
    // 0; -3 already closed; -7 the device did not close.
    int Close() override;
    // The running line only: -3 for the rate in use; -9 when refused.
    int SetBaudRate(std::uint32_t baud) override;
    // The rate of the EEPROM word: -10 unreadable or blank; -3 already in use;
    // -9 refused.
    int RestoreBaudRate() override;
    int Start() override;
    // Stores a changed RS-485 rate or parity of the master's new configuration
    // in the EEPROM and applies it.
    void AfterConfigurationWrite() override;

protected:
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override;

private:
    class Link;
    friend class UsbMasterProbe;

    // The EEPROM word: 0, or -10 when unreadable or not a usable rate.
    int ReadEepromWord(std::uint32_t& word) const;
};
