// A driver library that has every entry point of the driver library but one
// (FT_CyclePort, which the program never calls), for the loader's tests.
#include "buscore/ftdi/FtdiEntryPoints.h"

extern "C" {
// Writes zero to the caller's count and returns status 0, so the device list is always empty;
// count is dereferenced unchecked and must not be null.
FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) {
    *count = 0;
    return 0;
}
// Behaves like the count call: the node array is never touched, matching the zero count just
// reported.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE*, std::uint32_t* count) {
    *count = 0;
    return 0;
}
// Returns status 2 and writes none of its out-parameters, so a caller must not read them
// afterwards.
FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t, std::uint32_t*, std::uint32_t*, std::uint32_t*,
                                 std::uint32_t*, char*, char*, FT_HANDLE*) {
    return 2;
}
// Also status 2; the handle out-parameter stays unwritten, so no handle from here reaches the
// per-handle calls below.
FT_STATUS FT_Open(std::int32_t, FT_HANDLE*) {
    return 2;
}
// From here to the end, each call returns 1 and neither reads nor writes its handle or buffers.
FT_STATUS FT_Close(FT_HANDLE) {
    return 1;
}
FT_STATUS FT_Read(FT_HANDLE, void*, std::uint32_t, std::uint32_t*) {
    return 1;
}
FT_STATUS FT_Write(FT_HANDLE, const void*, std::uint32_t, std::uint32_t*) {
    return 1;
}
FT_STATUS FT_Purge(FT_HANDLE, std::uint32_t) {
    return 1;
}
FT_STATUS FT_EE_UARead(FT_HANDLE, std::uint8_t*, std::uint32_t, std::uint32_t*) {
    return 1;
}
FT_STATUS FT_EE_UAWrite(FT_HANDLE, const std::uint8_t*, std::uint32_t) {
    return 1;
}
FT_STATUS FT_GetStatus(FT_HANDLE, std::uint32_t*, std::uint32_t*, std::uint32_t*) {
    return 1;
}
FT_STATUS FT_GetDeviceInfo(FT_HANDLE, std::uint32_t*, std::uint32_t*, char*, char*, void*) {
    return 1;
}
FT_STATUS FT_SetBaudRate(FT_HANDLE, std::uint32_t) {
    return 1;
}
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) {
    return 1;
}
FT_STATUS FT_SetTimeouts(FT_HANDLE, std::uint32_t, std::uint32_t) {
    return 1;
}
FT_STATUS FT_SetLatencyTimer(FT_HANDLE, std::uint8_t) {
    return 1;
}
FT_STATUS FT_SetUSBParameters(FT_HANDLE, std::uint32_t, std::uint32_t) {
    return 1;
}
}
