/*
 * Drives an RS-485 line through an FTDI converter opened with D2XX byte calls. Line speed and
 * parity are kept as one 32-bit word in the first four bytes of the converter's EEPROM user area.
 * Open finds the matching unopened device that is not high-speed and applies the EEPROM word to
 * it. It then sets timeouts, latency and USB buffers, and purges both directions. Exchanges run
 * the shared RS-485 protocol through a Link adapter over the handle. After a configuration write,
 * the new RS-485 settings are stored in the EEPROM and applied to the open line.
 */
#include "buscore/masters/USB_RS485Master.h"

#include <array>
#include <climits>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/ftdi/DeviceListRecord.h"
#include "buscore/ftdi/FtdiLibraries.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/ResultCodes.h"

namespace {

// The lowest bit of the EEPROM word is the parity, 1 for odd and 0 for none; the rest is the baud
// rate, so stored rates are even. Word 19201 means 19200 baud, odd parity.
constexpr std::uint32_t kParityBit = 1;

// Both bounds are inclusive.
bool UsableRate(std::uint32_t baud) {
    return baud >= CUSB_RS485Master::kMinBaudRate && baud <= CUSB_RS485Master::kMaxBaudRate;
}

}  // namespace

// The converter as the RS-485 exchange sees it; refuses every call while the
// line is being closed.
class CUSB_RS485Master::Link final : public IByteLink {
public:
    // Holds a reference to the master, so a Link must not outlive it; Exchange keeps each one
    // local to a single call.
    explicit Link(CUSB_RS485Master& master) : master_(master) {}

    // Returns -1 while the link is closing, for sizes beyond 32 bits, or on a failed write.
    // Otherwise it returns the count written, clamped to INT_MAX to fit the int result.
    int Write(const std::uint8_t* data, std::size_t n) override {
        std::uint32_t written = 0;
        if (master_.LinkClosing() || n > UINT32_MAX ||
            ftdi::FT_Write(master_.Handle(), data, static_cast<std::uint32_t>(n), &written) !=
                FtStatus::Ok)
            return -1;
        return static_cast<int>(std::min<std::uint32_t>(written, INT_MAX));
    }
    // Returns the number of bytes waiting in the receive queue, clamped to INT_MAX, or -1 while
    // closing or on a driver error.
    int Available() override {
        std::uint32_t rx = 0, tx = 0, event = 0;
        if (master_.LinkClosing() ||
            ftdi::FT_GetStatus(master_.Handle(), &rx, &tx, &event) != FtStatus::Ok)
            return -1;
        return static_cast<int>(std::min<std::uint32_t>(rx, INT_MAX));
    }
    // At most INT_MAX bytes are requested, so a larger n is read only in part. The count returned
    // never exceeds the request.
    int Read(std::uint8_t* data, std::size_t n) override {
        std::uint32_t got = 0;
        const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(n, INT_MAX));
        if (master_.LinkClosing() ||
            ftdi::FT_Read(master_.Handle(), data, want, &got) != FtStatus::Ok)
            return -1;
        return static_cast<int>(std::min(got, want));
    }

private:
    CUSB_RS485Master& master_;
};

CUSB_RS485Master::CUSB_RS485Master(const FT_DEVICE_LIST_INFO_NODE& record) : CUSBMaster(record) {
    identity_.type = kDeviceType;
    modbusManager_ = std::make_unique<CPackageManagerRS485RTU>();
    Start();
}

CUSB_RS485Master::~CUSB_RS485Master() {
    // The worker calls our virtuals: it must be gone before anything else.
    Shutdown();
}

// The RS-485 base is started before the worker.
int CUSB_RS485Master::Start() {
    CRS485Master::Start();
    LogMaster(": начало работы");
    StartWorker();
    return Result::Done;
}

