#pragma once

#include <cstdint>

// Kind codes of the function modules; a module copies its kind into every
// request. Codes 0 and 1 are request kinds only: no request, local pause.
namespace ModuleKind {
inline constexpr std::uint8_t NoRequest = 0;
inline constexpr std::uint8_t LocalPause = 1;
inline constexpr std::uint8_t SlaveFinder = 2;
inline constexpr std::uint8_t ErrorReader = 3;
inline constexpr std::uint8_t FirmwareUpdater = 4;
inline constexpr std::uint8_t DeviceMarker = 5;
inline constexpr std::uint8_t DeviceRestarter = 6;
inline constexpr std::uint8_t DescriptionReader = 7;
inline constexpr std::uint8_t HiddenProtocolInitializer = 8;  // raw frames, hidden codec
inline constexpr std::uint8_t ConfigurationWriter = 9;
inline constexpr std::uint8_t DataExchangeDiagnostician = 10;
inline constexpr std::uint8_t LineSynchronizationDiagnostician = 11;
inline constexpr std::uint8_t NetSynchronizationDiagnostician = 12;
inline constexpr std::uint8_t DataQualityDiagnostician = 13;
inline constexpr std::uint8_t RegisterReader = 14;
}  // namespace ModuleKind
