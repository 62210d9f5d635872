// The C types of the FTDI driver libraries as the bus core uses them. Our own
// libraries (the simulator and the hardware backend) and the loader share them,
// so every side agrees on the layout.
#pragma once

#include <cstddef>
#include <cstdint>

// What a library built with hidden symbols exports.
#if defined(__GNUC__)
#define VELKOR_FTDI_EXPORT __attribute__((visibility("default")))
#else
#define VELKOR_FTDI_EXPORT
#endif

extern "C" {

// An open device or SPI channel; null means none.
typedef void* FT_HANDLE;
// 0 is success; every other value is a failure.
typedef std::uint32_t FT_STATUS;

// Flags of a device-list record.
#define FT_FLAGS_OPENED 1u   // the device is open (by anyone)
#define FT_FLAGS_HISPEED 2u  // a high-speed device

// FT_Purge masks.
#define FT_PURGE_RX 1u
#define FT_PURGE_TX 2u

// One attached device (D2XX list) or SPI channel (MPSSE list).
typedef struct {
    std::uint32_t Flags;
    std::uint32_t Type;
    std::uint32_t ID;
    std::uint32_t LocId;
    char SerialNumber[16];  // zero-terminated
    char Description[64];   // zero-terminated
    FT_HANDLE ftHandle;
} FT_DEVICE_LIST_INFO_NODE;

// SPI channel set-up.
typedef struct {
    std::uint32_t ClockRate;      // Hz
    std::uint8_t LatencyTimer;    // ms
    std::uint32_t configOptions;  // bits 0-1 SPI mode, bits 2-4 chip-select line, bit 5 active low
    std::uint32_t Pin;            // initial pin directions and values; 0 leaves them as they are
} ChannelConfig;

}  // extern "C"

static_assert(sizeof(void*) != 8 || sizeof(FT_DEVICE_LIST_INFO_NODE) == 104,
              "device-list record layout on x86-64");
static_assert(sizeof(void*) != 8 || offsetof(FT_DEVICE_LIST_INFO_NODE, ftHandle) == 96);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, SerialNumber) == 16);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Description) == 32);
static_assert(sizeof(ChannelConfig) == 16 && offsetof(ChannelConfig, configOptions) == 8 &&
              offsetof(ChannelConfig, Pin) == 12);

// Status codes the bus core gives a meaning to.
namespace FtStatus {
inline constexpr FT_STATUS Ok = 0;
inline constexpr FT_STATUS InvalidHandle = 1;
inline constexpr FT_STATUS DeviceNotFound = 2;
inline constexpr FT_STATUS DeviceNotOpened = 3;
inline constexpr FT_STATUS IoError = 4;
inline constexpr FT_STATUS InvalidParameter = 6;
inline constexpr FT_STATUS InvalidBaudRate = 7;
inline constexpr FT_STATUS FailedToWriteDevice = 10;
inline constexpr FT_STATUS EepromReadFailed = 11;
inline constexpr FT_STATUS EepromWriteFailed = 12;
inline constexpr FT_STATUS NotSupported = 17;  // also: the libraries are not loaded
inline constexpr FT_STATUS OtherError = 18;
}  // namespace FtStatus
