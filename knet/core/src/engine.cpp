// The device engine of the serving process: three TCP connections per
// module, the operations executed for the processes, streaming, loss and
// reconnection. Everything here runs on the loop thread.
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "driver_impl.h"
#include "knet/core/wire.h"

namespace knet {

namespace {

// Clients read the position from the ring's header; their frame copies of it
// are refreshed at most this often.
constexpr std::uint64_t kPositionRoundMs = 10;

// The range test relies on the digital request types being numbered contiguously from kReqDigInput
// to kReqDigOutEnable. AnswerRequest uses it to choose a digital answer frame, which carries the
// device's three digital words.
bool IsDigitalType(std::uint8_t t) {
    return t >= kReqDigInput && t <= kReqDigOutEnable;
}

// Any bit set in the high byte of ModaADC locks the mode. For example, 0x0100 locks it and 0x00FF
// does not. While it is locked, pass-through commands and every request handled by the second
// switch of RunRequest are refused, and the keep-alive skips its descriptor read.
bool ModeLocked(const AdcInfo& info) {
    return (info.ModaADC & 0xFF00) != 0;
}

// Starts a one-shot timer (repeat 0). The callback must be a captureless lambda that converts to
// uv_timer_cb, so any state it needs comes through the timer's data field.
template <typename F>
void StartTimer(uv_timer_t* t, std::uint64_t ms, F cb) {
    uv_timer_start(t, cb, ms, 0);
}

}  // namespace

// Creates kDevices devices, each owned by server_->devices through a unique_ptr. Their addresses
// therefore stay fixed, which the back pointers from each connection (dev) and each timer's data
// need. Connection kind 0 carries command blocks, kind 1 the ADC stream and kind 2 the DAC stream.
void Driver::AllocateDevices() {
    auto& devs = server_->devices;
    devs.reserve(kDevices);
    for (std::uint32_t i = 0; i < kDevices; ++i) {
        auto d = std::make_unique<Device>();
        d->drv = this;
        d->index = i;
        for (int k = 0; k < 3; ++k) {
            d->conn[k].dev = d.get();
            d->conn[k].kind = k;
        }
        devs.push_back(std::move(d));
    }
}

void Driver::FreeDevices() {}

namespace {

// Points every timer's data at the device, so the static callbacks started through StartTimer can
// recover it with a cast.
void InitHandles(uv_loop_t* loop, Driver* drv, void* dev, uv_timer_t* timers[4]) {
    (void)drv;
    for (int i = 0; i < 4; ++i) {
        uv_timer_init(loop, timers[i]);
        timers[i]->data = dev;
    }
}

}  // namespace

// ---------------------------------------------------------------- requests

void Driver::Execute(std::uint32_t peer, const Frame& f) {
    // Frames whose class, ignoring its top bit, is not from a client, or whose index names no
    // device slot, are dropped unanswered. Then, in order, a request comes of a long-held foreign
    // lock is refused, a request to a busy device is queued, and anything else runs now.
    if (server_ == nullptr || (f.Class() & 0x7F) != kFromClient || !DeviceSlotValid(f.Index()))
        return;
    Device& d = *server_->devices[f.Index()];
    const bool lockedElsewhere = d.lockCount > 0 && d.lockHolder != peer;
    // Another process has held the device's commands for the whole lock
    // wait: it is using the module, and a request of this one would only wait
    // out its time-out behind it. Opens and closes keep their turn.
    if (lockedElsewhere && LockHeldLong(d) && f.Type() != kReqOpen && f.Type() != kReqClose) {
        AnswerRequest(d, peer, f.Type(), kLockedElsewhere);
        return;
    }
    // The device is busy while an operation runs, unless this is a command that may follow the
    // current one, or while another peer holds the lock. Either way the request waits in the
    // queue.
    const bool busy = (d.op != kOpIdle && !CommandMayFollow(d, f.Type())) || lockedElsewhere;
    if (busy) {
        // The queue holds at most one request per peer. A newer one takes over the old entry's
        // place, so it keeps that entry's turn.
        for (auto& q : d.queue) {
            if (q.peer == peer) {
                // Its caller has given up (one request per device at a time
                // per process): tell it so, and keep only the newer one.
                AnswerRequest(d, peer, q.frame.Type(), kRefused);
                // Only f.Length() bytes are copied over the queued frame.
                std::memcpy(q.frame.bytes.data(), f.bytes.data(), f.Length());
                return;
            }
        }
        d.queue.push_back({peer, f});
        // Arms or rearms the lock timer, so this request is refused once the other peer's hold
        // reaches the lock wait, even if nothing else happens on the loop.
        if (lockedElsewhere)
            RefuseBehindLongLocks();
        return;
    }
    RunRequest(d, peer, f);
}

// A negative lockWaitMs counts as 0, so any held lock is then long. Example: lockWaitMs 5000,
// lockSince 1000 and now 6000 give 5000 >= 5000, so the lock is long.
bool Driver::LockHeldLong(const Device& d) const {
    return d.lockCount > 0 &&
           uv_now(&loop_) - d.lockSince >= static_cast<std::uint64_t>(std::max(opt_.lockWaitMs, 0));
}

// Scans every device for requests waiting behind another peer's lock; opens and closes never wait
// this way. Where the hold is long, those requests are answered kLockedElsewhere, removed from the
// queue, and each refused peer gets one log line. Where it is not yet long, the time it comes of
// age counts toward the next timer run. The one-shot lock timer is then set for the earliest such
// time, or stopped when there is none, so each call fully replaces the previous schedule.
void Driver::RefuseBehindLongLocks() {
    if (server_ == nullptr)
        return;
    Server& sv = *server_;
    const std::uint64_t wait = static_cast<std::uint64_t>(std::max(opt_.lockWaitMs, 0));
    const std::uint64_t now = uv_now(&loop_);
    std::uint64_t next = 0;  // the earliest hold still to come of age; 0: none
    const auto waits = [](const Device& d, const Device::Queued& q) {
        return q.peer != d.lockHolder && q.frame.Type() != kReqOpen && q.frame.Type() != kReqClose;
    };
    for (auto& dp : sv.devices) {
        Device& d = *dp;
        if (d.lockCount == 0 || std::none_of(d.queue.begin(), d.queue.end(),
                                             [&](const Device::Queued& q) { return waits(d, q); }))
            continue;
        if (!LockHeldLong(d)) {
            // Example: lockSince 2000 with a 5000 ms wait is due at 7000. If another device is due
            // at 6000, next stays 6000.
            const std::uint64_t due = d.lockSince + wait;
            next = next == 0 ? due : std::min(next, due);
            continue;
        }
        // Collects each refused peer once, so a peer with several refused requests gets a single
        // message.
        std::vector<std::uint32_t> refused;
        for (auto it = d.queue.begin(); it != d.queue.end();) {
            if (!waits(d, *it)) {
                ++it;
                continue;
            }
            AnswerRequest(d, it->peer, it->frame.Type(), kLockedElsewhere);
            if (std::find(refused.begin(), refused.end(), it->peer) == refused.end())
                refused.push_back(it->peer);
            // erase returns the following element, so the loop stays valid while removing entries.
            it = d.queue.erase(it);
        }
        // Whole seconds are printed in seconds, otherwise milliseconds. For example, 5000 gives "5
        // s" and 2500 gives "2500 ms".
        const std::string held =
            wait % 1000 == 0 ? std::to_string(wait / 1000) + " s" : std::to_string(wait) + " ms";
        for (const std::uint32_t peer : refused)
            Tell(std::string("knet ") + opt_.family->code + ": device " + std::to_string(d.index) +
                 ": " + ProcessOf(d.lockHolder) + " has held its command lock for " + held +
                 "; the requests of " + ProcessOf(peer) +
                 " for it are refused (17) while it holds it");
    }
    // The lock timer is initialised on first use and then reused. Its data points at the driver,
    // for OnLockTimer.
    if (!sv.lockTimerInit) {
        uv_timer_init(&loop_, &sv.lockTimer);
        sv.lockTimer.data = this;
        sv.lockTimerInit = true;
    }
    if (next == 0)
        uv_timer_stop(&sv.lockTimer);
    else
        uv_timer_start(&sv.lockTimer, OnLockTimer, next > now ? next - now : 0, 0);
}

void Driver::OnLockTimer(uv_timer_t* t) {
    static_cast<Driver*>(t->data)->RefuseBehindLongLocks();
}

// Example: a second send-command arriving after the first one's block was written, with nothing
// queued, runs at once. Arriving before the write completes, or behind queued requests, it waits.
bool Driver::CommandMayFollow(const Device& d, std::uint8_t type) {
    // A written command block waits for its reply only to keep that reply
    // from the device's other operations. Another command block may go at
    // once: replies go to the command's owner either way, and a command the
    // module never answers (an upload chunk, a format) must not hold the
    // next one for the reply time-out. Queued requests keep their turn.
    const bool command =
        type == kReqSendCommand || type == kReqProcessCommand || type == kReqPassThrough;
    return command && d.op == kOpCommand && d.commandWritten && d.queue.empty();
}

// Every request except an open needs a ready device. The first switch handles requests that ignore
// the mode lock; those that fall through to the second switch are refused while ModeLocked holds.
void Driver::RunRequest(Device& d, std::uint32_t peer, const Frame& f) {
    const std::uint8_t type = f.Type();
    if (type != kReqOpen && d.state != kReady) {
        AnswerRequest(d, peer, type, kRefused);
        return;
    }
    const Family& fam = *opt_.family;
    // Records the request that AnswerResult answers when the operation ends. Setting op makes
    // later requests queue until EndOperation clears it.
    auto begin = [&](int op) {
        d.hasRequest = true;
        d.reqType = type;
        d.reqPeer = peer;
        d.op = op;
    };
    switch (type) {
        case kReqOpen: {
            // Only a closed device, or one left in a state at or above kForeignType, can be opened
            // again.
            if (d.state != kClosed && d.state < kForeignType) {
                AnswerRequest(d, peer, type, kRefused);
                // Only this process's own opens were counted (clients may not
                // send opens at all).
                if (peer == 1 && server_->state == 2 && --server_->users <= 0)
                    StopServing(false);
                return;
            }
            if (peer == 1) {
                // A device holds at most one user; a second count would never
                // be given back.
                if (d.userHeld && server_->state == 2)
                    --server_->users;
                d.userHeld = true;
            }
            // The open frame carries the 16-byte module address at the start of the payload, the
            // connect time-out in the word at 24 and the reply time-out in the word at 28. A reply
            // time-out of 0 becomes 10000 ms.
            std::memcpy(d.addr.bytes, f.Payload(), 16);
            d.connectMs = f.U32(24);
            d.replyMs = f.U32(28) == 0 ? 10000 : f.U32(28);
            // No begin here: DeviceOpen sets op itself, and ReadinessCheck or a failure path
            // answers the open.
            d.hasRequest = true;
            d.reqType = type;
            d.reqPeer = peer;
            DeviceOpen(d);
            return;
        }
        case kReqClose:
            // Clearing wasReady and setting closeRequested makes Teardown take its close branch:
            // the state becomes closed, the request is answered kOk and no reconnection is
            // scheduled.
            d.addr = SockAddr16{};
            d.wasReady = false;
            d.closeRequested = true;
            d.hasRequest = true;
            d.reqType = type;
            d.reqPeer = peer;
            DeviceClose(d);
            return;
        case kReqPutData: {
            // The settings block is answered at once without any module traffic. The merged block
            // is broadcast to every process before the caller is answered.
            AdcInfo caller;
            std::memcpy(&caller, f.Payload(), sizeof caller);
            // Checked again here: a client of another build may not have.
            if (const BlockCheck check = CheckDataBlock(d.info, caller, fam); check.result != 0) {
                Note(d, "refused a settings block of " + ProcessOf(peer) + ": " + check.why);
                AnswerRequest(d, peer, type, check.result);
                return;
            }
            // Whether the streams run, where they stand and how often they
            // restarted is the engine's to say: a block read before another
            // process's start or stop must not undo it, nor rewind the change
            // counter by which every process tells a restarted stream.
            const AdcInfo before = d.info;
            fam.mergeData(d.info, caller);
            d.info.StartADC = before.StartADC;
            d.info.StartDAC = before.StartDAC;
            d.info.Pointer = before.Pointer;
            d.info.Flag = before.Flag;
            d.info.PointerDAC = before.PointerDAC;
            d.info.Modify = before.Modify;
            BroadcastInfo(d);
            AnswerRequest(d, peer, type, kOk);
            return;
        }
        // The lock is counted, so the holder may take it again, and lockSince marks only the first
        // take. Example: two locks by one peer need two unlocks before another peer's requests
        // run.
        case kReqLock:
            if (d.lockCount == 0 || d.lockHolder == peer) {
                if (d.lockCount == 0)
                    d.lockSince = uv_now(&loop_);
                d.lockHolder = peer;
                ++d.lockCount;
                AnswerRequest(d, peer, type, kOk);
            } else {
                AnswerRequest(d, peer, type, kLockedElsewhere);
            }
            return;
        case kReqUnlock:
            // Only the holder may unlock; any other peer, or an unlock with no lock held, gets
            // kLockedElsewhere.
            if (d.lockCount > 0 && d.lockHolder == peer) {
                if (--d.lockCount == 0)
                    d.lockHolder = 0;
                AnswerRequest(d, peer, type, kOk);
                // The queue runs from a zero-delay timer, after the unlock has been answered and
                // this call stack has unwound.
                StartTimer(&d.queueTimer, 0, [](uv_timer_t* t) {
                    auto* dev = static_cast<Device*>(t->data);
                    dev->drv->RunQueue(*dev);
                });
            } else {
                AnswerRequest(d, peer, type, kLockedElsewhere);
            }
            return;
        case kReqSendCommand:
        case kReqProcessCommand:
        case kReqPassThrough:
            // Send and process commands pass even when the mode is locked; pass-through does not.
            if (type == kReqPassThrough && ModeLocked(d.info)) {
                AnswerRequest(d, peer, type, kRefused);
                return;
            }
            begin(kOpCommand);
            // Both flags start false for this command: whichever of the write completion and the
            // module's reply comes second ends the operation.
            d.commandWritten = d.commandReplied = false;
            std::memcpy(d.command.data(), f.Payload(), kCommandBlock);
            // The bytes after the client's command block are zeroed, so the block written to the
            // module carries nothing of an earlier one.
            std::memset(d.command.data() + kCommandBlock, 0, kCommandBlock);
            // commandOwner outlives the operation. Replies that arrive later, while the device is
            // idle, are still forwarded to it by OnCommandReply.
            d.commandOwner = peer;
            ConnWrite(d.conn[0], d.command.data());
            StartOpTimer(d, d.replyMs);
            return;
        default:
            break;
    }
    if (ModeLocked(d.info)) {
        AnswerRequest(d, peer, type, kRefused);
        return;
    }
    switch (type) {
        // A descriptor read is a configuration block with word 0 set to 0. The current time goes
        // with it, at a counter frequency of 10,000,000 ticks per second.
        case kReqGetInfo:
            begin(kOpDescriptor);
            d.info.CurrentCounter = FileTimeNow();
            d.info.CounterFrequency = 10000000;
            fam.makeConfig(d.info, 0, 0, d.command.data());
            Put16(d.command.data(), 0, 0);
            ConnWrite(d.conn[0], d.command.data());
            StartOpTimer(d, d.replyMs);
            return;
        case kReqPutInfo: {
            AdcInfo caller;
            std::memcpy(&caller, f.Payload(), sizeof caller);
            // takeSettings decides which of the caller's settings are taken. A nonzero result is
            // returned to the caller unchanged, and the device keeps its block.
            const int r = fam.takeSettings(d.info, caller);
            if (r != 0) {
                AnswerRequest(d, peer, type, r);
                return;
            }
            // A caller's Modify of 0xFFFF keeps the configure reply from bumping the change
            // counter.
            d.putInfoModify = caller.Modify;
            // While the ADC runs on a TypeDevice below 3, new settings are only broadcast and
            // answered; nothing is sent to the module.
            if (d.info.StartADC != 0 && d.info.TypeDevice < 3) {
                BroadcastInfo(d);
                AnswerRequest(d, peer, type, kOk);
                return;
            }
            begin(kOpConfigure);
            // The ADC word is 2 while the ADC runs, otherwise 0.
            StartOperation(d, kOpConfigure, d.info.StartADC != 0 ? 2 : 0, 0);
            return;
        }
        case kReqStart:
            // The word at 8 selects the stream: 0 is the ADC, anything else the DAC.
            if (f.U32(8) == 0) {
                begin(kOpAdcStart);
                // Resets the stream state and publishes a zero position in the ring header, so no
                // reader keeps a position from before the restart.
                d.adc = AdcStreamState{};
                d.info.Pointer = 0;
                d.info.Flag = 0;
                d.info.StartADC = 1;
                d.rings[kAdc].Publish(RingPosition{});
                d.positionDirty = false;
                BroadcastAdcPosition(d);
                // ADC reading stops and the partial batch is dropped until the start reply, which
                // resumes reading with BlocksADC blocks per read. The DAC word is 1 only if the
                // DAC already runs, so it keeps running.
                ConnStopReading(d.conn[1]);
                d.conn[1].blocksPerRead = 1;
                d.conn[1].collected = 0;
                StartOperation(d, kOpAdcStart, 1, d.info.StartDAC != 0 ? 1 : 0);
            } else {
                begin(kOpDacStart);
                d.dacPos = 0;
                d.dacCounter = 0;
                d.stageIndex = d.stageCount = 0;
                d.info.PointerDAC = 0;
                BroadcastDacPosition(d);
                StartOperation(d, kOpDacStart, 0, 1);
            }
            return;
        case kReqStop:
            // A shared module stops for every process that uses it: the
            // others see it in the block, the serving process's log says who.
            // A process that stops a stream nobody else uses is told nothing.
            if ((f.U32(8) == 0 ? d.info.StartADC != 0 : d.info.StartDAC != 0) &&
                OthersUse(d, peer, f.U32(8) != 0))
                Note(d, ProcessOf(peer) + " stops its " + (f.U32(8) == 0 ? "ADC" : "DAC") +
                            " stream for every process that uses it");
            // Stopping the ADC also clears StartDAC, so both streams stop. The ADC connection
            // keeps reading one block at a time, which lets OnAdcBatch see the drain end.
            if (f.U32(8) == 0) {
                begin(kOpAdcStop);
                d.info.StartADC = 0;
                d.info.StartDAC = 0;
                ConnRead(d.conn[1], 1);
                StartOperation(d, kOpAdcStop, 0xFFFF, 0xFFFF);
            } else {
                begin(kOpDacStop);
                d.info.StartDAC = 0;
                StartOperation(d, kOpDacStop, 0, 0xFFFF);
            }
            return;
        case kReqDigInput:
        case kReqDigOutput:
        case kReqDigOutEnable: {
            begin(type == kReqDigInput ? kOpDigInput
                                       : (type == kReqDigOutput ? kOpDigOutput : kOpDigOutEnable));
            // Word 0 selects the digital operation: 1 reads the inputs, 2 writes the outputs from
            // the value at 220, and 3 writes the output enable at 316. The reply is read back from
            // 216, 220 or 316.
            std::memset(d.command.data(), 0, kModuleBlock);
            if (type == kReqDigInput) {
                Put16(d.command.data(), 0, 1);
            } else if (type == kReqDigOutput) {
                Put16(d.command.data(), 0, 2);
                Put32(d.command.data(), 220, f.U32(8));
            } else {
                Put16(d.command.data(), 0, 3);
                Put32(d.command.data(), 316, f.U32(8));
            }
            ConnWrite(d.conn[0], d.command.data());
            StartOpTimer(d, d.replyMs);
            return;
        }
        default:
            AnswerRequest(d, peer, type, kRefused);
            return;
    }
}

// Sets op before writing, so a reply or a timer that follows the write finds the operation already
// in place.
void Driver::StartOperation(Device& d, int op, std::uint16_t adcWord, std::uint16_t dacWord) {
    d.op = op;
    opt_.family->makeConfig(d.info, adcWord, dacWord, d.command.data());
    ConnWrite(d.conn[0], d.command.data());
    StartOpTimer(d, d.replyMs);
}

// A single op timer serves every operation. Starting it again replaces any earlier deadline, and
// OnOpTimer decides what its expiry means for the current op.
void Driver::StartOpTimer(Device& d, std::uint64_t ms) {
    StartTimer(&d.opTimer, ms, [](uv_timer_t* t) {
        auto* dev = static_cast<Device*>(t->data);
        dev->drv->OnOpTimer(*dev);
    });
}

// Runs queued requests in order while the device is idle and not closing. Under a lock, only the
// holder's requests run, oldest first, and the rest stay in the queue. A request that starts an
// operation ends the loop. One answered at once, such as a lock or a refusal, lets the next one
// run.
void Driver::RunQueue(Device& d) {
    while (d.op == kOpIdle && !d.closing && !d.queue.empty()) {
        auto it = d.queue.begin();
        if (d.lockCount > 0) {
            it = std::find_if(d.queue.begin(), d.queue.end(),
                              [&](const Device::Queued& q) { return q.peer == d.lockHolder; });
            if (it == d.queue.end())
                return;
        }
        Device::Queued q = std::move(*it);
        d.queue.erase(it);
        RunRequest(d, q.peer, q.frame);
    }
    // A lock that passed to another peer: the requests left behind it wait
    // for it at most the lock wait.
    if (d.lockCount > 0 && !d.queue.empty())
        RefuseBehindLongLocks();
}

void Driver::AnswerRequest(Device& d, std::uint32_t peer, std::uint8_t type, std::int32_t result) {
    // Nothing is sent for a receive-command type or for peer 0, which stands for no peer
    // (commandOwner and lockHolder are cleared to 0).
    if (type == kReqReceiveCommand || peer == 0)
        return;
    Frame f;
    if (IsDigitalType(type)) {
        // Digital answers carry the enable, input and output words only on success, and zeros
        // otherwise.
        const bool ok = result == kOk;
        MakeDigital(f, type, d.index, static_cast<std::uint32_t>(result),
                    ok ? d.info.DigitalOutEnable : 0, ok ? d.info.DigitalInput : 0,
                    ok ? d.info.DigitalOutput : 0);
    } else {
        MakeResult(f, type, d.index, static_cast<std::uint32_t>(result));
    }
    SendToPeer(peer, f);
}

// Answers the recorded request at most once. hasRequest is cleared first, so later calls, such as
// failAll's after a close, do nothing.
void Driver::AnswerResult(Device& d, std::int32_t result) {
    if (!d.hasRequest)
        return;
    d.hasRequest = false;
    // Commands that want the module's reply are answered by that reply.
    if (result == kOk && (d.reqType == kReqProcessCommand || d.reqType == kReqPassThrough))
        return;
    AnswerRequest(d, d.reqPeer, d.reqType, result);
}

// The queue runs from a zero-delay timer, so the answer goes out and the caller's remaining steps
// finish before the next request starts.
void Driver::EndOperation(Device& d, std::int32_t result) {
    uv_timer_stop(&d.opTimer);
    d.op = kOpIdle;
    AnswerResult(d, result);
    StartTimer(&d.queueTimer, 0, [](uv_timer_t* t) {
        auto* dev = static_cast<Device*>(t->data);
        dev->drv->RunQueue(*dev);
    });
}

// ---------------------------------------------------------------- broadcasts

void Driver::SetState(Device& d, std::int32_t state) {
    // Every state change is broadcast together with the device's address.
    d.state = state;
    Frame f;
    MakeState(f, d.index, state, d.addr);
    Broadcast(f);
}

void Driver::BroadcastInfo(Device& d) {
    Frame f;
    MakeInfo(f, kMsgInfo, kFromServer, d.index, d.info);
    Broadcast(f);
}

void Driver::BroadcastAdcPosition(Device& d) {
    Frame f;
    MakeAdcPosition(f, d.index, d.info.Pointer, d.info.Flag);
    Broadcast(f);
}

// The ring header is updated on every batch, so readers of the ring see each position. The frame
// is also passed to HandleAnswer at once. Peers get the position only through the position timer,
// at most every kPositionRoundMs, and positionDirty marks a device that still owes them a frame.
void Driver::PublishAdcPosition(Device& d) {
    RingPosition pos;
    pos.pointer = d.adc.pointer;
    pos.laps = d.adc.pointerLaps;
    pos.flag = d.adc.flag;
    d.rings[kAdc].Publish(pos);
    Frame f;
    MakeAdcPosition(f, d.index, d.info.Pointer, d.info.Flag);
    HandleAnswer(f);
    if (server_ == nullptr || server_->peers.empty())
        return;
    d.positionDirty = true;
    Server& sv = *server_;
    if (!sv.positionTimerInit) {
        uv_timer_init(&loop_, &sv.positionTimer);
        sv.positionTimer.data = this;
        sv.positionTimerInit = true;
    }
    // The repeating timer is started only when it is not already running, and it stops itself once
    // nothing is owed.
    if (!sv.positionTimerOn) {
        sv.positionTimerOn = true;
        uv_timer_start(&sv.positionTimer, OnPositionTimer, kPositionRoundMs, kPositionRoundMs);
    }
}

// Sends each dirty device's current position to every peer that is not closing, but only while the
// server state is 2. When no device still owes a frame, or the server is no longer in state 2, the
// timer stops and the next PublishAdcPosition starts it again.
void Driver::OnPositionTimer(uv_timer_t* t) {
    auto* self = static_cast<Driver*>(t->data);
    Server* sv = self->server_.get();
    bool owed = false;
    if (sv != nullptr && sv->state == 2) {
        std::vector<Peer*> targets;
        for (auto& p : sv->peers)
            if (!p->closing)
                targets.push_back(p.get());
        for (auto& dp : sv->devices) {
            Device& d = *dp;
            if (!d.positionDirty)
                continue;
            d.positionDirty = false;
            Frame f;
            MakeAdcPosition(f, d.index, d.info.Pointer, d.info.Flag);
            for (Peer* p : targets) {
                auto* stream = reinterpret_cast<uv_stream_t*>(&p->pipe);
                if (p->closing)
                    continue;
                // A client still reading earlier frames gets the newest
                // position in a later round instead of a queue of old ones.
                if (uv_stream_get_write_queue_size(stream) > 0) {
                    d.positionDirty = true;
                    continue;
                }
                self->WriteFrame(stream, f, p);
            }
            // A device skipped for any backlogged peer stays dirty and keeps the timer running.
            owed = owed || d.positionDirty;
        }
    }
    if (!owed && sv != nullptr) {
        uv_timer_stop(t);
        sv->positionTimerOn = false;
    }
}

// Gives back the device's single user count. When the last user of a serving process (state 2)
// goes, serving stops.
void Driver::ReleaseUser(Device& d) {
    if (!d.userHeld)
        return;
    d.userHeld = false;
    if (server_->state == 2 && --server_->users <= 0)
        StopServing(false);
}

void Driver::BroadcastDacPosition(Device& d) {
    Frame f;
    MakeDacPosition(f, d.index, d.info.PointerDAC);
    Broadcast(f);
}

// ---------------------------------------------------------------- open and close

void Driver::DeviceOpen(Device& d) {
    // The timers are initialised once, on the first open, and are only stopped after that; each
    // connection's write timer points at its connection.
    if (!d.handlesReady) {
        uv_timer_t* timers[4] = {&d.connectTimer, &d.keepAlive, &d.queueTimer, &d.opTimer};
        InitHandles(&loop_, this, &d, timers);
        for (auto& c : d.conn) {
            uv_timer_init(&loop_, &c.writeTimer);
            c.writeTimer.data = &c;
        }
        d.handlesReady = true;
    }
    const Family& fam = *opt_.family;
    std::string why;
    // Both rings must map. On any failure both are released and the open is refused, and the user
    // this open counted is given back.
    const bool mapped =
        d.rings[kAdc].Map(names_.AdcRing(fam.code, d.index), fam.adcRing, names_.ringGuard, &why) &&
        d.rings[kDac].Map(names_.DacRing(fam.code, d.index), fam.dacRing, names_.ringGuard, &why);
    if (!mapped) {
        Note(d, "cannot be opened: " + why);
        d.rings[kAdc].Release();
        d.rings[kDac].Release();
        AnswerResult(d, kRefused);
        ReleaseUser(d);
        return;
    }
    // The staging areas hold 64 module blocks, which is the upper bound of the BlocksADC and
    // BlocksDAC clamps.
    if (d.adcArea.empty())
        d.adcArea.assign(64 * kModuleBlock, 0);
    if (d.dacStage.empty())
        d.dacStage.assign(64 * kModuleBlock, 0);
    d.closing = false;
    d.phase = 0;
    d.op = kOpIdle;
    // Gives the whole connect sequence connectMs plus 100 ms; for example, 3000 gives 3100. A
    // device still connecting then is closed. This same timer, rearmed by Teardown, retries a lost
    // device.
    StartTimer(&d.connectTimer, std::uint64_t{d.connectMs} + 100, [](uv_timer_t* t) {
        auto* dev = static_cast<Device*>(t->data);
        Driver* self = dev->drv;
        if (dev->state == kConnecting || dev->state == kConnected)
            self->DeviceClose(*dev);
        else if (dev->state == kLost && !dev->closing)
            self->DeviceOpen(*dev);
    });
    SetState(d, kConnecting);
    // Only the command connection is started here; each connection, once connected, starts the
    // next one in ConnTcpConnected.
    ConnStart(d.conn[0], d.addr.Port());
}

void Driver::DeviceClose(Device& d) {
    // closing keeps RunQueue and the reconnect callbacks from starting anything while the
    // connections close.
    d.closing = true;
    if (d.handlesReady) {
        uv_timer_stop(&d.connectTimer);
        uv_timer_stop(&d.keepAlive);
        uv_timer_stop(&d.queueTimer);
        uv_timer_stop(&d.opTimer);
    }
    for (auto& c : d.conn)
        ConnClose(c);
    // With no TCP handle open, teardown runs now. Otherwise OnConnClosed runs it when the last
    // handle's close completes.
    if (d.openHandles == 0)
        Teardown(d);
}

// Resets the state of the open, then takes one of four paths. A requested close sets the state to
// closed, answers kOk, fails the queue and releases the user. A foreign-type device keeps its
// state and fails everything. A device that had been ready becomes lost, fails everything, keeps
// its user and retries after reconnectMs while serving. An open that never got ready becomes
// closed and releases its user.
void Driver::Teardown(Device& d) {
    d.closing = false;
    d.rings[kAdc].Release();
    d.rings[kDac].Release();
    d.phase = 0;
    d.op = kOpIdle;
    d.commandOwner = 0;
    d.lockCount = 0;
    d.lockHolder = 0;
    d.info.StartADC = 0;
    d.info.StartDAC = 0;
    auto failAll = [&] {
        AnswerResult(d, kRefused);
        // The queue is moved out before the answers go out, so the loop works on a list nothing
        // else changes.
        auto queue = std::move(d.queue);
        d.queue.clear();
        for (auto& q : queue)
            AnswerRequest(d, q.peer, q.frame.Type(), kRefused);
    };
    auto releaseUser = [&] { ReleaseUser(d); };
    // Only these three states are overwritten, so a lost or foreign-type state set earlier stays
    // visible.
    const bool changeable = d.state == kReady || d.state == kConnecting || d.state == kConnected;
    if (d.closeRequested) {
        d.closeRequested = false;
        d.connectMs = d.replyMs = 0;
        SetState(d, kClosed);
        AnswerResult(d, kOk);
        failAll();
        releaseUser();
    } else if (d.state >= kForeignType) {
        failAll();
        d.connectMs = d.replyMs = 0;
    } else if (d.wasReady) {
        if (changeable)
            SetState(d, kLost);
        failAll();
        if (server_->state == 2)
            StartTimer(&d.connectTimer, static_cast<std::uint64_t>(opt_.reconnectMs),
                       [](uv_timer_t* t) {
                           auto* dev = static_cast<Device*>(t->data);
                           if (dev->state == kLost && !dev->closing)
                               dev->drv->DeviceOpen(*dev);
                       });
    } else {
        d.connectMs = d.replyMs = 0;
        if (changeable)
            SetState(d, kClosed);
        failAll();
        if (changeable)
            releaseUser();
    }
}

void Driver::ReadinessCheck(Device& d) {
    // A device becomes ready only after the open handshake (phase 0 again) with all three
    // connections in state 5. The last one to get there triggers it.
    if (d.state != kConnected || d.phase != 0)
        return;
    for (auto& c : d.conn)
        if (c.state != 5)
            return;
    uv_timer_stop(&d.connectTimer);
    // The block goes out first: whoever sees the device ready (after a
    // reconnection too) reads its current block, not the one before the loss.
    BroadcastInfo(d);
    SetState(d, kReady);
    d.wasReady = true;
    d.op = kOpIdle;
    // OnKeepAlive is called here to arm the keep-alive timer before the queue runs.
    OnKeepAlive(d);  // arms the keep-alive
    if (d.hasRequest && d.reqType == kReqOpen)
        AnswerResult(d, kOk);
    StartTimer(&d.queueTimer, 0, [](uv_timer_t* t) {
        auto* dev = static_cast<Device*>(t->data);
        dev->drv->RunQueue(*dev);
    });
}

// Each call restarts the keep-alive at twice replyMs; for example, 10000 ms gives 20 s. Every
// module reply calls it, so it fires only after that much silence. It then reads the descriptor
// with no request recorded, so nobody is answered, and the reply is broadcast. A busy or
// mode-locked device just rearms it. An unanswered read ends in OnOpTimer's default branch, which
// closes the device.
void Driver::OnKeepAlive(Device& d) {
    auto arm = [&] {
        StartTimer(&d.keepAlive, std::uint64_t{d.replyMs} * 2, [](uv_timer_t* t) {
            auto* dev = static_cast<Device*>(t->data);
            Driver* self = dev->drv;
            if (dev->state != kReady)
                return;
            if (dev->op != kOpIdle || ModeLocked(dev->info)) {
                self->OnKeepAlive(*dev);
                return;
            }
            dev->op = kOpDescriptor;
            dev->hasRequest = false;
            dev->info.CurrentCounter = FileTimeNow();
            dev->info.CounterFrequency = 10000000;
            self->opt_.family->makeConfig(dev->info, 0, 0, dev->command.data());
            Put16(dev->command.data(), 0, 0);
            self->ConnWrite(dev->conn[0], dev->command.data());
            self->StartOpTimer(*dev, dev->replyMs);
        });
    };
    arm();
}

void Driver::EndStop(Device& d) {
    // The change counter tells every process the stream state changed. The DAC position and
    // staging restart from zero, so the next start reads the ring from its beginning.
    ++d.info.Modify;
    d.dacPos = 0;
    d.dacCounter = 0;
    d.stageIndex = d.stageCount = 0;
    d.info.PointerDAC = 0;
    BroadcastInfo(d);
    EndOperation(d, kOk);
}

// Runs when the op timer expires. OnAdcBatch and OnDacRequest also call it directly to end a drain
// early.
void Driver::OnOpTimer(Device& d) {
    switch (d.op) {
        case kOpAdcDrain:
            // After the ADC has drained, a second configuration block with zero words is sent, and
            // its reply finishes the stop in kOpAdcStop2.
            d.op = kOpAdcStop2;
            opt_.family->makeConfig(d.info, 0, 0, d.command.data());
            ConnWrite(d.conn[0], d.command.data());
            StartOpTimer(d, d.replyMs);
            return;
        case kOpDacDrain:
            EndStop(d);
            return;
        case kOpCommand:
            // Not written: refused. Written but never answered: the device
            // is free again; the request itself was answered already.
            EndOperation(d, d.commandWritten ? kOk : kRefused);
            return;
        case kOpIdle:
            return;
        default:
            // A module that keeps its connections but never answers would
            // hold every later request: treat the silence as a loss.
            DeviceClose(d);
            return;
    }
}

// ---------------------------------------------------------------- module replies

void Driver::OnCommandReply(Device& d, const std::uint8_t* block) {
    const Family& fam = *opt_.family;
    const std::uint16_t status = Get16(block, 0);
    if (d.phase == 1) {
        if (status != 0) {
            DeviceClose(d);
            return;
        }
        // Single-channel defaults, set before the reply is applied, in case the descriptor leaves
        // the channel counts unset.
        d.info.Channel = 1;
        d.info.QuantityChannelADCWork = 1;
        d.info.QuantityChannelDACWork = 1;
        d.info.ChannelDAC = 1;
        fam.applyReply(d.info, block);
        const int foreign = fam.buildFromDescriptor(d.info, block);
        if (foreign != 0) {
            // A nonzero result from buildFromDescriptor becomes the published device state, and
            // the open is refused.
            SetState(d, foreign);
            AnswerResult(d, kRefused);
            // A refused open holds no user.
            if (d.userHeld && server_->state == 2)
                --server_->users;
            d.userHeld = false;
            DeviceClose(d);
            if (server_->state == 2 && server_->users <= 0)
                StopServing(false);
            return;
        }
        // Phase 2 sends the configuration built from the descriptor; the device is ready only
        // after the module accepts it.
        d.phase = 2;
        fam.makeConfig(d.info, 0, 0, d.command.data());
        ConnWrite(d.conn[0], d.command.data());
        return;
    }
    if (d.phase == 2) {
        if (status != 0) {
            DeviceClose(d);
            return;
        }
        fam.applyReply(d.info, block);
        d.phase = 0;
        ++d.info.Modify;
        ReadinessCheck(d);
        return;
    }
    if (d.state != kReady)
        return;
    // Any reply from a ready module counts as life and pushes the keep-alive back.
    OnKeepAlive(d);
    const int op = d.op;
    if (op == kOpIdle || op == kOpCommand) {
        // Raw replies in idle or command state go to the last command's owner, whatever their
        // status.
        if (d.commandOwner != 0) {
            Frame f;
            MakeBlock(f, kReqReceiveCommand, kFromServer, d.index, block);
            SendToPeer(d.commandOwner, f);
        }
        if (op == kOpCommand) {
            d.commandReplied = true;
            // The operation ends only once both the write completion and the reply have arrived,
            // in whichever order; OnConnWritten handles the other order.
            if (d.commandWritten)
                EndOperation(d, kOk);
        }
        return;
    }
    // Replies during a drain are ignored; the drain ends by timer or by a zero block.
    if (op == kOpAdcDrain || op == kOpDacDrain)
        return;
    if (status != 0) {
        EndOperation(d, kDeviceStatus);
        return;
    }
    switch (op) {
        case kOpDescriptor:
            fam.applyReply(d.info, block);
            BroadcastInfo(d);
            EndOperation(d, kOk);
            return;
        case kOpConfigure:
            fam.applyReply(d.info, block);
            if (d.putInfoModify != 0xFFFF)
                ++d.info.Modify;
            BroadcastInfo(d);
            EndOperation(d, kOk);
            return;
        case kOpAdcStart: {
            ++d.info.Modify;
            BroadcastInfo(d);
            // For example, a BlocksADC of 0 gives 1 block per read and 100 gives 64, so a read
            // never runs past adcArea.
            const std::uint16_t blocks = std::clamp<std::uint16_t>(d.info.BlocksADC, 1, 64);
            ConnRead(d.conn[1], blocks);
            EndOperation(d, kOk);
            return;
        }
        case kOpDacStart:
            ++d.info.Modify;
            d.info.StartDAC = 1;
            BroadcastInfo(d);
            SendDacBlock(d);
            EndOperation(d, kOk);
            return;
        case kOpAdcStop:
            d.op = kOpAdcDrain;
            // The stop reply starts the drain, which lasts at most drainMs.
            StartOpTimer(d, static_cast<std::uint64_t>(opt_.drainMs));
            return;
        case kOpAdcStop2:
            ConnStopReading(d.conn[1]);
            EndStop(d);
            return;
        case kOpDacStop:
            d.op = kOpDacDrain;
            StartOpTimer(d, static_cast<std::uint64_t>(opt_.drainMs));
            return;
        case kOpDigInput:
            d.info.DigitalInput = Get32(block, 216);
            BroadcastInfo(d);
            EndOperation(d, kOk);
            return;
        case kOpDigOutput:
            d.info.DigitalOutput = Get32(block, 220);
            BroadcastInfo(d);
            EndOperation(d, kOk);
            return;
        case kOpDigOutEnable:
            d.info.DigitalOutEnable = Get32(block, 316);
            BroadcastInfo(d);
            EndOperation(d, kOk);
            return;
        default:
            return;
    }
}

// While the ADC is not running, batches matter only during a drain: a batch in which AnyZeroBlock
// finds a block ends the drain early. Otherwise TakeAdcBatch copies the batch into the ADC ring. A
// resync bumps the change counter and broadcasts the block without publishing a position. A
// publish mirrors the stream position into the block and the ring header.
void Driver::OnAdcBatch(Device& d, std::size_t blocks) {
    const std::uint8_t* area = d.adcArea.data();
    if (d.info.StartADC != 1) {
        if (d.op == kOpAdcDrain && AnyZeroBlock(area, blocks)) {
            ConnStopReading(d.conn[1]);
            d.conn[1].blocksPerRead = 1;
            uv_timer_stop(&d.opTimer);
            OnOpTimer(d);
        }
        return;
    }
    const Family& fam = *opt_.family;
    const AdcBatchResult r =
        TakeAdcBatch(d.adc, area, blocks, d.rings[kAdc].Data(), d.rings[kAdc].Size(),
                     d.info.SamplesPerBlockADC, fam.counterFlag, fam.adcBlocks);
    if (r.resync) {
        ++d.info.Modify;
        BroadcastInfo(d);
        return;
    }
    if (r.publish) {
        d.info.Pointer = d.adc.pointer;
        d.info.Flag = d.adc.flag;
        PublishAdcPosition(d);
    }
}

void Driver::OnDacRequest(Device& d) {
    // Each block read on the DAC connection asks for the next block. After a DAC stop, such a
    // request instead ends the drain.
    if (d.info.StartDAC == 1) {
        SendDacBlock(d);
    } else if (d.op == kOpDacDrain) {
        uv_timer_stop(&d.opTimer);
        OnOpTimer(d);
    }
}

// Stages BlocksDAC blocks (clamped to 1..64) from the DAC ring in one pass, then sends one staged
// block per request; each block holds at most 512 samples. The ring position wraps modulo the ring
// size, and PointerDAC is broadcast once per staging. Example: BlocksDAC 8 gives eight sends per
// ring read and position broadcast.
void Driver::SendDacBlock(Device& d) {
    const SharedRing& ring = d.rings[kDac];
    if (ring.Data() == nullptr)
        return;
    const std::uint32_t spb = std::min<std::uint32_t>(d.info.SamplesPerBlockDAC, 512);
    if (d.stageIndex >= d.stageCount) {
        d.stageCount = std::clamp<std::uint32_t>(d.info.BlocksDAC, 1, 64);
        for (std::uint32_t b = 0; b < d.stageCount; ++b) {
            d.dacPos = CopyFromRing(ring.Data(), ring.Size(), d.dacPos % ring.Size(),
                                    d.dacStage.data() + std::size_t{b} * kModuleBlock, spb);
            ++d.dacCounter;
        }
        d.info.PointerDAC = d.dacPos;
        BroadcastDacPosition(d);
        d.stageIndex = 0;
    }
    Conn& c = d.conn[2];
    std::memcpy(c.send.data(), d.dacStage.data() + std::size_t{d.stageIndex} * kModuleBlock,
                kModuleBlock);
    ++d.stageIndex;
    // A block is written only while the connection is ready and fewer than two writes are pending.
    if (c.state == 5 && c.pendingWrites < 2)
        ConnWrite(c, c.send.data());
}

// ---------------------------------------------------------------- connections

void Driver::ConnStart(Conn& c, std::uint16_t port) {
    // Connection states: 1 connecting, 3 reading the 4-byte greeting length, 4 skipping the
    // greeting, 5 ready, 2 closing and 0 closed. openHandles counts each TCP handle from its init
    // until its close callback.
    Device& d = *c.dev;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, d.addr.Address(), 4);
    sa.sin_port = htons(port);
    uv_tcp_init(&loop_, &c.tcp);
    c.tcp.data = &c;
    ++d.openHandles;
    c.state = 1;
    c.reading = false;
    c.collected = 0;
    c.lengthGot = 0;
    c.greeting = c.greetingGot = 0;
    c.blocksPerRead = 1;
    c.connectReq.data = &c;
    // A connect that fails to start closes the whole device.
    if (uv_tcp_connect(&c.connectReq, &c.tcp, reinterpret_cast<const sockaddr*>(&sa),
                       OnConnConnect) != 0)
        DeviceClose(d);
}

