#pragma once

// Result codes of the bus core: 0 is success, every failure is negative. Several
// codes carry a second meaning when they describe the outcome of one exchange.
namespace Result {
inline constexpr int Done = 0;
inline constexpr int NotStarted = -1;              // the facade is not started
inline constexpr int NotSupported = -2;            // connection type not supported
inline constexpr int SameStateOrAbsent = -3;       // already so, a duplicate, or absent
inline constexpr int NoSuchObject = -4;            // no such work, master or device
inline constexpr int PortOpenFailed = -5;          // opening or configuring a serial port
inline constexpr int LinkOpenFailed = -6;          // a line could not be opened (link Parts)
inline constexpr int LinkCloseFailed = -7;         // a network line could not be closed
inline constexpr int ConverterRestartFailed = -8;  // no discovery socket sent the restart
inline constexpr int BaudRateFailed = -9;          // USB line: setting the baud rate failed
inline constexpr int EepromReadFailed = -10;       // USB line: reading the stored baud rate
inline constexpr int MasterInactive = -11;
inline constexpr int NoProcess = -12;  // no process, or not of the needed kind
inline constexpr int NoDevice = -13;   // no given device belongs or qualifies
inline constexpr int NoDiagnosticValue = -14;
inline constexpr int NoLinkText = -15;
}  // namespace Result

// Outcome of one bus exchange, as the exchange loops report it.
namespace ExchangeResult {
inline constexpr int Answered = 0;
inline constexpr int NoAnswer = -1;
inline constexpr int InvalidAnswer = -2;  // incomplete or invalid
inline constexpr int PortFailure = -3;    // write, status or read failure
inline constexpr int Stopped = -4;
}  // namespace ExchangeResult

// Results of the frame decoders (CPackageManager::Decode).
namespace DecodeResult {
inline constexpr int Complete = 0;
inline constexpr int NeedMore = -1;
inline constexpr int WrongAddress = -2;  // also: a byte count beyond the data area
inline constexpr int WrongFunction = -3;
inline constexpr int RegisterEchoDiffers = -4;
inline constexpr int CountEchoDiffers = -5;
inline constexpr int CrcDiffers = -6;
inline constexpr int ExceptionAnswer = -7;
}  // namespace DecodeResult
