// Sharing the family's devices among processes: the election of the serving
// process (a lock file), its listening socket (whose appearance announces
// it), the client connection and the serving side's peers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "driver_impl.h"

namespace knet {

namespace {

constexpr std::size_t kPeerQueueLimit = 16u << 20;  // bytes queued to a peer that does not read
constexpr int kListenBacklog = 16;

struct WriteReq {
    uv_write_t req;
    std::uint8_t data[kFrameMax];
};

bool SocketPathFits(const std::string& path) {
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// Whether the client runs as this user; `pid` gets its process.
bool PeerIsSameUser(uv_pipe_t* pipe, std::int32_t* pid) {
    uv_os_fd_t fd;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(pipe), &fd) != 0)
        return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    *pid = cred.pid;
    return cred.uid == geteuid();
}

std::atomic<unsigned> g_bindCounter{0};

}  // namespace

// ---------------------------------------------------------------- start and stop

void Driver::SharingStart() {
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watcher_ = std::thread([this] { WatcherMain(); });
    struct stat st {};
    if (lstat(names_.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // A serving process is announced: become its client before the start
        // returns, so that the device states are known at once.
        snapshotWaiting_ = true;
        ClientConnect();
        return;
    }
    WantReconnect();
    std::lock_guard lock(readyMutex_);
    ready_ = true;
    readyCv_.notify_all();
}

void Driver::SharingStop() {
    if (clientPipe_ != nullptr && !uv_is_closing(reinterpret_cast<uv_handle_t*>(clientPipe_)))
        uv_close(reinterpret_cast<uv_handle_t*>(clientPipe_), OnClientClosed);
    ResetSlotsAsLost();
    {
        std::lock_guard lock(watchMutex_);
        watchStop_ = true;
    }
    watchCv_.notify_all();
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
    }
    if (server_ != nullptr) {
        // Unloading ends the serving at once: the clients see their pipes
        // break and the next opener takes over.
        for (auto& p : server_->peers)
            if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&p->pipe)))
                uv_close(reinterpret_cast<uv_handle_t*>(&p->pipe), nullptr);
        for (auto& d : server_->devices) {
            d->rings[kAdc].Release();
            d->rings[kDac].Release();
        }
        if (server_->lockFd >= 0) {
            // Holding the lock, the announced socket is ours, also while the
            // serving is still stopping.
            unlink(names_.socketPath.c_str());
            close(server_->lockFd);
            server_->lockFd = -1;
        }
        serving_ = false;
    }
    // Only now: the watcher's end (closing its inotify descriptor) can take
    // seconds on a busy machine, and the clients and the next serving
    // process must not wait for it.
    if (watcher_.joinable())
        watcher_.join();
    if (stopFd_ >= 0)
        close(stopFd_);
    stopFd_ = -1;
    // The snapshot wait of a start that is still pending ends now.
    std::lock_guard lock(readyMutex_);
    ready_ = true;
    readyCv_.notify_all();
}

// ---------------------------------------------------------------- watcher

void Driver::WantReconnect(int delayMs) {
    {
        std::lock_guard lock(watchMutex_);
        reconnectWanted_ = true;
        reconnectDelayMs_ = delayMs;
    }
    watchCv_.notify_all();
}

void Driver::WatcherMain() {
    const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify >= 0)
        inotify_add_watch(notify, names_.dir.c_str(), IN_CREATE | IN_MOVED_TO);
    for (;;) {
        int delay = 0;
        {
            std::unique_lock lock(watchMutex_);
            watchCv_.wait(lock, [this] { return watchStop_ || reconnectWanted_; });
            if (watchStop_)
                break;
            reconnectWanted_ = false;
            delay = reconnectDelayMs_;
        }
        bool stop = false;
        if (delay > 0) {
            pollfd p{stopFd_, POLLIN, 0};
            stop = poll(&p, 1, delay) > 0;
        }
        while (!stop) {
            struct stat st {};
            if (lstat(names_.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                uv_async_send(&connectAsync_);
                break;
            }
            pollfd p[2] = {{stopFd_, POLLIN, 0}, {notify, POLLIN, 0}};
            // The periodic look covers a directory that inotify cannot watch.
            if (poll(p, notify >= 0 ? 2 : 1, 500) > 0) {
                if (p[0].revents != 0)
                    stop = true;
                if (notify >= 0 && p[1].revents != 0) {
                    char buf[4096];
                    while (read(notify, buf, sizeof buf) > 0) {
                    }
                }
            }
        }
        if (stop)
            break;
    }
    if (notify >= 0)
        close(notify);
}

