#include "buscore/masters/Ethernet_RS485Master.h"

#include <algorithm>
#include <vector>

#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/PackageManagerRS485TCP.h"
#include "buscore/records/ResultCodes.h"
#include "buscore/records/Stopwatch.h"

namespace {

// Silence that ends an answer behind a converter: the line's gap plus what the
// network and the converter's own buffering may add.
constexpr double kNetworkSilenceMs = 1000;

}  // namespace

CEthernet_RS485Master::CEthernet_RS485Master(EthLibContext* context, const EthLibDeviceId& id)
    : CEthernetMaster(context, id) {
    Start();
}

CEthernet_RS485Master::~CEthernet_RS485Master() {
    // The worker calls our virtuals: it must be gone before anything else.
    StopWorker();
    EndLink();
}

bool CEthernet_RS485Master::IsGateway(std::uint64_t serial) {
    const auto low = static_cast<std::uint32_t>(serial);
    return low >= 0x31800000u && low <= 0x3180FFFFu;
}

int CEthernet_RS485Master::Start() {
    StartEthernet();
    CRS485Master::Start();
    if (IsGateway(identity_.serial)) {
        modbusManager_ = std::make_unique<CPackageManagerRS485TCP>();
        framing_ = kFramingModbusTcp;
    } else {
        modbusManager_ = std::make_unique<CPackageManagerRS485RTU>();
        framing_ = kFramingRawRtu;
    }
    LogMaster(": начало работы");
    StartWorker();
    return Result::Done;
}

void CEthernet_RS485Master::SetActivationState(std::uint8_t state) {
    // The line's settings are in place before the worker may exchange.
    if (state == ActivationState::Activated)
        TakeSerialParams();
    CEthernetMaster::SetActivationState(state);
}

void CEthernet_RS485Master::TakeSerialParams() {
    int baud = 0;
    int parity = 0;
    if (EthLibGetSerialParams(LibraryContext(), &ConverterId(), &baud, &parity) != kEthLibOk)
        return;
    std::lock_guard lock(slaveMutex_);
    // Converters found over KDCP report no rate: a known one stays.
    const std::uint32_t newBaud = baud > 0 ? static_cast<std::uint32_t>(baud) : GetBaudRate();
    // The serial MIB counts 1 none, 2 odd, 3 even; anything else is not learned.
    const std::uint8_t newParity =
        parity >= 1 && parity <= 3 ? static_cast<std::uint8_t>(parity - 1) : parity_;
    if (newBaud != GetBaudRate() || newParity != parity_)
        SetLineSettings(newBaud, newParity);
}