void Driver::OnConnConnect(uv_connect_t* req, int status) {
    auto* c = static_cast<Conn*>(req->data);
    // Cancelled connects and connections that have since left state 1 (closed meanwhile) are
    // ignored.
    if (status == UV_ECANCELED || c->state != 1)
        return;
    Device& d = *c->dev;
    Driver* self = d.drv;
    if (status != 0) {
        self->DeviceClose(d);
        return;
    }
    self->ConnTcpConnected(*c);
}

void Driver::ConnTcpConnected(Conn& c) {
    Device& d = *c.dev;
    const Family& fam = *opt_.family;
    c.state = 3;
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c.tcp), OnConnAlloc, OnConnRead);
    c.reading = true;
    const std::uint32_t base = d.addr.Port();
    // The connections start in a chain: the command connection starts the ADC connection at the
    // base port plus adcPortOffset, and that one starts the DAC connection at the base port plus
    // dacPortOffset. Example: base 5000 with offset 1 gives 5001. A sum above 0xFFFF closes the
    // device.
    if (c.kind == 0 || c.kind == 1) {
        const std::uint32_t port = base + (c.kind == 0 ? fam.adcPortOffset : fam.dacPortOffset);
        if (port > 0xFFFF) {
            DeviceClose(d);
            return;
        }
        ConnStart(d.conn[c.kind + 1], static_cast<std::uint16_t>(port));
    }
}