void Driver::OnConnectAsync(uv_async_t* h) {
    static_cast<Driver*>(h->data)->ClientConnect();
}

// ---------------------------------------------------------------- client side

void Driver::ClientConnect() {
    if (clientPipe_ != nullptr || serving_.load() || shutDown_.load())
        return;
    if (!SocketPathFits(names_.socketPath)) {
        ClientLost();
        return;
    }
    clientFlag_ = true;
    clientLinked_ = false;
    clientPipe_ = new uv_pipe_t{};
    uv_pipe_init(&loop_, clientPipe_, 0);
    clientPipe_->data = this;
    clientState_ = 1;
    clientReader_ = FrameReader{};
    clientConnectReq_.data = this;
    uv_pipe_connect(&clientConnectReq_, clientPipe_, names_.socketPath.c_str(), OnClientConnected);
}

void Driver::OnClientConnected(uv_connect_t* req, int status) {
    auto* self = static_cast<Driver*>(req->data);
    if (self->clientPipe_ == nullptr || self->shutDown_.load())
        return;
    std::int32_t serving = 0;
    if (status != 0 || !PeerIsSameUser(self->clientPipe_, &serving)) {
        self->ClientLost();
        return;
    }
    // A serving process holds the lock for as long as its socket is there:
    // a socket without the lock held is a leftover or another program's,
    // whose answer would never come. It is taken over when closed.
    if (self->ServingLockFree()) {
        self->ClientLost();
        return;
    }
    self->clientLinked_ = true;
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(self->clientPipe_),
        [](uv_handle_t* h, std::size_t, uv_buf_t* buf) {
            auto* d = static_cast<Driver*>(h->data);
            buf->base = reinterpret_cast<char*>(d->clientReader_.Space());
            buf->len = d->clientReader_.SpaceSize();
        },
        OnClientRead);
}

void Driver::OnClientRead(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    auto* self = static_cast<Driver*>(stream->data);
    if (n < 0) {
        self->ClientLost();
        return;
    }
    FrameReader& r = self->clientReader_;
    if (!r.Commit(static_cast<std::size_t>(n))) {
        self->ClientLost();
        return;
    }
    if (!r.Ready())
        return;
    const Frame& f = r.Current();
    if (f.Class() != kFromServer) {
        r.Next();
        return;
    }
    if (!FrameWellFormed(f)) {
        self->ClientLost();
        return;
    }
    if (f.Type() == kMsgSnapshotEnd) {
        self->clientState_ = 3;
        if (self->snapshotWaiting_) {
            self->snapshotWaiting_ = false;
            std::lock_guard lock(self->readyMutex_);
            self->ready_ = true;
            self->readyCv_.notify_all();
        }
    } else if (DeviceSlotValid(f.Index())) {
        self->HandleAnswer(f);
    }
    r.Next();
}

void Driver::ClientLost() {
    if (clientPipe_ == nullptr)
        return;
    clientState_ = 2;
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(clientPipe_)))
        uv_close(reinterpret_cast<uv_handle_t*>(clientPipe_), OnClientClosed);
}

