#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "buscore/masters/CANMaster.h"
#include "buscore/masters/USBMaster.h"
#include "buscore/masters/UsbCanBlock.h"

// The block channel of a USB-CAN line: the counter of the blocks written and
// the two transfer buffers. Its routines return FTDI statuses.
class CUsbCanBlockChannel {
public:
    static constexpr std::uint8_t kReadyLine = 0x04;  // GPIO line 2, input
    static constexpr std::uint8_t kResetLine = 0x20;  // GPIO line 5, output
    static constexpr double kReadyLimitMs = 20000;

    // The next block (this counter value) with `n` payload bytes; 10 when
    // fewer than a whole block went out.
    FT_STATUS WriteBlock(FT_HANDLE handle, std::size_t n, const std::uint8_t* payload);
    // One block; 4 when short, of a wrong marker or CRC, or longer than 2048
    // bytes of payload. `out` takes up to 2048 bytes.
    FT_STATUS ReadBlock(FT_HANDLE handle, std::uint16_t& n, std::uint8_t* out);
    // Reads the ready line without pause until it is 1; 4 after 20000 ms or
    // when `stop` says so (the line is closing, the worker ends).
    static FT_STATUS WaitReady(FT_HANDLE handle, const std::function<bool()>& stop);
    // Line 5 high for 10 ms, then low, with 10 ms before and after.
    static FT_STATUS ResetPulse(FT_HANDLE handle);

    std::uint32_t Counter() const { return counter_; }

private:
    std::uint32_t counter_ = 0;
    std::array<std::uint8_t, UsbCanBlock::kSize> write_{};
    std::array<std::uint8_t, UsbCanBlock::kSize> read_{};
};

// The master of a CAN line behind a USB-CAN converter: an FTDI chip in SPI
// mode exchanging fixed 2112-byte blocks with the converter's processor, which
// raises GPIO line 2 when its answer block is ready and restarts on a pulse of
// line 5. Final: the worker starts in the constructor.
class CUSB_CANMaster final : public CUSBMaster, public CCANMaster {
public:
    static constexpr std::int32_t kDeviceType = 6;
    static constexpr const char* kDescriptionText = "kivn104";
    static constexpr std::uint32_t kClockRate = 30'000'000;
    static constexpr std::uint32_t kConfigOptions = 0x22;  // mode 2, CS on DBUS3, active low

    explicit CUSB_CANMaster(const FT_DEVICE_LIST_INFO_NODE& record);
    ~CUSB_CANMaster() override;

    // 0; -3 not deactivated; -6 no such channel, it is open elsewhere, or its
    // set-up failed.
    int Open() override;
    // 0; -3 already closed; -7 the channel did not close.
    int Close() override;
    int Start() override;

protected:
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override;

private:
    friend class UsbMasterProbe;

    int ExchangeBlocks(CPackageManager& manager, const ExchangePackage& request,
                       ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info);

    // Used by the worker only.
    CUsbCanBlockChannel channel_;
};
