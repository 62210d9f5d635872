// Caller side of the driver: the export operations, the device slots and the
// hand-off of requests to the loop thread.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver_impl.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/runtime_dir.h"
#include "velkor/platform/wintime.h"

namespace knet {

namespace {

// The reply time a caller gets by passing 0 ms; see ReplyMs.
constexpr std::uint32_t kDefaultReplyMs = 10000;
// Replies nobody waits for yet are kept up to this many (8 MiB): a recorder
// streams a file without flow control, and a reply dropped here is a hole in
// the file. The bound only keeps a module that never stops from taking all
// memory.
constexpr std::size_t kFifoLimit = 16384;

// Zero means the default, so ReplyMs(0) is 10000 and ReplyMs(250) stays 250.
std::uint32_t ReplyMs(std::uint32_t ms) {
    return ms == 0 ? kDefaultReplyMs : ms;
}

// The request types whose completion refreshes the caller's AdcInfo through CopyOut in PostLocked.
bool IsInfoAnswer(std::uint8_t t) {
    return t == kReqPutData || t == kReqGetInfo || t == kReqPutInfo || t == kReqStart ||
           t == kReqStop;
}

// The digital I/O types, whose answers carry the three words kept in Slot::dig.
bool IsDigital(std::uint8_t t) {
    return t == kReqDigInput || t == kReqDigOutput || t == kReqDigOutEnable;
}

// A command block with a wanted reply and one without share a single stale counter, because
// HandleAnswer consumes both their late reply blocks under kReqProcessCommand.
std::uint8_t StaleKey(std::uint8_t type) {
    if (type == kReqProcessCommand || type == kReqPassThrough)
        return kReqProcessCommand;
    return type;
}

// Command64 holds the caller's command buffer address as an integer; this turns it back into a
// pointer within this process.
std::uint8_t* CommandBuffer(const AdcInfo* info) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(info->Command64));
}

}  // namespace

// FILETIME counts 100 ns ticks, so the nanoseconds since the Unix epoch are divided by 100 and the
// epoch's FILETIME is added; for example, 1.5 s past 1970 adds 15,000,000 ticks.
std::uint64_t FileTimeNow() {
    const auto since = velkor::platform::Clock().WallNow().time_since_epoch();
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return velkor::platform::kUnixEpochAsFileTime + static_cast<std::uint64_t>(ticks);
}

// Every slot is created up front with its index and never moves: each holds mutexes and is reached
// by index from the loop thread, so each lives behind a unique_ptr.
Driver::Driver(Options options) : opt_(std::move(options)) {
    slots_.reserve(kDevices);
    for (std::uint32_t i = 0; i < kDevices; ++i) {
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->index = i;
    }
}

// Stops and joins the loop thread. Shutdown's exchange makes this a no-op after an explicit
// Shutdown.
Driver::~Driver() {
    Shutdown();
}

// Runs once per Driver. It settles the runtime directory, starts the loop thread and waits first
// for the loop's own set-up and then, with a bound, for the serving process's snapshot.
void Driver::EnsureStarted() {
    std::call_once(once_, [this] {
        std::string dir = opt_.runtimeDir;
        // An empty setting falls back to the platform runtime directory. A configured directory
        // that cannot be made private leaves dir empty, which LoopMain takes as "no usable
        // directory".
        if (dir.empty() || !velkor::platform::EnsurePrivateDirectory(dir))
            dir = dir.empty() ? velkor::platform::RuntimeDirectory() : std::string();
        names_ = IpcNames::For(dir, opt_.family->code);
        std::unique_lock lock(readyMutex_);
        // The thread is started while readyMutex_ is held, so its notify cannot slip in before
        // this thread waits.
        loopThread_ = std::thread([this] { LoopMain(); });
        // The loop's own set-up is local and quick; the serving process's
        // snapshot may not come, so that wait has an end.
        readyCv_.wait(lock, [this] { return loopRunning_ || ready_; });
        // wait_for returns false when snapshotWaitMs passes without ready_, and that result
        // decides whether the warning below is given.
        const bool answered = readyCv_.wait_for(
            lock, std::chrono::milliseconds(opt_.snapshotWaitMs), [this] { return ready_; });
        lock.unlock();
        // Connected, yet no word from the other side: a serving process that
        // is stopped or stuck (a socket nobody serves is taken over instead).
        if (!answered && clientState_.load() == 1)
            Tell(std::string("knet ") + opt_.family->code + ": no answer from " +
                 names_.socketPath + " within " + std::to_string(opt_.snapshotWaitMs) + " ms; " +
                 ServingLockHolder() + "; its modules cannot be opened until it answers");
        // Set whether or not the other side answered; later calls see the outcome through
        // clientState_ and the slot states.
        started_ = true;
    });
}

