/*
 * Loads the driver, chip-identity and SPI shared libraries from one absolute folder, looks up each
 * entry point in its own library, and keeps every handle and function pointer in one global table.
 * Any failure on the way unbinds everything and records a text for FtdiLoadProblem and
 * TakeFtdiLoadProblem. The ftdi wrappers forward through that table, answer NotSupported for a
 * null pointer, and some replace caller arguments with fixed values. ReadDeviceList builds on two
 * wrappers to return a list whose count did not change between its two calls.
 */
#include "buscore/ftdi/FtdiLibraries.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "buscore/ftdi/FtdiEntryPoints.h"
#include "velkor/platform/library.h"

namespace {

// Indexes both the handle array of Binding and the file-name array of LoadFtdiLibraries;
// kLibraryCount, 3, sizes them.
enum Library { kDriver, kChipId, kSpi, kLibraryCount };

// The entry points in the order they are looked up, each with its library.
#define VELKOR_FTDI_ENTRY_POINTS(X)       \
    X(FT_CreateDeviceInfoList, kDriver)   \
    X(FT_GetDeviceInfoList, kDriver)      \
    X(FT_GetDeviceInfoDetail, kDriver)    \
    X(FT_Open, kDriver)                   \
    X(FT_Close, kDriver)                  \
    X(FT_Read, kDriver)                   \
    X(FT_Write, kDriver)                  \
    X(FT_Purge, kDriver)                  \
    X(FT_CyclePort, kDriver)              \
    X(FT_EE_UARead, kDriver)              \
    X(FT_EE_UAWrite, kDriver)             \
    X(FT_GetStatus, kDriver)              \
    X(FT_GetDeviceInfo, kDriver)          \
    X(FT_SetBaudRate, kDriver)            \
    X(FT_SetDataCharacteristics, kDriver) \
    X(FT_SetTimeouts, kDriver)            \
    X(FT_SetLatencyTimer, kDriver)        \
    X(FT_SetUSBParameters, kDriver)       \
    X(FTID_GetChipIDFromHandle, kChipId)  \
    X(SPI_GetNumChannels, kSpi)           \
    X(SPI_GetChannelInfo, kSpi)           \
    X(SPI_OpenChannel, kSpi)              \
    X(SPI_InitChannel, kSpi)              \
    X(SPI_CloseChannel, kSpi)             \
    X(SPI_Read, kSpi)                     \
    X(SPI_Write, kSpi)                    \
    X(SPI_IsBusy, kSpi)                   \
    X(SPI_ChangeCS, kSpi)                 \
    X(FT_WriteGPIO, kSpi)                 \
    X(FT_ReadGPIO, kSpi)

// One handle per library plus, through the entry-point list, one pointer per entry point typed
// from its declaration in FtdiEntryPoints.h; a default Binding has every member null.
struct Binding {
    void* libraries[kLibraryCount] = {};
#define VELKOR_FTDI_FIELD(name, library) decltype(&::name) name = nullptr;
    VELKOR_FTDI_ENTRY_POINTS(VELKOR_FTDI_FIELD)
#undef VELKOR_FTDI_FIELD
};

// Written only while no other thread runs (start-up and exit).
Binding g_binding;
// Why the last load failed; cleared when a load succeeds.
std::string g_problem;
// Set by the first TakeFtdiLoadProblem after a load; exchange lets only one caller claim the text
// even when threads race.
std::atomic<bool> g_problemTaken{false};

// How many times ReadDeviceList reads a changing list before giving up with OtherError.
constexpr int kListAttempts = 4;
// More devices than a machine's USB buses can hold: a broken library.
constexpr std::uint32_t kMaxListedDevices = 1024;

template <class Fn, class... Args>
FT_STATUS Call(Fn fn, Args... args) {
    // Arguments pass by value to the pointer; a null pointer, meaning unbound, gives NotSupported
    // (17) without any call.
    return fn != nullptr ? fn(args...) : FtStatus::NotSupported;
}

bool IsPlainName(const std::string& name) {
    // Rejects names that could leave the folder: "lib/x.so" and ".." fail, "libMPSSE.so" passes.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

void Unbind() {
    // The SPI library first, the driver library last.
    for (int i = kLibraryCount - 1; i >= 0; --i) {
        if (g_binding.libraries[i] != nullptr)
            dlclose(g_binding.libraries[i]);
    }
    // Resetting to Binding{} nulls every function pointer as well as the handles, so afterwards
    // every wrapper answers 17 and FtdiLibrariesBound is false.
    g_binding = Binding{};
}

bool Fail(std::string why) {
    // Unbinding first drops whatever the failing load already opened or bound, keeping the binding
    // all or nothing.
    Unbind();
    g_problem = std::move(why);
    // Resetting the flag lets the next TakeFtdiLoadProblem hand out this new problem.
    g_problemTaken.store(false);
    return false;
}

}  // namespace

FtdiLibraryConfig FtdiLibraryConfig::FromEnvironment() {
    FtdiLibraryConfig config;
    // A non-empty environment value wins even when it is relative; LoadFtdiLibraries then refuses
    // it.
    if (const char* dir = std::getenv("VELKOR_FTDI_DIR"); dir != nullptr && *dir != 0) {
        config.folder = dir;
        return config;
    }
    char self[4096];
    // readlink writes no terminating zero, so the string is built from its length n; on a failure
    // or an empty answer the folder stays empty and the later load fails.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<std::size_t>(n));
        const auto slash = path.rfind('/');
        // Example: "/opt/app/bin/tool" gives the folder "/opt/app/bin/ftdi".
        if (slash != std::string::npos)
            config.folder = path.substr(0, slash) + "/ftdi";
    }
    return config;
}

