/*
 * Drives a USB-to-CAN converter reached through an FTDI SPI channel, moving one fixed-size block
 * each way per request. Open picks the first unopened high-speed channel whose description holds
 * kDescriptionText and whose serial matches this master. It then configures SPI, clears the GPIO
 * lines and pulses the reset line before marking the link up. An exchange encodes the request with
 * the package manager, writes it as a sealed block, polls the ready GPIO line, then reads one
 * block back for the manager to decode. The block channel stamps a running counter into every
 * block it writes.
 */
#include "buscore/masters/USB_CANMaster.h"

#include "buscore/ftdi/DeviceListRecord.h"
#include "buscore/ftdi/FtdiLibraries.h"
#include "buscore/records/PackageManagerUSB_CAN.h"
#include "buscore/records/ResultCodes.h"
#include "buscore/records/Stopwatch.h"
#include "velkor/platform/clock.h"

namespace {

using velkor::platform::SleepMs;

// Pause before, between and after the two reset-line writes in ResetPulse, so a full pulse lasts
// about 30 ms.
constexpr double kPulseStepMs = 10;

}  // namespace

// A short transfer becomes FailedToWriteDevice, so callers see Ok only when all UsbCanBlock::kSize
// bytes went out.
FT_STATUS CUsbCanBlockChannel::WriteBlock(FT_HANDLE handle, std::size_t n,
                                          const std::uint8_t* payload) {
    // The counter is post-incremented here, before the write, so it advances even when the write
    // fails.
    UsbCanBlock::Build(write_.data(), counter_++, payload, n);
    std::uint32_t transferred = 0;
    const FT_STATUS s = ftdi::SPI_Write(handle, write_.data(), UsbCanBlock::kSize, &transferred, 2);
    if (s != FtStatus::Ok)
        return s;
    return transferred < UsbCanBlock::kSize ? FtStatus::FailedToWriteDevice : FtStatus::Ok;
}

// n is zeroed first, so every failure leaves it 0. out must hold kMaxPayload bytes, since Parse
// accepts any length up to that.
FT_STATUS CUsbCanBlockChannel::ReadBlock(FT_HANDLE handle, std::uint16_t& n, std::uint8_t* out) {
    n = 0;
    std::uint32_t transferred = 0;
    if (const FT_STATUS s =
            ftdi::SPI_Read(handle, read_.data(), UsbCanBlock::kSize, &transferred, 2);
        s != FtStatus::Ok)
        return s;
    UsbCanBlock::View view;
    // A short read, or a block whose marker, CRC or length Parse rejects, is reported as IoError.
    if (transferred < UsbCanBlock::kSize || !UsbCanBlock::Parse(read_.data(), view))
        return FtStatus::IoError;
    n = view.length;
    std::copy(view.payload, view.payload + view.length, out);
    return FtStatus::Ok;
}

// Polls the GPIO lines with no pause between reads until kReadyLine is set. A failed GPIO read is
// returned as it is. Once more than kReadyLimitMs have passed, or stop returns true, the result is
// IoError, so the caller must ask its stop condition again to tell the two cases apart.
FT_STATUS CUsbCanBlockChannel::WaitReady(FT_HANDLE handle, const std::function<bool()>& stop) {
    CStopwatch waited;
    for (;;) {
        std::uint8_t lines = 0;
        if (const FT_STATUS s = ftdi::FT_ReadGPIO(handle, &lines); s != FtStatus::Ok)
            return s;
        if ((lines & kReadyLine) != 0)
            return FtStatus::Ok;
        if (waited.ElapsedMs() > kReadyLimitMs || stop())
            return FtStatus::IoError;
    }
}

// Sets kResetLine, then clears it. If setting fails it returns at once. Otherwise the status of
// the clearing write is returned, after the last pause.
FT_STATUS CUsbCanBlockChannel::ResetPulse(FT_HANDLE handle) {
    SleepMs(kPulseStepMs);
    if (const FT_STATUS s = ftdi::FT_WriteGPIO(handle, kResetLine, kResetLine); s != FtStatus::Ok)
        return s;
    SleepMs(kPulseStepMs);
    const FT_STATUS s = ftdi::FT_WriteGPIO(handle, kResetLine, 0);
    SleepMs(kPulseStepMs);
    return s;
}

// Start launches the worker here, so the type and the package manager must be in place before it.
CUSB_CANMaster::CUSB_CANMaster(const FT_DEVICE_LIST_INFO_NODE& record) : CUSBMaster(record) {
    identity_.type = kDeviceType;
    modbusManager_ = std::make_unique<CPackageManagerUSB_CAN>();
    Start();
}

CUSB_CANMaster::~CUSB_CANMaster() {
    // The worker calls our virtuals: it must be gone before anything else.
    Shutdown();
}

int CUSB_CANMaster::Start() {
    LogMaster(": начало работы");
    StartWorker();
    return Result::Done;
}

