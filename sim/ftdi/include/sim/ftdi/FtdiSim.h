// The simulated FTDI libraries: one shared library that serves the driver, the
// chip-identity and the SPI entry points (the build links it under the three
// file names the loader looks for), and this control interface for the program
// that hosts it (tests, benchmarks, a demo).
//
// Attached converters:
//  - a USB-RS485 converter (full speed): a serial device whose wire is an Nxxx
//    line model, paced at the line's baud rate; it hears the line only while
//    its own baud rate and parity are the line's. Its 4-byte EEPROM user area
//    holds the word the converter was attached with.
//  - a USB-CAN converter (high speed, also an SPI channel): a processor that
//    takes 2112-byte request blocks, puts their payload on its line model and
//    raises GPIO line 2 once the answer block is ready (the request itself
//    comes back when no answer began within its answer window); a pulse on
//    line 5 restarts it.
//  - an N104 memory card (high speed, an SPI channel): a processor that takes
//    2112-byte blocks with command 2 (read sectors) or 3 (write sectors) and
//    answers them from and into a card image file (a plain file of 512-byte
//    sectors), raising GPIO line 2 when the answer is ready; a block it cannot
//    read gets no answer, a sector outside the image an answer with status 1
//    and no data.
// Converters can be attached and detached while the host runs; a detached
// converter's open handles fail every call but FT_Close / SPI_CloseChannel.
//
// All functions are thread-safe. Results: 0, or -1 (with a reason in `error`).
#pragma once

#include <stdint.h>

#include "buscore/ftdi/FtdiTypes.h"

extern "C" {

#define VELKOR_FTDI_SIM_RS485 1
#define VELKOR_FTDI_SIM_CAN 2
#define VELKOR_FTDI_SIM_CARD 3

// Converter faults (bit mask).
#define VELKOR_FTDI_SIM_EEPROM_READ 0x001u   // FT_EE_UARead fails
#define VELKOR_FTDI_SIM_EEPROM_WRITE 0x002u  // FT_EE_UAWrite fails
#define VELKOR_FTDI_SIM_IO 0x004u            // every transfer and status call fails
#define VELKOR_FTDI_SIM_MARKER 0x010u        // answer blocks carry marker 0x55AB
#define VELKOR_FTDI_SIM_BAD_CRC 0x020u       // answer blocks carry a wrong CRC
#define VELKOR_FTDI_SIM_LENGTH 0x040u        // answer blocks claim 2049 payload bytes
#define VELKOR_FTDI_SIM_ECHO 0x080u          // the request comes back instead of the answer
#define VELKOR_FTDI_SIM_NEVER_READY 0x100u   // the ready line never rises
#define VELKOR_FTDI_SIM_OVERSIZE 0x200u      // memory card: answers carry 2048 data bytes

typedef struct {
    int32_t kind;             // VELKOR_FTDI_SIM_RS485 or VELKOR_FTDI_SIM_CAN
    const char* serial;       // serial-number text, at most 15 characters
    const char* description;  // at most 63 characters
    uint32_t eepromWord;      // the first 4 bytes of the user area, little-endian
    const char* lineXml;      // the line model (sim/nxxx line description); null: no devices
    const char* baseDir;      // folder for file names in lineXml; null: none
    double answerWindowMs;    // USB-CAN: how long it waits for an answer to begin; 0: 20 ms
    const char* cardImage;    // memory card: the image file (opened at attach)
} VelkorFtdiSimConverter;

typedef struct {
    int32_t attached;
    int32_t open;
    uint32_t eepromWord;
    // USB-RS485: what the host set.
    uint32_t baudRate;
    uint8_t wordLength;
    uint8_t stopBits;
    uint8_t parity;  // 0 none, 1 odd, 2 even
    uint8_t latencyMs;
    uint32_t readTimeoutMs;
    uint32_t writeTimeoutMs;
    uint32_t lineBaudRate;  // the line model's own settings
    uint8_t lineParity;
    // USB-CAN.
    uint8_t spiInitialised;
    uint8_t gpioDirection;
    uint8_t gpioValue;
    uint32_t clockRate;
    uint32_t configOptions;
    uint32_t resets;         // pulses seen on line 5
    uint32_t blocksWritten;  // request blocks taken, good or bad
    uint32_t badBlocks;      // request blocks with a wrong marker, CRC or length
    uint32_t lastCounter;    // counter of the last good request block
    uint32_t lastPayloadLength;
    uint64_t requests;  // requests put on the line
    // The last block's round trip as the simulator times it: the request block
    // out, the line's request and answer, the answer block in.
    double lastBlockTimeMs;
    // Memory card: the command and first sector of the last good block.
    uint8_t lastCommand;
    uint32_t lastSector;
} VelkorFtdiSimState;

typedef struct {
    void* context;
    int64_t (*steadyNs)(void* context);
    void (*sleepNs)(void* context, int64_t ns);
} VelkorFtdiSimClock;

// Detaches every converter, forgets handles and faults; the clock stays.
VELKOR_FTDI_EXPORT int VelkorFtdiSim_Reset(void);
VELKOR_FTDI_EXPORT int VelkorFtdiSim_Attach(const VelkorFtdiSimConverter* converter, char* error,
                                            uint32_t errorSize);
// Attaches the converter right after the next FT_CreateDeviceInfoList has
// counted the devices: a converter plugged in between the two list calls.
VELKOR_FTDI_EXPORT int VelkorFtdiSim_AttachAfterNextCount(const VelkorFtdiSimConverter* converter,
                                                          char* error, uint32_t errorSize);
// Every attached converter with this serial text.
VELKOR_FTDI_EXPORT int VelkorFtdiSim_Detach(const char* serial);
VELKOR_FTDI_EXPORT int VelkorFtdiSim_SetFaults(const char* serial, uint32_t faults);
// Changes the EEPROM word as a tool outside the program would.
VELKOR_FTDI_EXPORT int VelkorFtdiSim_SetEepromWord(const char* serial, uint32_t word);
// The first attached converter with this serial text.
VELKOR_FTDI_EXPORT int VelkorFtdiSim_GetState(const char* serial, VelkorFtdiSimState* state);
// Time of the simulated converters; null: the machine's steady clock.
VELKOR_FTDI_EXPORT void VelkorFtdiSim_SetClock(const VelkorFtdiSimClock* clock);

}  // extern "C"