// shutdownMutex_ serializes concurrent calls, and the exchange makes every call after the first
// return at once.
void Driver::Shutdown() {
    std::lock_guard guard(shutdownMutex_);
    if (shutDown_.exchange(true))
        return;
    // A library that was never called started nothing.
    std::call_once(once_, [] {});
    if (loopThread_.joinable()) {
        // EnsureStarted returns only after LoopMain has initialized the async handles, so
        // stopAsync_ exists here; join returns after LoopMain's teardown.
        uv_async_send(&stopAsync_);
        loopThread_.join();
    }
    started_ = false;
}

// The loop thread's body. It sets up the async handles, reports that it is running, starts sharing
// and runs until stopped. Then it closes every handle, runs the loop again to finish the closes,
// and releases the rings.
void Driver::LoopMain() {
    // Writes to a socket whose peer has gone must fail with EPIPE here rather
    // than end the process; the rest of the process keeps its own handling.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask is per thread, so only the loop thread ignores SIGPIPE this way.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    uv_loop_init(&loop_);
    loop_.data = this;
    uv_async_init(&loop_, &postAsync_, OnPostAsync);
    uv_async_init(&loop_, &stopAsync_, OnStopAsync);
    uv_async_init(&loop_, &connectAsync_, OnConnectAsync);
    // All three handles point back at the Driver so the static callbacks can find it.
    postAsync_.data = stopAsync_.data = connectAsync_.data = this;
    {
        std::lock_guard lock(readyMutex_);
        // This ends EnsureStarted's first wait.
        loopRunning_ = true;
        readyCv_.notify_all();
    }
    if (names_.dir.empty()) {
        // No usable runtime directory: the library works for nothing but
        // answers every call instead of hanging.
        std::lock_guard lock(readyMutex_);
        ready_ = true;
        readyCv_.notify_all();
    } else {
        SharingStart();
    }
    // If Shutdown has already begun, the main run is skipped and teardown follows at once.
    if (!shutDown_.load())
        uv_run(&loop_, UV_RUN_DEFAULT);
    SharingStop();
    // In libuv, close callbacks run only inside uv_run, and uv_loop_close fails while handles
    // remain; hence the second run before closing the loop.
    CloseAllHandles();
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
    // Rings are released only after the loop has ended, so no loop callback can touch them.
    ReleaseSlots();
    std::lock_guard lock(readyMutex_);
    loopRunning_ = false;
    // ready_ is set true at exit too, so anything still waiting on readyCv_ wakes.
    ready_ = true;
    readyCv_.notify_all();
}

// Runs on the loop thread, the only place uv_stop may be called.
void Driver::OnStopAsync(uv_async_t* h) {
    uv_stop(h->loop);
}

// Swaps the list out under postMutex_ so callers can keep posting while frames go out. libuv may
// merge several sends into one callback, so the list can hold many indices, and repeated indices
// are dropped by SendPending's sent check.
void Driver::OnPostAsync(uv_async_t* h) {
    auto* self = static_cast<Driver*>(h->data);
    std::vector<std::uint32_t> indices;
    {
        std::lock_guard lock(self->postMutex_);
        indices.swap(self->posted_);
    }
    for (std::uint32_t i : indices)
        self->SendPending(*self->slots_[i]);
}

// uv_close may not be called twice on a handle, so handles already closing are skipped.
void Driver::CloseAllHandles() {
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void*) {
            if (!uv_is_closing(h))
                uv_close(h, nullptr);
        },
        nullptr);
}

// Both rings of each slot are unmapped under ringMutex, the same lock Buffer, RemBuffer and
// CopyOut take.
void Driver::ReleaseSlots() {
    for (auto& s : slots_) {
        std::lock_guard lock(s->ringMutex);
        s->rings[kAdc].Release();
        s->rings[kDac].Release();
    }
}

// Null for an index out of range or after shutdown has begun. shutDown_ is checked again after
// EnsureStarted because a Shutdown may have started while the driver was starting.
Driver::Slot* Driver::SlotAt(std::uint32_t index) {
    if (!DeviceSlotValid(index) || shutDown_.load())
        return nullptr;
    EnsureStarted();
    return shutDown_.load() ? nullptr : slots_[index].get();
}

// ---------------------------------------------------------------- posting

std::int32_t Driver::CheckedPost(Slot& s, Frame& f, std::uint32_t replyMs, AdcInfo* info,
                                 std::uint8_t* block) {
    // Refused if this process has no open of the device, and not ready if it is open but not
    // kReady. The wait is the reply time plus one second: 0 ms gives 11000 ms.
    if (s.openCount.load() <= 0)
        return kRefused;
    if (s.state.load() != kReady)
        return kNotReady;
    return Post(s, f, ReplyMs(replyMs) + 1000, info, block);
}