bool LoadFtdiLibraries(const FtdiLibraryConfig& config) {
    // A previous binding is freed first, so a failed reload leaves nothing bound rather than the
    // old libraries.
    Unbind();
    if (config.folder.empty() || config.folder.front() != '/')
        return Fail("no absolute library folder is configured");
    const std::string names[kLibraryCount] = {config.driver, config.chipId, config.spi};
    // Ensures exactly one separating slash: "/opt/ftdi" and "/opt/ftdi/" both become "/opt/ftdi/".
    const std::string folder = config.folder.back() == '/' ? config.folder : config.folder + '/';
    for (int i = 0; i < kLibraryCount; ++i) {
        if (!IsPlainName(names[i]))
            return Fail("bad library file name \"" + names[i] + "\"");
        const std::string path = folder + names[i];
        std::string why;
        // The flags are dlopen's: resolve symbols at once and keep them out of the global scope; a
        // null handle fails the load with the text left in why.
        g_binding.libraries[i] = velkor::platform::OpenLibrary(path, RTLD_NOW | RTLD_LOCAL, &why);
        if (g_binding.libraries[i] == nullptr)
            return Fail(why);
    }
#define VELKOR_FTDI_BIND(name, library)                                                  \
    g_binding.name =                                                                     \
        reinterpret_cast<decltype(&::name)>(dlsym(g_binding.libraries[library], #name)); \
    if (g_binding.name == nullptr)                                                       \
        return Fail(folder + names[library] + " has no entry point " #name);
    // Expands to one dlsym per entry point, in list order, each in the handle of its own library;
    // the first missing name fails the load and the problem names the file and the entry point.
    VELKOR_FTDI_ENTRY_POINTS(VELKOR_FTDI_BIND)
#undef VELKOR_FTDI_BIND
    g_problem.clear();
    g_problemTaken.store(false);
    return true;
}

void FreeFtdiLibraries() {
    Unbind();
}

bool FtdiLibrariesBound() {
    // Only the first pointer is checked; because a failed load unbinds everything, it stands for
    // the whole table.
    return g_binding.FT_CreateDeviceInfoList != nullptr;
}

std::string FtdiLoadProblem() {
    return g_problem;
}

std::string TakeFtdiLoadProblem() {
    // The exchange sets the flag and reports whether it was already set, so each load's problem is
    // returned once.
    if (g_problem.empty() || g_problemTaken.exchange(true))
        return {};
    return g_problem;
}

namespace ftdi {

FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) {
    return Call(g_binding.FT_CreateDeviceInfoList, count);
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) {
    return Call(g_binding.FT_GetDeviceInfoList, list, count);
}

FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                 std::uint32_t* id, std::uint32_t* locId, char* serial,
                                 char* description, FT_HANDLE* handle) {
    return Call(g_binding.FT_GetDeviceInfoDetail, index, flags, type, id, locId, serial,
                description, handle);
}

FT_STATUS FT_Open(std::int32_t index, FT_HANDLE* handle) {
    return Call(g_binding.FT_Open, index, handle);
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    return Call(g_binding.FT_Close, handle);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t size, std::uint32_t* read) {
    return Call(g_binding.FT_Read, handle, buffer, size, read);
}

FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t size,
                   std::uint32_t* written) {
    return Call(g_binding.FT_Write, handle, buffer, size, written);
}

FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    return Call(g_binding.FT_Purge, handle, mask);
}

