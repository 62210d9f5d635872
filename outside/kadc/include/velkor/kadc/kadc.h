/* KADC: the suite's driver library for data-acquisition devices.
 *
 * Every call names a device by its type index and its number within the type,
 * and returns 0 on success. Device information blocks are the 2048-byte
 * AdcInfo (knet/AdcInfo.h); ring and command-buffer addresses travel in its
 * 64-bit tail fields. Which backend serves a type (a network module driver
 * loaded by name, or a simulated local device) comes from the configuration
 * file described in kadc_config.h. Bad arguments return a code; no call
 * crashes on them. */
#ifndef VELKOR_KADC_H
#define VELKOR_KADC_H

#include <stdint.h>

#ifdef __cplusplus
namespace knet {
struct AdcInfo;
}
using KadcInfo = knet::AdcInfo;
extern "C" {
#else
typedef struct AdcInfo KadcInfo;
#endif

/* Result codes of the library itself; a network module driver's own codes
 * (0x101, 0x800, 0x801, 0x80202 ...) are passed through unchanged. */
#define KADC_OK 0
#define KADC_E_NO_DEVICE 1     /* no device of that type and number */
#define KADC_E_ARGUMENT 2      /* null pointer, channel or index out of range */
#define KADC_E_RANGE 3         /* a mask or value the device does not have */
#define KADC_E_BUFFER 5        /* command buffer smaller than 512 bytes */
#define KADC_E_UNSUPPORTED 6   /* the device has no such function */
#define KADC_E_DRIVER 7        /* the family's driver library cannot be loaded */
#define KADC_E_DEVICE 13       /* the device answered a command with a nonzero status */
#define KADC_E_LOCKED 17       /* the command lock is held by another process */
#define KADC_E_RUNNING 0x101   /* start: already running or no channel enabled */
#define KADC_E_NOT_OPEN 0x800  /* not open in this process, or lost */
#define KADC_E_NOT_READY 0x801 /* a network module is being connected or reconnected */
/* KOpen of a network module: another process serves the modules of its
 * family and has not opened this one (only the serving process opens). */
#define KADC_E_SERVED_ELSEWHERE 0x802
#define KADC_E_TIMEOUT 0x80202 /* no reply in time */
#define KADC_E_NO_TYPE 0x100   /* KnetGetReady: the type has no network modules */

#define KADC_COMMAND_SIZE 512
#define KADC_VERSION_SIZE 64
#define KADC_NAME_SIZE 200

int32_t KOpen(int32_t type, int32_t number);
int32_t KClose(int32_t type, int32_t number);
/* Why a network family's modules cannot be opened before any of them is
 * asked: 0 when the family's driver library of `type` loads, KADC_E_DRIVER
 * with one line in `text` (at most size - 1 bytes) naming the library's path
 * and the cause when it does not (missing, not a regular file, not a library
 * of that family), KADC_E_NO_TYPE when the type has no network modules. */
int32_t KGetDriverError(int32_t type, char* text, int32_t size);
/* Why the last KOpen of a device failed when something stood in its way (a
 * simulated device's object that is a folder or not this user's private
 * one; a network module that another process serves the family of and has
 * not opened): KADC_E_NO_DEVICE with one line in `text` (at most size - 1
 * bytes) naming the object and the cause; 0 with an empty text when the
 * device simply did not answer or opened. */
int32_t KGetOpenError(int32_t type, int32_t number, char* text, int32_t size);
int32_t AdcClose(int32_t type, int32_t number);

/* Each text buffer takes at least KADC_VERSION_SIZE bytes. */
int32_t AdcGetVersion(int32_t type, int32_t number, char* verDSP, char* verDRV, char* verLIB);
int32_t KGetVersion(int32_t type, int32_t number, char* verDSP, char* verDRV, char* verLIB);
int32_t AdcGetEnableAdc(int32_t type, int32_t number, int32_t* enabled);
int32_t AdcGetEnableDac(int32_t type, int32_t number, int32_t* enabled);

int32_t KGetDataExt(int32_t type, int32_t number, KadcInfo* info);
int32_t KGetData(int32_t type, int32_t number, KadcInfo* info);
int32_t KGetInfo(int32_t type, int32_t number, KadcInfo* info);
int32_t AdcGetInfo(int32_t type, int32_t number, KadcInfo* info);
int32_t AdcPutInfo(int32_t type, int32_t number, KadcInfo* info);
int32_t AdcGetModify(int32_t type, int32_t number, int32_t* modify);
int32_t KnetGetReady(int32_t type, int32_t number);

int32_t KGetBufferADC(int32_t type, int32_t number, void** ring, int32_t* size);
int32_t KGetBufferDAC(int32_t type, int32_t number, void** ring, int32_t* size);
int32_t AdcRemBuffer(int32_t type, int32_t number, void** ring);
int32_t AdcRemBufferDac(int32_t type, int32_t number, void** ring);

int32_t KGetSerialNumberDSP(int32_t type, int32_t number, int32_t* serial);
int32_t KGetDigitalMode(int32_t type, int32_t number, int32_t* mode);
int32_t KGetTypeConnection(int32_t type, int32_t number, int32_t* connection);
int32_t KGetNameDevice(int32_t type, int32_t number, char* name, int32_t size);

int32_t AdcStart(int32_t type, int32_t number);
int32_t AdcStop(int32_t type, int32_t number);
int32_t AdcStartDac(int32_t type, int32_t number);
int32_t AdcStopDac(int32_t type, int32_t number);
int32_t KStartADC(int32_t type, int32_t number);
int32_t KStopADC(int32_t type, int32_t number);
int32_t AdcGetStart(int32_t type, int32_t number, int32_t* running);
int32_t AdcGetStartDac(int32_t type, int32_t number, int32_t* running);
int32_t KSetStartTime(int32_t type, int32_t number, uint32_t low, uint32_t high);

int32_t KSetMasterSynchr(int32_t type, int32_t number, int16_t role);
int32_t KGetMasterSynchr(int32_t type, int32_t number, int32_t* role);
int32_t KGetExtFreqDAC(int32_t type, int32_t number, double* frequency);
int32_t KGetOutputDAC(int32_t type, int32_t number, int32_t channel, int32_t* on);
int32_t KSetOutputDAC(int32_t type, int32_t number, int32_t channel, int32_t on);

int32_t KExclusive1Open(int32_t type, int32_t number);
int32_t KExclusive1Close(int32_t type, int32_t number);
/* `block` holds KADC_COMMAND_SIZE bytes; *size is its size on entry and the
 * length of the reply on return. */
int32_t KSendCommand(int32_t type, int32_t number, void* block, uint32_t* size);
int32_t KReceiveCommand(int32_t type, int32_t number, void* block, uint32_t* size);

int32_t KSetDigOutEnable(int32_t type, int32_t number, int32_t mask);
int32_t KSetDigOutput(int32_t type, int32_t number, int32_t mask);
int32_t KSetBitDigOutput(int32_t type, int32_t number, int32_t bit);
int32_t KClrBitDigOutput(int32_t type, int32_t number, int32_t bit);
int32_t KGetDigOutEnable(int32_t type, int32_t number, int32_t* mask);
int32_t KGetDigInput(int32_t type, int32_t number, int32_t* mask);
int32_t KGetDigOutput(int32_t type, int32_t number, int32_t* mask);
int32_t KGetQuantityChannelDigPort(int32_t type, int32_t number, int32_t* lines);

int32_t KGetFreqADC(int32_t type, int32_t number, double* frequency);
int32_t KGetFreqDAC(int32_t type, int32_t number, double* frequency);
int32_t KSetFreqADC(int32_t type, int32_t number, double wanted, double* set);
int32_t KSetFreqDAC(int32_t type, int32_t number, double wanted, double* set);
int32_t KGetListFreqADC(int32_t type, int32_t number, int32_t index, double* frequency);
int32_t KGetListFreqDAC(int32_t type, int32_t number, int32_t index, double* frequency);

int32_t KSetInputADC(int32_t type, int32_t number, int32_t channel, int32_t code);
int32_t KSetInputDiffADC(int32_t type, int32_t number, int32_t channel, int32_t differential);
int32_t KSetHCPADC(int32_t type, int32_t number, int32_t channel, int32_t on);
int32_t KGetInputADC(int32_t type, int32_t number, int32_t channel, int32_t* code);
int32_t KGetInputDiffADC(int32_t type, int32_t number, int32_t channel, int32_t* differential);
int32_t KGetHCPADC(int32_t type, int32_t number, int32_t channel, int32_t* on);
int32_t KSetChannelADC(int32_t type, int32_t number, uint32_t mask);

int32_t KGetQuantityChannelADC(int32_t type, int32_t number, int32_t* channels);
int32_t KGetNumberInputADC(int32_t type, int32_t number, int32_t* ranges);
int32_t KFindHCPADC(int32_t type, int32_t number, int32_t* hasIcp);
int32_t KGetBitsDAC(int32_t type, int32_t number, int32_t* bits);
int32_t KGetDigitalResolutionDAC(int32_t type, int32_t number, double* voltsPerCount);
int32_t KGetDigitalResolChanDAC(int32_t type, int32_t number, int32_t channel,
                                double* voltsPerCount);

int32_t KGetAmplifyADC(int32_t type, int32_t number, int32_t channel, double* gain);
int32_t KGetPreAmplifyADC(int32_t type, int32_t number, int32_t channel, double* gain);
int32_t KSetNextAmplifyADC(int32_t type, int32_t number, int32_t channel, int32_t step,
                           double* gain);
int32_t KSetNextPreAmplifyADC(int32_t type, int32_t number, int32_t channel, int32_t step,
                              double* gain);

/* Ethernet settings: address, mask and gateway as four bytes each, the MAC as
 * six; timeout in seconds; `extra` is passed through. */
int32_t KReadSettingsEthernet(int32_t type, int32_t number, uint8_t* ip, uint16_t* port,
                              uint8_t* mask, uint8_t* gateway, uint8_t* mac, uint8_t* fullDuplex,
                              uint8_t* speed100, uint16_t* timeout, int32_t* extra);
int32_t KSaveSettingsEthernet(int32_t type, int32_t number, const uint8_t* ip, uint16_t port,
                              const uint8_t* mask, const uint8_t* gateway, const uint8_t* mac,
                              const uint8_t* fullDuplex, const uint8_t* speed100, uint16_t timeout,
                              int32_t extra);
int32_t KReadSettingsPTP(int32_t type, int32_t number, uint8_t* master, uint8_t* slave,
                         uint8_t* domain, uint8_t* priority1, uint8_t* priority2);
int32_t KSaveSettingsPTP(int32_t type, int32_t number, int32_t master, int32_t slave,
                         int32_t domain, int32_t priority1, int32_t priority2);

#ifdef __cplusplus
}
#endif

#endif