std::int32_t Driver::Post(Slot& s, Frame& f, std::uint32_t waitMs, AdcInfo* info,
                          std::uint8_t* block) {
    std::unique_lock lock(s.m);
    // Kept module replies are for the next ReceiveCommand only.
    s.fifo.clear();
    // The slot lock is handed on, so clearing the FIFO and posting are one step.
    return PostLocked(s, lock, f, waitMs, info, block);
}

// The caller holds s.m throughout, and the condition wait releases it so the loop thread can send
// the frame and fill in result and done.
std::int32_t Driver::PostLocked(Slot& s, std::unique_lock<std::mutex>& lock, Frame& f,
                                std::uint32_t waitMs, AdcInfo* info, std::uint8_t* block) {
    const std::uint8_t type = f.Type();
    // The flags are reset before the index is posted, so SendPending and HandleAnswer see this
    // request and none before it.
    s.pending = true;
    s.sent = false;
    s.done = false;
    s.pendingType = type;
    s.result = 0;
    // Only Length() bytes are copied; the rest of s.out keeps older content that the frame's
    // length excludes.
    std::memcpy(s.out.bytes.data(), f.bytes.data(), f.Length());
    {
        std::lock_guard post(postMutex_);
        posted_.push_back(s.index);
    }
    uv_async_send(&postAsync_);
    auto finished = [&s] { return s.done; };
    // A wait of 0 has no limit; Post's callers always pass a nonzero wait.
    if (waitMs == 0)
        s.cv.wait(lock, finished);
    else
        s.cv.wait_for(lock, std::chrono::milliseconds(waitMs), finished);
    // The caller gives up. If the frame already went out, its answer is still due and is counted
    // in stale so HandleAnswer drops it. An unsent request is withdrawn by clearing pending, which
    // makes SendPending skip it. ReceiveCommand sent nothing, so nothing is counted.
    if (!s.done) {
        if (s.sent && type != kReqReceiveCommand)
            ++s.stale[StaleKey(type)];
        s.pending = false;
        return kTimedOut;
    }
    s.pending = false;
    const std::int32_t result = s.result;
    // What info receives depends on the type: a full snapshot, the digital words, or only a
    // cleared error.
    if (info != nullptr) {
        if (IsInfoAnswer(type)) {
            CopyOut(s, *info);
        } else if (IsDigital(type)) {
            info->DigitalOutEnable = s.dig[0];
            info->DigitalInput = s.dig[1];
            info->DigitalOutput = s.dig[2];
            info->Error = 0;
        } else if (type == kReqSendCommand || type == kReqProcessCommand ||
                   type == kReqPassThrough) {
            info->Error = 0;
        }
    }
    // The caller's block is filled only on success, and only for the types whose completion
    // carries a module reply block.
    if (block != nullptr && result == kOk &&
        (type == kReqProcessCommand || type == kReqPassThrough || type == kReqReceiveCommand))
        std::memcpy(block, s.block.data(), kCommandBlock);
    return result;
}

// Copies the slot's last info snapshot. It then replaces the ADC position with the one in the
// mapped ring's header, when it can be read, and sets buffer addresses to this process's own
// mappings.
void Driver::CopyOut(Slot& s, AdcInfo& info) {
    {
        std::lock_guard lock(s.infoMutex);
        info = s.info;
    }
    info.Error = 0;
    // Addresses of this process only: its own ring mappings.
    std::lock_guard rings(s.ringMutex);
    // A process that maps the ring reads the position from the ring's own
    // header: the position and counter then match the samples, however far
    // behind the frames from the serving process are.
    RingPosition pos;
    if (s.rings[kAdc].ReadPosition(pos)) {
        info.Pointer = pos.pointer;
        info.Flag = pos.flag;
    }
    // The 32-bit address fields are cleared; addresses are given only in the 64-bit fields.
    info.BufferADC = info.BufferDAC = info.Command = 0;
    // A ring another process cut short has no samples left: it is reported
    // as no ring, as one that cannot be mapped is, not as zeros to read.
    const auto address = [](const SharedRing& ring) {
        return ring.Intact() ? reinterpret_cast<std::uintptr_t>(ring.Data()) : 0;
    };
    info.BufferADC64 = address(s.rings[kAdc]);
    info.BufferDAC64 = address(s.rings[kDac]);
    info.Command64 = 0;
}

// ---------------------------------------------------------------- loop side

