/*
 * Finds a running server through descriptor files in the runtime directory and talks to it over a
 * Unix stream socket, one text line per request. FindServer reads the key=value descriptors,
 * accepts only those owned by the effective user and not writable by group or others, and turns
 * their pid and start into a live-or-ended verdict; FindServerSocket reduces that to a socket
 * path. A Client holds one connection: Connect opens it, Request sends one line and gathers answer
 * lines up to END or an ERR line, and Info, Browse and Read parse those lines into typed results.
 * pending_ keeps bytes received past one answer for the next Request and is emptied on Disconnect.
 */
#include "velkor/opckit/Client.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/runtime_dir.h"

namespace velkor::opckit {

namespace {

// Returns an empty map when the file is missing, owned by another user, writable by group or
// others, not a regular file, or over 4096 bytes.
std::map<std::string, std::string> ReadDescriptor(const std::string& path) {
    std::map<std::string, std::string> fields;
    struct stat st {};
    // Only a descriptor of our own that nobody else could have written.
    if (stat(path.c_str(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size > 4096)
        return fields;
    // Read without waiting, should a FIFO have taken the name since.
    const platform::FileReadResult file = platform::ReadRegularFile(path, 4096);
    std::istringstream in(file.bytes);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; lines without '=' are
        // skipped and a repeated key keeps its last value.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// "10 s", or "200 ms" for a limit of no whole seconds.
std::string LimitText(long long ms) {
    // For example 10000 gives "10 s" and 1500 gives "1500 ms".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The registration a descriptor holds. A process is named by its id and its
// start: one that ended, or whose id another process has since, is no server.
// A descriptor without the start (an earlier build's) counts as live while
// some process has the id.
ServerRegistration Registration(std::map<std::string, std::string>& fields) {
    ServerRegistration found;
    // The map's operator[] inserts an empty value for a missing key, which is why the fields are
    // taken by non-const reference; a descriptor without "socket" yields an empty path.
    found.socket = fields["socket"];
    // Accepts only a whole, non-empty decimal: "123" passes, "" and "12x" fail.
    const auto number = [](const std::string& text, auto& value) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size() && !text.empty();
    };
    std::uint64_t start = 0;
    // A missing, malformed, zero or negative pid leaves pid at 0 and skips the liveness check.
    if (!number(fields["pid"], found.pid) || found.pid <= 0) {
        found.pid = 0;
        return found;
    }
    // With a start value the pair (pid, start) must still name a living process; without one, a
    // start of 0 for the pid is read as no such process.
    found.ended = number(fields["start"], start) ? !ipc::ProcessAlive({found.pid, start})
                                                 : ipc::ProcessStartTicks(found.pid) == 0;
    return found;
}

}  // namespace

// With a ProgID only that one descriptor is read and the clsid is not consulted; its progid line
// must name the same ProgID. Without a ProgID every descriptor whose clsid matches
// case-insensitively is tried: the first live one is returned, else the last ended match, else a
// default registration. An empty clsid then matches nothing.
ServerRegistration FindServer(const std::string& progId, const std::string& clsid) {
    const std::string dir = platform::RuntimeDirectory();
    if (dir.empty())
        return {};
    if (!progId.empty()) {
        auto fields = ReadDescriptor(dir + "/opc-" + progId + ".server");
        return fields["progid"] == progId ? Registration(fields) : ServerRegistration{};
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return {};
    ServerRegistration found;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // "opc-" and ".server" make 11 characters, so the size test demands at least one character
        // of ProgID between them and keeps the compare at size minus 7 in range.
        if (name.rfind("opc-", 0) != 0 || name.size() < 12 ||
            name.compare(name.size() - 7, 7, ".server") != 0)
            continue;
        auto fields = ReadDescriptor(dir + "/" + name);
        if (clsid.empty() || strcasecmp(fields["clsid"].c_str(), clsid.c_str()) != 0)
            continue;
        found = Registration(fields);
        if (!found.ended)
            break;
    }
    closedir(d);
    return found;
}

std::string FindServerSocket(const std::string& progId, const std::string& clsid) {
    const ServerRegistration found = FindServer(progId, clsid);
    // A default registration has an empty socket, so a search that found nothing also gives an
    // empty path.
    return found.ended ? std::string() : found.socket;
}

Client::Client(std::chrono::milliseconds timeout, std::size_t maxAnswerBytes)
    : timeout_(timeout), maxAnswerBytes_(maxAnswerBytes) {}

Client::~Client() {
    Disconnect();
}

// Any earlier connection is closed first. The path must fit sun_path with its terminating zero,
// which the memcpy below copies along.
int Client::Connect(const std::string& socketPath) {
    Disconnect();
    lastError_.clear();
    lastErrorCode_ = 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        lastError_ = socketPath.empty() ? "no socket named" : "too long for a socket's name";
        return kClientNoServer;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        lastError_ = std::strerror(errno);
        return kClientIo;
    }
    // A server that is stopped or stuck stops accepting once its backlog is
    // full; the connect then waits no longer than any other call.
    // (A zero limit would mean no limit at all.)
    const long long ms = std::max<long long>(timeout_.count(), 1);
    const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // EAGAIN means the limit ran out on a full backlog, a server that exists but is not
        // accepting; other errors, such as no socket file or a refused connection, mean no server.
        const bool busy = error == EAGAIN;
        lastError_ = busy ? "no connection taken within " + LimitText(ms) : std::strerror(error);
        Disconnect();
        return busy ? kClientIo : kClientNoServer;
    }
    return kClientOk;
}

// May be called any number of times: fd_ of -1 skips the close. Clearing pending_ keeps an old
// connection's leftover bytes out of the next one's answers.
void Client::Disconnect() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    pending_.clear();
}

// The request is the line plus '\n'; answer lines are collected until "END", and an "ERR " line at
// any point ends the exchange through Refusal. Sends and receives are non-blocking, each preceded
// by a poll bounded by the shared deadline.
int Client::Request(const std::string& line, std::vector<std::string>& answer) {
    answer.clear();
    lastError_.clear();
    lastErrorCode_ = 0;
    if (fd_ < 0) {
        lastError_ = "not connected";
        return kClientIo;
    }
    // A newline inside would make the server see two requests.
    if (line.find('\n') != std::string::npos) {
        lastError_ = "a request is one line";
        return kClientBadAnswer;
    }
    // One limit for the whole exchange: a server that trickles its answer a
    // byte at a time is not waited for without end.
    const long long limitMs = std::max<long long>(timeout_.count(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // Polls for the given events with whatever remains of the deadline; an expired deadline, a
    // poll timeout or a poll error all report the limit and return false.
    const auto wait = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd_, events, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) <= 0) {
            lastError_ = "no whole answer within " + LimitText(limitMs);
            return false;
        }
        return true;
    };
    const std::string request = line + "\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!wait(POLLOUT))
            return kClientIo;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
        const ssize_t n =
            send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN and EINTR go back round to wait; other errors end the send.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            const int sendError = errno;
            // A server that closed the connection may have said why first
            // (all its connections taken): that is the answer.
            char buf[4096];
            for (ssize_t got; (got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                pending_.append(buf, static_cast<std::size_t>(got));
            // Only an ERR line at the very start of the buffered bytes counts as the server's
            // reason.
            if (const std::size_t nl = pending_.find('\n');
                nl != std::string::npos && pending_.rfind("ERR ", 0) == 0)
                return Refusal(pending_.substr(0, nl));
            lastError_ = std::strerror(sendError);
            return kClientIo;
        }
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }
    // Counts every byte received in this call, lines already taken included; bytes held in
    // pending_ from before are not counted.
    std::size_t received = 0;
    for (;;) {
        // Lines already buffered are used before anything more is read; bytes after END stay in
        // pending_.
        const std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string l = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (l == "END")
                return kClientOk;
            if (l.rfind("ERR ", 0) == 0)
                return Refusal(l);
            answer.push_back(std::move(l));
            continue;
        }
        // Checked only when no whole line is buffered, so an answer can pass the limit by up to
        // one read of 64 KiB before it is refused.
        if (received > maxAnswerBytes_) {
            lastError_ = "its answer is longer than " + std::to_string(maxAnswerBytes_) + " bytes";
            return kClientBadAnswer;
        }
        if (!wait(POLLIN))
            return kClientIo;
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // Zero from recv is the peer's orderly close.
        if (n == 0) {
            lastError_ = "it closed the connection before its answer was whole";
            return kClientIo;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            lastError_ = std::strerror(errno);
            return kClientIo;
        }
        received += static_cast<std::size_t>(n);
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// "ERR 7 busy" gives code 7 and text "busy"; "ERR 7" gives code 7 and empty text; "ERR busy"
// leaves the code at 0 and the text whole.
int Client::Refusal(const std::string& line) {
    // "ERR <code> <text>": the text alone is for people.
    lastError_ = line.substr(4);
    int code = 0;
    const char* first = lastError_.data();
    const char* last = first + lastError_.size();
    const auto [end, ec] = std::from_chars(first, last, code);
    if (ec == std::errc() && end != first && (end == last || *end == ' ')) {
        lastErrorCode_ = code;
        lastError_.erase(0, static_cast<std::size_t>(end - first) + (end == last ? 0 : 1));
    }
    return kClientRefused;
}

int Client::BadAnswer() {
    lastError_ = "its answer does not keep to the protocol";
    return kClientBadAnswer;
}

// out is reset first so a failed call leaves it empty. The answer must be exactly one line of six
// tab-separated fields beginning with "I".
int Client::Info(ServerIdentity& out) {
    out = {};
    std::vector<std::string> lines;
    if (const int rc = Request("INFO", lines); rc != kClientOk)
        return rc;
    if (lines.size() != 1)
        return BadAnswer();
    const auto f = SplitFields(lines[0]);
    if (f.size() != 6 || f[0] != "I")
        return BadAnswer();
    out = {std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4]),
           std::string(f[5])};
    return kClientOk;
}

// Each line is kind, name and full name, with kind "B" or "L"; one bad line fails the call,
// leaving the entries parsed before it in out.
int Client::Browse(const std::string& branch, std::vector<BrowseEntry>& out) {
    out.clear();
    std::vector<std::string> lines;
    if (const int rc = Request("BROWSE " + branch, lines); rc != kClientOk)
        return rc;
    for (const std::string& l : lines) {
        const auto f = SplitFields(l);
        if (f.size() != 3 || (f[0] != "B" && f[0] != "L"))
            return BadAnswer();
        out.push_back({std::string(f[2]), std::string(f[1]), f[0] == "L"});
    }
    return kClientOk;
}

// Each line must parse as a "V" line; one that does not fails the call, leaving the items before
// it in out.
int Client::Read(const std::string& name, std::vector<ReadItem>& out) {
    out.clear();
    std::vector<std::string> lines;
    if (const int rc = Request("READ " + name, lines); rc != kClientOk)
        return rc;
    for (const std::string& l : lines) {
        ReadItem item;
        if (!ParseReadLine(l, item))
            return BadAnswer();
        out.push_back(std::move(item));
    }
    return kClientOk;
}

}  // namespace velkor::opckit
