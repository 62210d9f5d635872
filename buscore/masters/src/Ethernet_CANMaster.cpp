/*
 * Drives a CAN converter reached over Ethernet. Ordinary requests go out as Modbus TCP and wait
 * for the answer with the matching transaction. Stream-function requests send nothing; they read
 * whatever records the converter has streamed. ProcessStepped keeps that stream from being dropped
 * while a data exchange diagnostician module runs. ExchangeStream sums each record's data bytes
 * per address and passes one record per address to the listener set by SetStreamListener.
 */
#include "buscore/masters/Ethernet_CANMaster.h"

#include <algorithm>
#include <map>

#include "buscore/modules/FunctionModule.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/PackageManagerEthernet_CAN.h"
#include "buscore/records/ResultCodes.h"
#include "buscore/records/Stopwatch.h"

namespace {

// Requests with this function are served by ExchangeStream from the stream and are never sent.
constexpr std::uint8_t kStreamFunction = 4;
// What a line diagnosis gives the converter to start its stream again.
constexpr double kStreamStartMs = 100;
// A CAN frame carries at most 8 data bytes, so a record never counts more than this.
constexpr std::size_t kMaxCanData = 8;

}  // namespace

CEthernet_CANMaster::CEthernet_CANMaster(EthLibContext* context, const EthLibDeviceId& id)
    : CEthernetMaster(context, id) {
    modbusManager_ = std::make_unique<CPackageManagerEthernet_CAN>();
    Start();
}

CEthernet_CANMaster::~CEthernet_CANMaster() {
    // The worker calls our virtuals: it must be gone before anything else.
    StopWorker();
    EndLink();
}

int CEthernet_CANMaster::Start() {
    StartEthernet();
    LogMaster(": начало работы");
    StartWorker();
    return Result::Done;
}

// The restart command goes to the converter's own id. Only a failed send is reported, not whether
// the converter actually restarted.
int CEthernet_CANMaster::RestartConverter() {
    const EthLibDeviceId& id = ConverterId();
    if (EthLibSendCommand(LibraryContext(), &id) != kEthLibOk)
        return Result::ConverterRestartFailed;
    LogMaster(": рестарт (UDP)");
    return Result::Done;
}

void CEthernet_CANMaster::SetStreamListener(StreamListener listener) {
    std::lock_guard lock(listenerMutex_);
    streamListener_ = std::move(listener);
}

// Repeated reports of the same state do nothing.
void CEthernet_CANMaster::ProcessStepped(std::uint8_t state) {
    if (state == seenState_)
        return;
    seenState_ = state;
    if (state == ProcessState::Running) {
        const int kind =
            WithRunningModule([](CFunctionModule& module) { return int{module.GetKind()}; });
        // For the diagnostician, the drop-stream flag is cleared so the records are kept, and the
        // converter gets kStreamStartMs to start sending. streamKept_ marks that the flag must be
        // set again once the process goes idle.
        if (kind == ModuleKind::DataExchangeDiagnostician) {
            EthLibClearFlags(LibraryContext(), &ConverterId(), kEthLibWantDropStream);
            streamKept_ = true;
            PauseUnlessStopped(kStreamStartMs);
        }
    } else if (state == ProcessState::Idle && streamKept_) {
        EthLibSetFlags(LibraryContext(), &ConverterId(), kEthLibWantDropStream);
        streamKept_ = false;
    }
}

int CEthernet_CANMaster::Exchange(CPackageManager& manager, const ExchangePackage& request,
                                  ExchangePackage& answer,
                                  modbus::diagnostic::CExchangeInfo& info) {
    if (request.function == kStreamFunction)
        return ExchangeStream(manager, request, answer, info);
    return ExchangeModbusTcp(manager, request, answer, info);
}

