// The register reader's blocks and store, reached from the caller's thread
// (the OPC bridge) while the worker polls.
#include <utility>

#include "buscore/masters/ModbusMaster.h"
#include "buscore/modules/RegisterReader.h"
#include "buscore/records/ResultCodes.h"

using modbus::registers::CRegistersStorage;
using modbus::registers::RegisterRef;

// Hands out a shared_ptr copy taken under the lock, which keeps the store alive for the caller
// even if it is replaced meanwhile.
std::shared_ptr<CRegistersStorage> CModbusMaster::RegisterStore() const {
    std::lock_guard lock(registerStoreMutex_);
    return registerStore_;
}

// old is declared before the lock guard, so it is destroyed after the guard: the previous store is
// released after the lock is freed.
void CModbusMaster::SetRegisterStore(std::shared_ptr<CRegistersStorage> store) {
    std::shared_ptr<CRegistersStorage> old;
    std::lock_guard lock(registerStoreMutex_);
    old = std::exchange(registerStore_, std::move(store));
}

// Works only while a CRegisterReader is the running module; any other module gives NoProcess, and
// a non-zero result from AddBlock becomes NoDevice.
int CModbusMaster::AddPolledRegister(int address, std::uint32_t registerWord,
                                     std::int32_t valueType) {
    return WithRunningModule([&](CFunctionModule& module) {
        auto* reader = dynamic_cast<CRegisterReader*>(&module);
        if (reader == nullptr)
            return Result::NoProcess;
        return reader->AddBlock(address, registerWord, valueType) == 0 ? Result::Done
                                                                       : Result::NoDevice;
    });
}

int CModbusMaster::ClearPolledRegisters() {
    return WithRunningModule([&](CFunctionModule& module) {
        auto* reader = dynamic_cast<CRegisterReader*>(&module);
        if (reader == nullptr)
            return Result::NoProcess;
        reader->ClearBlocks();
        return Result::Done;
    });
}

// Needs no running process, and returns Done even when there is no store to clear.
int CModbusMaster::ClearRegisterValues() {
    if (const auto store = RegisterStore())
        store->Clear();
    return Result::Done;
}

// Needs the Running state, not merely a non-idle one. The member-function pointer lets each typed
// getter share this path, and a non-zero result from the store, like a missing store, becomes
// NoProcess with out left at its default.
template <class Out>
int CModbusMaster::GetRegisterValue(RegisterRef ref, Out& out,
                                    int (CRegistersStorage::*get)(RegisterRef, Out&) const) {
    out = Out{};
    if (GetProcessState() != ProcessState::Running)
        return Result::NoProcess;
    // Held while the getter runs: a store the worker drops meanwhile lives on.
    const auto store = RegisterStore();
    if (!store)
        return Result::NoProcess;
    return ((*store).*get)(ref, out) == 0 ? Result::Done : Result::NoProcess;
}

int CModbusMaster::GetRegisterText(RegisterRef ref, std::string& out) {
    return GetRegisterValue(ref, out, &CRegistersStorage::GetText);
}

int CModbusMaster::GetRegisterUInt16(RegisterRef ref, std::uint16_t& out) {
    return GetRegisterValue(ref, out, &CRegistersStorage::GetUInt16);
}

int CModbusMaster::GetRegisterUInt32(RegisterRef ref, std::uint32_t& out) {
    return GetRegisterValue(ref, out, &CRegistersStorage::GetUInt32);
}

int CModbusMaster::GetRegisterTime(RegisterRef ref, velkor::platform::FILETIME& out) {
    return GetRegisterValue(ref, out, &CRegistersStorage::GetTime);
}

int CModbusMaster::GetRegisterUInt64(RegisterRef ref, std::uint64_t& out) {
    return GetRegisterValue(ref, out, &CRegistersStorage::GetUInt64);
}
