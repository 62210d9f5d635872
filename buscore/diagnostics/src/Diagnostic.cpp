/*
 * Keeps the figures of one diagnostic under one mutex: Add updates line-wide byte and request
 * counters from exchange records, then hands the record to the subclass's AddOwn, which fills
 * per-address values and calls HistoryStep. When an interval has ended, HistoryStep stamps a local
 * OLE time and pushes one sample per history kind for each address 1..63, and the getters copy
 * values and zero-padded series out under the lock.
 */
#include "buscore/diagnostics/Diagnostic.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "buscore/diagnostics/DiagnosticKinds.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/clock.h"

namespace modbus::diagnostic {

namespace {

constexpr std::uint8_t kReadHolding = 3;
constexpr std::uint8_t kReadInput = 4;
constexpr std::uint8_t kLastSeriesAddress = 63;
constexpr double kSecondsPerDay = 86400;
// OLE day number of the Unix epoch: utcSeconds 0 with offset 0 gives 25569.0, 86400 s later gives
// 25570.0, and an offset of 3600 s adds 1/24 of a day.
constexpr double kOleDateOfUnixEpoch = 25569;

// Local time of `utcSeconds` as an OLE date, with the offset of that instant.
double LocalOleDate(std::time_t utcSeconds) {
    std::tm local{};
    long offset = 0;
    // When localtime_r fails the offset stays 0 and the date is UTC.
    if (localtime_r(&utcSeconds, &local) != nullptr)
        offset = local.tm_gmtoff;
    return static_cast<double>(utcSeconds + offset) / kSecondsPerDay + kOleDateOfUnixEpoch;
}

}  // namespace

// historyKinds_ keeps the order of kinds_; a kind's position there is the index of its ring in
// each address's series.
CDiagnostic::CDiagnostic(std::vector<std::uint8_t> kinds, std::size_t historyCap)
    : kinds_(std::move(kinds)),
      historyCap_(std::max<std::size_t>(historyCap, 1)),
      times_(historyCap_) {
    for (std::uint8_t k : kinds_) {
        if (IsHistoryKind(k))
            historyKinds_.push_back(k);
    }
    intervalStart_ = velkor::platform::Clock().SteadyNow();
}

void CDiagnostic::Add(const CDiagnosticInfo& info, bool count) {
    std::lock_guard lock(mutex_);
    now_ = velkor::platform::Clock().SteadyNow();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - intervalStart_);
    elapsed_ = static_cast<double>(ms.count()) / 1000.0;

    if (const auto* exchange = dynamic_cast<const CExchangeInfo*>(&info)) {
        ++exchanges_;
        bytes_ += static_cast<std::uint64_t>(exchange->BytesSent()) + exchange->BytesReceived();
        if (exchange->Function() == kReadHolding)
            function3Bytes_ += exchange->AnswerDataLength();
        if (exchange->Function() == kReadInput && exchange->ExchangeResult() == 0 &&
            exchange->DecoderResult() == 0)
            function4Bytes_ += exchange->AnswerDataLength();
        // The interval is not restarted here: AddOwn still sees it ended, and its HistoryStep
        // resets intervalStart_.
        if (IntervalEnded()) {
            ComputeLineValues();
            exchanges_ = bytes_ = function3Bytes_ = function4Bytes_ = 0;
        }
    }
    AddOwn(info, count);
}

void CDiagnostic::ComputeLineValues() {
    const double elapsed = elapsed_;
    // Percent of all bytes: 250 function-4 bytes out of 1000 give 25; no bytes at all give 0.
    const auto share = [&](std::uint64_t part) {
        return bytes_ == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(bytes_) * 100.0;
    };
    // Rounded to nearest, while the per-address flow rounds up: 2000 bytes over 2 s give 250.
    lineValues_[Kinds::DataFlow] =
        std::round(static_cast<double>(function4Bytes_) / elapsed * 0.25);
    lineValues_[Kinds::DataShare] = share(function4Bytes_);
    lineValues_[Kinds::CommandShare] = share(function3Bytes_);
    lineValues_[Kinds::LineBytesPerSecond] = std::round(static_cast<double>(bytes_) / elapsed);
    lineValues_[Kinds::RequestsPerSecond] = std::round(static_cast<double>(exchanges_) / elapsed);
}

