/*
 * Simulates the SNMPv1 agent of a serial converter, answering Get and GetNext from an OID-ordered
 * table on its own SimEventLoop. Start binds two UDP sockets to the SNMP port, one on any address
 * to hear broadcasts and one on the agent's own address, and replies always go through the latter.
 * It can also open the data port as a SimTcpPort, whose connect and disconnect callbacks rewrite
 * the table's TCP connection rows. The table, faults and sockets are touched on the loop thread;
 * the sender set has its own lock for readers on other threads.
 */
#include "sim/netconv/SnmpAgentSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velkor::sim {

namespace {

// These are the MIB-II tcpConnState values for listen and established.
constexpr int kListen = 2;
constexpr int kEstablished = 5;

SnmpOid ConnRow(std::uint32_t localNet, std::uint16_t localPort, std::uint32_t remoteNet,
                std::uint16_t remotePort) {
    SnmpOid oid = snmp_oid::TcpConnState();
    const std::uint32_t local = ntohl(localNet), remote = ntohl(remoteNet);
    for (int shift = 24; shift >= 0; shift -= 8)
        oid.Push((local >> shift) & 0xFF);
    oid.Push(localPort);
    for (int shift = 24; shift >= 0; shift -= 8)
        oid.Push((remote >> shift) & 0xFF);
    oid.Push(remotePort);
    return oid;
}

bool IsConnRow(const SnmpOid& oid) {
    return oid.StartsWith(snmp_oid::TcpConnState()) &&
           oid.count == snmp_oid::TcpConnState().count + 10;
}

// Returns the bound socket, or -1 with error set. SO_REUSEADDR lets the any-address and
// own-address sockets share one port.
int OpenUdp(std::uint32_t addressNet, std::uint16_t port, std::string& error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = addressNet;
    local.sin_port = htons(port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = "SNMP socket: " + std::string(std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SnmpAgentSim::SnmpAgentSim(SnmpAgentOptions options) : options_(std::move(options)) {}

SnmpAgentSim::~SnmpAgentSim() {
    Stop();
}

int SnmpAgentSim::Start(std::string& error) {
    // A zero address is refused, because the own-address socket and the connection rows need a
    // real one.
    if (options_.addressNet == 0) {
        error = "the agent needs an address of its own";
        return -1;
    }
    if (loop_.Start(error) != 0)
        return -1;
    if (options_.dataPort != 0) {
        data_ = std::make_unique<SimTcpPort>(loop_);
        // The data port listens before the MIB is built, so SetConnection can read its bound port.
        if (data_->Listen(options_.addressNet, options_.dataPort, error) != 0) {
            Stop();
            return -1;
        }
        data_->SetBridgeFactory(
            MakeBridgeFactory(options_.line, BridgeSettingsOf(options_, segments_)));
        // Runs on the loop thread from the port's accept and close paths, so the table changes
        // only there.
        data_->SetClientChange([this](bool connected, std::uint32_t peer, std::uint16_t port) {
            SetConnection(connected, peer, port);
        });
    }
    bool ok = false;
    loop_.Call([&] {
        BuildMib();
        broadcastSocket_ = OpenUdp(htonl(INADDR_ANY), options_.snmpPort, error);
        unicastSocket_ = OpenUdp(options_.addressNet, options_.snmpPort, error);
        if (broadcastSocket_ < 0 || unicastSocket_ < 0)
            return;
        broadcastEvent_ =
            event_new(loop_.Base(), broadcastSocket_, EV_READ | EV_PERSIST, OnDatagram, this);
        unicastEvent_ =
            event_new(loop_.Base(), unicastSocket_, EV_READ | EV_PERSIST, OnDatagram, this);
        // If either socket or event fails, ok stays false and Stop below releases whatever did
        // open.
        ok = broadcastEvent_ != nullptr && unicastEvent_ != nullptr &&
             event_add(broadcastEvent_, nullptr) == 0 && event_add(unicastEvent_, nullptr) == 0;
    });
    if (!ok) {
        Stop();
        return -1;
    }
    return 0;
}

// Events are freed before their sockets close, then the data port and finally the loop go; each
// step skips what Start never created.
void SnmpAgentSim::Stop() {
    loop_.Call([this] {
        for (event** e : {&broadcastEvent_, &unicastEvent_}) {
            if (*e != nullptr)
                event_free(*e);
            *e = nullptr;
        }
        for (int* fd : {&broadcastSocket_, &unicastSocket_}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    });
    data_.reset();
    loop_.Stop();
}

void SnmpAgentSim::SetFaults(const SnmpAgentFaults& faults) {
    loop_.Call([&] { faults_ = faults; });
}

void SnmpAgentSim::SetValue(const SnmpOid& oid, const SnmpValue& value) {
    loop_.Call([&] {
        // A null value deletes the OID, so a later Get answers noSuchName and GetNext skips it.
        if (value.tag == kBerNull)
            mib_.erase(oid);
        else
            mib_[oid] = value;
    });
}

std::set<std::uint32_t> SnmpAgentSim::Senders() const {
    std::lock_guard<std::mutex> guard(sendersLock_);
    return senders_;
}

void SnmpAgentSim::BuildMib() {
    mib_[snmp_oid::SysName()] = SnmpValue::Octets(options_.sysName);
    mib_[snmp_oid::SysLocation()] = SnmpValue::Octets(options_.sysLocation);
    mib_[snmp_oid::Rs232PortType()] = SnmpValue::Integer(options_.portType);
    mib_[snmp_oid::Rs232PortInSpeed()] = SnmpValue::Integer(options_.speed);
    mib_[snmp_oid::Rs232AsyncPortBits()] = SnmpValue::Integer(options_.bits);
    mib_[snmp_oid::Rs232AsyncPortParity()] = SnmpValue::Integer(options_.parity);
    // Some other service of the server, listening before and after the data port.
    mib_[ConnRow(options_.addressNet, 23, 0, 0)] = SnmpValue::Integer(kListen);
    // 0xFFFF is the highest port, so this row sorts after any data port row and a walk finds an
    // entry past it.
    mib_[ConnRow(options_.addressNet, 0xFFFF, 0, 0)] = SnmpValue::Integer(kListen);
    SetConnection(false, 0, 0);
}

// The data port's row: listening while free, the established connection
// (and no listener: the port serves one client) while someone holds it.
void SnmpAgentSim::SetConnection(bool connected, std::uint32_t peerNet, std::uint16_t peerPortNet) {
    // Does nothing when there is no data port.
    if (options_.dataPort == 0)
        return;
    const std::uint16_t port = data_ ? data_->Port() : options_.dataPort;
    // Servers of the wireless family list their listeners on 0.0.0.0.
    const std::uint32_t local =
        options_.sysName.rfind("NPortW2150A_", 0) == 0 ? 0 : options_.addressNet;
    // Removes every connection row whose local port (c[14], given the ten-part tcpConnState
    // prefix) is the data port, so exactly one row for the new state remains.
    for (auto it = mib_.begin(); it != mib_.end();) {
        const SnmpOid& oid = it->first;
        if (IsConnRow(oid) && oid.c[14] == port)
            it = mib_.erase(it);
        else
            ++it;
    }
    if (connected)
        mib_[ConnRow(local, port, peerNet, ntohs(peerPortNet))] = SnmpValue::Integer(kEstablished);
    else
        mib_[ConnRow(local, port, 0, 0)] = SnmpValue::Integer(kListen);
}

void SnmpAgentSim::OnDatagram(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<SnmpAgentSim*>(arg);
    // Reads at most 64 datagrams per wake-up so one busy socket cannot hold the loop; an empty
    // non-blocking socket ends the batch early.
    for (int i = 0; i < 64; ++i) {
        std::uint8_t buf[kSnmpMaxDatagram];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return;
        self->Answer(buf, static_cast<std::size_t>(n), from);
    }
}

void SnmpAgentSim::Answer(const std::uint8_t* data, std::size_t n, const sockaddr_in& from) {
    SnmpMessage request;
    // Only version 0 (SNMPv1), the configured community, and Get or GetNext are answered. Anything
    // else is dropped without being counted.
    if (!SnmpParseMessage(data, n, request) || request.version != 0 ||
        request.community != options_.community ||
        (request.pdu != kSnmpGetRequest && request.pdu != kSnmpGetNextRequest))
        return;
    ++requests_;
    {
        std::lock_guard<std::mutex> guard(sendersLock_);
        senders_.insert(from.sin_addr.s_addr);
    }
    // A silent agent still counts the request and records its sender.
    if (faults_.silent)
        return;
    SnmpMessage answer;
    answer.pdu = kSnmpGetResponse;
    answer.community = faults_.wrongCommunity ? options_.community + "x" : options_.community;
    // Adds one to the id modulo 0xFFFF, so 7 becomes 8 and 0xFFFF becomes 1.
    answer.requestId = faults_.staleIds ? request.requestId % 0xFFFF + 1 : request.requestId;
    // GetNext uses upper_bound, the first OID strictly after the requested one, which lets a walk
    // advance. Past the last entry, both request kinds get noSuchName.
    auto it =
        request.pdu == kSnmpGetRequest ? mib_.find(request.name) : mib_.upper_bound(request.name);
    if (it == mib_.end()) {
        answer.errorStatus = 2;  // noSuchName
        answer.errorIndex = 1;
        answer.name = request.name;
    } else {
        answer.name = it->first;
        answer.value = it->second;
    }
    // A forced error status replaces the found one but keeps the name and value.
    if (faults_.errorStatus != 0) {
        answer.errorStatus = faults_.errorStatus;
        answer.errorIndex = 1;
    }
    // Integers are resent as Counter32, and strings are replaced by Integer 0.
    if (faults_.wrongTypes) {
        if (answer.value.tag == kBerInteger)
            answer.value.tag = kBerCounter32;
        else if (answer.value.tag == kBerOctetString)
            answer.value = SnmpValue::Integer(0);
    }
    std::uint8_t buf[512];
    const std::size_t length = SnmpBuildMessage(answer, buf, sizeof buf);
    // Replies leave through the own-address socket even for requests that arrived on the
    // any-address one; a zero length sends nothing.
    if (length > 0)
        sendto(unicastSocket_, buf, length, 0, reinterpret_cast<const sockaddr*>(&from),
               sizeof from);
}

}  // namespace velkor::sim
