// SNMP scan: a sysName broadcast from every adapter address, and a short MIB
// walk of each serial device server that answers with a known name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Context.h"
#include "buscore/netlib/Kdcp.h"

namespace netlib {

namespace {

// A walk through the connection table ends after this many rows, so an agent
// that keeps answering cannot keep the loop busy forever.
constexpr int kMaxWalkSteps = 512;

// A sysName prefix, plus the base that the decimal number after it is added to when forming a
// device serial.
struct NamePrefix {
    const char* text;
    std::uint32_t serialBase;
};
enum PrefixKind { kServerNe = 0, kServerNPort = 1, kGateway = 2 };
// The index of each entry is its PrefixKind, which SnmpIdentityFromName returns as kind.
constexpr NamePrefix kPrefixes[] = {
    {"NE-4110A_", 0x41100000u},
    {"NPortW2150A_", 0x21500000u},
    {"MG-MB3180_", 0x31800000u},
};
// Data port for the gateway kind, used instead of a port read from sysLocation.
constexpr std::uint16_t kGatewayPort = 502;

// Accepts only a plain INTEGER that fits an int.
bool SmallInt(const SnmpValue& v, int& out) {
    if (v.tag != kBerInteger || v.integer < INT_MIN || v.integer > INT_MAX)
        return false;
    out = static_cast<int>(v.integer);
    return true;
}

// A decimal number from 1 to 64000 after optional blanks and tabs; text after
// the number is ignored.
bool PortFromText(std::string_view text, std::uint16_t& port) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    std::uint32_t v = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
        // Checked after every digit, so a long digit run is rejected before v can wrap.
        if (v > kKdcpMaxPort)
            return false;
    }
    if (digits == 0 || v == 0)
        return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

void Send(ScanSocket& s, std::uint8_t pdu, std::int32_t requestId, const SnmpOid& oid,
          const sockaddr_in& to) {
    // A request that does not fit the 256-byte buffer is not sent, and the result of sendto is not
    // checked.
    std::uint8_t buf[256];
    const std::size_t n = SnmpBuildRequest(buf, sizeof buf, pdu, requestId, oid,
                                           s.scan->context->options.snmpCommunity);
    if (n > 0)
        sendto(s.fd, buf, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Every request to a server carries its next lower request id (never 0).
void Ask(ServerRecord& r, std::uint8_t pdu, const SnmpOid& oid, const sockaddr_in& to) {
    // For example, 5 becomes 4, while 1 or 0 wraps to 0xFFFF. This keeps ids within the 1 to
    // 0xFFFF range that SnmpParseResponse accepts.
    r.requestId = r.requestId <= 1 ? 0xFFFF : static_cast<std::uint16_t>(r.requestId - 1);
    Send(*r.socket, pdu, r.requestId, oid, to);
}

void FreeServer(ServerRecord& r) {
    if (r.presence != nullptr)
        event_free(r.presence);
    r.presence = nullptr;
}

// Runs when a server has not answered a broadcast for serverPresenceMs. Erasing the record
// destroys r, so the loop returns at once.
void OnServerGone(evutil_socket_t, short, void* arg) {
    auto* r = static_cast<ServerRecord*>(arg);
    ScanSocket& s = *r->socket;
    LoopSection section(*s.scan->context);
    for (auto it = s.servers.begin(); it != s.servers.end(); ++it) {
        if (it->get() == r) {
            FreeServer(*r);
            s.servers.erase(it);
            return;
        }
    }
}

// ipNet is compared in network byte order.
ServerRecord* FindServer(ScanSocket& s, std::uint32_t ipNet) {
    for (auto& r : s.servers)
        if (r->ipNet == ipNet)
            return r.get();
    return nullptr;
}

void Broadcast(ScanSocket& s) {
    // Ids advance by one and wrap from 0xFFFF to 1, and a start below 1 jumps to 0xFFFF. OnSysName
    // accepts only replies carrying the latest id.
    std::int32_t id = s.broadcastId + 1;
    if (id < 1)
        id = 0xFFFF;
    else if (id > 0xFFFF)
        id = 1;
    s.broadcastId = id;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = s.scan->targetNet;
    to.sin_port = s.scan->portNet;
    Send(s, kSnmpGetRequest, id, snmp_oid::SysName(), to);
}

void OnSysName(ScanSocket& s, int requestId, const SnmpValue& value, const sockaddr_in& from) {
    EthLibContext& c = *s.scan->context;
    EthLibDeviceId id;
    int kind;
    if (requestId != s.broadcastId || value.tag != kBerOctetString ||
        !SnmpIdentityFromName(value.Text(), id, kind))
        return;
    ServerRecord* r = FindServer(s, from.sin_addr.s_addr);
    if (r == nullptr) {
        // The number of new records is limited by RoomForDiscovered, and a failed allocation drops
        // the answer.
        if (!RoomForDiscovered(c, s.servers.size(), "серверов SNMP"))
            return;
        try {
            s.servers.push_back(std::make_unique<ServerRecord>());
        } catch (...) {
            return;
        }
        r = s.servers.back().get();
        r->socket = &s;
        // If the timer cannot be created, presence stays null and the record is never removed by
        // timeout.
        r->presence = evtimer_new(c.base, OnServerGone, r);
    }
    if (r->presence != nullptr) {
        // Each answered broadcast re-arms the timer, so the record lives as long as the server
        // keeps answering.
        const timeval t = Tv(c.options.timings.serverPresenceMs);
        evtimer_add(r->presence, &t);
    }
    r->id = id;
    r->kind = kind;
    r->ipNet = from.sin_addr.s_addr;
    // Every sysName answer restarts the walk from scratch with cleared results.
    r->dataPortNet = 0;
    r->connState = 0;
    r->baud = 0;
    r->parity = 0;
    r->walkSteps = 0;
    // Request ids start from the low 16 bits of the serial, and Ask decrements before sending:
    // serial 0x41100007 seeds 7, so the first request carries 6. A seed of 0 becomes 1, so Ask
    // wraps it to 0xFFFF.
    r->requestId = static_cast<std::uint16_t>(id.serial & 0xFFFF);
    if (r->requestId == 0)
        r->requestId = 1;
    // Gateways have a fixed port and go straight to the connection table; the other kinds first
    // read their data port from sysLocation.
    if (kind == kGateway) {
        r->dataPortNet = htons(kGatewayPort);
        Ask(*r, kSnmpGetNextRequest, snmp_oid::TcpConnState(), from);
    } else {
        Ask(*r, kSnmpGetRequest, snmp_oid::SysLocation(), from);
    }
}

// One step of a server's walk; a step that does not fit stops the walk and
// leaves the record as it is.
void OnWalkAnswer(ScanSocket& s, int requestId, const SnmpOid& name, const SnmpValue& value,
                  const sockaddr_in& from) {
    ServerRecord* r = FindServer(s, from.sin_addr.s_addr);
    // Answers are matched by source address and by the id of the last request, so stale and
    // duplicate replies are dropped.
    if (r == nullptr || r->requestId != requestId)
        return;
    const SnmpOid& column = snmp_oid::TcpConnState();
    int v = 0;
    if (name == snmp_oid::SysLocation()) {
        std::uint16_t port = 0;
        if (value.tag != kBerOctetString || !PortFromText(value.Text(), port))
            return;
        r->dataPortNet = htons(port);
        Ask(*r, kSnmpGetNextRequest, column, from);
    } else if (name.StartsWith(column) && name.count >= column.count + 10) {
        if (!SmallInt(value, v) || r->dataPortNet == 0 || r->connState != 0)
            return;
        const std::uint32_t* index = &name.c[column.count];
        std::uint32_t local = 0;
        bool valid = true;
        // An index component above 255 cannot be an address byte, so it makes the row fail to
        // match.
        for (int i = 0; i < 4; ++i) {
            valid = valid && index[i] <= 255;
            local = local << 8 | (index[i] & 0xFF);
        }
        const std::uint32_t expected = r->kind == kServerNPort ? 0 : ntohl(r->ipNet);
        if (valid && local == expected && index[4] == ntohs(r->dataPortNet)) {
            r->connState = v;
            Ask(*r, kSnmpGetRequest, snmp_oid::Rs232PortType(), from);
        } else if (++r->walkSteps <= kMaxWalkSteps) {
            Ask(*r, kSnmpGetNextRequest, name, from);
        }
    } else if (name == snmp_oid::Rs232PortType()) {
        if (!SmallInt(value, v))
            return;
        // For every kind except the first, a port type of 0 counts as 1; only type 1 continues to
        // the speed.
        if (v == 0 && r->kind != kServerNe)
            v = 1;
        if (v == 1)
            Ask(*r, kSnmpGetRequest, snmp_oid::Rs232PortInSpeed(), from);
    } else if (name == snmp_oid::Rs232PortInSpeed()) {
        if (!SmallInt(value, v))
            return;
        r->baud = v;
        Ask(*r, kSnmpGetRequest, snmp_oid::Rs232AsyncPortBits(), from);
    } else if (name == snmp_oid::Rs232AsyncPortBits()) {
        if (!SmallInt(value, v))
            return;
        // Only 8 data bits continue the walk; otherwise baud and parity are cleared, so no device
        // update is sent.
        if (v == 8) {
            Ask(*r, kSnmpGetRequest, snmp_oid::Rs232AsyncPortParity(), from);
        } else {
            r->baud = 0;
            r->parity = 0;
        }
    } else if (name == snmp_oid::Rs232AsyncPortParity()) {
        if (!SmallInt(value, v))
            return;
        r->parity = v;
        // A device is reported only once data port, connection state, baud and parity are all
        // known and nonzero.
        if (r->dataPortNet != 0 && r->connState != 0 && r->baud != 0 && r->parity != 0) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = r->ipNet;
            address.sin_port = r->dataPortNet;
            // State 2 (listen): nobody holds the server's data port.
            DeviceUpdate(*s.scan->context, r->id, address, r->connState == 2 ? 0 : 1, r->baud,
                         r->parity);
        }
    }
}

void OnScanSocket(evutil_socket_t fd, short what, void* arg) {
    auto& s = *static_cast<ScanSocket*>(arg);
    EthLibContext& c = *s.scan->context;
    LoopSection section(c);
    // The persistent event fires with EV_TIMEOUT after snmpBroadcastMs, and once at the start
    // through event_active.
    if ((what & EV_TIMEOUT) != 0)
        Broadcast(s);
    if ((what & EV_READ) == 0)
        return;
    // At most kDatagramsPerEvent datagrams are read per call. A recvfrom error, including an empty
    // non-blocking socket, ends the batch.
    for (int i = 0; i < kDatagramsPerEvent; ++i) {
        std::uint8_t buf[kSnmpMaxDatagram];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return;
        if (from.sin_family != AF_INET)
            continue;
        int requestId;
        SnmpOid name;
        SnmpValue value;
        if (SnmpParseResponse(buf, static_cast<std::size_t>(n), c.options.snmpCommunity, &requestId,
                              &name, &value) <= 0)
            continue;
        // sysName answers reply to broadcasts; any other name is treated as a step of some
        // server's walk.
        if (name == snmp_oid::SysName())
            OnSysName(s, requestId, value, from);
        else
            OnWalkAnswer(s, requestId, name, value, from);
    }
}

void CloseSockets(SnmpScan& scan) {
    for (auto& s : scan.sockets) {
        // Timers are freed before the records that hold them are destroyed, and each event is
        // freed before its descriptor is closed.
        for (auto& r : s->servers)
            FreeServer(*r);
        s->servers.clear();
        if (s->ev != nullptr)
            event_free(s->ev);
        close(s->fd);
    }
    scan.sockets.clear();
}

}  // namespace

void CloseScan(SnmpScan& s) {
    CloseSockets(s);
}

void RebuildScan(SnmpScan& scan) {
    EthLibContext& c = *scan.context;
    // Existing sockets and their server records are dropped, so each rebuild starts discovery from
    // scratch.
    CloseSockets(scan);
    for (const EthLibAdapterAddress& a : c.adapters) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const int on = 1;
        sockaddr_in local{};
        // There is one socket per adapter address, bound to it with port 0 so the system picks the
        // port. SO_BROADCAST allows sending to targetNet. Any failed step skips that adapter.
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = a.address;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            continue;
        }
        std::unique_ptr<ScanSocket> s;
        try {
            s = std::make_unique<ScanSocket>();
        } catch (...) {
            close(fd);
            continue;
        }
        s->scan = &scan;
        s->fd = fd;
        s->ev = event_new(c.base, fd, EV_READ | EV_PERSIST, OnScanSocket, s.get());
        const timeval t = Tv(c.options.timings.snmpBroadcastMs);
        if (s->ev == nullptr || event_add(s->ev, &t) != 0) {
            if (s->ev != nullptr)
                event_free(s->ev);
            close(fd);
            continue;
        }
        event_active(s->ev, EV_TIMEOUT, 0);  // the first broadcast goes out at once
        try {
            scan.sockets.push_back(std::move(s));
        } catch (...) {
            // The event and socket are released when the socket cannot be stored.
            event_free(s->ev);
            close(fd);
        }
    }
}

