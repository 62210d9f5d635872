#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "velkor/platform/wintime.h"

// One log line: local time of logging (to the millisecond) and the text.
struct LogEntry {
    velkor::platform::SYSTEMTIME time;
    std::string text;
    // The same instant in UTC (FILETIME units), for ordering lines of several
    // logs: local time repeats an hour when daylight saving ends.
    std::uint64_t utcTicks = 0;
};

// Root of devices, masters, function modules, line works and the facade: a
// time-stamped log written by worker threads and taken by the UI thread.
class CModbusBase {
public:
    CModbusBase() = default;
    virtual ~CModbusBase();
    CModbusBase(const CModbusBase& other);
    // Replaces the own entries by a copy of the other's; the lock stays its own.
    CModbusBase& operator=(const CModbusBase& other);

    void AddLog(std::string text);
    void AddLogEntry(const LogEntry& entry);
    // Empties `out`, then moves every own entry into it in logging order.
    virtual void TakeLog(std::vector<LogEntry>& out);

protected:
    // Appends every own entry to `out` and empties the own log (no clearing of
    // `out`); overrides that combine several logs use it.
    void MoveLogTo(std::vector<LogEntry>& out);

private:
    std::vector<LogEntry> log_;
    mutable std::mutex logLock_;
};