void Driver::OnClientClosed(uv_handle_t* h) {
    auto* self = static_cast<Driver*>(h->data);
    delete reinterpret_cast<uv_pipe_t*>(h);
    self->clientPipe_ = nullptr;
    self->clientState_ = 0;
    if (self->shutDown_.load())
        return;
    // A connection that never came about changed no slot: a late try at this
    // process's own, already withdrawn socket must not wipe what its own
    // serving left (a device of another family keeps telling so).
    if (self->clientLinked_)
        self->ResetSlotsAsLost();
    self->clientLinked_ = false;
    self->clientFlag_ = false;
    if (self->snapshotWaiting_) {
        self->snapshotWaiting_ = false;
        std::lock_guard lock(self->readyMutex_);
        self->ready_ = true;
        self->readyCv_.notify_all();
    }
    // A serving process that died leaves its socket behind, and a program
    // that is none may listen there: withdraw the announcement when nobody
    // holds the lock (holding it, no serving process can come meanwhile).
    const int fd = OpenLockFile(self->names_.mutexPath, nullptr);
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(self->names_.socketPath.c_str()) == 0)
            self->Tell(std::string("knet ") + self->opt_.family->code + ": removed " +
                       self->names_.socketPath +
                       ": no process serves there (the serving lock is free); the next open "
                       "serves the modules");
        close(fd);
    }
    self->WantReconnect(50);
}

// ---------------------------------------------------------------- routing

void Driver::Route(std::uint32_t index, Frame& f) {
    const bool internal = (f.Class() & 0x80) != 0;
    f.bytes[3] = kFromClient;
    Slot& s = *slots_[index];
    const std::uint8_t type = f.Type();
    auto refuse = [&](std::int32_t result) {
        if (internal) {
            std::lock_guard lock(s.m);
            if (s.stale[type] > 0)
                --s.stale[type];
            return;
        }
        CompleteLocal(s, type, result);
    };
    if (type == kReqOpen) {
        // This process is still stopping its serving (the last device was
        // just closed): the open waits for the stop and then starts afresh,
        // instead of being refused for a few milliseconds.
        if (server_ != nullptr && server_->state == 1) {
            opensAfterStop_.push_back({index, f});
            return;
        }
        if (Elect()) {
            Execute(1, f);
            return;
        }
        // Another process serves the family (this one is, or is becoming,
        // its client): that one alone can open the device.
        refuse(clientState_.load() == 3 ? ServedElsewhere(index) : kRefused);
        return;
    }
    if (type == kReqClose && !serving_.load()) {
        refuse(kOk);
        return;
    }
    if (serving_.load()) {
        Execute(1, f);
    } else if (clientState_.load() == 3 && clientPipe_ != nullptr) {
        WriteFrame(reinterpret_cast<uv_stream_t*>(clientPipe_), f, nullptr);
    } else {
        refuse(kRefused);
    }
}

void Driver::WriteFrame(uv_stream_t* stream, const Frame& f, Peer* peer) {
    if (peer != nullptr && uv_stream_get_write_queue_size(stream) > kPeerQueueLimit) {
        // A peer that stopped reading would make us queue without end.
        DropPeer(peer);
        return;
    }
    auto* w = new WriteReq;
    std::memcpy(w->data, f.bytes.data(), f.Length());
    w->req.data = peer;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(w->data), f.Length());
    const int rc = uv_write(&w->req, stream, &buf, 1, [](uv_write_t* req, int status) {
        auto* wr = reinterpret_cast<WriteReq*>(req);
        auto* p = static_cast<Peer*>(req->data);
        delete wr;
        if (status != 0 && status != UV_ECANCELED && p != nullptr && !p->closing)
            p->drv->DropPeer(p);
    });
    if (rc != 0) {
        delete w;
        if (peer != nullptr)
            DropPeer(peer);
        else
            ClientLost();
    }
}

// ---------------------------------------------------------------- serving