void Driver::SendPending(Slot& s) {
    // Runs on the loop thread for each posted index.
    Frame f;
    {
        std::lock_guard lock(s.m);
        // Skips a request the caller has withdrawn (pending cleared) or that has already gone out
        // through a repeated index.
        if (!s.pending || s.sent)
            return;
        // ReceiveCommand is marked sent as well, though no frame is built for it; its completion
        // comes from the next reply block in HandleAnswer.
        s.sent = true;
        if (s.pendingType == kReqReceiveCommand)
            return;  // waits for the next device reply; nothing to send
        std::memcpy(f.bytes.data(), s.out.bytes.data(), s.out.Length());
    }
    // The frame is copied under the slot lock and routed after the lock is released.
    Route(s.index, f);
}

// A result decided on the loop side is passed through HandleAnswer as if it had come back, so it
// completes the caller's request by the usual path.
void Driver::CompleteLocal(Slot& s, std::uint8_t type, std::int32_t result) {
    Frame f;
    MakeResult(f, type, s.index, static_cast<std::uint32_t>(result));
    HandleAnswer(f);
}

// Sends an 8-byte request that no caller waits on; HandleAnswer uses it to give back a late grant.
void Driver::SendInternal(std::uint32_t index, std::uint8_t type) {
    Frame f;
    f.Begin(type, kFromClient, index, 8);
    f.bytes[7] = 0;
    // Marked so that a refusal on the way does not complete a caller's request.
    f.bytes[3] = kFromClient | 0x80;
    Route(index, f);
}

// Runs on the loop thread. State, info and position messages update the slot, and reply blocks go
// to the waiting caller or the FIFO. Results either complete the pending request of the same type
// or are dropped as stale, possibly sending an undo.
void Driver::HandleAnswer(const Frame& f) {
    const std::uint32_t index = f.Index();
    if (!DeviceSlotValid(index))
        return;
    Slot& s = *slots_[index];
    const std::uint8_t type = f.Type();
    switch (type) {
        case kMsgState: {
            const auto reported = static_cast<std::int32_t>(f.U32(8));
            const int now = s.state.load();
            // A loss is recorded only from kReady, and a connecting report does not replace kLost.
            // So kLost plus kConnecting stays kLost, while kConnecting plus kLost stays
            // kConnecting.
            if (reported == kLost) {
                if (now == kReady)
                    s.state = kLost;
            } else if (!(reported == kConnecting && now == kLost)) {
                s.state = reported;
            }
            {
                // The module's address is taken from bytes 12 to 27 and cleared on kClosed.
                std::lock_guard lock(s.addrMutex);
                if (reported == kClosed)
                    s.addr = SockAddr16{};
                else
                    std::memcpy(s.addr.bytes, f.bytes.data() + 12, 16);
            }
            std::lock_guard lock(s.m);
            s.fifo.clear();
            // A reply the module owed is not coming after a state change.
            s.stale[kReqProcessCommand] = 0;
            return;
        }
        case kMsgInfo: {
            std::lock_guard lock(s.infoMutex);
            // The whole AdcInfo is taken from the payload as it arrives.
            std::memcpy(&s.info, f.Payload(), sizeof s.info);
            return;
        }
        case kMsgAdcPosition: {
            std::lock_guard lock(s.infoMutex);
            // The ADC position is at offset 12 and its flag at 16. GetData and CopyOut read them
            // from here only when the ring header cannot be read.
            s.info.Pointer = f.U32(12);
            s.info.Flag = f.U64(16);
            return;
        }
        case kMsgDacPosition: {
            std::lock_guard lock(s.infoMutex);
            s.info.PointerDAC = f.U32(12);
            return;
        }
        default:
            break;
    }
    // A reply block from the module, to be taken by a waiting request or kept.
    if (type == kReqReceiveCommand) {
        std::array<std::uint8_t, kCommandBlock> block;
        std::memcpy(block.data(), f.Payload(), kCommandBlock);
        std::lock_guard lock(s.m);
        // Each late block owed to a request whose caller gave up is dropped once.
        if (s.stale[kReqProcessCommand] > 0) {
            --s.stale[kReqProcessCommand];
            return;
        }
        // A request already answered whose caller has not woken yet takes no
        // further reply: the next one waits in the FIFO instead of
        // overwriting the one the caller is about to take.
        const bool waiting = s.pending && !s.done;
        // A command request that went out and still waits takes the block as its reply.
        if (waiting && s.sent &&
            (s.pendingType == kReqProcessCommand || s.pendingType == kReqPassThrough)) {
            s.block = block;
        } else if (waiting && s.pendingType == kReqReceiveCommand) {
            s.fifo.push_back(block);
            s.block = s.fifo.front();
            s.fifo.pop_front();
        } else {
            // No one is waiting: the block is kept. At the limit the oldest is dropped, so 16384
            // kept blocks plus one still leaves 16384.
            if (s.fifo.size() >= kFifoLimit)
                s.fifo.pop_front();
            s.fifo.push_back(block);
            return;
        }
        s.result = kOk;
        s.done = true;
        s.cv.notify_all();
        return;
    }
    // Only request types carry a result word, at offset 8; anything outside the range is ignored.
    if (type < kReqOpen || type > kReqPassThrough)
        return;
    const auto result = static_cast<std::int32_t>(f.U32(8));
    std::uint8_t undo = 0;
    {
        std::lock_guard lock(s.m);
        const std::uint8_t key = StaleKey(type);
        if (s.stale[key] > 0) {
            --s.stale[key];
            // Granted after the caller gave up: give it back.
            if (result == kOk && type == kReqLock)
                undo = kReqUnlock;
            else if (result == kOk && type == kReqOpen)
                undo = kReqClose;
            if (undo != 0)
                ++s.stale[undo];
        } else if (s.pending && s.sent && s.pendingType == type) {
            if (type == kReqOpen)
                s.openCount = result == kOk ? 1 : 0;
            else if (type == kReqClose)
                s.openCount = 0;
            if (IsDigital(type)) {
                s.dig[0] = f.U32(12);
                s.dig[1] = f.U32(16);
                s.dig[2] = f.U32(20);
                // The digital words are also mirrored into the info snapshot that CopyOut hands
                // out.
                std::lock_guard info(s.infoMutex);
                s.info.DigitalOutEnable = s.dig[0];
                s.info.DigitalInput = s.dig[1];
                s.info.DigitalOutput = s.dig[2];
            }
            s.result = result;
            s.done = true;
            s.cv.notify_all();
        }
    }
    // Sent after s.m is released.
    if (undo != 0)
        SendInternal(index, undo);
}

