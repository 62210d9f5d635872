// A simulated Ethernet converter that speaks KDCP: it answers probes on the
// discovery group with its reply (by multicast to the group), obeys the restart
// command, and accepts TCP links on its port (the data channel, with a line
// behind it) and its port + 1 (the stream channel of a CAN converter).
//
//   KdcpConverterOptions o;
//   o.id = {0x1234, 46};
//   o.addressNet = inet_addr("127.0.0.2");
//   o.interfaceNet = inet_addr("127.0.0.1");   // the adapter that carries the group
//   o.line = std::make_shared<SimLine>();        // Nxxx devices behind the converter
//   KdcpConverterSim converter(o);
//   converter.Start(error);                      // in the network namespace to use
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "buscore/netlib/EthLib.h"
#include "sim/netconv/SimEventLoop.h"
#include "sim/netconv/SimTcpPort.h"
#include "sim/nxxx/SimLine.h"

namespace velkor::sim {

// How a converter's data channel frames what goes to the line: raw RTU, Modbus
// TCP (a gateway), or the Ethernet-CAN converter's Modbus TCP with two-byte
// byte counts and the stream of CAN records on its second port.
enum class LineFraming { RawRtu, ModbusTcp, EthernetCan };

// What a converter's data port puts between a client and its line.
struct BridgeSettings {
    LineFraming framing = LineFraming::RawRtu;
    bool echo = true;  // raw RTU: the line echoes each request
    bool pace = true;  // answers take the line's time
    // Modbus TCP and Ethernet-CAN: the converter's own exception 11 after this
    // long without an answer from the line; below 0 it stays silent.
    double silenceExceptionMs = -1;
    // Ethernet-CAN: where the stream records go.
    std::function<void(const Bytes& records)> stream;
    // Null: answers leave as the bridge makes them.
    std::shared_ptr<SegmentFaultControl> segments;
};

// A bridge factory for a data port: nothing without a line.
SimTcpPort::BridgeFactory MakeBridgeFactory(std::shared_ptr<SimLine> line, BridgeSettings settings);

// The bridge settings a simulator's options give (they name the same fields).
template <class Options>
BridgeSettings BridgeSettingsOf(const Options& o, std::shared_ptr<SegmentFaultControl> segments) {
    BridgeSettings b;
    b.framing = o.framing;
    b.echo = o.echo;
    b.pace = o.pace;
    b.silenceExceptionMs = o.silenceExceptionMs;
    b.segments = std::move(segments);
    return b;
}

struct KdcpConverterOptions {
    EthLibDeviceId id{0x1000, 46, 0};
    std::uint32_t addressNet = 0;    // TCP ports bind here; the reply names it
    std::uint16_t port = 0;          // data channel; 0: a free pair port, port + 1
    std::uint16_t kdcpPort = 21847;  // the discovery group's UDP port
    std::uint32_t interfaceNet = 0;  // adapter address for the group; 0: addressNet
    LineFraming framing = LineFraming::RawRtu;
    bool echo = true;  // raw RTU: the line echoes each request
    bool pace = true;  // answers take the line's time
    // Modbus TCP and Ethernet-CAN: the converter's own exception 11 after this
    // long without an answer from the line; below 0 it stays silent.
    double silenceExceptionMs = -1;
    // Greets each data-channel client with its reply; unset: CAN converters (type 25) do.
    std::optional<bool> identify;
    // A client on the data channel makes the replies say "occupied" (status 1).
    bool reportOccupied = true;
    int restartMs = 3000;  // how long status 3 lasts after a restart command
    std::shared_ptr<SimLine> line;
};

class KdcpConverterSim {
public:
    explicit KdcpConverterSim(KdcpConverterOptions options);
    ~KdcpConverterSim();
    KdcpConverterSim(const KdcpConverterSim&) = delete;
    KdcpConverterSim& operator=(const KdcpConverterSim&) = delete;

    // Starts the loop, the discovery socket and both TCP ports. 0 or -1 with `error`.
    int Start(std::string& error);
    void Stop();

    const EthLibDeviceId& Id() const { return options_.id; }
    std::uint16_t Port() const { return data_ ? data_->Port() : 0; }
    SimTcpPort& DataChannel() { return *data_; }
    SimTcpPort& StreamChannel() { return *stream_; }

    // Status word of the replies while no restart runs and no client holds the port.
    void SetStatus(std::uint16_t status);
    // An absent converter answers nothing, refuses links and drops its clients.
    void SetPresent(bool present);
    // What the replies name from now on instead of the converter's own address
    // and port (any values, 0 included).
    void Advertise(std::uint32_t addressNet, std::uint16_t port);
    // How answers are cut into TCP segments from now on.
    void SetSegmentFaults(const SegmentFaults& faults) { segments_->Set(faults); }
    // Bytes for the stream channel's client (Ethernet-CAN records), if one is connected.
    void SendStream(const Bytes& bytes);

    int Probes() const { return probes_.load(); }
    int Restarts() const { return restarts_.load(); }
    bool Restarting() const { return restarting_.load(); }

private:
    static void OnDatagram(evutil_socket_t fd, short, void* arg);
    static void OnRestartEnd(evutil_socket_t, short, void* arg);
    void Reply();
    void Restart();
    std::uint16_t CurrentStatus() const;

    KdcpConverterOptions options_;
    SimEventLoop loop_;
    std::unique_ptr<SimTcpPort> data_;
    std::unique_ptr<SimTcpPort> stream_;
    std::shared_ptr<SegmentFaultControl> segments_ = std::make_shared<SegmentFaultControl>();
    int udp_ = -1;
    event* udpEvent_ = nullptr;
    event* restartTimer_ = nullptr;
    // Loop-thread state.
    std::uint16_t status_ = 0;
    bool present_ = true;
    bool advertised_ = false;
    std::uint32_t advertisedNet_ = 0;
    std::uint16_t advertisedPort_ = 0;
    std::atomic<int> probes_{0};
    std::atomic<int> restarts_{0};
    std::atomic<bool> restarting_{false};
};

}  // namespace velkor::sim
