#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "buscore/diagnostics/HistoryRing.h"
#include "buscore/records/ExchangeInfo.h"
#include "buscore/records/NonCopyable.h"

namespace modbus::diagnostic {

// The figures of one line while a diagnostics process runs on its master:
// current values per bus address and value kind, the line's values, and a
// history of the history kinds sampled at most once a second.
//
// The master's worker adds every exchange record and the diagnostician's
// structure records; the caller's thread reads and clears. Every operation
// takes the object's lock, and what is read is handed out as a copy.
//
// Intervals are measured on the steady clock. Time stamps are local time as
// OLE dates, with the local offset of each sample's own instant, so a change
// of daylight saving time does not move the samples already taken.
//
// The history keeps the newest `historyCap` samples. A series exists for every
// address 1..63 and history kind of the kinds list; its storage is made when
// the address first has values, since the samples before are all 0.0.
class CDiagnostic : public CNonCopyable {
public:
    // Three days at one sample a second.
    static constexpr std::size_t kHistoryCap = 259200;

    // Results of the lookups.
    static constexpr int kNoAddress = -2;
    static constexpr int kNoKind = -1;

    ~CDiagnostic() override = default;

    void Add(const CDiagnosticInfo& info, bool count);
    // Empties the counters, values, line values and history; the interval
    // starts again now.
    void Clear();

    void GetKinds(std::vector<std::uint8_t>& out) const;
    // 0 with the line value (kinds 8..12), kNoKind when there is none.
    int GetLineValue(std::uint8_t kind, double& value) const;
    // value = 0 first; kNoAddress when the address has no values, kNoKind when
    // it lacks the kind, else 0 with the value.
    int GetAddressValue(std::uint8_t address, std::uint8_t kind, double& value) const;

    std::uint32_t GetHistoryLength() const;
    // Time stamps, oldest first.
    void CopyHistoryTimes(std::vector<double>& out) const;
    // The series of (address, kind), one sample per time stamp: 0.0 while the
    // address had no values, the missing-sample marker while it had values but
    // not this kind. False and empty when there is no such series.
    bool CopyHistoryValues(std::uint8_t address, std::uint8_t kind, std::vector<float>& out) const;

protected:
    CDiagnostic(std::vector<std::uint8_t> kinds, std::size_t historyCap);

    // The diagnostic's own part of Add, under the lock, after the shared step.
    virtual void AddOwn(const CDiagnosticInfo& info, bool count) = 0;
    // Clears what a diagnostic keeps of its own, under the lock.
    virtual void ClearOwn() {}

    // The history step: when the interval has ended, one time stamp and one
    // sample per series, and a new interval.
    void HistoryStep();
    bool IntervalEnded() const { return elapsed_ > 1.0; }
    // Seconds from the interval start to this Add, in whole milliseconds.
    double Elapsed() const { return elapsed_; }

    // Copies the whole series of (address, kind) into `out`, 0.0 samples
    // included; false when there is none. Under the lock.
    bool LinearSeries(std::uint8_t address, std::uint8_t kind, std::vector<float>& out) const;

    using Values = std::map<std::uint8_t, double>;
    std::map<std::uint8_t, Values> values_;

private:
    void ComputeLineValues();
    void ClearLocked();
    // Index of a history kind in historyKinds_, or -1.
    int HistoryIndex(std::uint8_t kind) const;

    mutable std::mutex mutex_;
    const std::vector<std::uint8_t> kinds_;
    std::vector<std::uint8_t> historyKinds_;  // the history kinds of kinds_, in order
    const std::size_t historyCap_;

    std::map<std::uint8_t, double> lineValues_;
    std::uint64_t exchanges_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t function3Bytes_ = 0;
    std::uint64_t function4Bytes_ = 0;

    // Per address 1..63 that has had values: one ring per history kind.
    std::map<std::uint8_t, std::vector<CHistoryRing<float>>> series_;
    CHistoryRing<double> times_;

    std::chrono::nanoseconds intervalStart_{};
    std::chrono::nanoseconds now_{};  // of the Add in progress
    double elapsed_ = 0;
};

}  // namespace modbus::diagnostic