// Sets every slot to kClosed, except, with keepForeign, those at or above kForeignType. It clears
// addresses, kept blocks and stale counts. Waiting requests not in keepPending are completed with
// kRefused so their callers wake.
void Driver::ResetSlotsAsLost(bool keepForeign, const std::vector<std::uint32_t>& keepPending) {
    for (auto& sp : slots_) {
        Slot& s = *sp;
        if (!(keepForeign && s.state.load() >= kForeignType))
            s.state = kClosed;
        {
            std::lock_guard lock(s.addrMutex);
            s.addr = SockAddr16{};
        }
        std::lock_guard lock(s.m);
        s.fifo.clear();
        s.stale.fill(0);
        const bool kept =
            std::find(keepPending.begin(), keepPending.end(), s.index) != keepPending.end();
        if (s.pending && !s.done && !kept) {
            s.result = kRefused;
            s.done = true;
            s.cv.notify_all();
        }
    }
}

// ---------------------------------------------------------------- operations

std::int32_t Driver::GetReady(std::uint32_t index) {
    // kRefused for a bad index or after shutdown, otherwise the current state.
    Slot* s = SlotAt(index);
    return s == nullptr ? kRefused : s->state.load();
}

// Both outputs are zero unless the device is open here and has an address.
std::int32_t Driver::GetReadyExt(std::uint32_t index, char* ipText, std::uint16_t* port) {
    Slot* s = SlotAt(index);
    if (s == nullptr)
        return kRefused;
    const std::int32_t state = s->state.load();
    SockAddr16 a;
    if (state != kClosed) {
        std::lock_guard lock(s->addrMutex);
        if (s->addr.Family() != 0)
            a = s->addr;
    }
    if (ipText != nullptr) {
        // The caller's buffer is taken to be 16 bytes and is cleared even when no address is
        // written.
        std::memset(ipText, 0, 16);
        if (a.Family() != 0) {
            char text[32];
            const std::uint8_t* b = a.Address();
            const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            if (n > 0 && n <= 15)
                std::memcpy(ipText, text, static_cast<std::size_t>(n));
        }
    }
    if (port != nullptr)
        *port = a.Family() != 0 ? a.Port() : 0;
    return state;
}

