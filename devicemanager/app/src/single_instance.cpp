/*
 * Keeps one running copy per user through a lock and a Unix socket. The first start takes the
 * lock, listens on a socket named by its process id in the runtime folder, and writes
 * "pid\npath\n" into the lock. A later start finds the lock held and reads that text, or after
 * some tries derives the socket from the kernel's lock holder. It then sends query_word and counts
 * the copy as running only when the same word comes back. The server side never blocks. serve()
 * accepts every pending same-user connection, collects partial queries, answers and closes
 * completed ones, and drops mismatched or overage connections.
 */
#include "velkor/devicemanager/app/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "velkor/platform/clock.h"
#include "velkor/platform/runtime_dir.h"

namespace velkor {

namespace {

constexpr const char* kProgram = "KivDeviceManager";
// start() also uses the prefix and suffix to recognise a dead copy's socket by name before
// removing it.
constexpr const char* kSocketPrefix = "KivPanel_WRITER_OR_READER.";
constexpr const char* kSocketSuffix = ".sock";

// The socket a copy of process `pid` listens on in the runtime folder.
::std::string socket_path(const ::std::string& folder, pid_t pid) {
    // For example, folder "/r" and pid 42 give "/r/" + kSocketPrefix + "42.sock".
    return folder + "/" + kSocketPrefix + ::std::to_string(pid) + kSocketSuffix;
}

bool fill_address(const ::std::string& path, sockaddr_un& address) {
    // Zeroing first leaves sun_path NUL-filled after the copied bytes.
    address = {};
    address.sun_family = AF_UNIX;
    // A path of sizeof sun_path bytes or more is refused, so at least one zero byte always follows
    // it.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    ::std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

struct holder_text {
    pid_t pid = 0;
    ::std::string path;
};

// "pid\npath\n"; false until both lines are complete.
bool parse_holder(const ::std::string& text, holder_text& out) {
    // For example, "42\n/r/s.sock\n" has first = 2 and second = 12, which gives pid 42 and path
    // substr(3, 9) = "/r/s.sock".
    const auto first = text.find('\n');
    if (first == ::std::string::npos)
        return false;
    const auto second = text.find('\n', first + 1);
    if (second == ::std::string::npos)
        return false;
    long pid = 0;
    const auto [end, ec] = ::std::from_chars(text.data(), text.data() + first, pid);
    // The whole first line must be digits of a positive number, so "42x" and "0" are refused.
    if (ec != ::std::errc() || end != text.data() + first || pid <= 0)
        return false;
    out.pid = static_cast<pid_t>(pid);
    out.path = text.substr(first + 1, second - first - 1);
    return true;
}

// A socket of this user's in a folder that only this user can reach: nobody
// else can have put it there or swapped it.
bool trusted_socket(const ::std::string& path) {
    if (path.empty() || path.front() != '/')
        return false;
    struct stat st {};
    // lstat does not follow links, so a symlink in the socket's place fails the S_ISSOCK test.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        return false;
    // For "/s.sock", rfind gives 0, the folder is empty, and "/" is checked instead.
    const ::std::string folder = path.substr(0, path.rfind('/'));
    struct stat dir {};
    // (dir.st_mode & 0077) == 0 means the folder has no group or other permission bits.
    return lstat(folder.empty() ? "/" : folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) &&
           dir.st_uid == geteuid() && (dir.st_mode & 0077) == 0;
}

int remaining_ms(::std::chrono::steady_clock::time_point deadline) {
    const auto left = ::std::chrono::duration_cast<::std::chrono::milliseconds>(
        deadline - ::std::chrono::steady_clock::now());
    // A passed deadline gives 0, which makes a later poll return at once.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// ---- the running copy's side ------------------------------------------------

instance_server::instance_server(int fd, ::std::string path) : fd_(fd), path_(::std::move(path)) {}

::std::unique_ptr<instance_server> instance_server::listen(const ::std::string& path,
                                                           ::std::string* error) {
    sockaddr_un address{};
    if (!fill_address(path, address)) {
        if (error)
            *error = "the socket path is too long: " + path;
        return nullptr;
    }
    // The listener does not block, so accept_all() ends on EAGAIN instead of waiting.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = ::std::string("socket: ") + ::std::strerror(errno);
        return nullptr;
    }
    // Only a socket may be replaced: the caller owns the name (it holds the lock).
    struct stat st {};
    // Any file at the path that is not a socket stays in place and makes bind fail.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
    // The backlog equals max_connections, the same number the server keeps open at once.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || ::listen(fd, static_cast<int>(max_connections)) != 0) {
        if (error)
            *error = "cannot listen at " + path + ": " + ::std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return ::std::unique_ptr<instance_server>(new instance_server(fd, path));
}

// Removing the socket file here means a later start no longer finds this copy's name once the
// server is gone.
instance_server::~instance_server() {
    for (auto& c : connections_)
        close(c.fd);
    close(fd_);
    unlink(path_.c_str());
}

::std::vector<int> instance_server::connections() const {
    ::std::vector<int> fds;
    for (const auto& c : connections_)
        fds.push_back(c.fd);
    return fds;
}

void instance_server::accept_all() {
    for (;;) {
        // Accepted descriptors are non-blocking too, so read_from() can return as soon as a peer
        // sends nothing.
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // EAGAIN: nothing more waits; anything else: try on the next call
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        // Only peers with this process's effective user stay open; others are closed without a
        // reply.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
            peer.uid != geteuid()) {
            close(fd);
            continue;
        }
        // At the limit the oldest connection is closed, so the deque never holds more than
        // max_connections.
        if (connections_.size() >= max_connections) {
            close(connections_.front().fd);
            connections_.pop_front();
        }
        // since starts the connection's age for serve(), and received starts empty.
        connections_.push_back({fd, platform::Clock().SteadyNow(), {}});
    }
}

// Returns true when the connection is finished and already closed (answered, wrong bytes, or
// closed by the peer), and false while it waits for more bytes.
bool instance_server::read_from(connection& c, int& answered) {
    const ::std::string_view word = single_instance::query_word;
    char buffer[64];
    for (;;) {
        // Never asks for more than the rest of the word: if the word had 8 bytes and 3 had
        // arrived, at most 5 are read.
        const ::std::size_t want = ::std::min(sizeof buffer, word.size() - c.received.size());
        const ssize_t n = recv(c.fd, buffer, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n <= 0)
            break;  // closed or failed before the whole word
        c.received.append(buffer, static_cast<::std::size_t>(n));
        // The bytes so far are checked as a prefix after every chunk, so a wrong first byte ends
        // the connection at once.
        if (word.substr(0, c.received.size()) != c.received)
            break;  // not our query
        if (c.received.size() < word.size())
            continue;
        // The answer is the word itself; one answer, then the connection ends.
        const bool sent = send(c.fd, word.data(), word.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(word.size());
        close(c.fd);
        if (sent) {
            ++answered;
            if (raise_)
                raise_();
        }
        return true;
    }
    close(c.fd);
    return true;
}

int instance_server::serve() {
    // New connections are read in the same pass that accepts them.
    accept_all();
    int answered = 0;
    const auto now = platform::Clock().SteadyNow();
    for (auto it = connections_.begin(); it != connections_.end();) {
        // Reading comes before the age check, so a query completed just as its limit passes is
        // still answered.
        if (read_from(*it, answered)) {
            it = connections_.erase(it);
        } else if (now - it->since >= connection_limit) {
            close(it->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
    return answered;
}

int instance_server::wait_and_serve(::std::chrono::milliseconds timeout) {
    ::std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (const auto& c : connections_)
        fds.push_back({c.fd, POLLIN, 0});
    // The poll result is not inspected, because serve() checks every descriptor without blocking
    // anyway.
    poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    return serve();
}

// ---- the start rule -----------------------------------------------------------

single_instance::~single_instance() {
    release();
}

void single_instance::release() {
    // The server goes before the lock, so the socket file is gone before another start can take
    // the lock.
    server_.reset();
    lock_.Release();
}

instance_start single_instance::start() {
    // kFault skips the rule, kHeld asks the running copy, and only kTaken goes on to open a
    // socket.
    switch (lock_.Take(lock_base, kProgram)) {
        case ipc::InstanceLock::Result::kFault:
            return instance_start::unguarded;
        case ipc::InstanceLock::Result::kHeld:
            return ask_running_instance(lock_base, answer_limit) ? instance_start::forwarded
                                                                 : instance_start::no_answer;
        case ipc::InstanceLock::Result::kTaken:
            break;
    }
    ::std::string error;
    const ::std::string folder = platform::RuntimeDirectory(&error);
    // Without a runtime folder this copy still runs first, just with no socket to find.
    if (folder.empty()) {
        ::std::fprintf(stderr, "%s: no runtime directory (%s); a second start cannot reach us\n",
                       kProgram, error.c_str());
        return instance_start::first;
    }
    // The socket of a copy that died (we hold the lock, so it is dead): ours
    // by name, folder and owner, else left alone.
    holder_text previous;
    // Previous() is the text that the lock's last holder left. It is parsed like a live holder's
    // text, and its socket is removed only when it sits in our runtime folder with our prefix and
    // suffix and passes trusted_socket().
    if (parse_holder(lock_.Previous(), previous)) {
        const auto slash = previous.path.rfind('/');
        const ::std::string name =
            slash == ::std::string::npos ? ::std::string() : previous.path.substr(slash + 1);
        if (previous.path.substr(0, slash) == folder && name.rfind(kSocketPrefix, 0) == 0 &&
            name.size() > ::std::strlen(kSocketSuffix) &&
            name.compare(name.size() - ::std::strlen(kSocketSuffix), ::std::string::npos,
                         kSocketSuffix) == 0 &&
            trusted_socket(previous.path))
            unlink(previous.path.c_str());
    }
    const ::std::string pid = ::std::to_string(getpid());
    // The name comes from this process's id, so a later start can derive it from HolderPid() when
    // the lock text is missing.
    server_ = instance_server::listen(socket_path(folder, getpid()), &error);
    if (!server_) {
        ::std::fprintf(stderr, "%s: %s; a second start cannot reach us\n", kProgram, error.c_str());
        return instance_start::first;
    }
    // A second start finds the socket by the lock's holder all the same.
    if (!lock_.Write(pid + "\n" + server_->path() + "\n"))
        ::std::fprintf(stderr,
                       "%s: cannot note the socket in the lock: %s; a second start finds it by "
                       "this process's id\n",
                       kProgram, ::std::strerror(errno));
    return instance_start::first;
}

// ---- a later start's side -----------------------------------------------------

bool ask_running_instance(::std::string_view base, ::std::chrono::milliseconds limit) {
    // One deadline covers finding the holder, sending the query and waiting for the reply.
    const auto deadline = ::std::chrono::steady_clock::now() + limit;
    // A copy that is just starting has the lock before its socket: its text
    // may still lack the path.
    holder_text holder;
    // Looks every 5 ms until the holder's text parses or the deadline passes.
    for (int look = 0;; ++look) {
        if (const auto text = ipc::InstanceLock::ReadHolder(base);
            text && parse_holder(*text, holder))
            break;
        // A copy that could not write its text (a full disk, a file size
        // limit) is found by the process the kernel says holds the lock: its
        // socket's name follows from its id.
        if (look % 5 == 4) {
            ::std::string error;
            const ::std::string folder = platform::RuntimeDirectory(&error);
            const ::std::int32_t pid = ipc::InstanceLock::HolderPid(base);
            if (pid > 0 && !folder.empty() &&
                trusted_socket(socket_path(folder, static_cast<pid_t>(pid)))) {
                holder = {static_cast<pid_t>(pid), socket_path(folder, static_cast<pid_t>(pid))};
                break;
            }
        }
        if (remaining_ms(deadline) == 0)
            return false;
        ::std::this_thread::sleep_for(::std::chrono::milliseconds(5));
    }
    sockaddr_un address{};
    // A path read from the lock text is checked just like a derived one.
    if (!trusted_socket(holder.path) || !fill_address(holder.path, address))
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    ucred peer{};
    socklen_t size = sizeof peer;
    const ::std::string_view word = single_instance::query_word;
    // The peer's process id must equal the holder's id, so a socket left by another process does
    // not answer for the lock holder.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
        peer.uid == geteuid() && peer.pid == holder.pid) {
        ::std::size_t sent = 0;
        // Sends the rest of the word each pass; when the socket is full, it waits for room up to
        // the deadline, and any other error ends the exchange.
        while (sent < word.size()) {
            const ssize_t n =
                send(fd, word.data() + sent, word.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<::std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            pollfd p{fd, POLLOUT, 0};
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                poll(&p, 1, remaining_ms(deadline)) <= 0)
                break;
        }
        ::std::string reply;
        // Reads only after the whole word went out, and never more than the word's length in
        // total.
        while (sent == word.size() && reply.size() < word.size()) {
            char buffer[64];
            const ssize_t n = recv(
                fd, buffer, ::std::min(sizeof buffer, word.size() - reply.size()), MSG_DONTWAIT);
            if (n > 0) {
                reply.append(buffer, static_cast<::std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            pollfd p{fd, POLLIN, 0};
            // n == 0 means the peer closed before the full reply, which ends the wait.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                poll(&p, 1, remaining_ms(deadline)) <= 0)
                break;
        }
        answered = reply == word;
    }
    close(fd);
    return answered;
}

}  // namespace velkor