bool Driver::Elect() {
    if (server_ != nullptr && (server_->state == 1 || server_->listenClosing))
        return false;
    if (server_ != nullptr && server_->state == 2) {
        ++server_->users;
        return true;
    }
    if (clientFlag_ || clientPipe_ != nullptr || names_.dir.empty())
        return false;
    if (server_ == nullptr)
        server_ = std::make_unique<Server>();
    Server& sv = *server_;
    if (sv.devices.empty())
        AllocateDevices();
    const std::string cannot =
        std::string("knet ") + opt_.family->code + ": cannot serve the modules: the serving lock ";
    std::string why;
    sv.lockFd = OpenLockFile(names_.mutexPath, &why);
    if (sv.lockFd < 0) {
        Tell(cannot + why);
        return false;
    }
    if (flock(sv.lockFd, LOCK_EX | LOCK_NB) != 0) {
        // With its socket announced the holder serves, and this process
        // becomes its client in a moment: nothing to say.
        struct stat st {};
        if (lstat(names_.socketPath.c_str(), &st) != 0)
            Tell(cannot + names_.mutexPath + " is held by " + LockHolder(sv.lockFd) +
                 ", which announces no socket");
        close(sv.lockFd);
        sv.lockFd = -1;
        return false;
    }
    // Whatever killed processes of this family left behind goes now, before
    // any ring is mapped again; what a live process uses stays.
    RemoveLeftovers(names_, opt_.family->code);
    // Bind under a private name and rename into place: the socket appears
    // only once it accepts connections.
    sv.boundPath = names_.socketPath + "." + std::to_string(getpid()) + "." +
                   std::to_string(g_bindCounter++) + ".tmp";
    // Why the modules cannot be served, said once: the socket's place, and
    // what stands there or the system's reason.
    std::string failed;
    if (!SocketPathFits(sv.boundPath)) {
        failed = "the socket " + sv.boundPath + " has too long a name";
    } else {
        unlink(sv.boundPath.c_str());
        uv_pipe_init(&loop_, &sv.listen, 0);
        sv.listen.data = this;
        sv.listenOpen = true;
        int rc = uv_pipe_bind(&sv.listen, sv.boundPath.c_str());
        if (rc == 0 && chmod(sv.boundPath.c_str(), 0600) != 0)
            rc = uv_translate_sys_error(errno);
        if (rc == 0)
            rc = uv_listen(reinterpret_cast<uv_stream_t*>(&sv.listen), kListenBacklog, OnAccept);
        if (rc != 0) {
            failed = "the socket " + sv.boundPath + " cannot be made: " + uv_strerror(rc);
        } else if (rename(sv.boundPath.c_str(), names_.socketPath.c_str()) != 0) {
            const int error = errno;
            struct stat st {};
            const bool there = lstat(names_.socketPath.c_str(), &st) == 0;
            failed = "the socket " + names_.socketPath + " cannot be put in place: " +
                     (there && S_ISDIR(st.st_mode) ? std::string("a folder stands there")
                                                   : std::string(std::strerror(error)));
        }
    }
    if (!failed.empty()) {
        Tell(std::string("knet ") + opt_.family->code + ": cannot serve the modules: " + failed);
        if (sv.listenOpen)
            CloseListen(sv);
        unlink(sv.boundPath.c_str());
        close(sv.lockFd);
        sv.lockFd = -1;
        return false;
    }
    sv.users = 1;
    sv.state = 2;
    serving_ = true;
    return true;
}

