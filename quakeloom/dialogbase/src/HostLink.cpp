/*
 * Carries host frames over Unix stream sockets between processes of the same user. Start launches
 * one thread running Run. Run polls an eventfd, the listening socket if any and every connection.
 * It accepts peers and decodes frames, then calls the frame and closed handlers with the mutex
 * released. Listen, Connect, Send and Close run on other threads under the same mutex and call
 * Wake so Run rebuilds its poll set. Stop joins the thread, then closes every descriptor and
 * removes the socket file.
 */
#include "dialogbase/HostLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dialogbase {
namespace {

constexpr int kSendWaitMs = 200;  // the longest a send waits for a peer's buffer

bool MakeAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit in sun_path.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path too long or empty: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool SameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed lookup counts as another user, so the peer is refused.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

CHostLink::~CHostLink() {
    Stop();
}

bool CHostLink::Start(FrameHandler onFrame, ClosedHandler onClosed, std::string& error) {
    // A second Start returns true and keeps the handlers from the first call.
    if (thread_.joinable())
        return true;
    // Non-blocking, so Run's drain read never blocks and a Wake write fails instead of waiting.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error = Errno("eventfd");
        return false;
    }
    onFrame_ = std::move(onFrame);
    onClosed_ = std::move(onClosed);
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

bool CHostLink::Listen(const std::string& socketPath, std::string& error, ListenFailure* failure) {
    const auto fail = [failure](ListenFailure::Kind kind, int code) {
        if (failure)
            *failure = {kind, code};
        return false;
    };
    sockaddr_un addr{};
    if (!MakeAddress(socketPath, addr, error))
        return fail(ListenFailure::BadPath, 0);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int code = errno;
        error = Errno("socket");
        return fail(ListenFailure::System, code);
    }
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EADDRINUSE) {
        // A socket file without a listener is left over from a program that died.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
        struct stat st {};
        // Only a socket file nobody answers on is removed. A live listener, a failed lstat or a
        // non-socket at the path all report InUse.
        if (live || lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            close(fd);
            error = socketPath + ": in use by another program";
            return fail(ListenFailure::InUse, 0);
        }
        unlink(socketPath.c_str());
        rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        const int code = errno;
        error = Errno("bind " + socketPath);
        close(fd);
        return fail(ListenFailure::System, code);
    }
    // Owner-only permissions add to the uid check done on each accepted peer.
    chmod(socketPath.c_str(), 0600);
    if (listen(fd, 8) != 0) {
        const int code = errno;
        error = Errno("listen " + socketPath);
        close(fd);
        // bind created the socket file, so it is removed along with the descriptor.
        unlink(socketPath.c_str());
        return fail(ListenFailure::System, code);
    }
    {
        std::lock_guard lock(mutex_);
        listenFd_ = fd;
        listenPath_ = socketPath;
    }
    // Wakes Run so its next poll includes the new listening socket.
    Wake();
    return true;
}

CHostLink::ConnectionId CHostLink::Connect(const std::string& socketPath, std::string& error) {
    sockaddr_un addr{};
    if (!MakeAddress(socketPath, addr, error))
        return 0;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Errno("socket");
        return 0;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = Errno("connect " + socketPath);
        close(fd);
        return 0;
    }
    if (!SameUser(fd)) {
        error = socketPath + ": the peer is another user";
        close(fd);
        return 0;
    }
    // The connect itself blocks; afterwards the socket is made non-blocking for Run's reads and
    // Send's MSG_DONTWAIT writes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ConnectionId id = 0;
    {
        std::lock_guard lock(mutex_);
        id = AddLocked(fd);
    }
    // AddLocked has already closed the descriptor in this case.
    if (id == 0)
        error = "too many connections";
    Wake();
    return id;
}

// The caller must hold mutex_. A 0 result means the limit was reached and fd is already closed.
CHostLink::ConnectionId CHostLink::AddLocked(int fd) {
    if (connections_.size() >= kMaxConnections) {
        close(fd);
        return 0;
    }
    const ConnectionId id = nextId_++;
    connections_[id].fd = fd;
    return id;
}

bool CHostLink::Send(ConnectionId connection, const HostFrame& frame) {
    const auto bytes = EncodeHostFrame(frame);
    if (bytes.empty())
        return false;
    // The lock is held for the whole frame so frames sent from different threads never interleave
    // on one stream. Run is blocked meanwhile.
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end())
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(it->second.fd, bytes.data() + done, bytes.size() - done,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Each EAGAIN waits up to kSendWaitMs for room; a peer that does not drain in that time is
        // dropped.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{it->second.fd, POLLOUT, 0};
            if (poll(&p, 1, kSendWaitMs) > 0)
                continue;
        }
        // A half-sent frame would garble the stream: the peer is dropped.
        CloseLocked(connection);
        // onClosed_ is not called for a drop here; only connections Run itself closes are
        // reported.
        Wake();
        return false;
    }
    return true;
}

