// The long-running job the main window runs at a time; 0 when idle.
#pragma once

#include <cstdint>

using OperationMode = std::uint16_t;

namespace OperationModes {
inline constexpr OperationMode Idle = 0;
inline constexpr OperationMode Search = 1;
inline constexpr OperationMode SearchAfterRestart = 2;
inline constexpr OperationMode SearchAfterInit = 3;
inline constexpr OperationMode ReadErrors = 4;
inline constexpr OperationMode FirmwareUpdate = 5;
inline constexpr OperationMode Mark = 6;
inline constexpr OperationMode Restart = 7;
inline constexpr OperationMode RestartAfterUpdate = 8;
inline constexpr OperationMode AddressTable = 9;
inline constexpr OperationMode SaveConfiguration = 10;
inline constexpr OperationMode AddressInit = 11;
inline constexpr OperationMode RestoreConfiguration = 12;
inline constexpr OperationMode RestoreAfterUpdate = 13;
inline constexpr OperationMode ChangeBaudRate = 14;
inline constexpr OperationMode DataExchangeDiagnostics = 15;
inline constexpr OperationMode LineSyncDiagnostics = 16;
inline constexpr OperationMode NetSyncDiagnostics = 17;
inline constexpr OperationMode DataQualityDiagnostics = 18;
inline constexpr OperationMode OpcServer = 19;

// Diagnostics modes, each with its windows.
constexpr bool IsDiagnostics(OperationMode mode) {
    return mode >= DataExchangeDiagnostics && mode <= DataQualityDiagnostics;
}
// Modes that write into the devices' flash or configuration: stopping them
// halfway can leave a device without working firmware or settings.
constexpr bool WritesDevices(OperationMode mode) {
    return mode == FirmwareUpdate || mode == AddressInit || mode == RestoreConfiguration ||
           mode == RestoreAfterUpdate || mode == ChangeBaudRate;
}
}  // namespace OperationModes
