/*
 * Serves an AddressSpace to local clients over a Unix stream socket in the runtime directory and
 * announces itself with a descriptor file beside it. Start checks the identity, refuses when
 * something already listens on the ProgID's socket, binds and listens, writes the descriptor with
 * its pid and process start, then runs Loop::Run on its own thread. The loop polls an eventfd, the
 * listening socket and every client, answers one request per client at a time, and drops stalled
 * or idle connections. Stop signals the eventfd, joins the thread and removes both files only
 * while the descriptor still names this process.
 */
#include "velkor/opckit/Server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/runtime_dir.h"

namespace velkor::opckit {

namespace {

using SteadyClock = std::chrono::steady_clock;

// error is optional; a null pointer discards the text.
void SetError(std::string* error, const std::string& text) {
    if (error != nullptr)
        *error = text;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// False when the path with its terminating zero does not fit sun_path.
bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when something listens on the socket file. Asked without waiting: a
// server that is stopped or stuck with its backlog full still holds the name.
bool SomeoneListens(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, address))
        return false;
    // Non-blocking, so connecting to a full backlog returns EAGAIN at once, which still counts as
    // a listener; no file or a refused connection counts as free.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool live =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
    close(fd);
    return live;
}

// "10 s", or "200 ms" for a limit of no whole seconds.
std::string LimitText(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// The same "opc-<ProgID>.server" name the client's FindServer builds and scans for.
std::string DescriptorPath(const std::string& runtimeDir, const std::string& progId) {
    return runtimeDir + "/opc-" + progId + ".server";
}

std::string SocketPath(const std::string& runtimeDir, const std::string& progId) {
    return runtimeDir + "/opc-" + progId + ".sock";
}

// One to 64 characters of letters, digits, '.', '_' and '-', not starting with '.': the ProgID
// stays a single file-name component that is not hidden. "Acme.Plc-1" passes; ".x" and "a/b" fail.
bool IsValidProgId(const std::string& progId) {
    if (progId.empty() || progId.size() > 64 || progId.front() == '.')
        return false;
    for (const char c : progId) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The clsid must be a braced GUID of 38 characters with dashes at 9, 14, 19 and 24 and hex digits
// elsewhere. Vendor, description and version must be non-empty and free of tab, CR and LF, since
// they go into the tab-separated INFO line and the line-based descriptor.
bool IsValidIdentity(const ServerIdentity& identity) {
    const std::string& c = identity.clsid;
    if (c.size() != 38 || c.front() != '{' || c.back() != '}')
        return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c[i] != '-' : !IsHex(c[i]))
            return false;
    }
    for (const std::string* text : {&identity.vendor, &identity.description, &identity.version}) {
        if (text->empty() || text->find_first_of("\t\r\n") != std::string::npos)
            return false;
    }
    return IsValidProgId(identity.progId);
}

// Holds references to the Server's address space, identity and options, so the Server must outlive
// it. Everything but the counters is touched only on the loop thread.
struct Server::Loop {
    struct Client {
        int fd = -1;
        // Bytes received that do not yet make up, or follow, the request being answered.
        std::string in;
        std::string out;
        // How much of out is written; out is cleared once all of it is.
        std::size_t sent = 0;
        bool closeAfterSend = false;
        // Last time any byte moved in either direction; measured against stallLimit and idleLimit.
        SteadyClock::time_point progress;
    };

    AddressSpace& space;
    const ServerIdentity& identity;
    const EndpointOptions& options;
    uid_t allowedUid;
    int listenFd = -1;
    int wakeFd = -1;
    std::vector<Client> clients;
    mutable std::mutex countersMutex;
    EndpointCounters counters;

    Loop(AddressSpace& s, const ServerIdentity& id, const EndpointOptions& o)
        : space(s), identity(id), options(o) {
        // An allowedUid of -1 in the options stands for the server's own effective uid.
        allowedUid = o.allowedUid == static_cast<uid_t>(-1) ? geteuid() : o.allowedUid;
    }
    ~Loop() {
        for (Client& c : clients)
            close(c.fd);
        if (listenFd >= 0)
            close(listenFd);
        if (wakeFd >= 0)
            close(wakeFd);
    }

    // Counters are also read from other threads through Server::Counters, hence the lock.
    void Count(std::uint64_t EndpointCounters::*field) {
        std::lock_guard lock(countersMutex);
        ++(counters.*field);
    }

