#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "buscore/modules/registers/Registers.h"
#include "buscore/records/NonCopyable.h"
#include "velkor/platform/wintime.h"

namespace modbus::registers {

// The last value read for each bus address and register. The register reader
// stores on the master's worker; other threads read through the getters. Every
// member takes the store's lock.
//
// Getters clear their output first and give 0 when it is set, -2 when the bus
// address has no values, -1 when the register has none or too few words.
class CRegistersStorage : public CNonCopyable {
public:
    CRegistersStorage() = default;
    ~CRegistersStorage() override = default;

    // Replaces the value at (address, register).
    void Store(const RegisterValue& value);
    void Clear();

    // The words' bytes in memory order (low byte of each register first) up to
    // the first zero byte, a CP1251 text handed out in UTF-8.
    int GetText(RegisterRef ref, std::string& out) const;
    int GetUInt16(RegisterRef ref, std::uint16_t& out) const;
    // The first register is the low half.
    int GetUInt32(RegisterRef ref, std::uint32_t& out) const;
    // Two registers of signed Unix seconds as a FILETIME.
    int GetTime(RegisterRef ref, velkor::platform::FILETIME& out) const;
    int GetUInt64(RegisterRef ref, std::uint64_t& out) const;

private:
    // Runs `fn` on the value `ref` names under the lock, when it has at least
    // `words` words; the store's result code.
    template <class Fn>
    int WithValue(RegisterRef ref, std::size_t words, Fn&& fn) const;
    // The first `n` words (n <= 4) of the value.
    int Words(RegisterRef ref, std::size_t n, std::uint16_t* out) const;

    mutable std::mutex mutex_;
    std::map<std::uint8_t, std::map<std::uint16_t, RegisterValue>> values_;
};

}  // namespace modbus::registers
