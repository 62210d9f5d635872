// One KivDeviceManager per user on the machine. The first start holds the
// lock "KivPanel_WRITER_OR_READER" (a per-user shared-memory lock, see
// velkor::ipc::InstanceLock) and listens on a Unix socket in the runtime
// directory, whose path it writes into the lock. A later start reads that
// path, sends the query word and waits at most 200 ms for the same word back:
// then the running copy comes forward and the later start ends. Both sides
// check that the other end belongs to the same user.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/ipc/InstanceLock.h"

namespace velkor {

// What a start found.
enum class instance_start {
    first,      // this copy holds the lock (and serves queries when server() is set)
    forwarded,  // the running copy answered and comes forward: end now, exit code 0
    no_answer,  // a copy runs but gave no answer in time: end without activating anything
    unguarded,  // the lock could not be made: run normally, without the guard
};

// The running copy's end of the socket. Never waits: serve() handles what is
// ready, and a peer that sends garbage or nothing is dropped, never waited for.
class instance_server {
public:
    // How long a connection may take to send its query, and how many may wait.
    static constexpr ::std::chrono::milliseconds connection_limit{1000};
    static constexpr ::std::size_t max_connections = 8;

    // Listens at `path`, replacing a socket left there. Null (with `error`)
    // when the path is too long or the socket cannot be made.
    static ::std::unique_ptr<instance_server> listen(const ::std::string& path,
                                                     ::std::string* error = nullptr);
    ~instance_server();
    instance_server(const instance_server&) = delete;
    instance_server& operator=(const instance_server&) = delete;

    // Runs on the serving thread for every query answered, after the answer.
    void set_raise(::std::function<void()> raise) { raise_ = ::std::move(raise); }

    int fd() const { return fd_; }
    const ::std::string& path() const { return path_; }
    // Descriptors of the connections still waiting for their query, to be
    // watched for reading.
    ::std::vector<int> connections() const;

    // Accepts, reads, answers and drops whatever is ready now, and drops
    // connections older than connection_limit (on the suite's clock).
    // Returns the number of queries answered.
    int serve();
    // Waits (poll) at most `timeout` for something to do, then serve(): for
    // callers without an event loop.
    int wait_and_serve(::std::chrono::milliseconds timeout);

private:
    struct connection {
        int fd;
        ::std::chrono::nanoseconds since;
        ::std::string received;
    };

    instance_server(int fd, ::std::string path);
    void accept_all();
    // True when the connection is finished (answered or refused) and closed.
    bool read_from(connection& c, int& answered);

    int fd_;
    ::std::string path_;
    ::std::deque<connection> connections_;
    ::std::function<void()> raise_;
};

class single_instance {
public:
    static constexpr const char* lock_base = "KivPanel_WRITER_OR_READER";
    // The query, and the answer that says "this is me": the same word.
    static constexpr ::std::string_view query_word = "KivPanel_WRITER_OR_READER\n";
    static constexpr ::std::chrono::milliseconds answer_limit{200};

    single_instance() = default;
    ~single_instance();
    single_instance(const single_instance&) = delete;
    single_instance& operator=(const single_instance&) = delete;

    // The start rule. Messages of faults go to stderr; no start fails for them.
    instance_start start();
    // Set after `first` unless the socket could not be made.
    instance_server* server() const { return server_.get(); }
    // Gives up the lock and the socket now, for an end that unwinds nothing.
    void release();

private:
    ipc::InstanceLock lock_;
    ::std::unique_ptr<instance_server> server_;
};

// A later start's question to the copy that holds the lock named after
// `base`: true when it answered the query word within `limit` (all waits
// included). The socket must be this user's, in a folder only this user can
// reach, and served by the process the lock names.
bool ask_running_instance(::std::string_view base, ::std::chrono::milliseconds limit);

}  // namespace velkor
