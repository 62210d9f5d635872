// The network library: one event loop on a thread of its own that finds
// converters and serial device servers on the local IPv4 networks (KDCP and
// SNMP), keeps one record per device and the TCP links its users ask for.
//
// Calling order: EthLibInit; EthLibCreate; EthLibSetCallback; EthLibStartDiscovery;
// per device EthLibSetFlags(kEthLibWantLink), EthLibSend / EthLibReceive while the
// link state is kEthLibLinkUp, EthLibClearFlags(kEthLibWantLink); at the end
// EthLibSetCallback(null), EthLibStopDiscovery, EthLibDestroy, EthLibShutdown.
//
// Only the loop thread touches sockets and events. Entry points change plain
// record data under the context lock and hand socket work to the loop; none of
// them waits for the network or for the loop (EthLibDestroy waits for the loop
// thread to end, without the lock). Device events reach the callback on the loop
// thread after the lock is released, in the order of the changes of each device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "buscore/records/ModbusBase.h"

// Result codes.
inline constexpr int kEthLibOk = 0;
inline constexpr int kEthLibBadArgument = -2;  // null or dead context, null pointer, bad length
inline constexpr int kEthLibNotFound = -3;     // no such record, group or scan; nothing sent
inline constexpr int kEthLibNoMemory = -4;     // out of memory, or a record cannot be made
inline constexpr int kEthLibNoSockets = -5;    // the machine has no IPv4 sockets
inline constexpr int kEthLibNoLink = -6;       // the device has no link in the needed state
inline constexpr int kEthLibNoAddress = -7;    // the device's address is not known yet
inline constexpr int kEthLibBusy = -9;         // lock held elsewhere and the caller won't wait

// Link states of a device.
inline constexpr int kEthLibLinkNone = 0;
inline constexpr int kEthLibLinkConnecting = 1;
inline constexpr int kEthLibLinkUp = 2;
inline constexpr int kEthLibLinkRestarting = 6;

// Known flags (what discovery knows) and wanted flags (what the users want).
inline constexpr int kEthLibKnownAddress = 2;
inline constexpr int kEthLibKnownCan = 8;
inline constexpr int kEthLibWantLink = 2;
inline constexpr int kEthLibWantDropStream = 0x10000;  // drop the second channel in 12-byte units

// Flags of EthLibReceive.
inline constexpr std::uint8_t kEthLibSecondChannel = 0x01;
inline constexpr std::uint8_t kEthLibFirstChannel = 0x02;
inline constexpr std::uint8_t kEthLibNoWait = 0x80;

// Device type codes the library knows.
inline constexpr std::uint32_t kEthLibTypeCan = 25;
inline constexpr std::uint32_t kEthLibTypeRs485 = 46;

// The key of a device. `reserved` is always 0 and never compared.
struct EthLibDeviceId {
    std::uint64_t serial = 0;
    std::uint32_t type = 0;
    std::uint32_t reserved = 0;

    friend bool operator==(const EthLibDeviceId& a, const EthLibDeviceId& b) {
        return a.type == b.type && a.serial == b.serial;
    }
};
static_assert(sizeof(EthLibDeviceId) == 16);

// One IPv4 address of a local adapter, as the discovery sockets use it.
struct EthLibAdapterAddress {
    std::uint32_t address = 0;  // network order
    std::uint32_t flags = 0;    // bit 0: the first address of its adapter
    std::uint32_t netmask = 0;  // network order; 0 when unknown
};

// Fills `out` with the adapter addresses to discover on; false when they
// cannot be listed (the previous list stays in use).
using EthLibAddressProvider = std::function<bool(std::vector<EthLibAdapterAddress>& out)>;

// Adapters of the machine (of the caller's network namespace): IPv4 addresses
// of interfaces that are up and running, loopback only when asked.
EthLibAddressProvider EthLibMachineAddresses(bool includeLoopback = false);

inline constexpr std::size_t kEthLibDefaultMaxDevices = 256;

