/*
 * Base work of one connection type: a map of masters keyed by serial under lock_, plus the work's
 * own log. The map changes only through EditMasters and StopMasters. A master's log lines move
 * into the work's log when it is removed, and TakeLog gathers the work's lines with those of the
 * masters still held. Restart and baud-rate hooks give defaults that kinds of work override.
 */
#include "buscore/works/MasterWork.h"

#include <algorithm>
#include <iterator>

#include "buscore/records/DeviceTypeNames.h"

CMasterWork::CMasterWork(std::int32_t type) : type_(type) {}

CMasterWork::~CMasterWork() {
    // Normally empty already (the facade calls StopAll); the order stays the same.
    StopMasters();
}

// The work's own lines come first, then each master's in serial order; out is emptied before
// anything is added.
void CMasterWork::TakeLog(std::vector<LogEntry>& out) {
    out.clear();
    MoveLogTo(out);
    std::lock_guard lock(lock_);
    std::vector<LogEntry> lines;
    for (auto& entry : masters_) {
        entry.second->TakeLog(lines);
        out.insert(out.end(), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
    }
}

void CMasterWork::Start() {
    LogTypeLine("Начало работы с мастерами ");
}

int CMasterWork::RestartConverter(const DeviceIdentity& /*master*/) {
    return Result::Done;
}

int CMasterWork::GetHigherBaudRate(int /*baud*/) {
    return 0;
}

int CMasterWork::GetLowerBaudRate(int /*baud*/) {
    return 0;
}

void CMasterWork::StopAll() {
    StopMasters();
    LogTypeLine("Окончание работы с мастерами ");
}

void CMasterWork::StopMasters() {
    std::lock_guard lock(lock_);
    std::vector<LogEntry> lines;
    while (!masters_.empty()) {
        // What a master logged is kept: the work's log hands it on.
        masters_.begin()->second->TakeLog(lines);
        for (const auto& line : lines)
            AddLogEntry(line);
        masters_.erase(masters_.begin());
    }
}

std::uint32_t CMasterWork::GetMasterCount() const {
    std::lock_guard lock(lock_);
    return static_cast<std::uint32_t>(masters_.size());
}

std::uint32_t CMasterWork::ListMasters(std::vector<DeviceIdentity>& out, std::size_t limit) const {
    std::lock_guard lock(lock_);
    std::uint32_t written = 0;
    // Entries are appended, not replacing out, and stop at limit. This lets GetMasters fill one
    // vector from several works; a limit of 0 adds nothing.
    for (auto it = masters_.begin(); it != masters_.end() && written < limit; ++it, ++written)
        out.push_back(DeviceIdentity{type_, it->first});
    return written;
}

int CMasterWork::GetProgress() {
    // The smallest progress of all masters; a work without masters reports 100.
    int progress = 100;
    std::lock_guard lock(lock_);
    for (auto& entry : masters_)
        progress = std::min(progress, entry.second->GetProgress());
    return progress;
}

void CMasterWork::EditMasters(const std::function<void(MasterMap&)>& edit) {
    std::lock_guard lock(lock_);
    edit(masters_);
}

void CMasterWork::LogTypeLine(const char* what) {
    AddLog(what + DeviceTypeNames::NameOr(type_));
}