// An open in this process. A device already ready is shared by counting users; otherwise an open
// request goes to the serving process, or, in a client, the result depends on the device's state
// there.
std::int32_t Driver::Open(std::uint32_t index, std::uint32_t connectMs, std::uint32_t replyMs,
                          const char* ipText, std::uint16_t port) {
    Slot* s = SlotAt(index);
    if (s == nullptr)
        return kRefused;
    // The connect time is raised to at least 10 s, so 3000 becomes 10000.
    if (connectMs < 10000)
        connectMs = 10000;
    replyMs = ReplyMs(replyMs);
    std::uint8_t address[4] = {};
    bool haveAddress = false;
    // An address is used only when the text is non-empty, the port is nonzero and inet_pton
    // accepts the text as IPv4.
    if (ipText != nullptr && ipText[0] != '\0' && port != 0) {
        in_addr a{};
        if (inet_pton(AF_INET, ipText, &a) == 1) {
            std::memcpy(address, &a.s_addr, 4);
            haveAddress = true;
        }
    }
    std::lock_guard request(s->requestLock);
    // A ready device only counts another user. No frame is sent, and any address given is not
    // checked against the one in use.
    if (s->state.load() == kReady) {
        ++s->openCount;
        return kOk;
    }
    if (!haveAddress)
        return kRefused;
    // Only the serving process opens modules: in its client a module it has
    // not opened cannot be.
    if (clientState_.load() != 0) {
        // A serving process that has not answered yet is said at the start.
        if (clientState_.load() != 3)
            return kRefused;
        const std::int32_t state = s->state.load();
        // Being opened or reconnected there: not ready yet.
        if (state == kConnecting || state == kConnected || state == kLost)
            return kNotReady;
        return ServedElsewhere(index);
    }
    // The payload holds the address at bytes 8 to 23, the connect time at 24 and the reply time at
    // 28. The defaults give a wait of 10000 + 100 + 10000 + 1000 = 21100 ms.
    Frame f;
    f.Begin(kReqOpen, kFromClient, index, 32);
    std::memcpy(f.Payload(), SockAddr16::Make(address, port).bytes, 16);
    f.SetU32(24, connectMs);
    f.SetU32(28, replyMs);
    // The open ends by itself within the connect time-out (its own timer);
    // waiting that long keeps a late success from going unnoticed.
    return Post(*s, f, connectMs + 100 + replyMs + 1000, nullptr, nullptr);
}

// Only the last close of this process sends a frame. With two opens, the first close drops the
// count to 1 and returns kOk, and the second posts kReqClose.
std::int32_t Driver::Close(std::uint32_t index, std::uint32_t replyMs) {
    Slot* s = SlotAt(index);
    if (s == nullptr)
        return kRefused;
    std::lock_guard request(s->requestLock);
    if (s->openCount.load() <= 0)
        return kRefused;
    if (--s->openCount > 0)
        return kOk;
    Frame f;
    f.Begin(kReqClose, kFromClient, index, 8);
    return Post(*s, f, ReplyMs(replyMs) + 1000, nullptr, nullptr);
}

// Answered locally from the snapshot and the ring header, with no frame; the counter is the
// current wall time as FILETIME.
std::int32_t Driver::GetData(std::uint32_t index, std::uint32_t, AdcInfo* info) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr || s->openCount.load() <= 0 || s->state.load() != kReady)
        return kRefused;
    CopyOut(*s, *info);
    info->CurrentCounter = FileTimeNow();
    info->SizeCommand = 0;
    info->reserved888 = 0;
    info->reserved900 = 0;
    info->Error = 0;
    return kOk;
}

// A length of 2056 sends the caller's whole AdcInfo through MakeInfo, and 12 carries one value at
// offset 8. Other lengths send the bare frame.
std::int32_t Driver::PlainPost(std::uint32_t index, std::uint32_t ms, AdcInfo* info,
                               std::uint8_t type, std::uint16_t length, std::uint32_t value) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr)
        return kRefused;
    std::lock_guard request(s->requestLock);
    Frame f;
    if (length == 2056) {
        MakeInfo(f, type, kFromClient, index, *info);
    } else {
        f.Begin(type, kFromClient, index, length);
        if (length == 12)
            f.SetU32(8, value);
    }
    return CheckedPost(*s, f, ms, info);
}

std::int32_t Driver::PutData(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    Slot* s = SlotAt(index);
    // The check runs only when the device is open and ready; otherwise CheckedPost gives the
    // refusal.
    if (s != nullptr && info != nullptr && s->openCount.load() > 0 && s->state.load() == kReady) {
        // A block the module cannot take is refused here, before it reaches
        // the serving process (which checks it again against its own block).
        std::lock_guard lock(s->infoMutex);
        if (const BlockCheck check = CheckDataBlock(s->info, *info, *opt_.family);
            check.result != 0)
            return check.result;
    }
    return PlainPost(index, ms, info, kReqPutData, 2056);
}

std::int32_t Driver::GetInfo(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    return PlainPost(index, ms, info, kReqGetInfo, 8);
}

std::int32_t Driver::PutInfo(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    return PlainPost(index, ms, info, kReqPutInfo, 2056);
}

