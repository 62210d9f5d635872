// Internals of the network library: the context, device records, discovery
// groups and SNMP scans. Everything here is guarded by the context lock; the
// libevent objects (base, events, buffer events) and the sockets are made,
// used and freed only on the loop thread (creation happens before the loop
// thread starts, tear-down after it left the loop).
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buscore/netlib/EthLib.h"
#include "buscore/netlib/ReceiveQueue.h"
#include "buscore/netlib/Snmp.h"
#include "buscore/records/ModbusBase.h"

namespace netlib {

inline constexpr std::uint32_t kContextTag = 0x77353373;

// A libevent time-out of `ms` milliseconds.
inline timeval Tv(int ms) {
    return timeval{ms / 1000, (ms % 1000) * 1000};
}
inline constexpr std::uint32_t kDeviceTag = 0x7735336e;
// What libevent may read ahead of a full receive queue before it stops reading.
inline constexpr std::size_t kReadAhead = 16 * 1024;
// Datagrams taken per readiness event, so one busy socket cannot starve the loop.
inline constexpr int kDatagramsPerEvent = 64;

double SteadyMs();
std::string AddressText(std::uint32_t addressNet, std::uint16_t portNet);
std::string DeviceText(const EthLibDeviceId& id);

struct Channel {
    bufferevent* bev = nullptr;
    ReceiveQueue rx;
    bool stalled = false;  // bytes wait in the buffer event because rx was full
};

struct DeviceRecord {
    std::uint32_t tag = kDeviceTag;
    EthLibContext* context = nullptr;
    EthLibDeviceId id;
    int baud = 0;
    int parity = 0;
    int state = kEthLibLinkNone;
    int known = 0;
    int wanted = 0;
    sockaddr_in address{};  // sin_family 0 until an update supplies it
    Channel first, second;
    int progress = 0;  // 1 second channel up, 4 first channel verified
    event* presence = nullptr;
    event* retry = nullptr;
    bool checkPending = false;
    std::vector<std::uint8_t> sendQueue;  // from EthLibSend, not yet given to the socket
    bool sendPosted = false;
    std::size_t outputBacklog = 0;  // given to the socket and not yet sent
    int failures = 0;               // links that failed in a row
    double retryAtMs = 0;
    double upSinceMs = 0;
    int notifyFd = -1;  // EthLibSetReceiveNotify

    DeviceRecord(EthLibContext* ctx, const EthLibDeviceId& key, std::size_t receiveLimit)
        : context(ctx),
          id(key),
          first{nullptr, ReceiveQueue(receiveLimit), false},
          second{nullptr, ReceiveQueue(receiveLimit), false} {
        id.reserved = 0;
    }
};

struct KdcpGroup;
struct GroupSocket {
    int fd = -1;
    event* ev = nullptr;
    KdcpGroup* group = nullptr;
};

struct KdcpGroup {
    EthLibContext* context = nullptr;
    std::uint32_t groupNet = 0;
    std::uint16_t portNet = 0;
    int refs = 0;
    bool linked = true;
    event* timer = nullptr;
    std::list<GroupSocket> sockets;
};

struct ScanSocket;
struct ServerRecord {
    ScanSocket* socket = nullptr;
    std::uint32_t ipNet = 0;
    std::uint16_t dataPortNet = 0;
    EthLibDeviceId id;
    int kind = 0;  // index of the system-name prefix
    int connState = 0;
    int baud = 0;
    int parity = 0;
    std::uint16_t requestId = 1;
    int walkSteps = 0;
    event* presence = nullptr;
};

struct SnmpScan;
struct ScanSocket {
    SnmpScan* scan = nullptr;
    int fd = -1;
    event* ev = nullptr;
    std::int32_t broadcastId = 0;
    std::list<std::unique_ptr<ServerRecord>> servers;
};

struct SnmpScan {
    EthLibContext* context = nullptr;
    std::uint32_t targetNet = 0;
    std::uint16_t portNet = 0;
    int refs = 0;
    bool linked = true;
    std::list<std::unique_ptr<ScanSocket>> sockets;
};

struct Notification {
    EthLibDeviceId id;
    int state;
    int known;
};

// Loop-thread handlers hold the lock through this guard; leaving it releases
// the lock and then delivers the notifications queued meanwhile.
class LoopSection {
public:
    explicit LoopSection(EthLibContext& context);
    ~LoopSection();
    LoopSection(const LoopSection&) = delete;
    LoopSection& operator=(const LoopSection&) = delete;

private:
    EthLibContext& context_;
};

// Device records and links (DeviceLinks.cpp).
DeviceRecord* FindDevice(EthLibContext& c, const EthLibDeviceId& id);
DeviceRecord* FindOrCreateDevice(EthLibContext& c, const EthLibDeviceId& id);
// Whether discovery may make one more record; counts and logs the drop when not.
bool RoomForDiscovered(EthLibContext& c, std::size_t records, const char* what);
void DeviceUpdate(EthLibContext& c, const EthLibDeviceId& id, const sockaddr_in& address,
                  int status, int baud, int parity);
void CheckDevice(DeviceRecord& d);
void DeferredCheck(DeviceRecord& d);
void FlushSend(DeviceRecord& d);
void Refill(DeviceRecord& d, Channel& ch);
void FreeDevice(DeviceRecord& d);  // events, channels; the caller unlinks it
// Tells the record's user (EthLibSetReceiveNotify) that something changed.
void PokeUser(const DeviceRecord& d);

// KDCP groups (KdcpDiscovery.cpp).
void RebuildGroup(KdcpGroup& g);
void CloseGroup(KdcpGroup& g);

// SNMP scans (SnmpScan.cpp).
void RebuildScan(SnmpScan& s);
void CloseScan(SnmpScan& s);
void SnmpRefreshSerialParams(EthLibContext& c, const EthLibDeviceId& id);

// The kernel's address and link events (AddressWatch.cpp): a non-blocking
// netlink route socket, and a drain that tells whether anything relevant came.
int OpenAddressWatch();
bool DrainAddressWatch(int fd);

}  // namespace netlib

struct EthLibContext {
    std::atomic<std::uint32_t> tag{netlib::kContextTag};
    std::mutex lock;
    EthLibCallback callback = nullptr;
    void* user = nullptr;
    EthLibOptions options;

    event_base* base = nullptr;
    event* housekeeping = nullptr;
    event* wake = nullptr;
    event* addressWatch = nullptr;
    int wakeFd = -1;
    int watchFd = -1;

    std::vector<EthLibAdapterAddress> adapters;
    bool adaptersFailed = false;
    std::list<std::shared_ptr<netlib::KdcpGroup>> groups;
    std::list<std::shared_ptr<netlib::SnmpScan>> scans;
    std::list<std::unique_ptr<netlib::DeviceRecord>> devices;

    std::vector<std::function<void()>> tasks;  // for the loop, in order
    std::deque<netlib::Notification> notes;
    std::thread loop;
    std::thread::id loopId;
    bool loopRunning = false;
    CModbusBase log;
    // Discovery replies of new devices dropped at the record limit: since the
    // last log line, and when that line was written.
    std::size_t droppedReplies = 0;
    double droppedLoggedMs = -1;

    // Lock held: queue `task` for the loop thread and wake it.
    void Post(std::function<void()> task);
    // Lock held: queue the record's current state for the callback.
    void Notify(const netlib::DeviceRecord& d);
    // Lock not held, loop thread: hand the queued notifications to the callback.
    void Deliver();
    void InterfaceRebuild();
    bool OnLoopThread() const { return std::this_thread::get_id() == loopId; }
};