void Driver::OnAccept(uv_stream_t* listener, int status) {
    auto* self = static_cast<Driver*>(listener->data);
    Server* sv = self->server_.get();
    if (sv == nullptr || sv->state != 2 || status != 0)
        return;  // one failed accept costs only that connection
    auto peer = std::make_unique<Peer>();
    peer->drv = self;
    uv_pipe_init(&self->loop_, &peer->pipe, 0);
    peer->pipe.data = peer.get();
    if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&peer->pipe)) != 0 ||
        !PeerIsSameUser(&peer->pipe, &peer->pid)) {
        Peer* raw = peer.release();
        uv_close(reinterpret_cast<uv_handle_t*>(&raw->pipe),
                 [](uv_handle_t* h) { delete static_cast<Peer*>(h->data); });
        return;
    }
    // Identifiers skip those still in use, so a new peer never inherits an
    // old one's queue entries or lock.
    for (;;) {
        const std::uint32_t id = sv->nextPeer;
        sv->nextPeer = sv->nextPeer >= 0x7FFFFFFFu ? 2 : sv->nextPeer + 1;
        bool used = false;
        for (auto& p : sv->peers)
            used = used || p->id == id;
        if (!used) {
            peer->id = id;
            break;
        }
    }
    Peer* p = peer.get();
    sv->peers.push_back(std::move(peer));
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(&p->pipe),
        [](uv_handle_t* h, std::size_t, uv_buf_t* buf) {
            auto* pp = static_cast<Peer*>(h->data);
            buf->base = reinterpret_cast<char*>(pp->reader.Space());
            buf->len = pp->reader.SpaceSize();
        },
        OnPeerRead);
    Frame f;
    for (auto& d : sv->devices) {
        if (d->state == kClosed)
            continue;
        MakeState(f, d->index, d->state, d->addr);
        self->WriteFrame(reinterpret_cast<uv_stream_t*>(&p->pipe), f, p);
        MakeInfo(f, kMsgInfo, kFromServer, d->index, d->info);
        self->WriteFrame(reinterpret_cast<uv_stream_t*>(&p->pipe), f, p);
    }
    f.Begin(kMsgSnapshotEnd, kFromServer, 0, 8);
    self->WriteFrame(reinterpret_cast<uv_stream_t*>(&p->pipe), f, p);
}

void Driver::OnPeerRead(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    auto* p = static_cast<Peer*>(stream->data);
    Driver* self = p->drv;
    if (n < 0 || !p->reader.Commit(static_cast<std::size_t>(n))) {
        self->DropPeer(p);
        return;
    }
    if (!p->reader.Ready())
        return;
    const Frame& f = p->reader.Current();
    if (f.Class() == kFromClient && !FrameWellFormed(f)) {
        self->DropPeer(p);
        return;
    }
    if (f.Class() == kFromClient && self->server_ != nullptr && self->server_->state == 2 &&
        !self->ClientMaySend(f)) {
        Frame copy;
        std::memcpy(copy.bytes.data(), f.bytes.data(), f.Length());
        p->reader.Next();
        self->Refuse(*p, copy);
        return;
    }
    if (f.Class() == kFromClient && DeviceSlotValid(f.Index()) && self->server_ != nullptr &&
        self->server_->state == 2) {
        Frame copy;
        std::memcpy(copy.bytes.data(), f.bytes.data(), f.Length());
        p->reader.Next();
        self->Execute(p->id, copy);
        return;
    }
    p->reader.Next();
}

bool Driver::ClientMaySend(const Frame& f) const {
    // Only the serving process opens and closes modules; messages 1 to 5 are
    // the serving process's own; a command reply (29) is never sent, only
    // waited for.
    const std::uint8_t t = f.Type();
    return t >= kReqPutData && t <= kReqPassThrough && t != kReqReceiveCommand;
}

void Driver::Refuse(Peer& p, const Frame& f) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "knet %s: refused frame type %u for device %u from client %u (only the serving "
                  "process may originate it)",
                  opt_.family->code, static_cast<unsigned>(f.Type()),
                  static_cast<unsigned>(f.Index()), static_cast<unsigned>(p.id));
    bool toStderr = false;
    {
        std::lock_guard lock(logMutex_);
        refusals_.emplace_back(line);
        if (refusals_.size() > 64)
            refusals_.pop_front();
        // A flood of refusals must not flood the log.
        toStderr = ++refusalsTotal_ <= 100;
    }
    if (toStderr)
        std::fprintf(stderr, "%s\n", line);
    // A caller that waits for an answer gets one; nothing else changes.
    if (DeviceSlotValid(f.Index()) && f.Type() >= kReqOpen) {
        Frame r;
        MakeResult(r, f.Type(), f.Index(), static_cast<std::uint32_t>(kRefused));
        WriteFrame(reinterpret_cast<uv_stream_t*>(&p.pipe), r, &p);
    }
}