// Buffers point straight into the target of the current state, and each one ends where that
// state's data ends, so one read never crosses into the next phase.
void Driver::OnConnAlloc(uv_handle_t* h, std::size_t, uv_buf_t* buf) {
    auto* c = static_cast<Conn*>(h->data);
    Device& d = *c->dev;
    switch (c->state) {
        case 3:
            // Example: with 1 of the 4 length bytes received, the buffer is the remaining 3 bytes.
            buf->base = reinterpret_cast<char*>(c->lengthBytes + c->lengthGot);
            buf->len = 4 - c->lengthGot;
            return;
        case 4:
            buf->base = reinterpret_cast<char*>(c->discard);
            buf->len = std::min<std::size_t>(sizeof c->discard, c->greeting - c->greetingGot);
            return;
        case 5: {
            std::uint8_t* area = c->kind == 0   ? d.reply.data()
                                 : c->kind == 1 ? d.adcArea.data()
                                                : d.dacRequest.data();
            // Reads land directly in the device area, up to the end of the current batch of
            // blocksPerRead blocks.
            const std::size_t want = std::size_t{c->blocksPerRead} * kModuleBlock;
            buf->base = reinterpret_cast<char*>(area + c->collected);
            buf->len = want - c->collected;
            return;
        }
        default:
            buf->base = reinterpret_cast<char*>(c->discard);
            buf->len = sizeof c->discard;
            return;
    }
}

