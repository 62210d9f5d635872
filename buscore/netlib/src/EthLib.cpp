// Entry points, the context and its loop thread.
#include "buscore/netlib/EthLib.h"

#include <arpa/inet.h>
#include <event2/thread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "Context.h"

namespace netlib {

// Reads the monotonic clock, so the value can be compared only with other SteadyMs results and
// does not jump when the wall clock is changed. It is a double, so fractions of a millisecond are
// kept.
double SteadyMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Both inputs are in network byte order. The address goes to inet_ntop unchanged and only the port
// is swapped by ntohs. For example, port bytes 0x1F 0x90 print as ":8080".
std::string AddressText(std::uint32_t addressNet, std::uint16_t portNet) {
    char ip[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addressNet;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(portNet));
}

// Prints the type in decimal and the serial in uppercase hex with a 0x prefix. For example, type 3
// with serial 255 gives "3:0xFF".
std::string DeviceText(const EthLibDeviceId& id) {
    char text[64];
    std::snprintf(text, sizeof text, "%u:0x%llX", id.type,
                  static_cast<unsigned long long>(id.serial));
    return text;
}

// Holds the context lock for the lifetime of the object. The destructor unlocks first and only
// then calls Deliver, so user callbacks run without the lock and may call back into the API. The
// API takes the same non-recursive mutex, so calling it with the lock held would deadlock.
LoopSection::LoopSection(EthLibContext& context) : context_(context) {
    context_.lock.lock();
}

LoopSection::~LoopSection() {
    context_.lock.unlock();
    context_.Deliver();
}

}  // namespace netlib

using namespace netlib;

namespace {

// Users of the library and living contexts; the event library's globals are
// released when both have gone.
std::mutex g_globalLock;
// Counts EthLibInit calls not yet matched by EthLibShutdown.
int g_users = 0;
// Counts contexts created successfully and not yet destroyed.
int g_contexts = 0;
// Set when the last user shuts down while contexts may still exist. The global release then waits
// for the last EthLibDestroy.
bool g_shutdownPending = false;

// Caller holds g_globalLock. The flag is cleared before the release, so libevent_global_shutdown
// runs once per pending shutdown.
void ReleaseGlobalsLocked() {
    if (g_users == 0 && g_contexts == 0 && g_shutdownPending) {
        g_shutdownPending = false;
        libevent_global_shutdown();
    }
}

// Rejects null and any context whose tag is not kContextTag. FreeContext zeroes the tag before
// deleting.
bool Alive(const EthLibContext* c) {
    return c != nullptr && c->tag.load() == kContextTag;
}

// Runs when the wake eventfd becomes readable. The eventfd counter is drained first. The queued
// tasks are then swapped out under the lock and run without it, because each task opens its own
// LoopSection. Tasks posted while these run land in the fresh c.tasks and write the eventfd again,
// so they run on the next wake. Notes the tasks queued are delivered at the end.
void OnWake(evutil_socket_t fd, short, void* arg) {
    auto& c = *static_cast<EthLibContext*>(arg);
    std::uint64_t count;
    // The descriptor is non-blocking, so the loop ends when read fails because the counter is
    // empty.
    while (read(fd, &count, sizeof count) > 0) {
    }
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        tasks.swap(c.tasks);
    }
    for (auto& task : tasks)
        task();
    c.Deliver();
}

// Runs on the periodic housekeeping timer. It retries the adapter list when the last attempt
// failed. It frees device records that have nothing left: no link, nothing known or wanted, no
// pending check or send, and no notify descriptor.
void OnHousekeeping(evutil_socket_t, short, void* arg) {
    auto& c = *static_cast<EthLibContext*>(arg);
    LoopSection section(c);
    if (c.adaptersFailed)
        c.InterfaceRebuild();
    for (auto it = c.devices.begin(); it != c.devices.end();) {
        DeviceRecord& d = **it;
        if (d.state == kEthLibLinkNone && d.known == 0 && d.wanted == 0 && !d.checkPending &&
            !d.sendPosted && d.notifyFd < 0) {
            FreeDevice(d);
            it = c.devices.erase(it);
        } else {
            ++it;
        }
    }
}

// Rebuilds the sockets only when DrainAddressWatch reports a change. The drain itself runs without
// the context lock.
void OnAddressChange(evutil_socket_t fd, short, void* arg) {
    auto& c = *static_cast<EthLibContext*>(arg);
    if (!DrainAddressWatch(fd))
        return;
    LoopSection section(c);
    c.InterfaceRebuild();
}

