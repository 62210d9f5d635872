// The C entry points of the three FTDI libraries, as our own libraries define
// them and the loader binds them. Only the loader and the libraries include
// this header: everyone else calls the wrappers of FtdiLibraries.h.
//
// Semantics beyond the types:
//  - FT_GetDeviceInfoList: *count holds the number of records the array has
//    room for; at most that many are written, and *count becomes the number of
//    devices listed now (a list that grew since FT_CreateDeviceInfoList reports
//    more than were written).
//  - SPI_Read / SPI_Write options: bit 0 sizes in bits (not supported), bit 1
//    chip select held active for the transfer and released after it.
#pragma once

#include "buscore/ftdi/FtdiTypes.h"

extern "C" {

// The driver library (D2XX).
VELKOR_FTDI_EXPORT FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count);
VELKOR_FTDI_EXPORT FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list,
                                                  std::uint32_t* count);
VELKOR_FTDI_EXPORT FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags,
                                                    std::uint32_t* type, std::uint32_t* id,
                                                    std::uint32_t* locId, char* serial,
                                                    char* description, FT_HANDLE* handle);
VELKOR_FTDI_EXPORT FT_STATUS FT_Open(std::int32_t index, FT_HANDLE* handle);
VELKOR_FTDI_EXPORT FT_STATUS FT_Close(FT_HANDLE handle);
VELKOR_FTDI_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t size,
                                     std::uint32_t* read);
VELKOR_FTDI_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t size,
                                      std::uint32_t* written);
VELKOR_FTDI_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask);
VELKOR_FTDI_EXPORT FT_STATUS FT_CyclePort(FT_HANDLE handle);
VELKOR_FTDI_EXPORT FT_STATUS FT_EE_UARead(FT_HANDLE handle, std::uint8_t* data, std::uint32_t size,
                                          std::uint32_t* read);
VELKOR_FTDI_EXPORT FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, const std::uint8_t* data,
                                           std::uint32_t size);
VELKOR_FTDI_EXPORT FT_STATUS FT_GetStatus(FT_HANDLE handle, std::uint32_t* rx, std::uint32_t* tx,
                                          std::uint32_t* event);
VELKOR_FTDI_EXPORT FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type,
                                              std::uint32_t* id, char* serial, char* description,
                                              void* reserved);
VELKOR_FTDI_EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud);
VELKOR_FTDI_EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                                       std::uint8_t stopBits, std::uint8_t parity);
VELKOR_FTDI_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs,
                                            std::uint32_t writeMs);
VELKOR_FTDI_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms);
VELKOR_FTDI_EXPORT FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inSize,
                                                 std::uint32_t outSize);

// The chip-identity library.
VELKOR_FTDI_EXPORT FT_STATUS FTID_GetChipIDFromHandle(FT_HANDLE handle, std::uint32_t* chipId);

// The SPI library (MPSSE).
VELKOR_FTDI_EXPORT FT_STATUS SPI_GetNumChannels(std::uint32_t* count);
VELKOR_FTDI_EXPORT FT_STATUS SPI_GetChannelInfo(std::uint32_t index,
                                                FT_DEVICE_LIST_INFO_NODE* info);
VELKOR_FTDI_EXPORT FT_STATUS SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle);
VELKOR_FTDI_EXPORT FT_STATUS SPI_InitChannel(FT_HANDLE handle, ChannelConfig* config);
VELKOR_FTDI_EXPORT FT_STATUS SPI_CloseChannel(FT_HANDLE handle);
VELKOR_FTDI_EXPORT FT_STATUS SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t size,
                                      std::uint32_t* transferred, std::uint32_t options);
VELKOR_FTDI_EXPORT FT_STATUS SPI_Write(FT_HANDLE handle, const std::uint8_t* buffer,
                                       std::uint32_t size, std::uint32_t* transferred,
                                       std::uint32_t options);
VELKOR_FTDI_EXPORT FT_STATUS SPI_IsBusy(FT_HANDLE handle, std::uint8_t* busy);
VELKOR_FTDI_EXPORT FT_STATUS SPI_ChangeCS(FT_HANDLE handle, std::uint32_t configOptions);
VELKOR_FTDI_EXPORT FT_STATUS FT_WriteGPIO(FT_HANDLE handle, std::uint8_t direction,
                                          std::uint8_t value);
VELKOR_FTDI_EXPORT FT_STATUS FT_ReadGPIO(FT_HANDLE handle, std::uint8_t* value);

}  // extern "C"