void CHostLink::Close(ConnectionId connection) {
    std::lock_guard lock(mutex_);
    CloseLocked(connection);
}

void CHostLink::CloseLocked(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    close(it->second.fd);
    connections_.erase(it);
}

void CHostLink::Wake() {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        const ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;  // the counter is already set when this fails
    }
}

// stop_ is set before Wake so Run sees it when poll returns. Joining first keeps the thread from
// polling descriptors closed below.
void CHostLink::Stop() {
    if (thread_.joinable()) {
        stop_ = true;
        Wake();
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : connections_)
        close(c.fd);
    connections_.clear();
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(listenPath_.c_str());
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
        wakeFd_ = -1;
    }
}

bool CHostLink::IsOpen(ConnectionId connection) const {
    std::lock_guard lock(mutex_);
    return connections_.count(connection) != 0;
}

std::size_t CHostLink::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Called from Run with mutex_ held. The listening socket is non-blocking, so this drains every
// pending peer until accept4 fails. Peers over kMaxConnections are closed by AddLocked.
void CHostLink::AcceptAll() {
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (!SameUser(fd)) {
            close(fd);  // other users' programs get nothing
            continue;
        }
        AddLocked(fd);
    }
}

// Reads until the socket would block. It returns false on end of stream, a read error or an
// invalid frame, and Run then closes the connection. If pending holds one whole frame plus 3
// bytes, the frame is decoded and offset advances by used. The 3 bytes give NeedMore and stay in
// pending for the next read.
bool CHostLink::ReadFrom(ConnectionId id, std::vector<HostFrame>& frames) {
    auto& c = connections_.at(id);
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = read(c.fd, buffer, sizeof buffer);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.pending.insert(c.pending.end(), buffer, buffer + n);
        std::size_t offset = 0;
        for (;;) {
            HostFrame frame;
            std::size_t used = 0;
            const auto status =
                DecodeHostFrame(c.pending.data() + offset, c.pending.size() - offset, frame, used);
            if (status == FrameStatus::Invalid)
                return false;
            if (status == FrameStatus::NeedMore)
                break;
            frames.push_back(std::move(frame));
            offset += used;
        }
        c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(offset));
    }
}

// Each pass snapshots the descriptors under the lock and polls without it, so other threads can
// send meanwhile. Id 0 marks the wake and listening entries.
void CHostLink::Run() {
    while (!stop_) {
        std::vector<pollfd> fds;
        std::vector<ConnectionId> ids;
        {
            std::lock_guard lock(mutex_);
            fds.push_back({wakeFd_, POLLIN, 0});
            ids.push_back(0);
            if (listenFd_ >= 0) {
                fds.push_back({listenFd_, POLLIN, 0});
                ids.push_back(0);
            }
            for (const auto& [id, c] : connections_) {
                fds.push_back({c.fd, POLLIN, 0});
                ids.push_back(id);
            }
        }
        // Any poll error other than EINTR ends the thread.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (stop_)
            break;
        // Draining the counter keeps poll from returning at once on the next pass.
        if (fds[0].revents) {
            std::uint64_t count = 0;
            const ssize_t n = read(wakeFd_, &count, sizeof count);
            (void)n;
        }
        std::vector<std::pair<ConnectionId, HostFrame>> received;
        std::vector<ConnectionId> closed;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                if (ids[i] == 0) {
                    if (listenFd_ >= 0)
                        AcceptAll();
                    continue;
                }
                if (!connections_.count(ids[i]))
                    continue;  // closed by a send meanwhile
                std::vector<HostFrame> frames;
                const bool keep = ReadFrom(ids[i], frames);
                for (auto& f : frames)
                    received.emplace_back(ids[i], std::move(f));
                if (!keep) {
                    CloseLocked(ids[i]);
                    closed.push_back(ids[i]);
                }
            }
        }
        // Handlers run after the lock is released, so they can call Send or Close, which take
        // mutex_.
        for (auto& [id, frame] : received)
            if (onFrame_)
                onFrame_(id, std::move(frame));
        for (auto id : closed)
            if (onClosed_)
                onClosed_(id);
    }
}

}  // namespace dialogbase