// The loop thread: runs the base until told to stop, then frees every socket
// and event while still the only thread that touches them.
void RunLoop(EthLibContext* c) {
    // EVLOOP_NO_EXIT_ON_EMPTY keeps the loop running even with no events registered. It returns
    // once the event_base_loopbreak task posted by EthLibDestroy runs.
    event_base_loop(c->base, EVLOOP_NO_EXIT_ON_EMPTY);
    // Work queued before the stop still runs (a stopped group closes its
    // sockets), but nothing is reported any more.
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        // Cleared under the lock before the leftover tasks run. Notify checks it, so nothing more
        // is queued for the callback.
        c->loopRunning = false;
        tasks.swap(c->tasks);
    }
    for (auto& task : tasks)
        task();
    {
        // Done under the lock so that API calls from other threads find empty device, scan and
        // group lists rather than half-freed ones.
        std::lock_guard<std::mutex> guard(c->lock);
        for (auto& d : c->devices)
            FreeDevice(*d);
        c->devices.clear();
        for (auto& s : c->scans)
            CloseScan(*s);
        c->scans.clear();
        for (auto& g : c->groups)
            CloseGroup(*g);
        c->groups.clear();
        c->tasks.clear();
        c->notes.clear();
    }
    // A freed buffer event may still hold a deferred callback of the loop: let
    // those run (ours no longer can) so that everything is released.
    for (event* e : {c->housekeeping, c->wake, c->addressWatch})
        if (e != nullptr)
            event_del(e);
    event_base_loop(c->base, EVLOOP_NONBLOCK);
    // A second non-blocking pass runs callbacks that the first pass itself left pending.
    event_base_loop(c->base, EVLOOP_NONBLOCK);
}

// Serves both a partly built context on a failed EthLibCreateEx and a joined one on EthLibDestroy.
// Every member is checked before release, events are freed before their base, and the tag is
// zeroed before delete so Alive rejects the pointer.
void FreeContext(EthLibContext* c) {
    for (event* e : {c->housekeeping, c->wake, c->addressWatch})
        if (e != nullptr)
            event_free(e);
    if (c->base != nullptr)
        event_base_free(c->base);
    for (int fd : {c->wakeFd, c->watchFd})
        if (fd >= 0)
            close(fd);
    c->tag = 0;
    delete c;
}

}  // namespace

// The caller holds the lock, because tasks is shared with the loop thread. Each write adds 1 to
// the eventfd counter, so several posts before the loop wakes collapse into one OnWake. push_back
// can throw, and callers catch this.
void EthLibContext::Post(std::function<void()> task) {
    tasks.push_back(std::move(task));
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof one);
}

// Does not lock, yet notes is read by Deliver under the lock, so callers must hold it. Only a
// snapshot of id, state and known is queued. Nothing is queued without a callback, after the loop
// stops, or for a record whose tag is not kDeviceTag.
void EthLibContext::Notify(const DeviceRecord& d) {
    if (d.tag == kDeviceTag && callback != nullptr && loopRunning)
        notes.push_back({d.id, d.state, d.known});
}

// Pops one note at a time under the lock, together with the current callback and user pointer,
// then calls out without the lock. Notes added by the callback itself are delivered in the same
// call, and a callback replaced mid-way applies from the next note.
void EthLibContext::Deliver() {
    for (;;) {
        Notification n;
        EthLibCallback cb;
        void* arg;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (notes.empty())
                return;
            n = notes.front();
            notes.pop_front();
            cb = callback;
            arg = user;
        }
        if (cb != nullptr)
            cb(this, &n.id, n.state, n.known, arg);
    }
}

// Runs on the loop thread with the lock held. The user-supplied address provider may fail or
// throw, and either sets adaptersFailed so housekeeping retries. On success every group and scan
// reopens its sockets for the new adapter list.
void EthLibContext::InterfaceRebuild() {
    std::vector<EthLibAdapterAddress> list;
    bool ok = false;
    try {
        ok = options.addresses(list);
    } catch (...) {
        ok = false;
    }
    adaptersFailed = !ok;
    if (!ok)
        return;  // the sockets stay as they are until a later rebuild succeeds
    adapters = std::move(list);
    for (auto& g : groups)
        RebuildGroup(*g);
    for (auto& s : scans)
        RebuildScan(*s);
}

// Reference-counted. The first caller turns on libevent's pthread locking and cancels a pending
// global shutdown. Always returns 0.
int EthLibInit() {
    std::lock_guard<std::mutex> guard(g_globalLock);
    if (g_users++ == 0) {
        g_shutdownPending = false;
        evthread_use_pthreads();
    }
    return 0;
}