// Periods and limits, in milliseconds unless named otherwise.
struct EthLibTimings {
    int housekeepingMs = 2000;
    int presenceMs = 30000;         // a device record without updates loses its address
    int probeMs = 11000;            // KDCP sockets rebuilt and a probe sent
    int snmpBroadcastMs = 12000;    // sysName broadcast of an SNMP socket without traffic
    int serverPresenceMs = 30000;   // an SNMP server record without sysName answers goes
    int connectTimeoutMs = 2000;    // first channel while connecting and verifying
    int linkTimeoutMs = 33000;      // second channel
    int verifiedTimeoutMs = 10000;  // first channel once verified
    int keepAliveIdleMs = 33000;
    int keepAliveIntervalMs = 1000;
    int reconnectMinMs = 500;    // first wait after a failed link; doubles per failure
    int reconnectMaxMs = 30000;  // longest wait between attempts
    int stableLinkMs = 5000;     // a link up this long counts as good: its drop retries at once
};

struct EthLibOptions {
    std::uint16_t kdcpPort = 21847;
    std::uint16_t snmpPort = 161;
    // Community of every SNMP request and answer; never written to the log.
    std::string snmpCommunity = "kvm3148";
    EthLibAddressProvider addresses;  // empty: EthLibMachineAddresses()
    bool watchAddressChanges = true;  // rebuild on the kernel's address and link events
    EthLibTimings timings;
    // Received bytes kept per channel until EthLibReceive takes them; beyond
    // it the library stops reading and TCP holds the converter back.
    std::size_t receiveLimit = 64 * 1024;
    // Bytes given to EthLibSend and not yet taken by the socket.
    std::size_t sendLimit = 1024 * 1024;
    // Device records that discovery may make (KDCP replies, SNMP servers), and
    // SNMP server records per scan socket. Far above any real installation; it
    // only keeps a flood of spoofed replies from filling memory and threads.
    // Replies of unknown devices beyond it are dropped and a log line says so
    // (at most one per minute). Records the users ask for are not counted out.
    std::size_t maxDevices = kEthLibDefaultMaxDevices;
};

struct EthLibContext;

using EthLibCallback = void (*)(EthLibContext* context, const EthLibDeviceId* id, int linkState,
                                int knownFlags, void* user);

// Process-wide user count. The first EthLibInit switches on the event library's
// thread support; the EthLibShutdown that ends the last use releases the event
// library's globals (once no context is alive any more). Both return 0.
int EthLibInit();
int EthLibShutdown();

int EthLibCreate(EthLibContext** out);
// EthLibCreate with explicit options; -2 for a community of 0 or more than 64 bytes.
int EthLibCreateEx(EthLibContext** out, const EthLibOptions& options);
// Not from inside the callback (-2).
int EthLibDestroy(EthLibContext** handle);
int EthLibSetCallback(EthLibContext* context, EthLibCallback callback, void* user);

int EthLibStartDiscovery(EthLibContext* context);
int EthLibStopDiscovery(EthLibContext* context);
int EthLibSendCommand(EthLibContext* context, const EthLibDeviceId* id);

int EthLibSetFlags(EthLibContext* context, const EthLibDeviceId* id, int flags);
int EthLibClearFlags(EthLibContext* context, const EthLibDeviceId* id, int flags);

int EthLibGetAddress(EthLibContext* context, const EthLibDeviceId* id, char ip[16],
                     std::uint16_t* port);
int EthLibGetState(EthLibContext* context, const EthLibDeviceId* id, int* state, int* known,
                   int* wanted);
int EthLibGetSerialParams(EthLibContext* context, const EthLibDeviceId* id, int* baud, int* parity);

int EthLibSend(EthLibContext* context, const EthLibDeviceId* id, int reserved, const char* data,
               int length);
int EthLibReceive(EthLibContext* context, const EthLibDeviceId* id, std::uint8_t flags, char* data,
                  int* n);
// Names a descriptor (an eventfd or the write end of a pipe) that the loop
// thread writes an 8-byte 1 to whenever bytes become waiting on a channel of
// the device or its link state changes, so a user can poll() for them instead
// of asking EthLibReceive in a loop; -1 removes it. No write reaches the
// descriptor once this returns with -1. The record is kept while a descriptor
// is named. Creates the record when the id has none. 0, -2, -4.
int EthLibSetReceiveNotify(EthLibContext* context, const EthLibDeviceId* id, int fd);

// Moves the library's log lines into `out` (emptied first).
int EthLibTakeLog(EthLibContext* context, std::vector<LogEntry>& out);
