// One driver library instance: the device slots that callers use, the event
// loop thread that owns every socket and timer, the sharing of the family's
// devices among processes, and (in the serving process) the device engine.
//
// The exported functions of each library own one Driver; tests may create
// several in one process, each standing for a process of its own.
#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "knet/AdcInfo.h"
#include "knet/core/family.h"
#include "knet/core/frame.h"
#include "knet/core/ring.h"
#include "knet/core/stream.h"

namespace knet {

// Status codes of the exports.
enum Status : std::int32_t {
    kOk = 0,
    kBadSettings = 3,
    kBadDacSettings = 4,
    kSmallBuffer = 5,
    kDeviceStatus = 13,
    kLockedElsewhere = 17,
    kAlreadyRunning = 0x101,
    kRefused = 0x800,
    kNotReady = 0x801,
    // An open in a process that is not the serving one, of a device the
    // serving process (another process) has not opened.
    kServedElsewhere = 0x802,
    kNoKind = 0xF00,
    kTimedOut = 0x80202,
};

// Device states as reported to processes.
enum DeviceState : std::int32_t {
    kReady = 0,
    kClosed = 1,
    kConnecting = 2,
    kConnected = 3,
    kLost = 4,
    kForeignType = 14,  // and above: the reported device type
};

struct Options {
    const Family* family = nullptr;
    std::string runtimeDir;  // empty: the platform's runtime directory
    int reconnectMs = 5000;
    int drainMs = 1000;
    // Longest wait of LockCommands for a lock that another process holds.
    // The serving process answers 17 once a lock has been held this long by
    // one process: its other processes' requests for the device are
    // answered so then, and at once while the hold lasts.
    int lockWaitMs = 30000;
    int startDacPauseMs = 100;
    int stopPauseMs = 200;
    // Longest wait of the start for the serving process's snapshot.
    int snapshotWaitMs = 10000;
};

class Driver {
public:
    explicit Driver(Options options);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The operations of the export table.
    std::int32_t GetReady(std::uint32_t index);
    std::int32_t GetReadyExt(std::uint32_t index, char* ipText, std::uint16_t* port);
    std::int32_t Open(std::uint32_t index, std::uint32_t connectMs, std::uint32_t replyMs,
                      const char* ipText, std::uint16_t port);
    std::int32_t Close(std::uint32_t index, std::uint32_t replyMs);
    std::int32_t GetData(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t PutData(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t GetInfo(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t PutInfo(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t LockCommands(std::uint32_t index);
    std::int32_t UnLockCommands(std::uint32_t index);
    std::int32_t SendCommand(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t ReceiveCommand(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t Buffer(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t RemBuffer(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t BufferSize(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t Start(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t Stop(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t GetDigInput(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t SetDigOutput(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    std::int32_t SetDigOutEnable(std::uint32_t index, std::uint32_t ms, AdcInfo* info);
    // A 512-byte command block; `reply` set: the module's reply block comes
    // back into `block` (message 30), else the pass-through form (message 31).
    std::int32_t CommandBlock(std::uint32_t index, std::uint32_t ms, std::uint8_t* block,
                              bool reply);

    // Stops the loop thread and releases every object (also run by the
    // destructor). Idempotent.
    void Shutdown();

    // For tests and tools.
    bool Serving() const { return serving_.load(); }
    bool ConnectedClient() const { return clientState_.load() == 3; }
    const Family& family() const { return *opt_.family; }
    const std::string& RuntimeDir() const { return names_.dir; }
    bool Started() const { return started_.load(); }
    // Frames the serving process refused from its clients, newest last (at
    // most the last 64 lines).
    std::vector<std::string> Refusals() const;
    // What the serving process said of its devices (a stream stopped by one
    // process for all, a settings block refused), newest last (at most the
    // last 64 lines); each line also goes to standard error.
    std::vector<std::string> Notes() const;

private:
    struct Slot;
    struct Device;
    struct Conn;
    struct Peer;
    struct Server;

    enum Dir { kAdc = 0, kDac = 1 };

    // --- start and loop thread
    void EnsureStarted();
    void LoopMain();
    static void OnPostAsync(uv_async_t* h);
    static void OnStopAsync(uv_async_t* h);
    static void OnConnectAsync(uv_async_t* h);
    void ReleaseSlots();
    void CloseAllHandles();

    // --- caller side (dispatch.cpp)
    Slot* SlotAt(std::uint32_t index);
    std::int32_t CheckedPost(Slot& s, Frame& f, std::uint32_t replyMs, AdcInfo* info,
                             std::uint8_t* block = nullptr);
    std::int32_t Post(Slot& s, Frame& f, std::uint32_t waitMs, AdcInfo* info, std::uint8_t* block);
    // Post with the slot's lock already held; keeps the reply FIFO as it is.
    std::int32_t PostLocked(Slot& s, std::unique_lock<std::mutex>& lock, Frame& f,
                            std::uint32_t waitMs, AdcInfo* info, std::uint8_t* block);
    void CopyOut(Slot& s, AdcInfo& info);
    // The plain requests: a frame built from the caller's block, posted when
    // the device is open and ready here.
    std::int32_t PlainPost(std::uint32_t index, std::uint32_t ms, AdcInfo* info, std::uint8_t type,
                           std::uint16_t length, std::uint32_t value = 0);

    // --- loop side of the slots (dispatch.cpp)
    void SendPending(Slot& s);
    void CompleteLocal(Slot& s, std::uint8_t type, std::int32_t result);
    void HandleAnswer(const Frame& f);  // a frame from the serving process (or from self)
    // keepForeign: a device of another family keeps telling so until reopened.
    // `keepPending`: slots whose waiting request goes on (opens deferred
    // across a stop of serving).
    void ResetSlotsAsLost(bool keepForeign = false,
                          const std::vector<std::uint32_t>& keepPending = {});
    void SendInternal(std::uint32_t index, std::uint8_t type);

    // --- sharing (sharing.cpp)
    void SharingStart();
    void SharingStop();
    void WatcherMain();
    void WantReconnect(int delayMs = 0);
    void ClientConnect();
    void ClientLost();
    static void OnClientConnected(uv_connect_t* req, int status);
    static void OnClientRead(uv_stream_t* s, ssize_t n, const uv_buf_t* buf);
    static void OnClientClosed(uv_handle_t* h);
    void Route(std::uint32_t index, Frame& f);
    bool Elect();
    void StopServing(bool unloading);
    void CloseListen(Server& sv);
    void FinishStopServing();
    static void OnStopPoll(uv_timer_t* t);
    static void OnAccept(uv_stream_t* server, int status);
    static void OnPeerRead(uv_stream_t* s, ssize_t n, const uv_buf_t* buf);
    void DropPeer(Peer* p);
    void WriteFrame(uv_stream_t* stream, const Frame& f, Peer* peer);
    void SendToPeer(std::uint32_t peer, const Frame& f);
    void Broadcast(const Frame& f);
    // A frame that only the serving process may originate, or that the
    // library never sends over the socket, is refused and logged.
    bool ClientMaySend(const Frame& f) const;
    void Refuse(Peer& p, const Frame& f);
    // "process 4242 (KivServer)": the process behind a peer (1: this one).
    std::string ProcessOf(std::uint32_t peer) const;
    // The id of the process behind a peer; 0 when it is not known.
    std::int32_t PidOf(std::uint32_t peer) const;
    // Whether a process other than the one behind `peer` uses the device's
    // ADC (or DAC) stream: this serving process while it has the device open,
    // or a process that maps the stream's ring.
    bool OthersUse(const Device& d, std::uint32_t peer, bool dac) const;
    // A line of the serving process about one device (see Notes).
    void Note(const Device& d, const std::string& text);
    // A line about the family's shared objects (see Notes), said once while
    // it stays the same.
    void Tell(const std::string& text);
    // Whether no process holds the serving lock (probed without waiting).
    bool ServingLockFree();
    // Who holds the serving lock, for a line about it.
    std::string ServingLockHolder();
    static void OnPositionTimer(uv_timer_t* t);
    // Why this process cannot open a device it has not opened: another
    // process serves the family (said once on stderr, naming it).
    std::int32_t ServedElsewhere(std::uint32_t index);

    // --- engine (engine.cpp)
    void Execute(std::uint32_t peer, const Frame& f);
    void RunRequest(Device& d, std::uint32_t peer, const Frame& f);
    static bool CommandMayFollow(const Device& d, std::uint8_t type);
    void RunQueue(Device& d);
    // Whether the device's command lock has been held by one process for the
    // lock wait (lockWaitMs) already.
    bool LockHeldLong(const Device& d) const;
    // Answers 17 to the requests other peers queued behind a lock held long,
    // and arms the lock timer for the next hold that comes of age.
    void RefuseBehindLongLocks();
    static void OnLockTimer(uv_timer_t* t);
    void AnswerResult(Device& d, std::int32_t result);
    void AnswerRequest(Device& d, std::uint32_t peer, std::uint8_t type, std::int32_t result);
    void EndOperation(Device& d, std::int32_t result);
    void DeviceOpen(Device& d);
    void DeviceClose(Device& d);
    void Teardown(Device& d);
    void SetState(Device& d, std::int32_t state);
    void BroadcastInfo(Device& d);
    void BroadcastAdcPosition(Device& d);
    // After a batch: the ring header and this process's slot at once, the
    // clients' copies coalesced (newest position only, at most one frame per
    // client per round, none to a client whose writes are still queued).
    void PublishAdcPosition(Device& d);
    // One user less, only when this device's open counted one.
    void ReleaseUser(Device& d);
    void BroadcastDacPosition(Device& d);
    void SendCommandBlock(Device& d);
    void StartOperation(Device& d, int op, std::uint16_t adcWord, std::uint16_t dacWord);
    void StartOpTimer(Device& d, std::uint64_t ms);
    void ReadinessCheck(Device& d);
    void OnCommandReply(Device& d, const std::uint8_t* block);
    void OnAdcBatch(Device& d, std::size_t blocks);
    void OnDacRequest(Device& d);
    void SendDacBlock(Device& d);
    void OnOpTimer(Device& d);
    void EndStop(Device& d);  // a stop has ended: DAC position reset, block announced
    void OnKeepAlive(Device& d);
    void ConnStart(Conn& c, std::uint16_t port);
    void ConnClose(Conn& c);
    void ConnRead(Conn& c, std::uint32_t blocksPerRead);
    void ConnStopReading(Conn& c);
    void ConnWrite(Conn& c, const std::uint8_t* data);
    void ConnReady(Conn& c);
    void ConnTcpConnected(Conn& c);
    static void OnConnConnect(uv_connect_t* req, int status);
    static void OnConnRead(uv_stream_t* s, ssize_t n, const uv_buf_t* buf);
    static void OnConnAlloc(uv_handle_t* h, std::size_t suggested, uv_buf_t* buf);
    static void OnConnWritten(uv_write_t* req, int status);
    static void OnConnWriteTimeout(uv_timer_t* t);
    static void OnConnClosed(uv_handle_t* h);
    void AllocateDevices();
    void FreeDevices();

    Options opt_;
    IpcNames names_;
    std::once_flag once_;
    std::atomic<bool> started_{false};
    std::atomic<bool> shutDown_{false};
    std::mutex shutdownMutex_;

    // Loop thread and its handles.
    std::thread loopThread_;
    uv_loop_t loop_{};
    uv_async_t postAsync_{};
    uv_async_t stopAsync_{};
    uv_async_t connectAsync_{};
    std::mutex readyMutex_;
    std::condition_variable readyCv_;
    bool ready_ = false;
    bool loopRunning_ = false;

    // Slots, and the queue of slots with a request to send.
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex postMutex_;
    std::vector<std::uint32_t> posted_;

    // Sharing context.
    std::thread watcher_;
    std::mutex watchMutex_;
    std::condition_variable watchCv_;
    bool watchStop_ = false;
    bool reconnectWanted_ = false;
    int reconnectDelayMs_ = 0;
    int stopFd_ = -1;                  // eventfd that wakes the watcher
    std::atomic<int> clientState_{0};  // 0 none, 1 snapshot, 2 closing, 3 connected
    uv_pipe_t* clientPipe_ = nullptr;
    uv_connect_t clientConnectReq_{};
    FrameReader clientReader_;
    bool clientFlag_ = false;    // this process has or seeks a serving process
    bool clientLinked_ = false;  // the client pipe connected: the slots show the server's view
    bool snapshotWaiting_ = false;

    mutable std::mutex logMutex_;
    std::deque<std::string> refusals_;
    unsigned long refusalsTotal_ = 0;
    std::deque<std::string> notes_;
    std::string lastTold_;

    // Serving context (loop thread only, apart from the flag).
    std::atomic<bool> serving_{false};
    std::unique_ptr<Server> server_;
    // Opens that came while this process stopped serving; routed again once it has.
    std::vector<std::pair<std::uint32_t, Frame>> opensAfterStop_;
};

}  // namespace knet
