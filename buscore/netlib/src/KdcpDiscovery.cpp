// KDCP discovery groups: one UDP socket per adapter, rebuilt with a fresh
// probe every cycle and after every change of the adapters.
//
// On Linux a socket bound to an adapter's unicast address never receives the
// group's datagrams, so each socket binds the wildcard address at the KDCP port,
// joins the group on its own adapter, sends through that adapter, and takes only
// the memberships it made itself (IP_MULTICAST_ALL off).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Context.h"
#include "buscore/netlib/Kdcp.h"

namespace netlib {

namespace {

// Group and port are stored in network order and copied unchanged.
sockaddr_in GroupAddress(const KdcpGroup& g) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = g.groupNet;
    to.sin_port = g.portNet;
    return to;
}

// Reads at most kDatagramsPerEvent datagrams per wake so that one busy socket cannot hold the
// loop. The read event is level-triggered, so it fires again if more are waiting. The first recv
// error, including an empty non-blocking socket, ends the batch. A datagram longer than 1024 bytes
// arrives cut short and then fails the exact-size check. Malformed and occupied replies are
// skipped.
void OnGroupReadable(evutil_socket_t fd, short, void* arg) {
    auto& s = *static_cast<GroupSocket*>(arg);
    EthLibContext& c = *s.group->context;
    LoopSection section(c);
    for (int i = 0; i < kDatagramsPerEvent; ++i) {
        std::uint8_t buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            return;
        EthLibDeviceId id;
        sockaddr_in address;
        std::uint16_t status;
        if (KdcpParseReply(buf, static_cast<std::size_t>(n), &id, &address, &status) != 0 ||
            status == kKdcpStatusOccupied)
            continue;
        // The address inside the reply counts, not the sender's.
        DeviceUpdate(c, id, address, status, 0, 0);
    }
}

// Once StopDiscovery has unlinked the group, the timer no longer reopens sockets. Each rebuild
// re-arms the timer, which makes probing periodic.
void OnGroupTimer(evutil_socket_t, short, void* arg) {
    auto& g = *static_cast<KdcpGroup*>(arg);
    LoopSection section(*g.context);
    if (g.linked)
        RebuildGroup(g);
}

// All options are set before bind. SO_REUSEADDR lets the sockets of several adapters share the
// KDCP port. Any failure closes the descriptor and returns -1.
int OpenGroupSocket(const KdcpGroup& g, std::uint32_t adapterNet) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1, off = 0;
    ip_mreq join{};
    join.imr_multiaddr.s_addr = g.groupNet;
    join.imr_interface.s_addr = adapterNet;
    in_addr out{};
    out.s_addr = adapterNet;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = g.portNet;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Events are freed before their descriptors are closed. The timer is nulled so that no stale
// pointer remains.
void CloseGroup(KdcpGroup& g) {
    for (GroupSocket& s : g.sockets) {
        if (s.ev != nullptr)
            event_free(s.ev);
        close(s.fd);
    }
    g.sockets.clear();
    if (g.timer != nullptr)
        event_free(g.timer);
    g.timer = nullptr;
}

// Closes the old sockets, then opens one per adapter whose lowest flag bit is set. Each new socket
// is watched for replies and sends one probe to the group, and the result of that send is not
// checked. An adapter whose socket or event fails is just skipped. The timer is created once and
// re-armed for probeMs on every rebuild.
void RebuildGroup(KdcpGroup& g) {
    EthLibContext& c = *g.context;
    for (GroupSocket& s : g.sockets) {
        if (s.ev != nullptr)
            event_free(s.ev);
        close(s.fd);
    }
    g.sockets.clear();
    const auto probe = KdcpBuildProbe();
    const sockaddr_in to = GroupAddress(g);
    for (const EthLibAdapterAddress& a : c.adapters) {
        if ((a.flags & 1) == 0)
            continue;
        const int fd = OpenGroupSocket(g, a.address);
        if (fd < 0)
            continue;
        try {
            g.sockets.push_back(GroupSocket{fd, nullptr, &g});
        } catch (...) {
            close(fd);
            continue;
        }
        GroupSocket& s = g.sockets.back();
        s.ev = event_new(c.base, fd, EV_READ | EV_PERSIST, OnGroupReadable, &s);
        // An event that cannot be created or added undoes the socket and the stored entry.
        if (s.ev == nullptr || event_add(s.ev, nullptr) != 0) {
            if (s.ev != nullptr)
                event_free(s.ev);
            close(fd);
            g.sockets.pop_back();
            continue;
        }
        sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
    if (g.timer == nullptr)
        g.timer = evtimer_new(c.base, OnGroupTimer, &g);
    if (g.timer != nullptr) {
        const timeval t = Tv(c.options.timings.probeMs);
        evtimer_add(g.timer, &t);
    }
}

}  // namespace netlib

using namespace netlib;

// Groups are reference-counted by address and port, so a second start only adds a reference. A new
// group is rebuilt on the loop thread through a posted task. The SNMP scan on the configured port
// is shared the same way and counted alongside the group.
int EthLibStartDiscovery(EthLibContext* context) {
    if (context == nullptr || context->tag.load() != kContextTag)
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    // Converted to network order to match the stored fields.
    const std::uint32_t groupNet = htonl(kKdcpGroup);
    const std::uint16_t portNet = htons(context->options.kdcpPort);
    for (auto& g : context->groups) {
        if (g->groupNet == groupNet && g->portNet == portNet) {
            ++g->refs;
            return kEthLibOk;
        }
    }
    try {
        auto g = std::make_shared<KdcpGroup>();
        g->context = context;
        g->groupNet = groupNet;
        g->portNet = portNet;
        g->refs = 1;
        context->groups.push_back(g);
        context->Post([context, g] {
            LoopSection section(*context);
            if (g->linked)
                RebuildGroup(*g);
        });
        // The SNMP scan lives and dies with the group.
        for (auto& s : context->scans) {
            // Scans are matched by port alone.
            if (s->portNet == htons(context->options.snmpPort)) {
                ++s->refs;
                return kEthLibOk;
            }
        }
        auto s = std::make_shared<SnmpScan>();
        s->context = context;
        s->targetNet = htonl(INADDR_BROADCAST);
        s->portNet = htons(context->options.snmpPort);
        s->refs = 1;
        context->scans.push_back(s);
        context->Post([context, s] {
            LoopSection section(*context);
            if (s->linked)
                RebuildScan(*s);
        });
    } catch (...) {
        return kEthLibNoMemory;
    }
    return kEthLibOk;
}

// Drops one reference and acts only when the count reaches zero. Setting linked to false stops
// pending rebuild tasks and the timer from reopening sockets, and the group leaves the list at
// once. The matching scan loses one reference and is closed the same way when it reaches zero.
int EthLibStopDiscovery(EthLibContext* context) {
    if (context == nullptr || context->tag.load() != kContextTag)
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    const std::uint32_t groupNet = htonl(kKdcpGroup);
    const std::uint16_t portNet = htons(context->options.kdcpPort);
    for (auto it = context->groups.begin(); it != context->groups.end(); ++it) {
        auto g = *it;
        if (g->groupNet != groupNet || g->portNet != portNet)
            continue;
        if (--g->refs > 0)
            return kEthLibOk;
        g->linked = false;
        context->groups.erase(it);
        // The loop closes the sockets; the task keeps the group alive until then.
        try {
            context->Post([context, g] {
                LoopSection section(*context);
                CloseGroup(*g);
            });
        } catch (...) {
        }
        // At most one scan is released per stop, because of the break below.
        for (auto sit = context->scans.begin(); sit != context->scans.end(); ++sit) {
            auto s = *sit;
            if (s->portNet != htons(context->options.snmpPort))
                continue;
            if (--s->refs == 0) {
                s->linked = false;
                context->scans.erase(sit);
                try {
                    context->Post([context, s] {
                        LoopSection section(*context);
                        CloseScan(*s);
                    });
                } catch (...) {
                }
            }
            break;
        }
        return kEthLibOk;
    }
    // No group with this address and port was started.
    return kEthLibNotFound;
}

// Sends the restart from the calling thread on every socket of every group, to all devices when id
// is null. Succeeds if at least one full datagram went out, and reports kEthLibNotFound when there
// are no groups or sockets or every send fell short.
int EthLibSendCommand(EthLibContext* context, const EthLibDeviceId* id) {
    if (context == nullptr || context->tag.load() != kContextTag)
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    const auto command = KdcpBuildRestart(id);
    int sent = 0;
    // Plain datagrams on sockets the loop owns; the lock keeps them open meanwhile.
    for (auto& g : context->groups) {
        const sockaddr_in to = GroupAddress(*g);
        for (GroupSocket& s : g->sockets) {
            if (sendto(s.fd, command.data(), command.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(command.size()))
                ++sent;
        }
    }
    return sent > 0 ? kEthLibOk : kEthLibNotFound;
}
