// The value kinds of the line diagnostics: what each diagnostic fills, which
// kinds keep a history, and which configuration structure a kind needs.
#pragma once

#include <bit>
#include <cstdint>

namespace modbus::diagnostic {

namespace Kinds {
// Per address, data exchange.
inline constexpr std::uint8_t Requests = 0;
inline constexpr std::uint8_t Answers = 1;
inline constexpr std::uint8_t NoAnswer = 2;
inline constexpr std::uint8_t IncompleteAnswer = 3;
inline constexpr std::uint8_t WrongAddress = 4;
inline constexpr std::uint8_t WrongFunction = 5;
inline constexpr std::uint8_t BadCrc = 6;
inline constexpr std::uint8_t MasterError = 7;
// Per address and for the line: function-4 values per second.
inline constexpr std::uint8_t DataFlow = 8;
// Line only.
inline constexpr std::uint8_t DataShare = 9;
inline constexpr std::uint8_t CommandShare = 10;
inline constexpr std::uint8_t LineBytesPerSecond = 11;
inline constexpr std::uint8_t RequestsPerSecond = 12;
// Line synchronisation.
inline constexpr std::uint8_t Rs485Time = 13;
inline constexpr std::uint8_t CanTime = 14;
inline constexpr std::uint8_t CanOffset = 15;
inline constexpr std::uint8_t CanOffsetMean = 16;
inline constexpr std::uint8_t CanOffsetDeviation = 17;
inline constexpr std::uint8_t CanSyncState = 18;
inline constexpr std::uint8_t SavedPwmDuty = 19;
inline constexpr std::uint8_t CurrentPwmDuty = 20;  // also network synchronisation
inline constexpr std::uint8_t Temperature = 21;
inline constexpr std::uint8_t GpsState = 22;
inline constexpr std::uint8_t GpsTime = 23;
inline constexpr std::uint8_t PpsOffset = 24;
inline constexpr std::uint8_t GpsSatellites = 25;
// Network synchronisation.
inline constexpr std::uint8_t PtpState = 26;
inline constexpr std::uint8_t PtpTime = 27;
inline constexpr std::uint8_t PtpOffset = 28;
inline constexpr std::uint8_t PtpSyncState = 29;
inline constexpr std::uint8_t PtpNetworkDelay = 30;
// Data quality.
inline constexpr std::uint8_t PowerQuality = 31;
inline constexpr std::uint8_t DataQuality = 32;
inline constexpr std::uint8_t SyncQuality = 33;
inline constexpr std::uint8_t SensorState = 34;
}  // namespace Kinds

// Kinds that keep a time series: everything below 13 or above 34, and the
// moving figures of the synchronisation structures.
constexpr bool IsHistoryKind(std::uint8_t kind) {
    return kind < 13 || kind > 34 || kind == 15 || kind == 20 || kind == 21 || kind == 24 ||
           kind == 25 || kind == 28 || kind == 30;
}

// The configuration structure some device of the line must have for a kind to
// be shown; 0 when the kind needs none.
constexpr std::uint16_t StructureNeededBy(std::uint8_t kind) {
    if (kind == 13)
        return 122;
    if (kind >= 14 && kind <= 18)
        return 45;
    if (kind >= 19 && kind <= 21)
        return 328;
    if (kind >= 22 && kind <= 25)
        return 549;
    if (kind >= 26 && kind <= 30)
        return 530;
    return 0;
}

// A history sample of an address that answered, but not with this kind.
inline constexpr std::uint32_t kMissingSampleBits = 0xFFC00000u;
inline const float kMissingSample = std::bit_cast<float>(kMissingSampleBits);

// Bit for bit: NaN never equals itself, and other NaNs are not the marker.
inline bool IsMissingSample(float sample) {
    return std::bit_cast<std::uint32_t>(sample) == kMissingSampleBits;
}

}  // namespace modbus::diagnostic