// word is zeroed first, so any failure leaves 0. Only bytes 0-3 are used, low byte first: bytes 01
// 4B 00 00 give 0x4B01 = 19201, which is 19200 baud with odd parity. A baud part outside
// kMinBaudRate..kMaxBaudRate counts as a failed read.
int CUSB_RS485Master::ReadEepromWord(std::uint32_t& word) const {
    word = 0;
    std::array<std::uint8_t, ftdi::kUserAreaBytes> bytes{};
    std::uint32_t read = 0;
    if (ftdi::FT_EE_UARead(Handle(), bytes.data(), ftdi::kUserAreaBytes, &read) != FtStatus::Ok ||
        read < ftdi::kUserAreaBytes)
        return Result::EepromReadFailed;
    const std::uint32_t value =
        static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
        (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    if (!UsableRate(value & ~kParityBit))
        return Result::EepromReadFailed;
    word = value;
    return Result::Done;
}

// Reads the EEPROM on every call rather than returning baudRate_; it returns 0 when the word
// cannot be read.
std::uint32_t CUSB_RS485Master::GetBaudRate() const {
    std::uint32_t word = 0;
    return ReadEepromWord(word) == Result::Done ? word & ~kParityBit : 0;
}

// Unlike the CAN master, this Open excludes high-speed devices. The device's position in the list
// is the index passed to FT_Open.
int CUSB_RS485Master::Open() {
    if (GetActivationState() != ActivationState::Deactivated)
        return Result::SameStateOrAbsent;
    std::vector<FT_DEVICE_LIST_INFO_NODE> list;
    if (ftdi::ReadDeviceList(list) != FtStatus::Ok || list.empty())
        return Result::LinkOpenFailed;
    std::size_t index = 0;
    for (; index < list.size(); ++index) {
        const FT_DEVICE_LIST_INFO_NODE& r = list[index];
        if (!ftdi::IsOpen(r) && !ftdi::IsHighSpeed(r) &&
            ftdi::DescriptionContains(r, kDescriptionText) &&
            ftdi::SerialNumberOf(r) == identity_.serial)
            break;
    }
    if (index == list.size())
        return Result::LinkOpenFailed;
    FT_HANDLE handle = nullptr;
    if (ftdi::FT_Open(static_cast<std::int32_t>(index), &handle) != FtStatus::Ok ||
        handle == nullptr)
        return Result::LinkOpenFailed;
    // The handle is stored before the EEPROM read because ReadEepromWord uses Handle(); fail
    // therefore closes it and clears it again.
    SetHandle(handle);

    const auto fail = [&] {
        ftdi::FT_Close(handle);
        SetHandle(nullptr);
        return Result::LinkOpenFailed;
    };
    std::uint32_t word = 0;
    if (ReadEepromWord(word) != Result::Done) {
        LogMaster(": скорость линии в EEPROM конвертера не прочитана или не задана");
        return fail();
    }
    const std::uint32_t baud = word & ~kParityBit;
    const auto parity = static_cast<std::uint8_t>(word & kParityBit);
    // Sets 8 data bits, with 0 as the stop-bits argument, and the parity bit taken from the word.
    if (ftdi::FT_SetBaudRate(handle, baud) != FtStatus::Ok ||
        ftdi::FT_SetDataCharacteristics(handle, 8, 0, parity) != FtStatus::Ok)
        return fail();
    // The line settings are recorded only after the driver has accepted them.
    SetLineSettings(baud, parity);
    // Read timeout 1 ms, write timeout 1000 ms and latency 1 ms. The purges drop any bytes left
    // from before the open.
    if (ftdi::FT_SetTimeouts(handle, 1, 1000) != FtStatus::Ok ||
        ftdi::FT_SetLatencyTimer(handle, 1) != FtStatus::Ok ||
        ftdi::FT_SetUSBParameters(handle, 4096, 4096) != FtStatus::Ok ||
        ftdi::FT_Purge(handle, FT_PURGE_RX) != FtStatus::Ok ||
        ftdi::FT_Purge(handle, FT_PURGE_TX) != FtStatus::Ok)
        return fail();
    LinkUp();
    SetActivationState(ActivationState::Activated);
    return Result::Done;
}

int CUSB_RS485Master::Close() {
    return CloseLink([this] {
        const FT_STATUS closed = ftdi::FT_Close(Handle());
        // The recorded settings are cleared whether or not FT_Close succeeds.
        SetLineSettings(0, 255);
        return closed == FtStatus::Ok ? Result::Done : Result::LinkCloseFailed;
    });
}

// An equal rate returns SameStateOrAbsent with no driver call. baudRate_ takes the new value
// before the driver call, whatever its outcome.
int CUSB_RS485Master::SetBaudRate(std::uint32_t baud) {
    if (baud == baudRate_)
        return Result::SameStateOrAbsent;
    baudRate_ = baud;
    return ftdi::FT_SetBaudRate(Handle(), baud) == FtStatus::Ok ? Result::Done
                                                                : Result::BaudRateFailed;
}

// Reapplies only the EEPROM baud rate; parity is left as it is.
int CUSB_RS485Master::RestoreBaudRate() {
    std::uint32_t word = 0;
    if (ReadEepromWord(word) != Result::Done)
        return Result::EepromReadFailed;
    const std::uint32_t baud = word & ~kParityBit;
    if (baud == baudRate_)
        return Result::SameStateOrAbsent;
    baudRate_ = baud;
    return ftdi::FT_SetBaudRate(Handle(), baud) == FtStatus::Ok ? Result::Done
                                                                : Result::BaudRateFailed;
}

// Takes newConfiguration_ under slaveMutex_ and clears it, so each written configuration is
// handled once. It does nothing if either configuration is empty. Everything after the block runs
// outside the lock.
void CUSB_RS485Master::AfterConfigurationWrite() {
    ConfigurationImage fresh;
    {
        std::lock_guard lock(slaveMutex_);
        if (configuration_.empty() || newConfiguration_.empty())
            return;
        fresh = std::move(newConfiguration_);
        newConfiguration_.clear();
    }
    std::array<std::uint16_t, 10> rs485{};
    if (FindRs485InterfaceStructure(fresh, rs485) < 0)
        return;
    // Words 4-5 hold the baud rate and words 6-7 the parity, low word first: rs485[4] = 0x4B00 and
    // rs485[5] = 0 give 19200.
    const std::uint32_t baud = rs485[4] | (static_cast<std::uint32_t>(rs485[5]) << 16);
    const std::uint32_t parity = rs485[6] | (static_cast<std::uint32_t>(rs485[7]) << 16);
    // The word holds no parity but none and odd.
    if (!UsableRate(baud) || (baud & kParityBit) != 0 || parity > 1) {
        LogMaster(": скорость " + std::to_string(baud) + " и чётность " + std::to_string(parity) +
                  " не могут быть записаны в EEPROM конвертера");
        return;
    }
    const std::uint32_t word = baud | parity;
    std::uint32_t stored = 0;
    // An unreadable word is rewritten: the configuration is what the user wants.
    if (ReadEepromWord(stored) == Result::Done && stored == word)
        return;
    // Bytes are stored low byte first, matching the order ReadEepromWord expects.
    const std::array<std::uint8_t, ftdi::kUserAreaBytes> bytes = {
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    if (const FT_STATUS s = ftdi::FT_EE_UAWrite(Handle(), bytes.data(), ftdi::kUserAreaBytes);
        s != FtStatus::Ok) {
        LogMaster(": ошибка записи скорости в EEPROM конвертера, код " + std::to_string(s));
        return;
    }
    LogMaster(": в EEPROM конвертера записана скорость " + std::to_string(baud) +
              (parity != 0 ? ", контроль нечётности" : ", без контроля чётности"));
    // SameStateOrAbsent just means the line already ran at the stored rate.
    const int restored = RestoreBaudRate();
    if (restored != Result::Done && restored != Result::SameStateOrAbsent)
        LogMaster(": скорость из EEPROM не применена, код " + std::to_string(restored));
    // parity_ changes only when the driver accepts the new setting.
    if (static_cast<std::uint8_t>(parity) != parity_) {
        if (ftdi::FT_SetDataCharacteristics(Handle(), 8, 0, static_cast<std::uint8_t>(parity)) ==
            FtStatus::Ok)
            parity_ = static_cast<std::uint8_t>(parity);
        else
            LogMaster(": чётность из EEPROM не применена");
    }
}

int CUSB_RS485Master::Exchange(CPackageManager& manager, const ExchangePackage& request,
                               ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info) {
    BeginExchange();
    Link link(*this);
    return EndExchange(ExchangeOverLink(link, manager, request, answer, info));
}