void Driver::OnConnRead(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
    auto* c = static_cast<Conn*>(s->data);
    Device& d = *c->dev;
    Driver* self = d.drv;
    if (c->state == 0 || c->state == 2)
        return;
    // Any read error, including end of stream, closes the whole device.
    if (n < 0) {
        self->DeviceClose(d);
        return;
    }
    if (n == 0)
        return;
    switch (c->state) {
        case 3:
            c->lengthGot += static_cast<std::size_t>(n);
            if (c->lengthGot < 4)
                return;
            c->greeting = Get32(c->lengthBytes, 0);
            // A greeting longer than 2048 bytes closes the device. An empty greeting makes the
            // connection ready at once.
            if (c->greeting > 2048) {
                self->DeviceClose(d);
                return;
            }
            if (c->greeting == 0)
                self->ConnReady(*c);
            else
                c->state = 4;
            return;
        case 4:
            c->greetingGot += static_cast<std::uint32_t>(n);
            if (c->greetingGot >= c->greeting)
                self->ConnReady(*c);
            return;
        case 5: {
            c->collected += static_cast<std::size_t>(n);
            const std::size_t want = std::size_t{c->blocksPerRead} * kModuleBlock;
            if (c->collected < want)
                return;
            // collected is reset before the handler runs, so the handler can change blocksPerRead
            // through ConnRead.
            c->collected = 0;
            if (c->kind == 0)
                self->OnCommandReply(d, d.reply.data());
            else if (c->kind == 1)
                self->OnAdcBatch(d, c->blocksPerRead);
            else
                self->OnDacRequest(d);
            return;
        }
        default:
            return;
    }
}

