// Test support of the network library tests: device events recorded from the
// callback, options for a namespace's loopback with short periods, and a line
// of Nxxx devices for the simulated converters.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buscore/netlib/EthLib.h"
#include "buscore/netlib/Kdcp.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/testing/Wait.h"

namespace nettest {

using velkor::testing::WaitUntil;

struct DeviceEvent {
    EthLibDeviceId id;
    int state;
    int known;
};

// Records every device event; thread-safe.
class Events {
public:
    static void Callback(EthLibContext*, const EthLibDeviceId* id, int state, int known,
                         void* user) {
        auto* self = static_cast<Events*>(user);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->events_.push_back({*id, state, known});
    }
    std::vector<DeviceEvent> Of(const EthLibDeviceId& id) const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<DeviceEvent> out;
        for (const auto& e : events_)
            if (e.id == id)
                out.push_back(e);
        return out;
    }
    bool Saw(const EthLibDeviceId& id, int state, int known) const {
        for (const auto& e : Of(id))
            if (e.state == state && e.known == known)
                return true;
        return false;
    }
    // The callback runs on the library's thread once it has let go of its
    // lock, so an event may come a moment after the state it tells of can be
    // read: wait for it.
    bool WaitSaw(const EthLibDeviceId& id, int state, int known) const {
        return WaitUntil([&] { return Saw(id, state, known); });
    }
    bool WaitAny(const EthLibDeviceId& id) const {
        return WaitUntil([&] { return !Of(id).empty(); });
    }

private:
    mutable std::mutex mutex_;
    std::vector<DeviceEvent> events_;
};

inline std::uint32_t Ip(const char* text) {
    return inet_addr(text);
}

// Discovery on the namespace's loopback (a test asks for it explicitly) with
// periods short enough for tests.
inline EthLibOptions LoopbackOptions() {
    EthLibOptions o;
    o.addresses = EthLibMachineAddresses(true);
    o.timings.housekeepingMs = 100;
    o.timings.presenceMs = 2000;
    o.timings.probeMs = 200;
    o.timings.snmpBroadcastMs = 200;
    o.timings.serverPresenceMs = 2000;
    o.timings.connectTimeoutMs = 300;
    o.timings.reconnectMinMs = 100;
    o.timings.reconnectMaxMs = 800;
    o.timings.stableLinkMs = 300;
    return o;
}

// A context made inside the calling thread's namespace, destroyed with the object.
class Library {
public:
    explicit Library(const EthLibOptions& options = LoopbackOptions()) {
        EthLibInit();
        EXPECT_EQ(EthLibCreateEx(&context_, options), kEthLibOk);
        EthLibSetCallback(context_, Events::Callback, &events_);
    }
    ~Library() {
        if (context_ != nullptr) {
            EthLibSetCallback(context_, nullptr, nullptr);
            EthLibDestroy(&context_);
        }
        EthLibShutdown();
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    EthLibContext* operator*() const { return context_; }

    bool Discover() const { return EthLibStartDiscovery(context_) == kEthLibOk; }
    // Asks for a link and waits until it is up.
    bool Link(const EthLibDeviceId& id) const {
        return EthLibSetFlags(context_, &id, kEthLibWantLink) == kEthLibOk &&
               WaitState(id, kEthLibLinkUp);
    }
    const Events& Seen() const { return events_; }

    int State(const EthLibDeviceId& id) const {
        int state = -1;
        EthLibGetState(context_, &id, &state, nullptr, nullptr);
        return state;
    }
    int Known(const EthLibDeviceId& id) const {
        int known = -1;
        EthLibGetState(context_, &id, nullptr, &known, nullptr);
        return known;
    }
    bool WaitState(const EthLibDeviceId& id, int state) const {
        return WaitUntil([&] { return State(id) == state; });
    }
    bool WaitKnown(const EthLibDeviceId& id) const {
        return WaitUntil([&] { return (Known(id) & kEthLibKnownAddress) != 0; });
    }
    std::string Address(const EthLibDeviceId& id) const {
        char ip[16];
        std::uint16_t port = 0;
        if (EthLibGetAddress(context_, &id, ip, &port) != 0)
            return "";
        return std::string(ip) + ":" + std::to_string(port);
    }
    std::vector<std::string> LogTexts() const {
        std::vector<LogEntry> lines;
        EthLibTakeLog(context_, lines);
        std::vector<std::string> texts;
        for (auto& l : lines)
            texts.push_back(l.text);
        return texts;
    }
    // Everything received on a channel until `want` bytes are in (or the wait ends).
    std::vector<std::uint8_t> ReceiveAtLeast(const EthLibDeviceId& id, std::size_t want,
                                             std::uint8_t channel = kEthLibFirstChannel) const {
        std::vector<std::uint8_t> got;
        WaitUntil([&] {
            char buf[4096];
            int n = sizeof buf;
            if (EthLibReceive(context_, &id, channel, buf, &n) == 0 && n > 0)
                got.insert(got.end(), buf, buf + n);
            return got.size() >= want;
        });
        return got;
    }

private:
    EthLibContext* context_ = nullptr;
    Events events_;
};

// Starts a simulator; the failure names why.
template <class Simulator>
::testing::AssertionResult Started(Simulator& simulator) {
    std::string error;
    if (simulator.Start(error) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

// A sender on the local network that answers for `count` converters of its
// own making: one well-formed KDCP reply per serial (`first`, `first` + 1, ...),
// each naming 127.0.0.2 and a port of its own, sent to the library's KDCP port.
class KdcpFlood {
public:
    KdcpFlood(std::uint64_t first, std::size_t count, std::uint32_t type)
        : first_(first), count_(count), type_(type) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~KdcpFlood() {
        if (fd_ >= 0)
            close(fd_);
    }
    KdcpFlood(const KdcpFlood&) = delete;
    KdcpFlood& operator=(const KdcpFlood&) = delete;

    EthLibDeviceId Id(std::size_t i) const { return {first_ + i, type_, 0}; }
    // Every reply once; how many the kernel took.
    std::size_t SendAll(std::uint16_t kdcpPort = EthLibOptions{}.kdcpPort) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Ip("127.0.0.1");
        to.sin_port = htons(kdcpPort);
        std::size_t sent = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const auto reply = KdcpBuildReply(
                Id(i), Ip("127.0.0.2"), htons(static_cast<std::uint16_t>(1000 + i % 60000)), 0);
            sent +=
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(reply.size());
        }
        return sent;
    }

private:
    int fd_ = -1;
    std::uint64_t first_;
    std::size_t count_;
    std::uint32_t type_;
};

// A line with one Nxxx device at bus address 5.
inline std::shared_ptr<velkor::sim::SimLine> OneDeviceLine() {
    velkor::sim::LineDescription d;
    velkor::sim::DeviceDescription device;
    std::string error;
    EXPECT_EQ(velkor::sim::ParseDeviceOption("5:11:0x1a2b:64", device, error), 0) << error;
    d.devices.push_back(device);
    auto line = std::make_shared<velkor::sim::SimLine>(d.settings);
    EXPECT_EQ(velkor::sim::BuildLine(d, *line, error), 0) << error;
    return line;
}

}  // namespace nettest