// Calls beyond the matching EthLibInit calls are ignored. The last call only marks the shutdown
// pending; the release waits for living contexts.
int EthLibShutdown() {
    std::lock_guard<std::mutex> guard(g_globalLock);
    if (g_users == 0)
        return 0;
    if (--g_users == 0) {
        g_shutdownPending = true;
        ReleaseGlobalsLocked();
    }
    return 0;
}

int EthLibCreate(EthLibContext** out) {
    return EthLibCreateEx(out, EthLibOptions{});
}

// Validates the options, then builds in this order: the base, the wake eventfd and events, the
// optional address watch, the first rebuild task, and the loop thread. Any failure releases
// whatever already exists through FreeContext, and *out stays null.
int EthLibCreateEx(EthLibContext** out, const EthLibOptions& options) {
    if (out == nullptr)
        return kEthLibBadArgument;
    *out = nullptr;
    // The SNMP community must have 1 to 64 characters.
    if (options.snmpCommunity.empty() || options.snmpCommunity.size() > 64)
        return kEthLibBadArgument;
    // A throwaway UDP socket shows early whether sockets can be created at all.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return kEthLibNoSockets;
    close(probe);

    EthLibContext* c = new (std::nothrow) EthLibContext;
    if (c == nullptr)
        return kEthLibNoMemory;
    try {
        c->options = options;
        // With no address provider given, the machine's own adapter list is used.
        if (!c->options.addresses)
            c->options.addresses = EthLibMachineAddresses();
    } catch (...) {
        FreeContext(c);
        return kEthLibNoMemory;
    }
    c->base = event_base_new();
    // Non-blocking, to match the drain loop in OnWake.
    c->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->base == nullptr || c->wakeFd < 0) {
        FreeContext(c);
        return kEthLibNoMemory;
    }
    c->wake = event_new(c->base, c->wakeFd, EV_READ | EV_PERSIST, OnWake, c);
    // An event with no descriptor and EV_PERSIST acts as a repeating timer with a period of
    // housekeepingMs.
    c->housekeeping = event_new(c->base, -1, EV_PERSIST, OnHousekeeping, c);
    const timeval period = Tv(c->options.timings.housekeepingMs);
    if (c->wake == nullptr || c->housekeeping == nullptr || event_add(c->wake, nullptr) != 0 ||
        event_add(c->housekeeping, &period) != 0) {
        FreeContext(c);
        return kEthLibNoMemory;
    }
    if (c->options.watchAddressChanges) {
        // Without the watch the periodic rebuilds still follow the adapters.
        c->watchFd = OpenAddressWatch();
        if (c->watchFd >= 0) {
            c->addressWatch =
                event_new(c->base, c->watchFd, EV_READ | EV_PERSIST, OnAddressChange, c);
            if (c->addressWatch != nullptr)
                event_add(c->addressWatch, nullptr);
        }
    }
    {
        std::lock_guard<std::mutex> guard(c->lock);
        // Queued before the thread starts. The eventfd is already counted, so the loop runs this
        // first rebuild on its first iteration.
        c->Post([c] {
            LoopSection section(*c);
            c->InterfaceRebuild();
        });
        c->loopRunning = true;
    }
    try {
        // The lock covers the start of the thread and the store of loopId. The thread's first task
        // needs the lock, so nothing on the loop can run before loopId is set.
        std::lock_guard<std::mutex> guard(c->lock);
        c->loop = std::thread(RunLoop, c);
        c->loopId = c->loop.get_id();
    } catch (...) {
        // A throwing thread constructor started no thread, so the context can be freed directly.
        c->loopRunning = false;
        FreeContext(c);
        return kEthLibNoMemory;
    }
    {
        std::lock_guard<std::mutex> guard(g_globalLock);
        // Counted only after full success, so a failed creation never holds back the global
        // release.
        ++g_contexts;
    }
    *out = c;
    return kEthLibOk;
}

// Refuses to run on the loop thread, for example from a callback. Otherwise it queues a loop break
// behind earlier tasks, which still run either in the same wake or in RunLoop's drain. It then
// joins, frees the context, nulls the handle and may release the globals.
int EthLibDestroy(EthLibContext** handle) {
    if (handle == nullptr || !Alive(*handle))
        return kEthLibBadArgument;
    EthLibContext* c = *handle;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->OnLoopThread())
            return kEthLibBadArgument;  // joining itself would never end
        c->Post([c] { event_base_loopbreak(c->base); });
    }
    // Without the lock: a callback that waits for it can finish.
    c->loop.join();
    FreeContext(c);
    *handle = nullptr;
    std::lock_guard<std::mutex> guard(g_globalLock);
    --g_contexts;
    ReleaseGlobalsLocked();
    return kEthLibOk;
}