FT_STATUS FT_CyclePort(FT_HANDLE handle) {
    return Call(g_binding.FT_CyclePort, handle);
}

FT_STATUS FT_EE_UARead(FT_HANDLE handle, std::uint8_t* data, std::uint32_t size,
                       std::uint32_t* read) {
    // The size check runs only when bound, so an unbound library answers 17 even for a short
    // buffer; the library always gets kUserAreaBytes (4).
    if (g_binding.FT_EE_UARead != nullptr && size < kUserAreaBytes)
        return FtStatus::InvalidParameter;
    return Call(g_binding.FT_EE_UARead, handle, data, kUserAreaBytes, read);
}

FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, const std::uint8_t* data, std::uint32_t size) {
    if (g_binding.FT_EE_UAWrite != nullptr && size < kUserAreaBytes)
        return FtStatus::InvalidParameter;
    return Call(g_binding.FT_EE_UAWrite, handle, data, kUserAreaBytes);
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, std::uint32_t* rx, std::uint32_t* tx,
                       std::uint32_t* event) {
    return Call(g_binding.FT_GetStatus, handle, rx, tx, event);
}

FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id, char* serial,
                           char* description, void* reserved) {
    return Call(g_binding.FT_GetDeviceInfo, handle, type, id, serial, description, reserved);
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud) {
    return Call(g_binding.FT_SetBaudRate, handle, baud);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t /*wordLength*/,
                                    std::uint8_t /*stopBits*/, std::uint8_t parity) {
    // Word length 8 and stop-bit value 0 are passed whatever the caller gave; only parity passes
    // through.
    return Call(g_binding.FT_SetDataCharacteristics, handle, std::uint8_t{8}, std::uint8_t{0},
                parity);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t /*readMs*/, std::uint32_t /*writeMs*/) {
    return Call(g_binding.FT_SetTimeouts, handle, std::uint32_t{1}, std::uint32_t{1000});
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t /*ms*/) {
    return Call(g_binding.FT_SetLatencyTimer, handle, std::uint8_t{1});
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t /*inSize*/,
                              std::uint32_t /*outSize*/) {
    return Call(g_binding.FT_SetUSBParameters, handle, std::uint32_t{4096}, std::uint32_t{4096});
}

FT_STATUS FTID_GetChipIDFromHandle(FT_HANDLE handle, std::uint32_t* chipId) {
    return Call(g_binding.FTID_GetChipIDFromHandle, handle, chipId);
}

FT_STATUS SPI_GetNumChannels(std::uint32_t* count) {
    return Call(g_binding.SPI_GetNumChannels, count);
}

