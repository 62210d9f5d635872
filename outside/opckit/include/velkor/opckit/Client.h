// A client of a kit server on this machine: finds it by ProgID or CLSID
// through the descriptors in the runtime directory and asks its endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "velkor/opckit/Protocol.h"

namespace velkor::opckit {

inline constexpr int kClientOk = 0;
inline constexpr int kClientNoServer = -1;   // no descriptor, or nobody listening
inline constexpr int kClientIo = -2;         // the connection failed or timed out
inline constexpr int kClientBadAnswer = -3;  // the answer broke the protocol
inline constexpr int kClientRefused = -4;    // an ERR line: LastErrorCode(), LastError()

// A server's registration in the runtime directory, as its descriptor has it.
struct ServerRegistration {
    std::string socket;    // empty: no descriptor of this user names one
    std::int32_t pid = 0;  // the process that wrote it; 0 when it names none
    // That process no longer runs: no server is there, though its descriptor
    // and socket are left (it was killed).
    bool ended = false;
};

// The registration of `progId` (or of `clsid` when the ProgID is empty); of
// several for one class id, a live one.
ServerRegistration FindServer(const std::string& progId, const std::string& clsid = {});
// The socket of a live registration; empty when there is none.
std::string FindServerSocket(const std::string& progId, const std::string& clsid = {});

class Client {
public:
    explicit Client(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::size_t maxAnswerBytes = 64u << 20);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int Connect(const std::string& socketPath);
    void Disconnect();

    int Info(ServerIdentity& out);
    int Browse(const std::string& branch, std::vector<BrowseEntry>& out);
    int Read(const std::string& name, std::vector<ReadItem>& out);
    // One raw request; the answer's lines without "END".
    int Request(const std::string& line, std::vector<std::string>& answer);

    // The server's ERR text after kClientRefused, without its code; after a
    // failed Connect, why it failed ("No such file or directory", "Connection
    // refused"; kClientIo with "no connection taken within 10 s" when the
    // server listens but does not accept, as a stopped one); after another
    // failed request, why, in words ("no whole answer within 10 s": the limit
    // holds for the whole request, however the answer trickles in).
    const std::string& LastError() const { return lastError_; }
    // The code of the server's ERR line (kErrNotFound ...; kErrTooManyClients
    // when all the server's connections were taken); 0 otherwise.
    int LastErrorCode() const { return lastErrorCode_; }

private:
    int BadAnswer();
    // An "ERR" line: its text and code kept, kClientRefused.
    int Refusal(const std::string& line);

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::size_t maxAnswerBytes_;
    std::string pending_;
    std::string lastError_;
    int lastErrorCode_ = 0;
};

}  // namespace velkor::opckit
