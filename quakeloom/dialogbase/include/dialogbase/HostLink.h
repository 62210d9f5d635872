// The exchange between a program on the dialog base and its host: Unix-domain
// stream sockets in the user's runtime directory carrying HostFrames. The link
// listens at the program's own socket and may also connect to a host's socket;
// either way only peers of the same user are served. One thread reads every
// connection and hands complete frames to the owner; sends come from any thread
// and never wait long for a peer that does not read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialogbase/HostFrame.h"

namespace dialogbase {

class CHostLink {
public:
    using ConnectionId = std::uint64_t;  // 0 is no connection
    using FrameHandler = std::function<void(ConnectionId, HostFrame)>;
    using ClosedHandler = std::function<void(ConnectionId)>;

    static constexpr std::size_t kMaxConnections = 16;

    CHostLink() = default;
    ~CHostLink();
    CHostLink(const CHostLink&) = delete;
    CHostLink& operator=(const CHostLink&) = delete;

    // Starts the reading thread. The handlers run on it.
    bool Start(FrameHandler onFrame, ClosedHandler onClosed, std::string& error);
    // Why Listen failed, for a line in the caller's language.
    struct ListenFailure {
        enum Kind { None, BadPath, InUse, System } kind = None;
        int error = 0;  // errno of a System failure
    };
    // Listens at `socketPath` (a stale socket there is replaced; a live one is
    // another program's and is left alone). `error` says why not in English,
    // `failure` (when given) in parts.
    bool Listen(const std::string& socketPath, std::string& error,
                ListenFailure* failure = nullptr);
    // Connects to a peer's socket; 0 when it cannot or the peer is another user.
    ConnectionId Connect(const std::string& socketPath, std::string& error);
    // False when the frame could not be sent whole; a peer that stops reading
    // for long is dropped.
    bool Send(ConnectionId connection, const HostFrame& frame);
    void Close(ConnectionId connection);
    // Stops the thread, closes every connection and removes the own socket.
    void Stop();

    bool IsOpen(ConnectionId connection) const;
    std::size_t ConnectionCount() const;
    const std::string& SocketPath() const { return listenPath_; }

private:
    struct Connection {
        int fd = -1;
        std::vector<std::uint8_t> pending;
    };

    void Run();
    void Wake();
    ConnectionId AddLocked(int fd);
    void CloseLocked(ConnectionId id);
    void AcceptAll();
    // Reads what the connection has; false when it must be closed.
    bool ReadFrom(ConnectionId id, std::vector<HostFrame>& frames);

    mutable std::mutex mutex_;
    std::map<ConnectionId, Connection> connections_;
    ConnectionId nextId_ = 1;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::string listenPath_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    FrameHandler onFrame_;
    ClosedHandler onClosed_;
};

}  // namespace dialogbase