FT_STATUS SPI_GetChannelInfo(std::uint32_t index, FT_DEVICE_LIST_INFO_NODE* info) {
    return Call(g_binding.SPI_GetChannelInfo, index, info);
}

FT_STATUS SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle) {
    return Call(g_binding.SPI_OpenChannel, index, handle);
}

FT_STATUS SPI_InitChannel(FT_HANDLE handle, ChannelConfig* config) {
    return Call(g_binding.SPI_InitChannel, handle, config);
}

FT_STATUS SPI_CloseChannel(FT_HANDLE handle) {
    return Call(g_binding.SPI_CloseChannel, handle);
}

FT_STATUS SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t size,
                   std::uint32_t* transferred, std::uint32_t /*options*/) {
    // A buffer under 2112 bytes is refused only when bound; the library always gets 2112 bytes
    // with options 2, chip select held for the block.
    if (g_binding.SPI_Read != nullptr && size < kSpiBlockBytes)
        return FtStatus::InvalidParameter;
    return Call(g_binding.SPI_Read, handle, buffer, kSpiBlockBytes, transferred, kSpiBlockOptions);
}

FT_STATUS SPI_Write(FT_HANDLE handle, const std::uint8_t* buffer, std::uint32_t size,
                    std::uint32_t* transferred, std::uint32_t /*options*/) {
    // Writes likewise always send a full 2112-byte block with options 2, so the buffer must hold
    // one; size only gates the check and the caller's options are dropped.
    if (g_binding.SPI_Write != nullptr && size < kSpiBlockBytes)
        return FtStatus::InvalidParameter;
    return Call(g_binding.SPI_Write, handle, buffer, kSpiBlockBytes, transferred, kSpiBlockOptions);
}

FT_STATUS SPI_IsBusy(FT_HANDLE handle, std::uint8_t* busy) {
    return Call(g_binding.SPI_IsBusy, handle, busy);
}

FT_STATUS SPI_ChangeCS(FT_HANDLE handle, std::uint32_t configOptions) {
    return Call(g_binding.SPI_ChangeCS, handle, configOptions);
}

FT_STATUS FT_WriteGPIO(FT_HANDLE handle, std::uint8_t direction, std::uint8_t value) {
    return Call(g_binding.FT_WriteGPIO, handle, direction, value);
}

FT_STATUS FT_ReadGPIO(FT_HANDLE handle, std::uint8_t* value) {
    return Call(g_binding.FT_ReadGPIO, handle, value);
}

FT_STATUS ReadDeviceList(std::vector<FT_DEVICE_LIST_INFO_NODE>& out) {
    // Cleared first, so every early return leaves out empty.
    out.clear();
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        std::uint32_t count = 0;
        if (const FT_STATUS s = ftdi::FT_CreateDeviceInfoList(&count); s != FtStatus::Ok)
            return s;
        // No devices is success with an empty list, without calling FT_GetDeviceInfoList.
        if (count == 0)
            return FtStatus::Ok;
        // A count above 1024 fails rather than allocating that many records.
        if (count > kMaxListedDevices)
            return FtStatus::OtherError;
        std::vector<FT_DEVICE_LIST_INFO_NODE> list(count);
        // Zeroing first means any record the library leaves unwritten reads as empty texts and
        // zero fields.
        std::memset(list.data(), 0, list.size() * sizeof list[0]);
        // listed goes in as the room in the array and comes back as the number of devices listed
        // now.
        std::uint32_t listed = count;
        if (const FT_STATUS s = ftdi::FT_GetDeviceInfoList(list.data(), &listed); s != FtStatus::Ok)
            return s;
        // A device came or went between the two calls: ask again.
        if (listed != count)
            continue;
        // Only a list whose second count equals the first is kept: with count 3 and listed 4 the
        // loop asks again, and after four mismatches the result is OtherError.
        out = std::move(list);
        return FtStatus::Ok;
    }
    return FtStatus::OtherError;
}

}  // namespace ftdi
