// A simulated serial device server (or Modbus gateway) with an SNMPv1 agent:
// it answers GetRequest and GetNextRequest with the community it is given, from
// a small MIB: sysName, sysLocation, the TCP connection table (its data port
// listens while free and shows the established connection while a client holds
// it) and the RS-232 port values. Its data port serves a line behind it.
//
// The agent answers broadcasts on the SNMP port of every address and unicasts
// on its own address, always from its own address, so several agents can share
// one network namespace.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "buscore/netlib/Snmp.h"
#include "sim/netconv/KdcpConverterSim.h"
#include "sim/netconv/SimEventLoop.h"
#include "sim/netconv/SimTcpPort.h"

namespace velkor::sim {

struct SnmpAgentOptions {
    std::uint32_t addressNet = 0;  // the server's address (required)
    std::uint16_t snmpPort = 161;
    std::string community = "kvm3148";
    std::string sysName = "NE-4110A_7";
    std::string sysLocation = "4001";
    std::uint16_t dataPort = 4001;  // TCP port of the serial channel; 0: none
    int portType = 1;               // rs232PortType.1
    int speed = 19200;              // rs232PortInSpeed.1
    int bits = 8;                   // rs232AsyncPortBits.1
    int parity = 1;                 // rs232AsyncPortParity.1: 1 none, 2 odd, 3 even
    LineFraming framing = LineFraming::RawRtu;
    bool echo = true;
    bool pace = true;
    // Modbus TCP: the gateway's own exception 11 after this long without an
    // answer from the line; below 0 it stays silent.
    double silenceExceptionMs = -1;
    std::shared_ptr<SimLine> line;
};

// Misbehaviours of the agent.
struct SnmpAgentFaults {
    int errorStatus = 0;          // answers carry this error status (index 1)
    bool wrongCommunity = false;  // answers carry another community
    bool wrongTypes = false;      // integers come as Counter32, texts as integers
    bool staleIds = false;        // answers carry a request id one higher
    bool silent = false;          // no answers at all
};

class SnmpAgentSim {
public:
    explicit SnmpAgentSim(SnmpAgentOptions options);
    ~SnmpAgentSim();
    SnmpAgentSim(const SnmpAgentSim&) = delete;
    SnmpAgentSim& operator=(const SnmpAgentSim&) = delete;

    int Start(std::string& error);
    void Stop();

    void SetFaults(const SnmpAgentFaults& faults);
    // Replaces (or with a NULL value removes) one MIB value.
    void SetValue(const SnmpOid& oid, const SnmpValue& value);
    // How answers are cut into TCP segments from now on.
    void SetSegmentFaults(const SegmentFaults& faults) { segments_->Set(faults); }
    std::uint16_t DataPort() const { return data_ ? data_->Port() : 0; }
    SimTcpPort* DataChannel() { return data_.get(); }

    int Requests() const { return requests_.load(); }
    // Addresses that sent requests (network order).
    std::set<std::uint32_t> Senders() const;

private:
    static void OnDatagram(evutil_socket_t fd, short, void* arg);
    void Answer(const std::uint8_t* data, std::size_t n, const sockaddr_in& from);
    void BuildMib();
    void SetConnection(bool connected, std::uint32_t peerNet, std::uint16_t peerPortNet);

    SnmpAgentOptions options_;
    SimEventLoop loop_;
    std::unique_ptr<SimTcpPort> data_;
    std::shared_ptr<SegmentFaultControl> segments_ = std::make_shared<SegmentFaultControl>();
    int broadcastSocket_ = -1;  // wildcard address: broadcasts
    int unicastSocket_ = -1;    // own address: unicasts, and every answer
    event* broadcastEvent_ = nullptr;
    event* unicastEvent_ = nullptr;
    // Loop-thread state.
    std::map<SnmpOid, SnmpValue> mib_;
    SnmpAgentFaults faults_;
    std::atomic<int> requests_{0};
    mutable std::mutex sendersLock_;
    std::set<std::uint32_t> senders_;
};

}  // namespace velkor::sim