std::int32_t Driver::LockCommands(std::uint32_t index) {
    Slot* s = SlotAt(index);
    if (s == nullptr)
        return kRefused;
    std::lock_guard request(s->requestLock);
    if (s->openCount.load() <= 0)
        return kRefused;
    if (s->state.load() != kReady)
        return kNotReady;
    Frame f;
    // With lockWaitMs 5000 the wait is 6000 ms, and a negative setting counts as 0, giving 1000
    // ms.
    f.Begin(kReqLock, kFromClient, index, 8);
    // The serving process answers 17 when the lock stays another process's
    // for the lock wait; waiting a second more tells that answer from a
    // serving process that gives none.
    return Post(*s, f, static_cast<std::uint32_t>(std::max(opt_.lockWaitMs, 0)) + 1000, nullptr,
                nullptr);
}

std::int32_t Driver::UnLockCommands(std::uint32_t index) {
    Slot* s = SlotAt(index);
    if (s == nullptr)
        return kRefused;
    std::lock_guard request(s->requestLock);
    Frame f;
    f.Begin(kReqUnlock, kFromClient, index, 8);
    // The reply time is always the default, so this waits 11000 ms.
    return CheckedPost(*s, f, kDefaultReplyMs, nullptr);
}

std::int32_t Driver::SendCommand(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr || info->Command64 == 0)
        return kRefused;
    // The size check comes before the request lock is taken.
    if (info->SizeCommand < kCommandBlock)
        return kSmallBuffer;
    std::lock_guard request(s->requestLock);
    Frame f;
    MakeBlock(f, kReqSendCommand, kFromClient, index, CommandBuffer(info));
    return CheckedPost(*s, f, ms, info);
}

std::int32_t Driver::ReceiveCommand(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr || info->Command64 == 0)
        return kRefused;
    const bool small = info->SizeCommand < kCommandBlock;
    // The size is cleared before any other check, so a caller that fails from here on sees no
    // block.
    info->SizeCommand = 0;
    if (small)
        return kSmallBuffer;
    std::lock_guard request(s->requestLock);
    if (s->openCount.load() <= 0 || s->state.load() != kReady)
        return kRefused;
    std::uint8_t* buffer = CommandBuffer(info);
    // Taking a kept reply and waiting for the next one is one step under the
    // slot's lock: a reply that comes in between is neither lost nor discarded.
    std::unique_lock lock(s->m);
    // A kept block is taken before any wait, oldest first.
    if (!s->fifo.empty()) {
        std::memcpy(buffer, s->fifo.front().data(), kCommandBlock);
        s->fifo.pop_front();
        info->SizeCommand = kCommandBlock;
        info->Error = 0;
        return kOk;
    }
    Frame f;
    f.Begin(kReqReceiveCommand, kFromClient, index, 520);
    // On success PostLocked copies the reply block straight into the caller's buffer.
    const std::int32_t r = PostLocked(*s, lock, f, ReplyMs(ms) + 1000, nullptr, buffer);
    if (r == kOk) {
        info->SizeCommand = kCommandBlock;
        info->Error = 0;
    }
    return r;
}

// With `reply` the block is sent as a processed command, otherwise as a pass-through. Either way,
// a reply block comes back into the same buffer.
std::int32_t Driver::CommandBlock(std::uint32_t index, std::uint32_t ms, std::uint8_t* block,
                                  bool reply) {
    Slot* s = SlotAt(index);
    if (s == nullptr || block == nullptr)
        return kRefused;
    std::lock_guard request(s->requestLock);
    Frame f;
    MakeBlock(f, reply ? kReqProcessCommand : kReqPassThrough, kFromClient, index, block);
    return CheckedPost(*s, f, ms, nullptr, block);
}

std::int32_t Driver::Buffer(std::uint32_t index, std::uint32_t, AdcInfo* info) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr)
        return kRefused;
    std::lock_guard request(s->requestLock);
    if (s->openCount.load() <= 0)
        return kRefused;
    info->BufferADC = info->BufferDAC = 0;
    info->BufferADC64 = info->BufferDAC64 = 0;
    info->SizeBufferADC = info->SizeBufferDAC = 0;
    // A nonzero typeADC selects the DAC ring, as in RemBuffer, BufferSize, Start and Stop.
    const bool dac = info->typeADC != 0;
    const Family& fam = *opt_.family;
    std::lock_guard rings(s->ringMutex);
    SharedRing& ring = s->rings[dac ? kDac : kAdc];
    // The ring is mapped by a name built from the family code and the device index, with the
    // family's ring size.
    bool mapped = dac ? ring.Map(names_.DacRing(fam.code, index), fam.dacRing, names_.ringGuard)
                      : ring.Map(names_.AdcRing(fam.code, index), fam.adcRing, names_.ringGuard);
    // A ring mapped before and cut short since is no ring either; the use
    // just added is given back.
    if (mapped && !ring.Intact()) {
        ring.Unmap();
        mapped = false;
    }
    // A ring that cannot be mapped still returns kOk, with zero address and size.
    if (mapped) {
        const auto address = reinterpret_cast<std::uintptr_t>(ring.Data());
        if (dac) {
            info->BufferDAC64 = address;
            info->SizeBufferDAC = ring.Size();
        } else {
            info->BufferADC64 = address;
            info->SizeBufferADC = ring.Size();
        }
    }
    info->Error = 0;
    return kOk;
}