int CEthernet_RS485Master::Exchange(CPackageManager& manager, const ExchangePackage& request,
                                    ExchangePackage& answer,
                                    modbus::diagnostic::CExchangeInfo& info) {
    std::uint8_t frame[CEthernetFramer::kBufferSize];
    std::size_t length = 0;
    const bool framed = BeginExchange(manager, request, answer, info, frame, length);
    // `refused`: an exception answer, which reaches the module with its kind.
    const auto finish = [&](int decoded, int result, bool refused = false) {
        switch (result) {
            case ExchangeResult::Answered:
                answer.kind = request.kind;
                break;
            case ExchangeResult::NoAnswer:
            case ExchangeResult::InvalidAnswer:
                answer.kind = refused || request.keepKind ? request.kind : 0;
                break;
            default:
                answer.kind = 0;
                break;
        }
        info.End(decoded, result, answer.dataLength);
        return result;
    };

    // A request that cannot be framed is never sent in part.
    if (!framed)
        return finish(0, ExchangeResult::PortFailure);
    const bool raw = framing_ == kFramingRawRtu;
    int sent = kEthLibOk;
    if (raw) {
        // What came after the last exchange ended is no part of this answer.
        sent = framer_.DropWaiting(link_);
        if (sent == kEthLibOk)
            sent = framer_.SendRaw(link_, frame, length);
    } else {
        sent = framer_.SendModbusTcp(link_, frame, length);
    }
    if (sent != kEthLibOk)
        return finish(0, ExchangeResult::PortFailure);

    // Listen once the request and the answer's data may have crossed the line.
    if (!PauseUnlessStopped(TransmitTimeMs(length + 2u * request.count)))
        return finish(0, ExchangeResult::Stopped);

    manager.ClearReceived();
    const double silenceLimit = SilentIntervalMs() + kNetworkSilenceMs;
    const double answerLimit = request.answerTimeout;
    // A converter that never falls silent is cut off here.
    const double hardLimit =
        answerLimit + silenceLimit + TransmitTimeMs(CPackageManager::kMaxFrameSize);
    CEchoFilter echo;
    if (raw)
        echo.Expect(frame, length);
    CStopwatch silence;
    CStopwatch answerTime;
    std::uint8_t in[CEthernetFramer::kBufferSize];
    std::vector<std::uint8_t> bytes;
    int decoded = 0;
    // The end by the time limits: bytes came but made no answer, or none came.
    const auto timedOut = [&] {
        const bool heard = manager.ReceivedCount() > 0 || echo.Held() > 0;
        return finish(heard ? decoded : 0,
                      heard ? ExchangeResult::InvalidAnswer : ExchangeResult::NoAnswer);
    };
    for (;;) {
        if (StopRequested())
            return finish(decoded, ExchangeResult::Stopped);
        // However much keeps coming, the exchange ends here.
        if (answerTime.ElapsedMs() > hardLimit)
            return timedOut();
        ClearPokes();
        bytes.clear();
        int pulled = 0;
        if (raw) {
            int waiting = 0;
            if (framer_.Waiting(link_, false, waiting) != kEthLibOk)
                return finish(decoded, ExchangeResult::PortFailure);
            if (waiting > 0) {
                std::size_t got = 0;
                if (framer_.ReceiveRaw(link_, false, in, sizeof in, got) != kEthLibOk)
                    return finish(decoded, ExchangeResult::PortFailure);
                pulled = static_cast<int>(got);
                echo.Feed(in, got, bytes);
            }
        } else {
            pulled = framer_.PullModbusTcp(link_);
            if (pulled < 0)
                return finish(decoded, ExchangeResult::PortFailure);
            std::size_t n = 0;
            int next = CEthernetFramer::kOtherTransaction;
            while (next == CEthernetFramer::kOtherTransaction)
                next = framer_.NextModbusTcpFrame(in, sizeof in, n);
            if (next == CEthernetFramer::kBadFrame)
                return finish(decoded, ExchangeResult::PortFailure);
            if (next == CEthernetFramer::kFrame)
                bytes.assign(in, in + n);
        }
        if (pulled > 0)
            silence.Restart();
        if (!bytes.empty()) {
            info.FirstByte(static_cast<std::uint32_t>(bytes.size()));
            // No valid frame is longer than the largest one; the rest is unseen.
            const std::size_t room =
                CPackageManager::kMaxFrameSize -
                std::min(manager.ReceivedCount(), CPackageManager::kMaxFrameSize);
            if (room > 0) {
                manager.AppendReceived(bytes.data(), std::min(room, bytes.size()));
                decoded = manager.Decode(answer);
            }
            if (decoded == DecodeResult::Complete || decoded == DecodeResult::ExceptionAnswer) {
                // The line's gap before the next request.
                PauseUnlessStopped(SilentIntervalMs());
                if (decoded == DecodeResult::Complete)
                    return finish(decoded, ExchangeResult::Answered);
                // The device refused: the module learns it from the answer.
                return finish(0, ExchangeResult::NoAnswer, true);
            }
            continue;
        }
        if (pulled > 0)
            continue;  // only echo so far: look again at once
        const double elapsed = answerTime.ElapsedMs();
        const double quiet = silence.ElapsedMs();
        if (quiet > silenceLimit && elapsed > answerLimit)
            return timedOut();
        const double until =
            std::min(std::max(silenceLimit - quiet, answerLimit - elapsed), hardLimit - elapsed);
        if (WaitForLink(std::max(until, 0.0) + 1) < 0)
            return finish(decoded, ExchangeResult::PortFailure);
    }
}
