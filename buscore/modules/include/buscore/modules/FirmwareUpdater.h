#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "buscore/modules/FirmwareFile.h"
#include "buscore/modules/ModbusFunctionModule.h"

// Updates the firmware of the given devices one after the other: finds the
// device's file in the update folder, erases the program flash (function 66),
// then writes the image in 128-byte blocks (67) and reads each block back (68)
// to compare it. A read-back that differs starts the device over from the
// erase. A device at bus address 1 goes last.
//
// Every device starts with result 1 ("not updated") and ends with one of the
// result codes below; a failed exchange is retried, at most five times in a
// row, and a device whose blocks keep reading back different is given up after
// as many restarts. The answer of a write or read-back is waited for up to 1 s,
// the erase's up to 20 s. A device given up on after a failed exchange is
// logged as one whose update can be repeated. An interrupted update logs
// the result of every device it did not end.
class CFirmwareUpdater : public CModbusFunctionModule {
public:
    enum ResultCode : std::uint8_t {
        Updated = 0,
        NotUpdated = 1,
        NoFolder = 2,
        NoFile = 3,
        DamagedFile = 4,
        OtherBoardVersion = 5,
        ExchangeFailed = 6,
        EraseFailed = 7,
        WriteFailed = 8,
        CompareFailed = 9,
        ReadFailed = 10,
    };
    static constexpr std::uint32_t kFlashBase = 0x20070000;
    static constexpr std::uint32_t kFlashEnd = kFlashBase + CFirmwareFile::kImageSize;
    static constexpr std::uint32_t kBlock = 128;
    static constexpr int kMaxRestarts = 5;

    // The user's text of a result code; empty for a code outside 0..10.
    static const char* ResultText(int code);

    CFirmwareUpdater(const std::vector<CModbusDevice*>& devices, std::string folder);
    ~CFirmwareUpdater() override = default;

    int FillRequest(ExchangePackage& package) override;
    void OnResponse(const ExchangePackage& answer) override;
    // Each device not yet ended gets its result line: the one being written
    // is told to be updated again once its erase went out.
    void EndInterrupted() override;
    void FillSlave(CModbusSlave&) override {}
    void ApplyResult(CModbusDevice& device) override;
    void BeginDevice() override;
    void EndDevice() override;
    int GetProgress() override;
    int GetDeviceProgress(const DeviceIdentity& identity) override;

private:
    void PrepareErase();
    void PrepareWrite();
    void PrepareReadBack();
    void SetResult(std::uint8_t code);
    // Position of the current entry in the table; the table's size once done.
    std::size_t CurrentIndex() const;
    // The share of the current device's flash written, 0..1.
    double FlashShare() const;

    std::string folder_;
    std::unique_ptr<CFirmwareFile> file_;
    std::map<std::uint8_t, std::uint8_t> results_;
    std::atomic<std::uint32_t> flashAddress_{kFlashBase};
    int restarts_ = 0;
    // An erase went out to the current device: its program may be gone.
    bool flashTouched_ = false;
};