int CEthernet_CANMaster::ExchangeModbusTcp(CPackageManager& manager, const ExchangePackage& request,
                                           ExchangePackage& answer,
                                           modbus::diagnostic::CExchangeInfo& info) {
    std::uint8_t frame[CEthernetFramer::kBufferSize];
    std::size_t length = 0;
    const bool framed = BeginExchange(manager, request, answer, info, frame, length);
    // Every return goes through here, so info always ends with the result.
    const auto finish = [&](int decoded, int result, std::uint8_t kind) {
        answer.kind = kind;
        info.End(decoded, result, answer.dataLength);
        return result;
    };
    if (!framed || framer_.SendModbusTcp(link_, frame, length) != kEthLibOk)
        return finish(0, ExchangeResult::PortFailure, 0);

    manager.ClearReceived();
    CStopwatch watch;
    std::uint8_t payload[CEthernetFramer::kBufferSize];
    for (;;) {
        // Whatever the converter's own limit, a stop ends the wait at once.
        if (StopRequested())
            return finish(0, ExchangeResult::Stopped, 0);
        ClearPokes();
        if (framer_.PullModbusTcp(link_) < 0)
            return finish(0, ExchangeResult::PortFailure, 0);
        std::size_t n = 0;
        int next = CEthernetFramer::kOtherTransaction;
        while (next == CEthernetFramer::kOtherTransaction)  // stale answers are skipped
            next = framer_.NextModbusTcpFrame(payload, sizeof payload, n);
        if (next == CEthernetFramer::kBadFrame)
            return finish(0, ExchangeResult::PortFailure, 0);
        if (next == CEthernetFramer::kFrame) {
            manager.AppendReceived(payload, n);
            info.FirstByte(static_cast<std::uint32_t>(n));
            const int decoded = manager.Decode(answer);
            if (decoded == DecodeResult::Complete)
                return finish(decoded, ExchangeResult::Answered, request.kind);
            // An exception answer counts as no answer but still carries the request's kind.
            if (decoded == DecodeResult::ExceptionAnswer)
                return finish(0, ExchangeResult::NoAnswer, request.kind);
            // A whole frame that is no answer: nothing better comes for it.
            return finish(decoded, ExchangeResult::InvalidAnswer, 0);
        }
        const double elapsed = watch.ElapsedMs();
        // Past the limit, buffered bytes without a matching frame count as an invalid answer, and
        // an empty buffer counts as no answer.
        if (elapsed > kAnswerLimitMs) {
            const bool heard = framer_.Buffered() > 0;
            return finish(0, heard ? ExchangeResult::InvalidAnswer : ExchangeResult::NoAnswer, 0);
        }
        // The extra millisecond puts the next check past the limit, where elapsed > kAnswerLimitMs
        // holds. For example, with 400 ms elapsed of a 1000 ms limit, it waits up to 601 ms.
        if (WaitForLink(kAnswerLimitMs - elapsed + 1) < 0)
            return finish(0, ExchangeResult::PortFailure, 0);
    }
}

int CEthernet_CANMaster::ExchangeStream(CPackageManager& manager, const ExchangePackage& request,
                                        ExchangePackage& answer,
                                        modbus::diagnostic::CExchangeInfo& info) {
    // Nothing goes out: the answer is the request itself, at once, whatever
    // the stream holds.
    std::uint8_t frame[CEthernetFramer::kBufferSize];
    std::size_t length = 0;
    manager.SetRequest(request);
    // The request is encoded only for the length given to info. The frame buffer then receives
    // stream bytes.
    manager.Encode(frame, sizeof frame, length);
    manager.ClearReceived();
    answer = request;
    info.Begin(request.address, kStreamFunction, static_cast<std::uint32_t>(length));

    int waiting = 0;
    if (framer_.Waiting(link_, true, waiting) != kEthLibOk) {
        info.End(0, ExchangeResult::PortFailure, 0);
        return ExchangeResult::PortFailure;
    }
    // Whole records only: a record's rest stays for the next request.
    const std::size_t whole =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(waiting, 0)), sizeof frame) /
        kStreamRecordSize * kStreamRecordSize;
    std::size_t got = 0;
    // A read happens only when at least one whole record waits. With 2.5 records' worth waiting,
    // exactly two are read.
    if (whole > 0 && framer_.ReceiveRaw(link_, true, frame, whole, got) != kEthLibOk) {
        info.End(0, ExchangeResult::PortFailure, 0);
        return ExchangeResult::PortFailure;
    }
    std::map<std::uint8_t, std::uint32_t> totals;
    // Each record adds its data length, read little-endian from its third and fourth bytes and
    // capped at kMaxCanData, to its address. The address is the low six bits of the record's first
    // byte.
    for (std::size_t at = 0; at + kStreamRecordSize <= got; at += kStreamRecordSize) {
        const std::uint8_t address = frame[at] & 0x3F;
        const std::size_t bytes = static_cast<std::size_t>(frame[at + 2] | frame[at + 3] << 8);
        totals[address] += static_cast<std::uint32_t>(std::min(bytes, kMaxCanData));
    }
    {
        // Calls happen under listenerMutex_, so SetStreamListener cannot swap the listener
        // mid-loop. Addresses come in rising order from the map.
        std::lock_guard lock(listenerMutex_);
        if (streamListener_) {
            for (const auto& [address, total] : totals) {
                modbus::diagnostic::CExchangeInfo record;
                record.Begin(address, kStreamFunction, 0);
                record.FirstByte(total);
                record.End(0, ExchangeResult::Answered, static_cast<std::uint16_t>(total));
                streamListener_(record);
            }
        }
    }
    info.End(0, ExchangeResult::Answered, answer.dataLength);
    return ExchangeResult::Answered;
}