std::int32_t Driver::RemBuffer(std::uint32_t index, std::uint32_t, AdcInfo* info) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr)
        return kRefused;
    std::lock_guard request(s->requestLock);
    if (s->openCount.load() <= 0)
        return kRefused;
    std::lock_guard rings(s->ringMutex);
    s->rings[info->typeADC != 0 ? kDac : kAdc].Unmap();
    info->Error = 0;
    return kOk;
}

// The requested size always comes in SizeBufferADC and must lie between the minimum and the
// family's ring size. Only the ADC size is stored. For example, 256 samples per block and 64
// blocks give a minimum of 32768.
std::int32_t Driver::BufferSize(std::uint32_t index, std::uint32_t, AdcInfo* info) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr)
        return kRefused;
    std::lock_guard request(s->requestLock);
    if (s->openCount.load() <= 0)
        return kRefused;
    const Family& fam = *opt_.family;
    info->SizeBufferDAC = 0;
    const std::uint32_t size = info->SizeBufferADC;
    const bool dac = info->typeADC != 0;
    const std::uint32_t lo = dac ? std::uint32_t{fam.samplesPerDacBlock} * fam.dacBlocks * 2
                                 : std::uint32_t{fam.samplesPerAdcBlock} * fam.adcBlocks * 2;
    const std::uint32_t hi = dac ? fam.dacRing : fam.adcRing;
    if (size < lo || size > hi)
        return kBadSettings;
    {
        std::lock_guard lock(s->infoMutex);
        if (dac)
            s->info.SizeBufferDAC = 0;
        else
            s->info.SizeBufferADC = size;
    }
    info->Error = 0;
    return kOk;
}

// Refused with kAlreadyRunning when the snapshot shows this direction started or with no working
// channels.
std::int32_t Driver::Start(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr)
        return kRefused;
    const bool dac = info->typeADC != 0;
    std::int32_t r;
    {
        std::lock_guard request(s->requestLock);
        {
            std::lock_guard lock(s->infoMutex);
            const bool running = dac ? s->info.StartDAC != 0 : s->info.StartADC != 0;
            const bool none =
                dac ? s->info.QuantityChannelDACWork == 0 : s->info.QuantityChannelADCWork == 0;
            if (running || none)
                return kAlreadyRunning;
        }
        Frame f;
        f.Begin(kReqStart, kFromClient, index, 12);
        f.SetU32(8, dac ? 1 : 0);
        r = CheckedPost(*s, f, ms, info);
    }
    // The DAC pause follows every request, whatever its result, after the request lock is
    // released.
    if (dac)
        velkor::platform::SleepMs(opt_.startDacPauseMs);
    return r;
}

std::int32_t Driver::Stop(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    Slot* s = SlotAt(index);
    if (s == nullptr || info == nullptr)
        return kRefused;
    std::int32_t r;
    {
        std::lock_guard request(s->requestLock);
        Frame f;
        f.Begin(kReqStop, kFromClient, index, 12);
        f.SetU32(8, info->typeADC != 0 ? 1 : 0);
        r = CheckedPost(*s, f, ms, info);
    }
    // The pause follows only a successful stop.
    if (r == kOk)
        velkor::platform::SleepMs(opt_.stopPauseMs);
    return r;
}

std::int32_t Driver::GetDigInput(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    return PlainPost(index, ms, info, kReqDigInput, 8);
}

std::int32_t Driver::SetDigOutput(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    // PlainPost refuses a null info, so the 0 here is never sent.
    return PlainPost(index, ms, info, kReqDigOutput, 12, info ? info->DigitalOutput : 0);
}

std::int32_t Driver::SetDigOutEnable(std::uint32_t index, std::uint32_t ms, AdcInfo* info) {
    return PlainPost(index, ms, info, kReqDigOutEnable, 12, info ? info->DigitalOutEnable : 0);
}

}  // namespace knet
