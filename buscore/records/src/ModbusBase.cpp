/*
 * Keeps a mutex-guarded list of log entries. Writers append with AddLog or AddLogEntry from any
 * thread. TakeLog or MoveLogTo hands the whole list over and leaves it empty, so each entry is
 * delivered once.
 */
#include "buscore/records/ModbusBase.h"

#include <utility>

CModbusBase::~CModbusBase() = default;

CModbusBase::CModbusBase(const CModbusBase& other) {
    std::lock_guard lock(other.logLock_);
    log_ = other.log_;
}

CModbusBase& CModbusBase::operator=(const CModbusBase& other) {
    if (this == &other)
        return *this;
    // scoped_lock takes both mutexes without a fixed order, so two threads assigning a to b and b
    // to a cannot deadlock; the self-check above keeps one mutex from being locked twice.
    std::scoped_lock lock(logLock_, other.logLock_);
    log_ = other.log_;
    return *this;
}

void CModbusBase::AddLog(std::string text) {
    // The time is read under the lock so that the log stays in time order.
    namespace platform = velkor::platform;
    std::lock_guard lock(logLock_);
    const platform::SYSTEMTIME utc = platform::GetSystemTime();
    platform::SYSTEMTIME local{};
    platform::UtcToLocal(utc, local);
    platform::FILETIME ticks{};
    platform::SystemTimeToFileTime(utc, ticks);
    log_.push_back(LogEntry{local, std::move(text), platform::ToU64(ticks)});
}

void CModbusBase::AddLogEntry(const LogEntry& entry) {
    std::lock_guard lock(logLock_);
    log_.push_back(entry);
}

void CModbusBase::TakeLog(std::vector<LogEntry>& out) {
    out.clear();
    MoveLogTo(out);
}

void CModbusBase::MoveLogTo(std::vector<LogEntry>& out) {
    std::lock_guard lock(logLock_);
    if (out.empty()) {
        out.swap(log_);
    } else {
        out.insert(out.end(), std::make_move_iterator(log_.begin()),
                   std::make_move_iterator(log_.end()));
    }
    log_.clear();
}