// Returns SameStateOrAbsent without touching the hardware unless the master is Deactivated. The
// loop stops at the first channel that passes every test; without a match, index ends equal to
// channels.
int CUSB_CANMaster::Open() {
    if (GetActivationState() != ActivationState::Deactivated)
        return Result::SameStateOrAbsent;
    std::uint32_t channels = 0;
    if (ftdi::SPI_GetNumChannels(&channels) != FtStatus::Ok || channels == 0)
        return Result::LinkOpenFailed;
    std::uint32_t index = 0;
    for (; index < channels; ++index) {
        FT_DEVICE_LIST_INFO_NODE r{};
        if (ftdi::SPI_GetChannelInfo(index, &r) != FtStatus::Ok || ftdi::IsOpen(r) ||
            !ftdi::IsHighSpeed(r) || !ftdi::DescriptionContains(r, kDescriptionText) ||
            ftdi::SerialNumberOf(r) != identity_.serial)
            continue;
        break;
    }
    if (index == channels)
        return Result::LinkOpenFailed;
    FT_HANDLE handle = nullptr;
    if (ftdi::SPI_OpenChannel(index, &handle) != FtStatus::Ok || handle == nullptr)
        return Result::LinkOpenFailed;
    ChannelConfig config{};
    config.ClockRate = kClockRate;
    config.LatencyTimer = 1;
    config.configOptions = kConfigOptions;
    config.Pin = 0;
    // On any setup failure the channel is closed again, so a later Open can find it unopened.
    if (ftdi::SPI_InitChannel(handle, &config) != FtStatus::Ok ||
        ftdi::FT_WriteGPIO(handle, 0, 0) != FtStatus::Ok ||
        CUsbCanBlockChannel::ResetPulse(handle) != FtStatus::Ok) {
        ftdi::SPI_CloseChannel(handle);
        return Result::LinkOpenFailed;
    }
    // The handle is stored only after setup succeeds, so a failed Open leaves none behind.
    SetHandle(handle);
    LinkUp();
    SetActivationState(ActivationState::Activated);
    return Result::Done;
}

int CUSB_CANMaster::Close() {
    return CloseLink([this] {
        return ftdi::SPI_CloseChannel(Handle()) == FtStatus::Ok ? Result::Done
                                                                : Result::LinkCloseFailed;
    });
}

int CUSB_CANMaster::Exchange(CPackageManager& manager, const ExchangePackage& request,
                             ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info) {
    BeginExchange();
    return EndExchange(ExchangeBlocks(manager, request, answer, info));
}

int CUSB_CANMaster::ExchangeBlocks(CPackageManager& manager, const ExchangePackage& request,
                                   ExchangePackage& answer,
                                   modbus::diagnostic::CExchangeInfo& info) {
    // One buffer of block-payload size carries both the encoded request and the reply payload.
    std::uint8_t frame[UsbCanBlock::kMaxPayload];
    std::size_t length = 0;
    manager.SetRequest(request);
    const int encoded = manager.Encode(frame, sizeof frame, length);
    info.Begin(request.address, request.function, static_cast<std::uint32_t>(length));
    answer.Clear();
    answer.reg = request.reg;
    const auto fail = [&](int result, int decoded = 0) {
        answer.kind = 0;
        info.End(decoded, result, answer.dataLength);
        return result;
    };
    // A request that cannot be framed is never sent in part.
    if (encoded < 0 || LinkClosing())
        return fail(ExchangeResult::PortFailure);
    const FT_HANDLE handle = Handle();
    if (channel_.WriteBlock(handle, length, frame) != FtStatus::Ok)
        return fail(ExchangeResult::PortFailure);

    // Received data is cleared before waiting, so ReceivedCount reflects only this exchange.
    manager.ClearReceived();
    if (CUsbCanBlockChannel::WaitReady(
            handle, [this] { return StopRequested() || LinkClosing(); }) != FtStatus::Ok) {
        // Stopped or closing: the wait was cut short, the converter is not at fault.
        if (StopRequested() || LinkClosing())
            return fail(ExchangeResult::Stopped);
        // A converter pulled out answers no call at all: that is no silent address.
        if (!ConverterPresent())
            return fail(ExchangeResult::PortFailure);
        // The result is InvalidAnswer if the manager already holds received bytes, otherwise
        // NoAnswer.
        const int result =
            manager.ReceivedCount() > 0 ? ExchangeResult::InvalidAnswer : ExchangeResult::NoAnswer;
        // The converter is reset before the next exchange; the pulse's own status is ignored.
        CUsbCanBlockChannel::ResetPulse(handle);
        return fail(result);
    }
    std::uint16_t n = 0;
    if (channel_.ReadBlock(handle, n, frame) != FtStatus::Ok)
        return fail(ExchangeResult::PortFailure);
    manager.AppendReceived(frame, n);
    // Only a non-empty reply is recorded as a first byte.
    if (n > 0)
        info.FirstByte(n);
    int decoded = manager.Decode(answer);
    int result = ExchangeResult::Answered;
    // An IsEcho result of 0 overrides whatever Decode returned.
    if (manager.IsEcho() == 0) {
        // The converter hands the request back when nothing answered it.
        decoded = 0;
        result = ExchangeResult::NoAnswer;
        answer.kind = 0;
    } else if (decoded == DecodeResult::Complete) {
        answer.kind = request.kind;
    } else {
        result = ExchangeResult::InvalidAnswer;
        answer.kind = 0;
    }
    info.End(decoded, result, answer.dataLength);
    return result;
}
