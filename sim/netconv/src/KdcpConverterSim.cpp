/*
 * Runs a simulated converter that listens on a data port and a stream port one number above it,
 * and answers multicast probe and restart datagrams on a UDP port. Start opens both TCP ports,
 * then the UDP socket on the loop thread; Stop undoes this and may run again. Setters that touch
 * loop-thread fields (status_, present_, the advertised address) go through loop_.Call, so they
 * wait until the loop has applied the change. A restart refuses and drops clients until a timer
 * ends it, and the ports reopen only if the converter is still present.
 */
#include "sim/netconv/KdcpConverterSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "buscore/netlib/Kdcp.h"

namespace velkor::sim {

// The factory holds its own reference to the line, so the line lives as long as the factory does.
// Each call builds a new bridge with nothing buffered, or returns null when there is no line.
SimTcpPort::BridgeFactory MakeBridgeFactory(std::shared_ptr<SimLine> line,
                                            BridgeSettings settings) {
    return [line, settings]() -> std::unique_ptr<LineBridge> {
        if (!line)
            return nullptr;
        std::unique_ptr<LineBridge> bridge;
        if (settings.framing == LineFraming::RawRtu) {
            bridge = std::make_unique<RawRtuBridge>(*line, settings.echo, settings.pace);
        } else {
            ModbusTcpBridge::Options o;
            o.pace = settings.pace;
            o.silenceExceptionMs = settings.silenceExceptionMs;
            // 7 + 2048 is 2055, so one length field can carry a whole CAN answer and not only
            // Modbus TCP's 254 bytes.
            if (settings.framing == LineFraming::EthernetCan) {
                // Whole CAN answers: up to 2048 data bytes behind the header.
                o.maxLength = 7 + 2048;
                o.wideCounts = true;
                o.stream = settings.stream;
            }
            bridge = std::make_unique<ModbusTcpBridge>(*line, std::move(o));
        }
        // The segmenting wrapper goes outermost, so the segment faults act on the final bytes,
        // after echo, pacing and count widening.
        if (settings.segments)
            bridge = std::make_unique<SegmentingBridge>(std::move(bridge), settings.segments);
        return bridge;
    };
}

KdcpConverterSim::KdcpConverterSim(KdcpConverterOptions options) : options_(std::move(options)) {}

KdcpConverterSim::~KdcpConverterSim() {
    Stop();
}

int KdcpConverterSim::Start(std::string& error) {
    if (loop_.Start(error) != 0)
        return -1;
    data_ = std::make_unique<SimTcpPort>(loop_);
    stream_ = std::make_unique<SimTcpPort>(loop_);
    // The stream channel must be port + 1: with a free port asked for, try a few.
    int result = -1;
    // With a fixed port there is one try, because a failed stream port breaks out. With port 0 the
    // system picks the data port, for example 50000, and the stream port must then be 50001. If
    // that is taken, or the data port is kKdcpMaxPort, the data port is closed and picked again,
    // up to 20 times.
    for (int attempt = 0; attempt < 20 && result != 0; ++attempt) {
        data_->Close();
        if (data_->Listen(options_.addressNet, options_.port, error) != 0)
            break;
        const std::uint16_t second = static_cast<std::uint16_t>(data_->Port() + 1);
        if (data_->Port() < kKdcpMaxPort &&
            stream_->Listen(options_.addressNet, second, error) == 0)
            result = 0;
        else if (options_.port != 0)
            break;
    }
    if (result != 0) {
        Stop();
        return -1;
    }
    // When identify is not set, only a converter whose id type is kEthLibTypeCan greets. The
    // greeting is built once here, with the port actually bound and status 0.
    const bool identify = options_.identify.value_or(options_.id.type == kEthLibTypeCan);
    if (identify)
        data_->SetGreeting([&] {
            const auto r =
                KdcpBuildReply(options_.id, options_.addressNet, htons(data_->Port()), 0);
            return Bytes(r.begin(), r.end());
        }());
    BridgeSettings bridge = BridgeSettingsOf(options_, segments_);
    // Runs on the loop thread, inside the data channel's read.
    bridge.stream = [this](const Bytes& records) { SendStream(records); };
    data_->SetBridgeFactory(MakeBridgeFactory(options_.line, std::move(bridge)));

    // Call waits for the task, so capturing `error` and `result` by reference is sound. The socket
    // is made on the loop thread, so it belongs to the namespace of the thread that started the
    // loop. The value 1 tells UDP success apart from the 0 left by the port loop.
    loop_.Call([&] {
        const std::uint32_t adapter =
            options_.interfaceNet != 0 ? options_.interfaceNet : options_.addressNet;
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1, off = 0;
        ip_mreq join{};
        join.imr_multiaddr.s_addr = htonl(kKdcpGroup);
        join.imr_interface.s_addr = adapter;
        in_addr out{};
        out.s_addr = adapter;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(options_.kdcpPort);
        // SO_REUSEADDR lets several simulators bind the same UDP port. With IP_MULTICAST_ALL off,
        // the socket gets only the groups it joined itself. IP_MULTICAST_IF sends the replies out
        // of the chosen adapter.
        if (udp_ < 0 || setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            setsockopt(udp_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
            setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
            setsockopt(udp_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 ||
            bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            error = "KDCP socket: " + std::string(std::strerror(errno));
            return;
        }
        udpEvent_ = event_new(loop_.Base(), udp_, EV_READ | EV_PERSIST, OnDatagram, this);
        if (udpEvent_ == nullptr || event_add(udpEvent_, nullptr) != 0)
            error = "KDCP event";
        else
            result = 1;
    });
    if (result != 1) {
        Stop();
        return -1;
    }
    return 0;
}

void KdcpConverterSim::Stop() {
    loop_.Call([this] {
        if (udpEvent_ != nullptr)
            event_free(udpEvent_);
        udpEvent_ = nullptr;
        if (restartTimer_ != nullptr)
            event_free(restartTimer_);
        restartTimer_ = nullptr;
        if (udp_ >= 0)
            close(udp_);
        udp_ = -1;
    });
    // The ports are destroyed while the loop still runs, and only then is the loop stopped.
    data_.reset();
    stream_.reset();
    loop_.Stop();
}

void KdcpConverterSim::SetStatus(std::uint16_t status) {
    loop_.Call([&] { status_ = status; });
}

void KdcpConverterSim::SetPresent(bool present) {
    loop_.Call([&] { present_ = present; });
    // Leaving refuses connections and drops the current client on both ports, and OnDatagram stops
    // answering. Returning only reopens the ports.
    for (SimTcpPort* p : {data_.get(), stream_.get()}) {
        if (p == nullptr)
            continue;
        p->SetAccepting(present);
        if (!present)
            p->DropClient();
    }
}

void KdcpConverterSim::Advertise(std::uint32_t addressNet, std::uint16_t port) {
    loop_.Call([&] {
        advertised_ = true;
        advertisedNet_ = addressNet;
        advertisedPort_ = port;
    });
}

void KdcpConverterSim::SendStream(const Bytes& bytes) {
    if (stream_)
        stream_->Send(bytes);
}

std::uint16_t KdcpConverterSim::CurrentStatus() const {
    // Restarting wins over occupied, and occupied (when reportOccupied is set and a data client is
    // connected) wins over the set status.
    if (restarting_)
        return kKdcpStatusRestarting;
    if (options_.reportOccupied && data_ && data_->HasClient())
        return kKdcpStatusOccupied;
    return status_;
}

void KdcpConverterSim::Reply() {
    const std::uint32_t address = advertised_ ? advertisedNet_ : options_.addressNet;
    const std::uint16_t port = advertised_ ? advertisedPort_ : data_->Port();
    const auto reply = KdcpBuildReply(options_.id, address, htons(port), CurrentStatus());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Replies go to the group address rather than back to the sender. The port goes out in network
    // order, and an advertised address and port replace the real ones.
    to.sin_addr.s_addr = htonl(kKdcpGroup);
    to.sin_port = htons(options_.kdcpPort);
    sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void KdcpConverterSim::Restart() {
    ++restarts_;
    restarting_ = true;
    data_->DropClient();
    stream_->DropClient();
    data_->SetAccepting(false);
    stream_->SetAccepting(false);
    // The timer is made once and reused. Adding it again while it is pending reschedules it, so a
    // second restart extends the first.
    if (restartTimer_ == nullptr)
        restartTimer_ = evtimer_new(loop_.Base(), OnRestartEnd, this);
    // For example, restartMs 2500 gives {2 s, 500000 µs}.
    const timeval t{options_.restartMs / 1000, (options_.restartMs % 1000) * 1000};
    evtimer_add(restartTimer_, &t);
    Reply();  // tell the group at once
}

void KdcpConverterSim::OnRestartEnd(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<KdcpConverterSim*>(arg);
    self->restarting_ = false;
    // A converter made absent during the restart stays closed until SetPresent(true).
    if (self->present_) {
        self->data_->SetAccepting(true);
        self->stream_->SetAccepting(true);
        self->Reply();
    }
}

void KdcpConverterSim::OnDatagram(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<KdcpConverterSim*>(arg);
    // At most 64 datagrams are read per wake-up, and recv failing (no more data on the
    // non-blocking socket) ends the loop early. A datagram longer than 1024 bytes is cut short.
    // While absent, datagrams are still read, so they do not pile up, but they are dropped.
    for (int i = 0; i < 64; ++i) {
        std::uint8_t buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            return;
        if (!self->present_)
            continue;
        const auto length = static_cast<std::size_t>(n);
        KdcpRestart restart;
        if (KdcpIsProbe(buf, length)) {
            ++self->probes_;
            self->Reply();
        } else if (KdcpParseRestart(buf, length, restart) && restart.Addresses(self->options_.id)) {
            self->Restart();
        }
    }
}

}  // namespace velkor::sim