// Restarts the walk of the first server record with this identity at the port type step, so speed,
// data bits and parity are read and reported again. The data port and connection state are kept.
void SnmpRefreshSerialParams(EthLibContext& c, const EthLibDeviceId& id) {
    for (auto& scan : c.scans) {
        for (auto& s : scan->sockets) {
            for (auto& r : s->servers) {
                if (!(r->id == id))
                    continue;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = r->ipNet;
                // Requests go to the SNMP port configured for the scan.
                to.sin_port = scan->portNet;
                Ask(*r, kSnmpGetRequest, snmp_oid::Rs232PortType(), to);
                return;
            }
        }
    }
}

}  // namespace netlib

bool SnmpIdentityFromName(std::string_view name, EthLibDeviceId& id, int& kind) {
    for (int k = 0; k < 3; ++k) {
        const std::string_view prefix = netlib::kPrefixes[k].text;
        // Prefixes are tried in kPrefixes order, and the first match decides.
        if (name.substr(0, prefix.size()) != prefix)
            continue;
        std::size_t i = prefix.size();
        while (i < name.size() && (name[i] == ' ' || name[i] == '\t'))
            ++i;
        std::uint32_t n = 0;
        std::size_t digits = 0;
        // Digits are reduced modulo 65536 and added to the serial base of the prefix, and text
        // after the digits is ignored. The first prefix followed by " 12" gives 0x4110000C and
        // kind 0; the number 70000 counts as 4464.
        for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i, ++digits)
            n = (n * 10 + static_cast<std::uint32_t>(name[i] - '0')) % 65536;
        if (digits == 0)
            return false;
        id = {};
        id.type = kEthLibTypeRs485;
        id.serial = netlib::kPrefixes[k].serialBase + n;
        kind = k;
        return true;
    }
    return false;
}
