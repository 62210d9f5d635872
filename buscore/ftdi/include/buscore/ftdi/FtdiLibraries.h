// The binding of the three FTDI libraries: the driver library, the chip-identity
// library and the SPI library. They are loaded by file name from one configured
// folder at program start, before any thread exists, and freed after every
// thread has stopped (CFtdiLibraries does both around main). Binding is all or
// nothing: when a library or one of its entry points is missing, nothing is
// bound and every wrapper answers 17 (not supported), so the program runs on and
// simply finds no USB converter.
//
// The wrappers carry the entry points' names and parameters; a few fix
// arguments whatever the caller passes (the values the converters need). The
// binding table is written only by LoadFtdiLibraries and FreeFtdiLibraries;
// the wrappers read it without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "buscore/ftdi/FtdiTypes.h"

struct FtdiLibraryConfig {
    // Absolute folder of the three libraries. Relative or empty: nothing is
    // loaded (the current directory is never searched).
    std::string folder;
    // Plain file names within the folder.
    std::string driver = "libftd2xx.so";
    std::string chipId = "libFTChipID.so";
    std::string spi = "libMPSSE.so";

    // The folder from $VELKOR_FTDI_DIR, else "ftdi" beside the running program.
    static FtdiLibraryConfig FromEnvironment();
};

// Binds all entry points or none (a previous binding is freed first). True
// when bound; otherwise FtdiLoadProblem says why.
bool LoadFtdiLibraries(const FtdiLibraryConfig& config);
// Frees the SPI, chip-identity and driver libraries, in this order.
void FreeFtdiLibraries();
bool FtdiLibrariesBound();
// Why the last load bound nothing; empty when bound or never tried.
std::string FtdiLoadProblem();
// The problem once per load: the first caller gets it, later callers "".
std::string TakeFtdiLoadProblem();

// Loads at construction and frees at destruction: the first object of main.
class CFtdiLibraries {
public:
    explicit CFtdiLibraries(
        const FtdiLibraryConfig& config = FtdiLibraryConfig::FromEnvironment()) {
        LoadFtdiLibraries(config);
    }
    ~CFtdiLibraries() { FreeFtdiLibraries(); }
    CFtdiLibraries(const CFtdiLibraries&) = delete;
    CFtdiLibraries& operator=(const CFtdiLibraries&) = delete;
};

namespace ftdi {

// Every wrapper returns the entry point's status, or 17 when it is not bound.
FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count);
FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                 std::uint32_t* id, std::uint32_t* locId, char* serial,
                                 char* description, FT_HANDLE* handle);
FT_STATUS FT_Open(std::int32_t index, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t size, std::uint32_t* read);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t size,
                   std::uint32_t* written);
FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask);
FT_STATUS FT_CyclePort(FT_HANDLE handle);
// Always the first 4 bytes of the user area; a smaller buffer is refused (6).
FT_STATUS FT_EE_UARead(FT_HANDLE handle, std::uint8_t* data, std::uint32_t size,
                       std::uint32_t* read);
// Always 4 bytes; a smaller buffer is refused (6).
FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, const std::uint8_t* data, std::uint32_t size);
FT_STATUS FT_GetStatus(FT_HANDLE handle, std::uint32_t* rx, std::uint32_t* tx,
                       std::uint32_t* event);
FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id, char* serial,
                           char* description, void* reserved);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud);
// 8 data bits and one stop bit whatever is passed; parity as passed (0 none, 1 odd).
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                    std::uint8_t stopBits, std::uint8_t parity);
// Read 1 ms, write 1000 ms whatever is passed.
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs);
// 1 ms whatever is passed.
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms);
// 4096 and 4096 bytes whatever is passed.
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inSize, std::uint32_t outSize);
FT_STATUS FTID_GetChipIDFromHandle(FT_HANDLE handle, std::uint32_t* chipId);
FT_STATUS SPI_GetNumChannels(std::uint32_t* count);
FT_STATUS SPI_GetChannelInfo(std::uint32_t index, FT_DEVICE_LIST_INFO_NODE* info);
FT_STATUS SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle);
FT_STATUS SPI_InitChannel(FT_HANDLE handle, ChannelConfig* config);
FT_STATUS SPI_CloseChannel(FT_HANDLE handle);
// One 2112-byte block with chip select (options 2) whatever is passed; a
// smaller buffer is refused (6).
FT_STATUS SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t size,
                   std::uint32_t* transferred, std::uint32_t options);
FT_STATUS SPI_Write(FT_HANDLE handle, const std::uint8_t* buffer, std::uint32_t size,
                    std::uint32_t* transferred, std::uint32_t options);
FT_STATUS SPI_IsBusy(FT_HANDLE handle, std::uint8_t* busy);
FT_STATUS SPI_ChangeCS(FT_HANDLE handle, std::uint32_t configOptions);
FT_STATUS FT_WriteGPIO(FT_HANDLE handle, std::uint8_t direction, std::uint8_t value);
FT_STATUS FT_ReadGPIO(FT_HANDLE handle, std::uint8_t* value);

// The sizes the wrappers fix.
inline constexpr std::uint32_t kUserAreaBytes = 4;
inline constexpr std::uint32_t kSpiBlockBytes = 2112;
inline constexpr std::uint32_t kSpiBlockOptions = 2;

// The D2XX device list: the count, then that many records. A list whose count
// changes between the two calls is read again (a few times); it is never read
// past what was filled. Empty on a failure.
FT_STATUS ReadDeviceList(std::vector<FT_DEVICE_LIST_INFO_NODE>& out);

}  // namespace ftdi