namespace {

// Lock held: runs `work` on the loop thread on the record of `key`, if it is
// still there by then. False when the work cannot be queued.
bool PostToDevice(EthLibContext* c, const EthLibDeviceId& key,
                  std::function<void(DeviceRecord&)> work) {
    // The task captures the key, not the record. The record is looked up again when the task runs,
    // so work on a record freed in the meantime is skipped.
    try {
        c->Post([c, key, work = std::move(work)] {
            LoopSection section(*c);
            if (DeviceRecord* r = FindDevice(*c, key))
                work(*r);
        });
    } catch (...) {
        return false;
    }
    return true;
}

// Runs `read` on the record of `id` under the lock.
template <class Read>
int ReadDevice(EthLibContext* context, const EthLibDeviceId* id, const Read& read) {
    // The read runs with the lock held, and a missing record gives kEthLibNotFound without calling
    // it.
    if (!Alive(context) || id == nullptr)
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    const DeviceRecord* d = FindDevice(*context, *id);
    return d == nullptr ? kEthLibNotFound : read(*d);
}

// Lets callers pass null for any output they do not need.
void Put(int* out, int value) {
    if (out != nullptr)
        *out = value;
}

}  // namespace

int EthLibSetCallback(EthLibContext* context, EthLibCallback callback, void* user) {
    if (!Alive(context))
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    // Callback and user are replaced together under the lock, and Deliver reads both in one locked
    // section. A note therefore never pairs a new callback with an old user pointer.
    context->callback = callback;
    context->user = user;
    return kEthLibOk;
}

int EthLibSetFlags(EthLibContext* context, const EthLibDeviceId* id, int flags) {
    if (!Alive(context) || id == nullptr)
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    DeviceRecord* d = FindOrCreateDevice(*context, *id);
    if (d == nullptr)
        return kEthLibNoMemory;
    // The back-off is reset only when the link bit goes from clear to set. Repeating the request
    // keeps the current back-off.
    if ((flags & kEthLibWantLink) != 0 && (d->wanted & kEthLibWantLink) == 0) {
        d->failures = 0;  // an explicit request does not wait out an old back-off
        d->retryAtMs = 0;
    }
    d->wanted |= flags;
    // Every call posts a CheckDevice, even when the flags were already set.
    return PostToDevice(context, d->id, CheckDevice) ? kEthLibOk : kEthLibNoMemory;
}

int EthLibClearFlags(EthLibContext* context, const EthLibDeviceId* id, int flags) {
    if (!Alive(context) || id == nullptr)
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    // Creates a record even for a device not seen before.
    DeviceRecord* d = FindOrCreateDevice(*context, *id);
    if (d == nullptr)
        return kEthLibNoMemory;
    d->wanted &= ~flags;
    // checkPending keeps at most one deferred check queued. It is set only after a successful
    // post, so a failed post leaves it clear for a later call.
    if (!d->checkPending) {
        if (!PostToDevice(context, d->id, DeferredCheck))
            return kEthLibNoMemory;
        d->checkPending = true;
    }
    return kEthLibOk;
}

int EthLibGetAddress(EthLibContext* context, const EthLibDeviceId* id, char ip[16],
                     std::uint16_t* port) {
    // Outputs are cleared first, so every failure leaves an empty address and port 0. The 16-byte
    // buffer holds the longest dotted IPv4 address with its terminator.
    if (ip != nullptr)
        ip[0] = '\0';
    if (port != nullptr)
        *port = 0;
    return ReadDevice(context, id, [&](const DeviceRecord& d) {
        if ((d.known & kEthLibKnownAddress) == 0)
            return kEthLibNoAddress;
        if (ip != nullptr)
            inet_ntop(AF_INET, &d.address.sin_addr, ip, 16);
        if (port != nullptr)
            *port = ntohs(d.address.sin_port);
        return kEthLibOk;
    });
}

int EthLibGetState(EthLibContext* context, const EthLibDeviceId* id, int* state, int* known,
                   int* wanted) {
    // All outputs are zeroed first, so an error leaves zeros.
    for (int* p : {state, known, wanted})
        Put(p, 0);
    return ReadDevice(context, id, [&](const DeviceRecord& d) {
        Put(state, d.state);
        Put(known, d.known);
        Put(wanted, d.wanted);
        return kEthLibOk;
    });
}

