// A server of the kit: its identity, its registration (a descriptor file in
// the runtime directory that clients find by ProgID or CLSID) and its local
// endpoint, a Unix socket beside the descriptor that serves read-only INFO,
// BROWSE and READ requests (Protocol.h) from processes of the same user.
//
// The endpoint has one thread of its own. Answers are built from copies taken
// under the address space's read lock and sent without blocking: a client that
// stops reading is dropped once it has made no progress for the stall limit,
// so neither the writer of the address space nor other clients wait on it. It
// serves at most `maxClients` connections at once; one that sends nothing for
// the idle limit is dropped, and a connection past the limit gets the
// "ERR 5" line (Protocol.h) saying so before it is closed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "velkor/opckit/AddressSpace.h"
#include "velkor/opckit/Protocol.h"

namespace velkor::opckit {

inline constexpr int kServerOk = 0;
inline constexpr int kServerBadIdentity = -1;  // an empty text or a ProgID unfit for a file name
inline constexpr int kServerNoRuntimeDir = -2;
inline constexpr int kServerInUse = -3;  // a live server holds the ProgID
inline constexpr int kServerSocketFailed = -4;
inline constexpr int kServerAlreadyStarted = -5;

struct EndpointOptions {
    std::size_t maxAnswerBytes = 8u << 20;
    std::size_t maxClients = 32;
    // A client with a pending answer or half a request that makes no progress
    // for this long is dropped.
    std::chrono::milliseconds stallLimit{10000};
    // A client that asks nothing for this long is dropped, so connections left
    // open cannot keep others out.
    std::chrono::milliseconds idleLimit{10000};
    // Peers of other users are refused; tests change it to see the refusal.
    uid_t allowedUid = static_cast<uid_t>(-1);  // -1: the effective uid of this process
};

struct EndpointCounters {
    std::uint64_t accepted = 0;
    std::uint64_t refusedPeers = 0;  // another user, or too many clients
    std::uint64_t dropped = 0;       // stalled, idle, or a request past the limit
    std::uint64_t requests = 0;
};

// File names of a ProgID in the runtime directory.
std::string DescriptorPath(const std::string& runtimeDir, const std::string& progId);
std::string SocketPath(const std::string& runtimeDir, const std::string& progId);
// Letters, digits, '.', '_' and '-' only; at most 64 bytes.
bool IsValidProgId(const std::string& progId);
// The kit's checks: every text set, the CLSID in registry form.
bool IsValidIdentity(const ServerIdentity& identity);

// Why Start failed, for a caller that says it in its own words.
struct StartProblem {
    int code = kServerOk;
    int error = 0;            // errno of the call that failed; 0 when none did
    std::string path;         // the file or folder concerned
    std::int32_t holder = 0;  // kServerInUse: the process registered for the ProgID, 0 unknown
};

class Server {
public:
    Server(AddressSpace& space, ServerIdentity identity, EndpointOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on the socket and writes the descriptor, in the runtime directory
    // (VELKOR_RUNTIME_DIR rules of the platform). `error` gets a short reason,
    // `problem` its parts. A failed start may be tried again.
    int Start(std::string* error = nullptr, StartProblem* problem = nullptr);
    bool Serving() const { return loop_ != nullptr; }
    // Closes every connection, removes the socket and the descriptor. Also
    // done by the destructor.
    void Stop();

    const ServerIdentity& Identity() const { return identity_; }
    const std::string& SocketFile() const { return socketPath_; }
    EndpointCounters Counters() const;

private:
    struct Loop;

    AddressSpace& space_;
    const ServerIdentity identity_;
    const EndpointOptions options_;
    std::string socketPath_;
    std::string descriptorPath_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace velkor::opckit
