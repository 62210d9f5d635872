/*
 * Simulates the TCP data port of a serial converter: one listener accepting a single client at a
 * time, with all socket work on the SimEventLoop thread. Public methods wrap their work in
 * loop_.Call, so they block until it is done and touch the port's state only from that thread.
 * Bytes from the client go to a bridge made per connection by the factory. Its timed answers wait
 * in the due_ queue, and one timer serves both that queue and the bridge's silence deadline. A
 * flood mode keeps the output buffer filled with a repeated unit, refilled from OnWrite.
 */
#include "sim/netconv/SimTcpPort.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace velkor::sim {

namespace {

// A flooding port keeps at most this much in its own output buffer.
constexpr std::size_t kFloodWindow = 64 * 1024;

double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SimTcpPort::~SimTcpPort() {
    Close();
}

// Port 0 lets the system pick one; OpenListener then stores the port actually bound, which Port()
// and SetAccepting rely on.
int SimTcpPort::Listen(std::uint32_t addressNet, std::uint16_t port, std::string& error) {
    int result = -1;
    loop_.Call([&] {
        addressNet_ = addressNet;
        port_ = port;
        result = OpenListener(error);
    });
    return result;
}

int SimTcpPort::OpenListener(std::string& error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addressNet_;
    a.sin_port = htons(port_);
    // Uses a backlog of 8. A failure leaves listener_ null and fills error with the address, port
    // and errno text.
    listener_ =
        evconnlistener_new_bind(loop_.Base(), OnAccept, this,
                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
                                8, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listener_ == nullptr) {
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        error =
            "TCP " + std::string(ip) + ":" + std::to_string(port_) + ": " + std::strerror(errno);
        return -1;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    return 0;
}

void SimTcpPort::Close() {
    loop_.Call([this] {
        CloseClient();
        if (listener_ != nullptr)
            evconnlistener_free(listener_);
        listener_ = nullptr;
        if (timer_ != nullptr)
            event_free(timer_);
        timer_ = nullptr;
    });
}

std::vector<double> SimTcpPort::AcceptTimes() const {
    std::lock_guard<std::mutex> guard(acceptLock_);
    return acceptTimes_;
}

void SimTcpPort::SetGreeting(Bytes greeting) {
    loop_.Call([&] { greeting_ = std::move(greeting); });
}

void SimTcpPort::SetBridgeFactory(BridgeFactory factory) {
    loop_.Call([&] { factory_ = std::move(factory); });
}

void SimTcpPort::SetClientChange(ClientChange callback) {
    loop_.Call([&] { change_ = std::move(callback); });
}

// Closing the listener keeps any connected client. Reopening needs a nonzero port from an earlier
// Listen, and any error from it is dropped.
void SimTcpPort::SetAccepting(bool accepting) {
    loop_.Call([&] {
        if (!accepting && listener_ != nullptr) {
            evconnlistener_free(listener_);
            listener_ = nullptr;
        } else if (accepting && listener_ == nullptr && port_ != 0) {
            std::string ignored;
            OpenListener(ignored);
        }
    });
}

void SimTcpPort::DropClient() {
    loop_.Call([this] { CloseClient(); });
}

void SimTcpPort::Send(const Bytes& bytes) {
    loop_.Call([&] {
        if (client_ != nullptr && !bytes.empty())
            bufferevent_write(client_, bytes.data(), bytes.size());
    });
}

// A total of 0 floods without end. Otherwise the last write is cut short: a 10-byte unit with
// total 25 writes 10, 10 and 5 bytes. An empty unit turns flooding off.
void SimTcpPort::Flood(Bytes unit, std::size_t total) {
    loop_.Call([&] {
        floodUnit_ = std::move(unit);
        floodTotal_ = total;
        floodSent_ = 0;
        flooding_ = !floodUnit_.empty();
        TopUp();
    });
}

void SimTcpPort::StopFlood() {
    loop_.Call([this] { flooding_ = false; });
}

// Resets all per-connection state (bridge, waiting answers, silence deadline, flood), then reports
// the disconnection with peer 0:0.
void SimTcpPort::CloseClient() {
    if (client_ == nullptr)
        return;
    bufferevent_free(client_);
    client_ = nullptr;
    bridge_.reset();
    due_.clear();
    silenceDueMs_ = -1;
    flooding_ = false;
    hasClient_ = false;
    if (change_)
        change_(false, 0, 0);
}

void SimTcpPort::OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr* peer, int, void* arg) {
    auto* self = static_cast<SimTcpPort*>(arg);
    if (self->client_ != nullptr) {
        close(fd);  // one data connection at a time
        return;
    }
    // Each write its own segment, as a converter sends what it has at once.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    self->client_ = bufferevent_socket_new(self->loop_.Base(), fd, BEV_OPT_CLOSE_ON_FREE);
    if (self->client_ == nullptr) {
        close(fd);
        return;
    }
    ++self->accepted_;
    {
        std::lock_guard<std::mutex> guard(self->acceptLock_);
        self->acceptTimes_.push_back(NowMs());
    }
    self->hasClient_ = true;
    bufferevent_setcb(self->client_, OnRead, OnWrite, OnEvent, self);
    // A low write watermark of kFloodWindow / 4, which is 16 KiB, makes OnWrite fire once the
    // buffer drains to that level, and TopUp refills it to 64 KiB.
    bufferevent_setwatermark(self->client_, EV_WRITE, kFloodWindow / 4, 0);
    bufferevent_enable(self->client_, EV_READ | EV_WRITE);
    // Each connection gets a fresh bridge, so no framing state carries over; the greeting goes out
    // before any answer.
    if (self->factory_)
        self->bridge_ = self->factory_();
    if (!self->greeting_.empty())
        bufferevent_write(self->client_, self->greeting_.data(), self->greeting_.size());
    const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
    // Peer address and port are passed as stored in sockaddr_in, both in network byte order.
    if (self->change_)
        self->change_(true, in->sin_addr.s_addr, in->sin_port);
}

void SimTcpPort::OnRead(bufferevent* bev, void* arg) {
    auto* self = static_cast<SimTcpPort*>(arg);
    evbuffer* input = bufferevent_get_input(bev);
    std::uint8_t buf[4096];
    int n;
    // Each chunk of up to 4096 bytes goes to the bridge as it arrives, and the answers it returns
    // are queued at once.
    while ((n = evbuffer_remove(input, buf, sizeof buf)) > 0) {
        self->received_ += static_cast<std::uint64_t>(n);
        if (self->bridge_)
            self->Queue(self->bridge_->Receive(buf, static_cast<std::size_t>(n)));
    }
    // A non-negative PendingGapMs restarts the silence deadline on each read, so the bridge is
    // flushed only after that much quiet.
    if (self->bridge_ && self->bridge_->PendingGapMs() >= 0)
        self->silenceDueMs_ = NowMs() + self->bridge_->PendingGapMs();
    self->ArmTimer();
}

void SimTcpPort::OnWrite(bufferevent*, void* arg) {
    static_cast<SimTcpPort*>(arg)->TopUp();
}

void SimTcpPort::OnEvent(bufferevent*, short what, void* arg) {
    auto* self = static_cast<SimTcpPort*>(arg);
    if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0)
        self->CloseClient();
}