// Reading stops when a connection becomes ready, and each kind resumes only as needed. The command
// connection starts the open handshake (phase 1) with a descriptor read and one-block reads. The
// DAC connection reads one block at a time. The ADC connection stays stopped until an ADC start.
void Driver::ConnReady(Conn& c) {
    Device& d = *c.dev;
    c.state = 5;
    ConnStopReading(c);
    if (c.kind == 0) {
        if (d.state != kConnected)
            SetState(d, kConnected);
        d.phase = 1;
        d.info.CurrentCounter = FileTimeNow();
        d.info.CounterFrequency = 10000000;
        Put16(d.command.data(), 0, 0);
        ConnWrite(c, d.command.data());
        ConnRead(c, 1);
        return;
    }
    if (d.state != kConnected)
        SetState(d, kConnected);
    if (c.kind == 2)
        ConnRead(c, 1);
    ReadinessCheck(d);
}

void Driver::ConnRead(Conn& c, std::uint32_t blocksPerRead) {
    if (c.state != 5)
        return;
    // Changing the batch size keeps a partial block only when the data already collected would
    // fill the new batch. Example: 3.5 blocks collected when switching from 4 to 1 moves the half
    // block to the front. A smaller amount stays in place and counts toward the new batch.
    if (blocksPerRead != c.blocksPerRead) {
        c.blocksPerRead = blocksPerRead;
        if (c.collected >= std::size_t{blocksPerRead} * kModuleBlock) {
            // Keep the block boundary: only the partial block survives.
            Device& d = *c.dev;
            std::uint8_t* area = c.kind == 0   ? d.reply.data()
                                 : c.kind == 1 ? d.adcArea.data()
                                               : d.dacRequest.data();
            const std::size_t rem = c.collected % kModuleBlock;
            std::memmove(area, area + c.collected - rem, rem);
            c.collected = rem;
        }
    }
    if (!c.reading) {
        uv_read_start(reinterpret_cast<uv_stream_t*>(&c.tcp), OnConnAlloc, OnConnRead);
        c.reading = true;
    }
}