    void Run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({listenFd, POLLIN, 0});
            for (const Client& c : clients) {
                // A client with an answer pending is not read from until the
                // answer is out: its requests wait in its own socket buffer.
                fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            }
            // Polls at most 100 ms, or stallLimit when shorter, and at least 1 ms, so limits are
            // checked even when nothing happens: a 30 ms stall limit polls every 30 ms, a 5 s one
            // every 100 ms.
            const int timeoutMs = static_cast<int>(
                std::min<std::chrono::milliseconds::rep>(options.stallLimit.count(), 100));
            if (poll(fds.data(), fds.size(), std::max(timeoutMs, 1)) < 0 && errno != EINTR)
                return;
            // Any event on the eventfd is Stop's signal.
            if (fds[0].revents != 0)
                return;
            if (fds[1].revents & POLLIN)
                Accept();
            const auto now = SteadyClock::now();
            std::vector<bool> drop(clients.size(), false);
            // A client accepted in this round has no pollfd entry yet; the i+2 bound skips it
            // until the next round.
            for (std::size_t i = 0; i < clients.size() && i + 2 < fds.size(); ++i) {
                Client& c = clients[i];
                const short ev = fds[i + 2].revents;
                if (ev & (POLLERR | POLLNVAL)) {
                    drop[i] = true;
                } else if (!c.out.empty() && (ev & (POLLOUT | POLLHUP))) {
                    drop[i] = !Send(c, now);
                } else if (c.out.empty() && (ev & (POLLIN | POLLHUP))) {
                    drop[i] = !Receive(c, now);
                }
                const bool waiting = !c.out.empty() || !c.in.empty();
                // A client with a partial request or an unsent answer must make progress within
                // stallLimit; one with neither gets idleLimit.
                if (!drop[i] && waiting && now - c.progress > options.stallLimit) {
                    drop[i] = true;
                    Count(&EndpointCounters::dropped);
                } else if (!drop[i] && !waiting && now - c.progress > options.idleLimit) {
                    // A connection left open asking nothing holds a place others need.
                    SendAndClose(c.fd, Error(kErrIdle, "closed: no request for " +
                                                           LimitText(options.idleLimit)));
                    // SendAndClose already closed the descriptor; -1 keeps the removal below from
                    // closing it again.
                    c.fd = -1;
                    drop[i] = true;
                    Count(&EndpointCounters::dropped);
                }
            }
            // Removing from the back keeps the indices in drop valid.
            for (std::size_t i = clients.size(); i-- > 0;) {
                if (drop[i]) {
                    if (clients[i].fd >= 0)
                        close(clients[i].fd);
                    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
    }

    void Accept() {
        // One connection per poll round; others wait in the backlog.
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred peer{};
        socklen_t length = sizeof peer;
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
        // A peer whose credentials cannot be read, or whose uid differs, is closed without a word
        // and counted as refused.
        if (!known || peer.uid != allowedUid) {
            close(fd);
            Count(&EndpointCounters::refusedPeers);
            return;
        }
        if (clients.size() >= options.maxClients) {
            // Told why, so that the client does not take it for a broken server.
            const std::string n = std::to_string(options.maxClients);
            SendAndClose(fd, Error(kErrTooManyClients,
                                   "too many clients: all " + n + " connections are in use"));
            Count(&EndpointCounters::refusedPeers);
            return;
        }
        Client c;
        c.fd = fd;
        c.progress = SteadyClock::now();
        clients.push_back(std::move(c));
        Count(&EndpointCounters::accepted);
    }

    // False when the client is to be dropped.
    bool Receive(Client& c, SteadyClock::time_point now) {
        char buf[4096];
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.in.append(buf, static_cast<std::size_t>(n));
        c.progress = now;
        const std::size_t nl = c.in.find('\n');
        if (nl == std::string::npos) {
            // A partial request past kMaxRequestBytes gets an error that goes out on a later
            // POLLOUT round, after which the connection closes.
            if (c.in.size() > kMaxRequestBytes) {
                c.out = "ERR " + std::to_string(kErrTooLong) + " request too long\n";
                c.closeAfterSend = true;
                c.in.clear();
                Count(&EndpointCounters::dropped);
            }
            return true;
        }
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        // A trailing CR is dropped, so "INFO\r\n" is read as "INFO".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        c.out = Answer(line);
        c.sent = 0;
        Count(&EndpointCounters::requests);
        return Send(c, now);
    }

    // True while the client stays: either all is written or the socket is full for now. False on a
    // send error or after an answer marked closeAfterSend. Each completed answer answers the next
    // buffered request recursively, one level per waiting request.
    bool Send(Client& c, SteadyClock::time_point now) {
        while (c.sent < c.out.size()) {
            const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return true;
                return false;
            }
            c.sent += static_cast<std::size_t>(n);
            c.progress = now;
        }
        c.out.clear();
        c.sent = 0;
        if (c.closeAfterSend)
            return false;
        // A request that came with the last one is answered at once.
        if (const std::size_t nl = c.in.find('\n'); nl != std::string::npos) {
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            c.out = Answer(line);
            Count(&EndpointCounters::requests);
            return Send(c, now);
        }
        return true;
    }

