// Test support: private network namespaces. Each NetNs is a fresh namespace
// with its loopback up; Run() executes code on a thread inside it, and every
// thread or socket made there (an event loop, a simulator) stays inside.
// Addresses and veth pairs are set up over netlink, without outside tools.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// One netlink request, attributes appended in order; nested attributes by
// Begin/End.
class NetlinkRequest {
public:
    // REQUEST with ACK makes the kernel answer with an NLMSG_ERROR whose error is 0 on success;
    // nlmsg_len is filled in by Send once the body is complete.
    NetlinkRequest(std::uint16_t type, std::uint16_t flags) {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        Append(&h, sizeof h);
    }
    // Pads the buffer to the 4-byte netlink alignment so the next header or attribute starts
    // aligned.
    void Append(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        buf_.insert(buf_.end(), p, p + n);
        buf_.resize(NLMSG_ALIGN(buf_.size()));
    }
    // rta_len counts header and payload unpadded while the buffer grows by the padded size; "veth"
    // with its NUL is 5 bytes, giving rta_len 9 and 12 bytes of space.
    void Attr(std::uint16_t type, const void* data, std::size_t n) {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(n));
        const std::size_t at = buf_.size();
        buf_.resize(at + RTA_SPACE(n));
        std::memcpy(&buf_[at], &a, sizeof a);
        if (n > 0)
            std::memcpy(&buf_[at + RTA_LENGTH(0)], data, n);
    }
    // Opens a nested attribute with an empty header and returns its offset for End.
    std::size_t Begin(std::uint16_t type) {
        const std::size_t at = buf_.size();
        Attr(type, nullptr, 0);
        return at;
    }
    // Overwrites rta_len, the first field of the header at `at`, with everything appended since;
    // nested attributes must be ended innermost first, as Veth does.
    void End(std::size_t at) {
        const auto len = static_cast<std::uint16_t>(buf_.size() - at);
        std::memcpy(&buf_[at], &len, sizeof len);
    }
    // Sends the request in the calling thread's namespace; 0 or an errno.
    int Send() {
        // The total length is only known now; one sequence number does because each socket carries
        // a single request.
        auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
        h->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
        h->nlmsg_seq = 1;
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return errno;
        int result = EIO;
        // Only the first reply, within 4096 bytes, is read; a short send, a failed read or a reply
        // that is not an error message leaves EIO.
        if (send(fd, buf_.data(), buf_.size(), 0) == static_cast<ssize_t>(buf_.size())) {
            alignas(nlmsghdr) char reply[4096];
            const ssize_t n = recv(fd, reply, sizeof reply, 0);
            const auto* r = reinterpret_cast<const nlmsghdr*>(reply);
            // The kernel's error field holds 0 or a negative errno, so it is negated to return a
            // positive one.
            if (n >= static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr)) &&
                r->nlmsg_type == NLMSG_ERROR)
                result = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
        }
        close(fd);
        return result;
    }

private:
    std::vector<std::uint8_t> buf_;
};

// ifi_change limits the request to the IFF_UP bit so other flags stay as they are; an unknown name
// gives ENODEV, and the change applies in the calling thread's namespace.
inline int SetLinkUp(const std::string& name) {
    ifinfomsg i{};
    i.ifi_family = AF_UNSPEC;
    i.ifi_index = static_cast<int>(if_nametoindex(name.c_str()));
    i.ifi_flags = IFF_UP;
    i.ifi_change = IFF_UP;
    if (i.ifi_index == 0)
        return ENODEV;
    NetlinkRequest r(RTM_NEWLINK, 0);
    r.Append(&i, sizeof i);
    return r.Send();
}