void Driver::ConnStopReading(Conn& c) {
    // uv_read_stop is called only in the states where reading was started.
    if (c.reading && (c.state == 5 || c.state == 3 || c.state == 4))
        uv_read_stop(reinterpret_cast<uv_stream_t*>(&c.tcp));
    c.reading = false;
}

// The block is copied into a free write slot, so the caller may reuse its buffer at once. With no
// free slot, or the connection not ready, the whole device closes. Each write restarts the
// connection's write timer, at replyMs or 10000 ms when that is 0.
void Driver::ConnWrite(Conn& c, const std::uint8_t* data) {
    Device& d = *c.dev;
    Conn::Write* w = nullptr;
    for (auto& slot : c.writes)
        if (!slot.busy && w == nullptr)
            w = &slot;
    if (c.state != 5 || w == nullptr) {
        DeviceClose(d);
        return;
    }
    std::memcpy(w->data.data(), data, kModuleBlock);
    w->busy = true;
    w->req.data = &c;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(w->data.data()), kModuleBlock);
    if (uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&c.tcp), &buf, 1, OnConnWritten) != 0) {
        w->busy = false;
        DeviceClose(d);
        return;
    }
    ++c.pendingWrites;
    uv_timer_start(&c.writeTimer, OnConnWriteTimeout, d.replyMs == 0 ? 10000 : d.replyMs, 0);
}