    static std::string Error(int code, const std::string& text) {
        // "ERR <code> <text>\n" is the form the client's Refusal splits back into code and text.
        return "ERR " + std::to_string(code) + " " + text + "\n";
    }

    // A line the peer reads before the end of the connection. What it sent
    // is read first: a socket closed with unread data would make the peer
    // see a reset instead of the line.
    static void SendAndClose(int fd, const std::string& line) {
        // A receive buffer holds at most the client's unread requests, so the loop ends once it is
        // drained.
        char sink[4096];
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // The peer is gone or its buffer is full: it learns nothing more.
        }
        // shutdown sends the end of stream after the line before the descriptor is closed.
        shutdown(fd, SHUT_WR);
        close(fd);
    }

    // The verb runs to the first space and the argument is the rest, so "BROWSE" alone passes an
    // empty argument. INFO must stand alone: "INFO x" is an unknown request.
    std::string Answer(const std::string& line) {
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (line.find('\0') != std::string::npos)
            return Error(kErrUnknownRequest, "unknown request");
        if (verb == "INFO" && space == std::string::npos) {
            return "I\t" + identity.clsid + "\t" + identity.progId + "\t" + identity.vendor + "\t" +
                   identity.description + "\t" + identity.version + "\nEND\n";
        }
        if (verb == "BROWSE") {
            std::vector<BrowseEntry> children;
            // A local named space shadows the member, hence this->space.
            if (this->space.Browse(argument, children) != kSpaceOk)
                return Error(kErrNotFound, "no such branch");
            std::string out;
            for (const BrowseEntry& e : children) {
                out += e.isLeaf ? "L\t" : "B\t";
                out += e.name + "\t" + e.fullName + "\n";
                // Checked after each line, so an oversized answer becomes an error instead of
                // being cut short; the END line is not counted.
                if (out.size() > options.maxAnswerBytes)
                    return Error(kErrAnswerTooLarge, "answer too large");
            }
            return out + "END\n";
        }
        if (verb == "READ") {
            std::vector<std::pair<std::string, LeafState>> leaves;
            if (this->space.ReadSubtree(argument, leaves) != kSpaceOk)
                return Error(kErrNotFound, "no such leaf or branch");
            std::string out;
            for (const auto& [name, state] : leaves) {
                out += FormatReadLine(name, state);
                out += '\n';
                if (out.size() > options.maxAnswerBytes)
                    return Error(kErrAnswerTooLarge, "answer too large");
            }
            return out + "END\n";
        }
        return Error(kErrUnknownRequest, "unknown request");
    }
};

Server::Server(AddressSpace& space, ServerIdentity identity, EndpointOptions options)
    : space_(space), identity_(std::move(identity)), options_(options) {}

Server::~Server() {
    Stop();
}

