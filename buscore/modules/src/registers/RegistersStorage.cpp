/*
 * Keeps the last value read for each bus address and start register, guarded by `mutex_`. The
 * getters find a stored value with at least the words they need. They assemble integers low word
 * first, text from CP1251 bytes taken low byte first, and times from Unix seconds.
 */
#include "buscore/modules/registers/RegistersStorage.h"

#include <algorithm>

#include "velkor/platform/text.h"

namespace modbus::registers {

namespace {

// Returned when nothing was ever stored for the address.
constexpr int kNoAddress = -2;
// Returned when the register was never stored at that address, or its value has fewer words than
// asked for.
constexpr int kNoValue = -1;
// Seconds from 1601-01-01 to 1970-01-01, and FILETIME ticks per second.
constexpr std::int64_t kEpochDifference = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

}  // namespace

void CRegistersStorage::Store(const RegisterValue& value) {
    // The copy is made before the lock is taken, so the copy work happens outside it.
    RegisterValue copy = value;
    std::lock_guard lock(mutex_);
    // A later answer for the same start register replaces the earlier one whatever its count.
    values_[static_cast<std::uint8_t>(value.address)][value.reg] = std::move(copy);
}

void CRegistersStorage::Clear() {
    // `old` is declared before the lock, so the lock is released before `old` is destroyed; the
    // old values are therefore freed outside the lock.
    std::map<std::uint8_t, std::map<std::uint16_t, RegisterValue>> old;
    std::lock_guard lock(mutex_);
    values_.swap(old);
}

template <class Fn>
int CRegistersStorage::WithValue(RegisterRef ref, std::size_t words, Fn&& fn) const {
    std::lock_guard lock(mutex_);
    const auto device = values_.find(static_cast<std::uint8_t>(ref.address));
    if (device == values_.end())
        return kNoAddress;
    const auto value = device->second.find(ref.reg);
    // Asking for 0 words, as `GetText` does, accepts any stored value.
    if (value == device->second.end() || value->second.words.size() < words)
        return kNoValue;
    fn(value->second.words);
    return 0;
}

int CRegistersStorage::Words(RegisterRef ref, std::size_t n, std::uint16_t* out) const {
    return WithValue(ref, n, [&](const std::vector<std::uint16_t>& words) {
        std::copy_n(words.begin(), n, out);
    });
}

int CRegistersStorage::GetText(RegisterRef ref, std::string& out) const {
    out.clear();
    std::string bytes;
    const int r = WithValue(ref, 0, [&](const std::vector<std::uint16_t>& words) {
        // The first zero byte ends the text. Example: the word 0x4241 gives "A" then "B".
        for (const std::uint16_t w : words) {
            const char low = static_cast<char>(w & 0xFF);
            const char high = static_cast<char>(w >> 8);
            if (low == '\0')
                break;
            bytes.push_back(low);
            if (high == '\0')
                break;
            bytes.push_back(high);
        }
    });
    if (r == 0)
        out = velkor::platform::Cp1251ToUtf8(bytes);
    return r;
}

int CRegistersStorage::GetUInt16(RegisterRef ref, std::uint16_t& out) const {
    out = 0;
    std::uint16_t w[1];
    const int r = Words(ref, 1, w);
    if (r == 0)
        out = w[0];
    return r;
}

int CRegistersStorage::GetUInt32(RegisterRef ref, std::uint32_t& out) const {
    out = 0;
    std::uint16_t w[2];
    const int r = Words(ref, 2, w);
    // Low word first: w[0]=0x5678 and w[1]=0x1234 give 0x12345678.
    if (r == 0)
        out = w[0] | static_cast<std::uint32_t>(w[1]) << 16;
    return r;
}

int CRegistersStorage::GetTime(RegisterRef ref, velkor::platform::FILETIME& out) const {
    out = velkor::platform::FILETIME{};
    std::uint16_t w[2];
    const int r = Words(ref, 2, w);
    if (r != 0)
        return r;
    // The seconds are signed, so values from 0x80000000 fall before 1970. Adding the `int64`
    // offset widens the sum before it is multiplied, so the multiplication does not overflow 32
    // bits.
    const auto seconds = static_cast<std::int32_t>(w[0] | static_cast<std::uint32_t>(w[1]) << 16);
    out = velkor::platform::ToFileTime(
        static_cast<std::uint64_t>((seconds + kEpochDifference) * kTicksPerSecond));
    return 0;
}

int CRegistersStorage::GetUInt64(RegisterRef ref, std::uint64_t& out) const {
    out = 0;
    std::uint16_t w[4];
    const int r = Words(ref, 4, w);
    if (r == 0) {
        // Four words, lowest first, the same order as `GetUInt32`.
        out = w[0] | static_cast<std::uint64_t>(w[1]) << 16 |
              static_cast<std::uint64_t>(w[2]) << 32 | static_cast<std::uint64_t>(w[3]) << 48;
    }
    return r;
}

}  // namespace modbus::registers