int EthLibGetSerialParams(EthLibContext* context, const EthLibDeviceId* id, int* baud,
                          int* parity) {
    Put(baud, 0);
    Put(parity, 0);
    return ReadDevice(context, id, [&](const DeviceRecord& d) {
        Put(baud, d.baud);
        Put(parity, d.parity);
        return kEthLibOk;
    });
}

// The channel argument is unused; bytes always go through the first channel. Only one FlushSend is
// in flight, tracked by sendPosted.
int EthLibSend(EthLibContext* context, const EthLibDeviceId* id, int, const char* data,
               int length) {
    if (!Alive(context) || id == nullptr || data == nullptr || length <= 0)
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    DeviceRecord* d = FindDevice(*context, *id);
    if (d == nullptr)
        return kEthLibNotFound;
    if (d->state != kEthLibLinkUp || d->first.bev == nullptr)
        return kEthLibNoLink;
    const auto n = static_cast<std::size_t>(length);
    // The queue, the bytes already handed to the socket and the new chunk must together fit
    // sendLimit. For example, with a limit of 4096, a queue of 1000, a backlog of 3000 and n of
    // 200, the total is 4200 and the whole chunk is refused.
    if (d->sendQueue.size() + d->outputBacklog + n > context->options.sendLimit)
        return kEthLibNoMemory;  // the converter takes nothing; keep memory bounded
    try {
        d->sendQueue.insert(d->sendQueue.end(), data, data + n);
    } catch (...) {
        return kEthLibNoMemory;
    }
    if (!d->sendPosted) {
        if (!PostToDevice(context, d->id, FlushSend)) {
            // Undoes the insert above by dropping the last n bytes.
            d->sendQueue.resize(d->sendQueue.size() - n);  // refused bytes never go out
            return kEthLibNoMemory;
        }
        d->sendPosted = true;
    }
    return kEthLibOk;
}

// At least one channel flag is required, and the second channel wins when both are set.
// kEthLibNoWait turns a contended lock into kEthLibBusy. A null data pointer only reports how many
// bytes are buffered.
int EthLibReceive(EthLibContext* context, const EthLibDeviceId* id, std::uint8_t flags, char* data,
                  int* n) {
    if (!Alive(context) || id == nullptr || n == nullptr ||
        (flags & (kEthLibFirstChannel | kEthLibSecondChannel)) == 0)
        return kEthLibBadArgument;
    std::unique_lock<std::mutex> guard(context->lock, std::defer_lock);
    if ((flags & kEthLibNoWait) != 0) {
        if (!guard.try_lock())
            return kEthLibBusy;
    } else {
        guard.lock();
    }
    DeviceRecord* d = FindDevice(*context, *id);
    if (d == nullptr)
        return kEthLibNotFound;
    if (d->state != kEthLibLinkUp)
        return kEthLibNoLink;
    Channel& ch = (flags & kEthLibSecondChannel) != 0 ? d->second : d->first;
    if (ch.bev == nullptr) {
        *n = 0;
        return kEthLibOk;
    }
    if (data == nullptr) {
        *n = static_cast<int>(ch.rx.Size());
        return kEthLibOk;
    }
    // A zero or negative *n takes nothing.
    const std::size_t want = *n > 0 ? static_cast<std::size_t>(*n) : 0;
    *n = static_cast<int>(ch.rx.Take(reinterpret_cast<std::uint8_t*>(data), want));
    if (ch.stalled && ch.rx.Room() > 0) {
        // One refill in flight at most; a refill that cannot be queued waits for the next take.
        const bool second = &ch == &d->second;
        ch.stalled = !PostToDevice(
            context, d->id, [second](DeviceRecord& r) { Refill(r, second ? r.second : r.first); });
    }
    return kEthLibOk;
}

int EthLibSetReceiveNotify(EthLibContext* context, const EthLibDeviceId* id, int fd) {
    // -1 clears the descriptor, and anything below -1 is rejected. A record with a descriptor set
    // is never freed by housekeeping.
    if (!Alive(context) || id == nullptr || fd < -1)
        return kEthLibBadArgument;
    std::lock_guard<std::mutex> guard(context->lock);
    DeviceRecord* d = FindOrCreateDevice(*context, *id);
    if (d == nullptr)
        return kEthLibNoMemory;
    d->notifyFd = fd;
    return kEthLibOk;
}

int EthLibTakeLog(EthLibContext* context, std::vector<LogEntry>& out) {
    // The output is cleared before the handle check, so a bad handle also yields an empty list.
    out.clear();
    if (!Alive(context))
        return kEthLibBadArgument;
    context->log.TakeLog(out);
    return kEthLibOk;
}