int Server::Start(std::string* error, StartProblem* problem) {
    StartProblem local;
    // problem is optional; without it the details go to a local that is then discarded.
    StartProblem& why = problem != nullptr ? *problem : local;
    why = {};
    const auto fail = [&](int code, const std::string& text, int err = 0,
                          const std::string& path = {}) {
        SetError(error, text);
        why.code = code;
        why.error = err;
        why.path = path;
        return code;
    };
    // why has been reset, but error is left as it was.
    if (loop_)
        return kServerAlreadyStarted;
    if (!IsValidIdentity(identity_))
        return fail(kServerBadIdentity, "invalid server identity");
    std::string reason;
    const std::string dir = platform::RuntimeDirectory(&reason);
    if (dir.empty())
        return fail(kServerNoRuntimeDir, "runtime directory: " + reason, 0,
                    platform::RuntimeDirectoryPath());
    const std::string socketPath = SocketPath(dir, identity_.progId);
    sockaddr_un address;
    if (!FillAddress(socketPath, address))
        return fail(kServerSocketFailed, "socket path too long", ENAMETOOLONG, socketPath);
    // The last "pid=" line of the descriptor names the holder; atoi gives 0 when the text is no
    // number.
    if (SomeoneListens(socketPath)) {
        // Its descriptor names the holder, when it is one of ours.
        const platform::FileReadResult held =
            platform::ReadRegularFile(DescriptorPath(dir, identity_.progId), 4096);
        std::istringstream in(held.bytes);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("pid=", 0) == 0)
                why.holder = std::atoi(line.c_str() + 4);
        }
        const std::int32_t holder = why.holder;
        fail(kServerInUse, "another server holds " + identity_.progId, 0, socketPath);
        why.holder = holder;
        return kServerInUse;
    }
    // On any failure below, returning destroys loop, which closes whichever descriptors were
    // opened.
    auto loop = std::make_unique<Loop>(space_, identity_, options_);
    loop->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    loop->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->listenFd < 0 || loop->wakeFd < 0) {
        const int err = errno;
        return fail(kServerSocketFailed, std::string("socket: ") + std::strerror(err), err,
                    socketPath);
    }
    // The socket of a server that died is in the way; the runtime directory is
    // ours alone, so the file is ours to remove.
    unlink(socketPath.c_str());
    // Created 0600 from the start: no moment where another user could connect.
    const mode_t old = umask(0177);
    const int bound = bind(loop->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    // The backlog of 16 is what a stuck server fills before clients' connects time out.
    if (bound != 0 || chmod(socketPath.c_str(), 0600) != 0 || listen(loop->listenFd, 16) != 0) {
        const int err = errno;
        unlink(socketPath.c_str());
        return fail(kServerSocketFailed, std::string("socket: ") + std::strerror(err), err,
                    socketPath);
    }
    const std::string descriptor = DescriptorPath(dir, identity_.progId);
    std::ostringstream text;
    text << "clsid=" << identity_.clsid << "\nprogid=" << identity_.progId
         << "\nvendor=" << identity_.vendor << "\ndescription=" << identity_.description
         << "\nversion=" << identity_.version << "\nsocket=" << socketPath << "\npid="
         << getpid()
         // With the process's start, a descriptor left by a server that died
         // is told from a live one, whoever has its process id since.
         << "\nstart=" << ipc::CurrentProcess().StartTicks << "\n";
    // On failure the socket file is removed; returning destroys the loop and closes its
    // descriptors.
    if (!platform::WriteFileAtomically(descriptor, text.str(), 0600)) {
        const int err = errno;
        unlink(socketPath.c_str());
        return fail(kServerSocketFailed, "cannot write " + descriptor + ": " + std::strerror(err),
                    err, descriptor);
    }
    socketPath_ = socketPath;
    descriptorPath_ = descriptor;
    loop_ = std::move(loop);
    // The thread gets a raw pointer; loop_ keeps the Loop alive until Stop has joined the thread.
    thread_ = std::thread([loop = loop_.get()] { loop->Run(); });
    return kServerOk;
}

void Server::Stop() {
    if (!loop_)
        return;
    const std::uint64_t one = 1;
    // Writing to the eventfd wakes the loop's poll, which then returns.
    if (write(loop_->wakeFd, &one, sizeof one) < 0) {
        // An eventfd write fails only on overflow, which a single stop cannot reach.
    }
    thread_.join();
    // The Loop is destroyed only after Run has returned, so its descriptors are not closed under
    // it.
    loop_.reset();
    // Another server may have taken the ProgID over since; remove only our own.
    // Read as outside input: the runtime folder is shared with the user's other programs.
    const platform::FileReadResult descriptor = platform::ReadRegularFile(descriptorPath_, 4096);
    std::istringstream in(descriptor.bytes);
    std::string line;
    bool ours = false;
    // ours when any line is exactly "pid=" followed by this process's id.
    while (std::getline(in, line))
        ours = ours || line == "pid=" + std::to_string(getpid());
    if (ours) {
        unlink(socketPath_.c_str());
        unlink(descriptorPath_.c_str());
    }
}

// Zeros when not started or after Stop; otherwise a copy taken under the lock the loop counts
// under.
EndpointCounters Server::Counters() const {
    if (!loop_)
        return {};
    std::lock_guard lock(loop_->countersMutex);
    return loop_->counters;
}

}  // namespace velkor::opckit