// Adds or removes an IPv4 address ("169.254.77.1") with its prefix length.
inline int ChangeAddress(bool add, const std::string& name, const char* ip, int prefix) {
    ifaddrmsg a{};
    a.ifa_family = AF_INET;
    a.ifa_prefixlen = static_cast<std::uint8_t>(prefix);
    a.ifa_index = if_nametoindex(name.c_str());
    in_addr address{};
    if (a.ifa_index == 0 || inet_pton(AF_INET, ip, &address) != 1)
        return EINVAL;
    const std::uint32_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
    in_addr broadcast{};
    broadcast.s_addr = address.s_addr | ~mask;
    // With CREATE and EXCL an address already present makes the add fail; removal sends no extra
    // flags.
    NetlinkRequest r(add ? RTM_NEWADDR : RTM_DELADDR, add ? (NLM_F_CREATE | NLM_F_EXCL) : 0);
    r.Append(&a, sizeof a);
    r.Attr(IFA_LOCAL, &address, sizeof address);
    r.Attr(IFA_ADDRESS, &address, sizeof address);
    if (add)
        r.Attr(IFA_BROADCAST, &broadcast, sizeof broadcast);
    return r.Send();
}

class NetNs {
public:
    // unshare runs on a throwaway thread so the caller keeps its namespace; opening
    // /proc/thread-self from that thread holds the new namespace after the thread ends, and
    // loopback must be raised since a new namespace starts with it down.
    NetNs() {
        std::thread([this] {
            if (unshare(CLONE_NEWNET) != 0) {
                why_ = std::string("a new network namespace is not allowed here (") +
                       std::strerror(errno) + ")";
                return;
            }
            fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (fd_ < 0)
                why_ = std::string("cannot hold the namespace: ") + std::strerror(errno);
            else if (const int e = SetLinkUp("lo"); e != 0)
                why_ = std::string("loopback stays down: ") + std::strerror(e);
        }).join();
    }
    ~NetNs() {
        if (fd_ >= 0)
            close(fd_);
    }
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    // Usable only when the namespace is held and loopback came up.
    bool Ok() const { return fd_ >= 0 && why_.empty(); }
    const std::string& Why() const { return why_; }
    int Fd() const { return fd_; }

    // Runs `fn` on a new thread inside the namespace and waits for it.
    void Run(const std::function<void()>& fn) const {
        std::thread([&] {
            if (setns(fd_, CLONE_NEWNET) == 0)
                fn();
        }).join();
    }

    // A veth pair: `mine` here, `theirs` in `other`, both up.
    int Veth(const std::string& mine, NetNs& other, const std::string& theirs) {
        int result = 0;
        Run([&] {
            ifinfomsg i{};
            NetlinkRequest r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
            r.Append(&i, sizeof i);
            // The size includes the terminating NUL.
            r.Attr(IFLA_IFNAME, mine.c_str(), mine.size() + 1);
            const std::size_t info = r.Begin(IFLA_LINKINFO);
            r.Attr(IFLA_INFO_KIND, "veth", 5);
            const std::size_t data = r.Begin(IFLA_INFO_DATA);
            const std::size_t peer = r.Begin(VETH_INFO_PEER);
            r.Append(&i, sizeof i);
            r.Attr(IFLA_IFNAME, theirs.c_str(), theirs.size() + 1);
            const int fd = other.Fd();
            // The kernel creates the peer in the namespace this descriptor refers to.
            r.Attr(IFLA_NET_NS_FD, &fd, sizeof fd);
            r.End(peer);
            r.End(data);
            r.End(info);
            result = r.Send();
            if (result == 0)
                result = SetLinkUp(mine);
        });
        if (result == 0)
            other.Run([&] { result = SetLinkUp(theirs); });
        return result;
    }

    int AddAddress(const std::string& name, const char* ip, int prefix) const {
        int result = 0;
        Run([&] { result = ChangeAddress(true, name, ip, prefix); });
        return result;
    }
    int DeleteAddress(const std::string& name, const char* ip, int prefix) const {
        int result = 0;
        Run([&] { result = ChangeAddress(false, name, ip, prefix); });
        return result;
    }

private:
    // Stays -1 until the constructor opens the namespace; why_ stays empty unless a step failed.
    int fd_ = -1;
    std::string why_;
};

}  // namespace nettest

// Skips the test when this machine does not let it make its own network.
#define REQUIRE_NETNS(ns)                                   \
    do {                                                    \
        if (!(ns).Ok())                                     \
            GTEST_SKIP() << "network test: " << (ns).Why(); \
    } while (0)