void SimTcpPort::Queue(std::vector<Outgoing> out) {
    const double now = NowMs();
    for (auto& o : out) {
        // An answer is written at once only when it has no delay and nothing is waiting. Otherwise
        // it takes the later of its own time and the last waiting one. At now = 100, an answer
        // with delay 20 is due at 120, and a following one with delay 0 is also due at 120.
        if (o.delayMs <= 0 && due_.empty()) {
            bufferevent_write(client_, o.bytes.data(), o.bytes.size());
            continue;
        }
        // In order: nothing overtakes an answer that waits for its time.
        const double at = std::max(now + o.delayMs, due_.empty() ? 0.0 : due_.back().first);
        due_.emplace_back(at, std::move(o.bytes));
    }
}

// Arms the single timer for the earlier of the first due answer and the silence deadline; with
// neither, nothing is armed. A time already past becomes 0 ms, and 12.5 ms becomes timeval {0,
// 12500}.
void SimTcpPort::ArmTimer() {
    double next = -1;
    if (!due_.empty())
        next = due_.front().first;
    if (silenceDueMs_ >= 0 && (next < 0 || silenceDueMs_ < next))
        next = silenceDueMs_;
    if (next < 0)
        return;
    if (timer_ == nullptr)
        timer_ = evtimer_new(loop_.Base(), OnTimer, this);
    const double ms = std::max(0.0, next - NowMs());
    const auto us = static_cast<long>(ms * 1000);
    const timeval t{us / 1000000, us % 1000000};
    evtimer_add(timer_, &t);
}

void SimTcpPort::OnTimer(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<SimTcpPort*>(arg);
    if (self->client_ == nullptr)
        return;
    const double now = NowMs();
    // The 0.5 ms slack treats a deadline the timer has almost reached as due, instead of re-arming
    // for a fraction of a millisecond.
    if (self->silenceDueMs_ >= 0 && self->silenceDueMs_ <= now + 0.5) {
        self->silenceDueMs_ = -1;
        // Flushed answers pass through Queue and may join due_, so the loop below or a later
        // firing writes them.
        if (self->bridge_)
            self->Queue(self->bridge_->Flush());
    }
    while (!self->due_.empty() && self->due_.front().first <= now + 0.5) {
        const Bytes& b = self->due_.front().second;
        bufferevent_write(self->client_, b.data(), b.size());
        self->due_.pop_front();
    }
    self->ArmTimer();
}

void SimTcpPort::TopUp() {
    if (!flooding_ || client_ == nullptr)
        return;
    evbuffer* output = bufferevent_get_output(client_);
    // Fills the output buffer up to kFloodWindow; OnWrite calls back in when it drains to the
    // watermark.
    while (evbuffer_get_length(output) < kFloodWindow) {
        if (floodTotal_ != 0 && floodSent_ >= floodTotal_) {
            flooding_ = false;
            return;
        }
        std::size_t n = floodUnit_.size();
        if (floodTotal_ != 0)
            n = std::min(n, floodTotal_ - floodSent_);
        bufferevent_write(client_, floodUnit_.data(), n);
        // floodSent_ counts the current flood only, while flooded_ keeps counting across floods.
        floodSent_ += n;
        flooded_ += n;
    }
}

}  // namespace velkor::sim
