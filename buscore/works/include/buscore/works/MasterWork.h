#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buscore/masters/ModbusMaster.h"
#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/ModbusBase.h"
#include "buscore/records/NonCopyable.h"
#include "buscore/records/ResultCodes.h"

// All masters of one connection type, filed by serial (the port number, the
// converter's serial). The work's lock guards the map and is held for the whole
// of every operation on a master, so a master is created or deleted only
// between operations, never under one.
//
// Lock order: a converter watcher's lock, then the work's lock, then the
// master's own locks. Nothing called under the work's lock takes a work's lock
// or a watcher's lock.
class CMasterWork : public CModbusBase, public CNonCopyable {
public:
    using MasterMap = std::map<std::uint64_t, std::unique_ptr<CModbusMaster>>;

    explicit CMasterWork(std::int32_t type);
    ~CMasterWork() override;

    // The work's own lines, then each master's (ascending serial); unsorted.
    void TakeLog(std::vector<LogEntry>& out) override;
    // Logs the start line; kinds that find their masters themselves list them.
    virtual void Start();
    // 0 without reaching a master, except where a kind can restart its converters.
    virtual int RestartConverter(const DeviceIdentity& master);
    // The neighbouring rates a kind's converters can be switched to; 0 here.
    virtual int GetHigherBaudRate(int baud);
    virtual int GetLowerBaudRate(int baud);

    std::int32_t GetType() const { return type_; }
    // Deletes every master (ascending serial), keeping its pending log lines in
    // the work's log, then logs the end line.
    void StopAll();
    // Deletes every master as StopAll does, without the end line: the work
    // itself goes on (a converter watcher starting over).
    void DropMasters() { StopMasters(); }
    std::uint32_t GetMasterCount() const;
    // Appends the identities of at most `limit` masters in ascending serial
    // order to `out`; returns how many it appended.
    std::uint32_t ListMasters(std::vector<DeviceIdentity>& out, std::size_t limit) const;
    // The smallest progress of the masters (signed), 100 without any.
    int GetProgress();

    // Runs `op(master)` for the master `id` names, under the lock; -4 when the
    // type is another work's or no master has that serial.
    template <class Op>
    int WithMaster(const DeviceIdentity& id, Op&& op) {
        if (id.type != type_)
            return Result::NoSuchObject;
        std::lock_guard lock(lock_);
        const auto it = masters_.find(id.serial);
        if (it == masters_.end())
            return Result::NoSuchObject;
        return op(*it->second);
    }
    // Asks the masters in ascending serial order under the lock; 0 at the first
    // whose `op` gives 0, -4 when none does.
    template <class Op>
    int FindOwner(Op&& op) {
        std::lock_guard lock(lock_);
        for (auto& entry : masters_) {
            if (op(*entry.second) == Result::Done)
                return Result::Done;
        }
        return Result::NoSuchObject;
    }
    // Runs `op` on every master in ascending serial order under the lock.
    template <class Op>
    void ForEachMaster(Op&& op) {
        std::lock_guard lock(lock_);
        for (auto& entry : masters_)
            op(*entry.second);
    }
    // Changes the map under the lock: the listing of a kind, converter watchers.
    // An edit erases a master from the map (which deletes it under the lock),
    // or moves it out to delete it after the lock is left.
    void EditMasters(const std::function<void(MasterMap&)>& edit);

    // ---- Register values polled by a master (MasterWorkRegisters.cpp) ----
    // Outputs cleared first; -4 when the identity names none of this work's
    // masters, else the master's getter.
    int GetRegisterText(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                        std::string& out);
    int GetRegisterUInt16(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                          std::uint16_t& out);
    int GetRegisterUInt32(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                          std::uint32_t& out);
    int GetRegisterTime(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                        velkor::platform::FILETIME& out);
    int GetRegisterUInt64(const DeviceIdentity& master, modbus::registers::RegisterRef ref,
                          std::uint64_t& out);

private:
    // Deletes the masters in ascending serial order, under the lock.
    void StopMasters();
    // "Начало/Окончание работы с мастерами " and the type's name, if it has one.
    void LogTypeLine(const char* what);

    const std::int32_t type_;
    mutable std::mutex lock_;
    MasterMap masters_;
};
