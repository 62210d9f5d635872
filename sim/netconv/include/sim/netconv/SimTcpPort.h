// One TCP port of a simulated converter: it listens on an address and port,
// serves one client at a time (a second client is closed at once, as a
// converter with a single data connection does), greets each client, and puts
// a LineBridge behind the connection. Faults: refuse connections, drop the
// client, flood the client with a repeated unit of bytes.
//
// Every member may be called from any thread; the work runs on the loop.
#pragma once

#include <event2/bufferevent.h>
#include <event2/listener.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/netconv/LineBridge.h"
#include "sim/netconv/SimEventLoop.h"

namespace velkor::sim {

class SimTcpPort {
public:
    using BridgeFactory = std::function<std::unique_ptr<LineBridge>()>;
    // Called on the loop thread when a client comes or goes.
    using ClientChange =
        std::function<void(bool connected, std::uint32_t peerNet, std::uint16_t peerPortNet)>;

    explicit SimTcpPort(SimEventLoop& loop) : loop_(loop) {}
    ~SimTcpPort();
    SimTcpPort(const SimTcpPort&) = delete;
    SimTcpPort& operator=(const SimTcpPort&) = delete;

    // Listens on addressNet:port (network order; port 0: any free port). 0 or -1.
    int Listen(std::uint32_t addressNet, std::uint16_t port, std::string& error);
    std::uint16_t Port() const { return port_; }
    void Close();

    void SetGreeting(Bytes greeting);
    void SetBridgeFactory(BridgeFactory factory);
    void SetClientChange(ClientChange callback);

    // false: the listener is closed and connections are refused; true: listens again.
    void SetAccepting(bool accepting);
    void DropClient();
    // Queues bytes for the client, if one is connected.
    void Send(const Bytes& bytes);
    bool HasClient() const { return hasClient_.load(); }
    int Accepted() const { return accepted_.load(); }
    // Steady-clock times (ms) of the accepted connections, oldest first.
    std::vector<double> AcceptTimes() const;

    // Keeps the client's output topped up with copies of `unit` until `total`
    // bytes went out (0: until StopFlood or the client goes).
    void Flood(Bytes unit, std::size_t total = 0);
    void StopFlood();
    std::uint64_t Flooded() const { return flooded_.load(); }
    // Bytes the client sent so far.
    std::uint64_t Received() const { return received_.load(); }

private:
    static void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr* peer, int, void* arg);
    static void OnRead(bufferevent* bev, void* arg);
    static void OnWrite(bufferevent* bev, void* arg);
    static void OnEvent(bufferevent* bev, short what, void* arg);
    static void OnTimer(evutil_socket_t, short, void* arg);
    int OpenListener(std::string& error);
    void CloseClient();
    void Queue(std::vector<Outgoing> out);
    void ArmTimer();
    void TopUp();

    SimEventLoop& loop_;
    std::uint32_t addressNet_ = 0;
    std::uint16_t port_ = 0;
    evconnlistener* listener_ = nullptr;
    bufferevent* client_ = nullptr;
    event* timer_ = nullptr;
    std::unique_ptr<LineBridge> bridge_;
    Bytes greeting_;
    BridgeFactory factory_;
    ClientChange change_;
    std::deque<std::pair<double, Bytes>> due_;  // answers waiting for their time
    double silenceDueMs_ = -1;                  // when the bridge's pending frame ends
    Bytes floodUnit_;
    std::size_t floodTotal_ = 0;
    std::size_t floodSent_ = 0;
    bool flooding_ = false;
    std::atomic<bool> hasClient_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex acceptLock_;
    std::vector<double> acceptTimes_;
    std::atomic<std::uint64_t> flooded_{0};
    std::atomic<std::uint64_t> received_{0};
};

}  // namespace velkor::sim
