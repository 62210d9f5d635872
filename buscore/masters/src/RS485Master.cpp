#include "buscore/masters/RS485Master.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/ResultCodes.h"
#include "buscore/records/Stopwatch.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace {

using velkor::platform::SleepMs;

constexpr double kBitsPerCharacter = 11;
constexpr double kSilenceMarginMs = 50;
// A device that never falls silent may keep an exchange beyond its answer
// time-out by the line time of the largest frame, but never by more than this.
constexpr double kMaxOverrunMs = 3000;

int RoundMs(double ms) {
    const double rounded = ms + 0.5;
    if (rounded >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(rounded);
}

}  // namespace

CRS485Master::CRS485Master() {
    hiddenManager_ = std::make_unique<CHiddenProtocolPackageManager>();
}

int CRS485Master::Start() {
    DeviceVersionInfo v;
    v.major = 1;
    v.minor = 0;
    const std::string name =
        velkor::platform::Utf8ToCp1251(DeviceTypeNames::NameOr(identity_.type));
    std::memcpy(v.boardName, name.data(), std::min(name.size(), sizeof v.boardName));
    version_ = v;
    return Result::Done;
}

void CRS485Master::AdoptFoundSlaves() {
    CModbusMaster::AdoptFoundSlaves();
    const std::uint32_t baud = GetBaudRate();
    const std::uint32_t parity = parity_;
    const ConfigurationImage own = {
        0xA014,
        0x0007,
        0,
        0,
        static_cast<std::uint16_t>(baud & 0xFFFF),
        static_cast<std::uint16_t>(baud >> 16),
        static_cast<std::uint16_t>(parity & 0xFFFF),
        static_cast<std::uint16_t>(parity >> 16),
        0,
        0,
    };
    std::lock_guard lock(slaveMutex_);
    SetConfiguration(own);
}

double CRS485Master::EffectiveBaudRate() const {
    // The running line's rate: a link's GetBaudRate may report a stored rate
    // (a converter's EEPROM) and cost a device access.
    const std::uint32_t b = baudRate_;
    return b == 0 ? kDefaultBaudRate : b;
}

int CRS485Master::TransmitTimeMs(std::size_t n) const {
    const double b = EffectiveBaudRate();
    const double chars = static_cast<double>(n);
    const double ms = b <= 19200 ? (chars + 3.5) * kBitsPerCharacter * 1000 / b
                                 : chars * kBitsPerCharacter * 1000 / b + 1.75;
    return std::max(1, RoundMs(ms));
}

int CRS485Master::SilentIntervalMs() const {
    const double b = EffectiveBaudRate();
    if (b > 19200)
        return 2;
    return RoundMs(3.5 * kBitsPerCharacter * 1000 / b);
}

int CRS485Master::ExchangeOverLink(IByteLink& link, CPackageManager& manager,
                                   const ExchangePackage& request, ExchangePackage& answer,
                                   modbus::diagnostic::CExchangeInfo& info) {
    std::uint8_t buffer[CPackageManager::kMaxFrameSize + 1];
    std::size_t length = 0;
    manager.SetRequest(request);
    const int encoded = manager.Encode(buffer, sizeof buffer, length);
    info.Begin(request.address, request.function, static_cast<std::uint32_t>(length));
    answer.Clear();
    answer.reg = request.reg;
    answer.keepKind = request.keepKind;

    // A request that cannot be framed is never sent in part.
    if (encoded < 0) {
        info.End(0, ExchangeResult::PortFailure, 0);
        return ExchangeResult::PortFailure;
    }
    const int written = link.Write(buffer, length);
    if (written < 0 || static_cast<std::size_t>(written) < length) {
        info.End(0, ExchangeResult::PortFailure, 0);
        return ExchangeResult::PortFailure;
    }

    // Listen only once the request has left the line.
    CStopwatch transmit;
    const int transmitMs = TransmitTimeMs(length);
    while (transmit.ElapsedMs() < transmitMs && !StopRequested())
        SleepMs(1);

    manager.ClearReceived();
    const double silenceLimit = SilentIntervalMs() + kSilenceMarginMs;
    const double answerLimit = request.answerTimeout;
    const double hardLimit =
        answerLimit + silenceLimit +
        std::min<double>(TransmitTimeMs(CPackageManager::kMaxFrameSize), kMaxOverrunMs);
    CStopwatch silence;
    CStopwatch answerTime;
    int decoded = 0;
    int result = ExchangeResult::NoAnswer;
    for (;;) {
        if (StopRequested()) {
            result = ExchangeResult::Stopped;
            break;
        }
        // A line that never falls silent (a babbling device) ends here.
        if (answerTime.ElapsedMs() > hardLimit) {
            result = manager.ReceivedCount() > 0 ? ExchangeResult::InvalidAnswer
                                                 : ExchangeResult::NoAnswer;
            break;
        }
        const int queued = link.Available();
        if (queued < 0) {
            result = ExchangeResult::PortFailure;
            break;
        }
        if (queued == 0) {
            SleepMs(1);
            if (silence.ElapsedMs() > silenceLimit && answerTime.ElapsedMs() > answerLimit) {
                result = manager.ReceivedCount() > 0 ? ExchangeResult::InvalidAnswer
                                                     : ExchangeResult::NoAnswer;
                break;
            }
            continue;
        }
        silence.Restart();
        const std::size_t want = std::min(static_cast<std::size_t>(queued), sizeof buffer);
        const int got = link.Read(buffer, want);
        // A link that reports bytes it cannot deliver has failed.
        if (got <= 0) {
            result = ExchangeResult::PortFailure;
            break;
        }
        info.FirstByte(static_cast<std::uint32_t>(got));
        // Bytes past what the codec keeps (for a frame codec, the largest
        // frame) are read away unseen, so that the receive buffer stays bounded.
        const std::size_t limit = manager.ReceiveLimit();
        const std::size_t room = limit - std::min(manager.ReceivedCount(), limit);
        if (room == 0)
            continue;
        manager.AppendReceived(buffer, std::min(room, static_cast<std::size_t>(got)));
        decoded = manager.Decode(answer);
        if (decoded == DecodeResult::Complete) {
            result = ExchangeResult::Answered;
            SleepMs(SilentIntervalMs());
            break;
        }
    }

    switch (result) {
        case ExchangeResult::Answered:
            answer.kind = request.kind;
            break;
        case ExchangeResult::NoAnswer:
        case ExchangeResult::InvalidAnswer:
            answer.kind = request.keepKind ? request.kind : 0;
            break;
        default:
            answer.kind = 0;
            break;
    }

    // What follows a complete answer (or a failure) never reaches the next exchange.
    if (const int left = link.Available(); left > 0) {
        std::size_t remaining = static_cast<std::size_t>(left);
        while (remaining > 0) {
            const int got = link.Read(buffer, std::min(remaining, sizeof buffer));
            if (got <= 0)
                break;
            remaining -= static_cast<std::size_t>(got);
        }
    }
    info.End(decoded, result, answer.dataLength);
    return result;
}