void Driver::OnConnWritten(uv_write_t* req, int status) {
    auto* c = static_cast<Conn*>(req->data);
    // The cast relies on req being the first member of Conn::Write. The slot is freed before the
    // cancel check, so the slots of a closed connection are freed too.
    reinterpret_cast<Conn::Write*>(req)->busy = false;
    --c->pendingWrites;
    Device& d = *c->dev;
    Driver* self = d.drv;
    if (status == UV_ECANCELED || c->state != 5)
        return;
    // The write timer runs only while writes are pending.
    if (c->pendingWrites == 0)
        uv_timer_stop(&c->writeTimer);
    if (status != 0) {
        self->DeviceClose(d);
        return;
    }
    // Only the first completed write of a ready command operation counts.
    if (c->kind == 0 && d.op == kOpCommand && d.state == kReady && !d.commandWritten) {
        d.commandWritten = true;
        // The request ends here (type 28 is answered now); the operation
        // ends with the module's reply.
        if (d.commandReplied)
            self->EndOperation(d, kOk);
        else
            self->AnswerResult(d, kOk);
    }
}

// Writes still pending when the timer expires on a ready connection mean the module stopped taking
// data, and the whole device closes.
void Driver::OnConnWriteTimeout(uv_timer_t* t) {
    auto* c = static_cast<Conn*>(t->data);
    if (c->state == 5 && c->pendingWrites > 0)
        c->dev->drv->DeviceClose(*c->dev);
}

void Driver::ConnClose(Conn& c) {
    // The write timer exists only once the handles have been initialised.
    if (c.dev->handlesReady)
        uv_timer_stop(&c.writeTimer);
    // Closing twice does nothing; state 2 lasts until the close callback sets 0.
    if (c.state == 0 || c.state == 2)
        return;
    c.state = 2;
    c.reading = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&c.tcp), OnConnClosed);
}

void Driver::OnConnClosed(uv_handle_t* h) {
    auto* c = static_cast<Conn*>(h->data);
    Device& d = *c->dev;
    c->state = 0;
    // Teardown runs once the last handle of a closing device is closed, unless the driver is
    // shutting down.
    if (--d.openHandles == 0 && d.closing && !d.drv->shutDown_.load())
        d.drv->Teardown(d);
}

}  // namespace knet