void CDiagnostic::HistoryStep() {
    if (!IntervalEnded())
        return;
    const auto wall = velkor::platform::Clock().WallNow();
    times_.Push(LocalOleDate(std::chrono::system_clock::to_time_t(wall)));

    // Only addresses 1..63 keep series; an address first seen later gets fresh rings, so its rings
    // can be shorter than times_ but never longer, since both have the same capacity and gain a
    // sample in the same step.
    for (const auto& [address, values] : values_) {
        if (address < 1 || address > kLastSeriesAddress)
            continue;
        auto [it, fresh] = series_.try_emplace(address);
        auto& rings = it->second;
        if (fresh) {
            rings.reserve(historyKinds_.size());
            for (std::size_t i = 0; i < historyKinds_.size(); ++i)
                rings.emplace_back(historyCap_);
        }
        for (std::size_t i = 0; i < historyKinds_.size(); ++i) {
            const auto v = values.find(historyKinds_[i]);
            rings[i].Push(v == values.end() ? kMissingSample : static_cast<float>(v->second));
        }
    }
    // The next interval starts at the instant of this Add, not at the wall time pushed above.
    intervalStart_ = now_;
}

void CDiagnostic::Clear() {
    std::lock_guard lock(mutex_);
    ClearLocked();
}

// Runs with the mutex held, ClearOwn included; the interval restarts from now.
void CDiagnostic::ClearLocked() {
    exchanges_ = bytes_ = function3Bytes_ = function4Bytes_ = 0;
    lineValues_.clear();
    values_.clear();
    series_.clear();
    times_.Clear();
    ClearOwn();
    intervalStart_ = velkor::platform::Clock().SteadyNow();
}

void CDiagnostic::GetKinds(std::vector<std::uint8_t>& out) const {
    std::lock_guard lock(mutex_);
    out = kinds_;
}

// value is zeroed before the lookup, so it reads 0 when the kind is missing.
int CDiagnostic::GetLineValue(std::uint8_t kind, double& value) const {
    value = 0;
    std::lock_guard lock(mutex_);
    const auto it = lineValues_.find(kind);
    if (it == lineValues_.end())
        return kNoKind;
    value = it->second;
    return Result::Done;
}

int CDiagnostic::GetAddressValue(std::uint8_t address, std::uint8_t kind, double& value) const {
    value = 0;
    std::lock_guard lock(mutex_);
    const auto a = values_.find(address);
    if (a == values_.end())
        return kNoAddress;
    const auto k = a->second.find(kind);
    if (k == a->second.end())
        return kNoKind;
    value = k->second;
    return Result::Done;
}

std::uint32_t CDiagnostic::GetHistoryLength() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(times_.Size());
}

void CDiagnostic::CopyHistoryTimes(std::vector<double>& out) const {
    out.clear();
    std::lock_guard lock(mutex_);
    out.reserve(times_.Size());
    times_.AppendTo(out);
}

bool CDiagnostic::CopyHistoryValues(std::uint8_t address, std::uint8_t kind,
                                    std::vector<float>& out) const {
    out.clear();
    std::lock_guard lock(mutex_);
    return LinearSeries(address, kind, out);
}

// False for an address outside 1..63 or a kind without history; an address with no series yet
// gives zeros of the full length. Otherwise zeros fill the front: with 10 times and 4 samples, 6
// zeros then the 4 samples oldest first.
bool CDiagnostic::LinearSeries(std::uint8_t address, std::uint8_t kind,
                               std::vector<float>& out) const {
    out.clear();
    const int index = HistoryIndex(kind);
    if (address < 1 || address > kLastSeriesAddress || index < 0)
        return false;
    const std::size_t length = times_.Size();
    const auto it = series_.find(address);
    if (it == series_.end()) {
        out.assign(length, 0.0f);
        return true;
    }
    const auto& ring = it->second[static_cast<std::size_t>(index)];
    out.reserve(length);
    out.assign(length - ring.Size(), 0.0f);
    ring.AppendTo(out);
    return true;
}

int CDiagnostic::HistoryIndex(std::uint8_t kind) const {
    const auto it = std::find(historyKinds_.begin(), historyKinds_.end(), kind);
    return it == historyKinds_.end() ? -1 : static_cast<int>(it - historyKinds_.begin());
}

}  // namespace modbus::diagnostic
