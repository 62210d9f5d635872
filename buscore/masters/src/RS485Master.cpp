#include "buscore/masters/RS485Master.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/ResultCodes.h"
#include "buscore/records/Stopwatch.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace {

using velkor::platform::WakeEvent;

constexpr double kBitsPerCharacter = 11;
constexpr double kSilenceMarginMs = 50;
// The poller's step: a limit counts as passed once it is exceeded by this much.
constexpr double kStepMs = 1;

// Rounded up: a wait never ends before its limit, and never lasts nothing.
velkor::platform::Nanoseconds ToNanoseconds(double ms) {
    return std::chrono::ceil<velkor::platform::Nanoseconds>(
        std::chrono::duration<double, std::milli>(ms));
}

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

double CRS485Master::LargestFrameMs() const {
    return TransmitTimeMs(CPackageManager::kMaxFrameSize);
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
    // Cleared before the stop is looked at: a stop asked for from now on sets it
    // again and ends every wait below at once.
    WakeEvent& wake = ExchangeWake();
    wake.Reset();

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
    // Bytes on the line before the request are no answer to it: a late answer,
    // or the rest of one whose master went away while the device was sending.
    // They are read away and the request waits for the line to fall silent (for
    // at most a largest frame): sent into them, it would collide with them and
    // its answer would be read together with them.
    const double silenceLimit = SilentIntervalMs() + kSilenceMarginMs;
    const int waiting = link.Available();
    if (waiting < 0) {
        info.End(0, ExchangeResult::PortFailure, 0);
        return ExchangeResult::PortFailure;
    }
    if (waiting > 0) {
        DrainUntilSilent(link, silenceLimit, LargestFrameMs());
        if (StopRequested()) {
            info.End(0, ExchangeResult::Stopped, 0);
            return ExchangeResult::Stopped;
        }
    }
    const int written = link.Write(buffer, length);
    if (written < 0 || static_cast<std::size_t>(written) < length) {
        info.End(0, ExchangeResult::PortFailure, 0);
        return ExchangeResult::PortFailure;
    }

    // Listen only once the request has left the line.
    CStopwatch transmit;
    const double transmitMs = TransmitTimeMs(length);
    for (double left = transmitMs; left > 0 && !StopRequested();
         left = transmitMs - transmit.ElapsedMs()) {
        wake.WaitFor(ToNanoseconds(left));
    }

    manager.ClearReceived();
    const double answerLimit = request.answerTimeout;
    const double hardLimit = answerLimit + silenceLimit + LargestFrameMs();
    CStopwatch silence;
    CStopwatch answerTime;
    int decoded = 0;
    int result = ExchangeResult::NoAnswer;
    bool cut = false;
    for (;;) {
        if (StopRequested()) {
            result = ExchangeResult::Stopped;
            break;
        }
        // The clocks are read before the queue: every byte that had arrived by
        // that moment is seen below, so a thread that ran late never takes an
        // answer waiting in the queue for silence.
        const double elapsed = answerTime.ElapsedMs();
        const double quiet = silence.ElapsedMs();
        const int queued = link.Available();
        if (queued < 0) {
            result = ExchangeResult::PortFailure;
            break;
        }
        if (queued == 0) {
            // Silence counts only once the queue is seen empty after the wait:
            // bytes that came while this thread was not running are no silence.
            if ((quiet > silenceLimit && elapsed > answerLimit) || elapsed > hardLimit) {
                result = manager.ReceivedCount() > 0 ? ExchangeResult::InvalidAnswer
                                                     : ExchangeResult::NoAnswer;
                cut = elapsed > hardLimit;
                break;
            }
            // Until both limits have passed (or the hard one), plus the poller's
            // millisecond, so that "more than" holds on any clock.
            const double until = std::min(std::max(silenceLimit - quiet, answerLimit - elapsed),
                                          hardLimit - elapsed);
            if (link.Wait(ToNanoseconds(std::max(until, 0.0) + kStepMs), wake) < 0) {
                result = ExchangeResult::PortFailure;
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
        if (room > 0) {
            manager.AppendReceived(buffer, std::min(room, static_cast<std::size_t>(got)));
            decoded = manager.Decode(answer);
        }
        if (room > 0 && decoded == DecodeResult::Complete) {
            result = ExchangeResult::Answered;
            // The line's inter-frame gap before the next request.
            wake.WaitFor(ToNanoseconds(SilentIntervalMs()));
            break;
        }
        // A line that never falls silent (a babbling device) ends here.
        if (elapsed > hardLimit) {
            result = ExchangeResult::InvalidAnswer;
            cut = true;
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

    // What follows a complete answer (or a failure) never reaches the next
    // exchange. After a cut the device is still sending: its bytes are read
    // away until the line falls silent, for at most another largest frame.
    if (cut)
        DrainUntilSilent(link, silenceLimit, LargestFrameMs());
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

void CRS485Master::DrainUntilSilent(IByteLink& link, double silenceMs, double limitMs) {
    WakeEvent& wake = ExchangeWake();
    std::uint8_t buffer[512];
    CStopwatch total;
    CStopwatch silence;
    while (!StopRequested() && total.ElapsedMs() <= limitMs) {
        const int queued = link.Available();
        if (queued < 0)
            return;
        if (queued > 0) {
            if (link.Read(buffer, std::min(static_cast<std::size_t>(queued), sizeof buffer)) <= 0)
                return;
            silence.Restart();
            continue;
        }
        const double quiet = silence.ElapsedMs();
        if (quiet > silenceMs)
            return;
        if (link.Wait(ToNanoseconds(silenceMs - quiet + kStepMs), wake) < 0)
            return;
    }
}