std::vector<std::string> Driver::Refusals() const {
    std::lock_guard lock(logMutex_);
    return {refusals_.begin(), refusals_.end()};
}

std::int32_t Driver::PidOf(std::uint32_t peer) const {
    std::int32_t pid = 0;
    if (peer == 1) {
        pid = static_cast<std::int32_t>(getpid());
    } else if (server_ != nullptr) {
        for (const auto& p : server_->peers)
            if (p->id == peer)
                pid = p->pid;
    }
    return pid > 0 ? pid : 0;
}

bool Driver::OthersUse(const Device& d, std::uint32_t peer, bool dac) const {
    const long self = static_cast<long>(getpid());
    // This process serves the device for everyone; it uses it itself while
    // its own open of it stands.
    if (peer != 1 && d.index < slots_.size() && slots_[d.index]->openCount.load() > 0)
        return true;
    const long stopper = PidOf(peer);
    for (const long pid : d.rings[dac ? kDac : kAdc].Users())
        if (pid != self && pid != stopper)
            return true;
    return false;
}

std::string Driver::ProcessOf(std::uint32_t peer) const {
    const std::int32_t pid = PidOf(peer);
    if (pid <= 0)
        return "a process that has gone";
    const std::string name = CommandName(pid);
    return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

void Driver::Note(const Device& d, const std::string& text) {
    const std::string line = std::string("knet ") + opt_.family->code + ": device " +
                             std::to_string(d.index) + ": " + text;
    {
        std::lock_guard lock(logMutex_);
        notes_.push_back(line);
        if (notes_.size() > 64)
            notes_.pop_front();
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Driver::Tell(const std::string& text) {
    {
        std::lock_guard lock(logMutex_);
        if (text == lastTold_)
            return;
        lastTold_ = text;
        notes_.push_back(text);
        if (notes_.size() > 64)
            notes_.pop_front();
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

bool Driver::ServingLockFree() {
    const int fd = OpenLockFile(names_.mutexPath, nullptr);
    if (fd < 0)
        return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

std::int32_t Driver::ServedElsewhere(std::uint32_t index) {
    std::string holder = "another process";
    const int fd = OpenLockFile(names_.mutexPath, nullptr);
    if (fd >= 0) {
        holder = LockHolder(fd);
        close(fd);
    }
    // A program that meant to open the module is told who has it instead of
    // finding it silent (its cable is fine).
    Tell(std::string("knet ") + opt_.family->code + ": device " + std::to_string(index) +
         " cannot be opened by this process: " + holder + " serves the " + opt_.family->code +
         " modules and has not opened it, and only the serving process opens modules");
    return kServedElsewhere;
}

std::string Driver::ServingLockHolder() {
    std::string why;
    const int fd = OpenLockFile(names_.mutexPath, &why);
    if (fd < 0)
        return why;
    const std::string holder = names_.mutexPath + " is held by " + LockHolder(fd);
    close(fd);
    return holder;
}

std::vector<std::string> Driver::Notes() const {
    std::lock_guard lock(logMutex_);
    return {notes_.begin(), notes_.end()};
}

void Driver::DropPeer(Peer* p) {
    if (p->closing || server_ == nullptr)
        return;
    p->closing = true;
    Server& sv = *server_;
    for (auto& d : sv.devices) {
        d->queue.remove_if([p](const Device::Queued& q) { return q.peer == p->id; });
        // A reply still due to another peer stays that peer's.
        if (d->commandOwner == p->id)
            d->commandOwner = 0;
        if (d->lockCount > 0 && d->lockHolder == p->id) {
            d->lockCount = 0;
            d->lockHolder = 0;
            if (d->op == kOpIdle && d->handlesReady)
                uv_timer_start(
                    &d->queueTimer,
                    [](uv_timer_t* t) {
                        auto* dev = static_cast<Device*>(t->data);
                        dev->drv->RunQueue(*dev);
                    },
                    0, 0);
        }
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&p->pipe), [](uv_handle_t* h) {
        auto* peer = static_cast<Peer*>(h->data);
        Driver* d = peer->drv;
        if (d->server_ != nullptr)
            d->server_->peers.remove_if(
                [peer](const std::unique_ptr<Peer>& q) { return q.get() == peer; });
    });
}

void Driver::SendToPeer(std::uint32_t peer, const Frame& f) {
    if (peer == 1) {
        HandleAnswer(f);
        return;
    }
    if (server_ == nullptr)
        return;
    for (auto& p : server_->peers) {
        if (p->id == peer && !p->closing) {
            WriteFrame(reinterpret_cast<uv_stream_t*>(&p->pipe), f, p.get());
            return;
        }
    }
}

void Driver::Broadcast(const Frame& f) {
    HandleAnswer(f);
    if (server_ == nullptr)
        return;
    // DropPeer may unlink a peer while we walk the list; collect first.
    std::vector<Peer*> targets;
    for (auto& p : server_->peers)
        if (!p->closing)
            targets.push_back(p.get());
    for (Peer* p : targets)
        WriteFrame(reinterpret_cast<uv_stream_t*>(&p->pipe), f, p);
}

void Driver::CloseListen(Server& sv) {
    sv.listenOpen = false;
    sv.listenClosing = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&sv.listen), [](uv_handle_t* h) {
        auto* self = static_cast<Driver*>(h->data);
        if (self->server_ != nullptr)
            self->server_->listenClosing = false;
    });
}

void Driver::StopServing(bool) {
    if (server_ == nullptr || server_->state != 2)
        return;
    Server& sv = *server_;
    sv.state = 1;
    if (sv.listenOpen)
        CloseListen(sv);
    std::vector<Peer*> peers;
    for (auto& p : sv.peers)
        peers.push_back(p.get());
    for (Peer* p : peers)
        DropPeer(p);
    for (auto& d : sv.devices)
        if (d->state == kConnecting || d->state == kConnected || d->state == kReady ||
            d->state == kLost) {
            d->wasReady = false;
            d->connectMs = d->replyMs = 0;
            d->addr = SockAddr16{};
            DeviceClose(*d);
        }
    if (!sv.stopPollInit) {
        uv_timer_init(&loop_, &sv.stopPoll);
        sv.stopPoll.data = this;
        sv.stopPollInit = true;
    }
    uv_timer_start(&sv.stopPoll, OnStopPoll, 0, 10);
}

void Driver::OnStopPoll(uv_timer_t* t) {
    auto* self = static_cast<Driver*>(t->data);
    Server& sv = *self->server_;
    if (!sv.peers.empty() || sv.listenClosing)
        return;
    for (auto& d : sv.devices)
        if (d->state == kConnecting || d->state == kConnected || d->state == kReady ||
            d->state == kLost || d->openHandles > 0)
            return;
    uv_timer_stop(t);
    self->FinishStopServing();
}

void Driver::FinishStopServing() {
    Server& sv = *server_;
    if (sv.lockFd >= 0) {
        unlink(names_.socketPath.c_str());
        close(sv.lockFd);
        sv.lockFd = -1;
    }
    for (auto& d : sv.devices) {
        d->state = kClosed;
        d->queue.clear();
        d->adcArea.clear();
        d->adcArea.shrink_to_fit();
        d->dacStage.clear();
        d->dacStage.shrink_to_fit();
    }
    sv.users = 0;
    sv.state = 0;
    serving_ = false;
    auto opens = std::move(opensAfterStop_);
    opensAfterStop_.clear();
    std::vector<std::uint32_t> waiting;
    for (const auto& open : opens)
        waiting.push_back(open.first);
    ResetSlotsAsLost(true, waiting);
    WantReconnect();
    for (auto& [index, frame] : opens)
        Route(index, frame);
}

}  // namespace knet
