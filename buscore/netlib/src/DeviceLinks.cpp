// Device records: updates from discovery, the state check and the TCP links.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "Context.h"
#include "buscore/netlib/Kdcp.h"

namespace netlib {

namespace {

const EthLibTimings& Timings(const DeviceRecord& d) {
    return d.context->options.timings;
}

void Log(DeviceRecord& d, const std::string& text) {
    d.context->log.AddLog("Сеть: " + text);
}

bool Linked(const DeviceRecord& d) {
    return d.state == kEthLibLinkConnecting || d.state == kEthLibLinkUp;
}

// An address no converter can have: nothing, the limited or a local subnet's
// broadcast, a multicast group, or port 0.
bool Unusable(const EthLibContext& c, const sockaddr_in& a) {
    const std::uint32_t ip = ntohl(a.sin_addr.s_addr);
    if (a.sin_port == 0 || ip == 0 || ip == 0xFFFFFFFFu || (ip & 0xF0000000u) == 0xE0000000u)
        return true;
    for (const auto& adapter : c.adapters) {
        const std::uint32_t mask = ntohl(adapter.netmask);
        if (mask != 0 && mask < 0xFFFFFFFEu && ip == ((ntohl(adapter.address) & mask) | ~mask))
            return true;
    }
    return false;
}

void FreeChannel(Channel& ch) {
    // The buffer event was made with BEV_OPT_CLOSE_ON_FREE, so freeing it also closes the socket.
    // Clearing rx drops unread bytes and releases the ring's memory.
    if (ch.bev != nullptr)
        bufferevent_free(ch.bev);
    ch.bev = nullptr;
    ch.rx.Clear();
    ch.stalled = false;
}

void SetState(DeviceRecord& d, int state) {
    // The early return means a repeated state neither pokes the user nor queues a duplicate
    // notification.
    if (d.state == state)
        return;
    d.state = state;
    PokeUser(d);
    if (state == kEthLibLinkUp) {
        // The stableLinkMs test in CloseLinks measures from here.
        d.upSinceMs = SteadyMs();
        if (d.first.bev != nullptr)
            bufferevent_enable(d.first.bev, EV_READ | EV_WRITE);
        // The second channel only carries data in, so it is never enabled for writing.
        if (d.second.bev != nullptr)
            bufferevent_enable(d.second.bev, EV_READ);
        // What arrived before the link was up is now the user's.
        Refill(d, d.first);
        Refill(d, d.second);
    }
    // Only queued here; the callback runs when the LoopSection releases the lock.
    d.context->Notify(d);
}

int BackoffMs(const DeviceRecord& d) {
    // The delay is reconnectMinMs doubled once per failure after the first, capped at
    // reconnectMaxMs. Example: min 500 and max 8000 give 0, 500, 1000, 2000 and 4000 ms for
    // failures 0 to 4. The loop stops at max, so failure 6 gives 8000. Using long long keeps the
    // doubling from overflowing int.
    if (d.failures <= 0)
        return 0;
    const EthLibTimings& t = Timings(d);
    long long ms = t.reconnectMinMs;
    for (int i = 1; i < d.failures && ms < t.reconnectMaxMs; ++i)
        ms *= 2;
    return static_cast<int>(std::min<long long>(ms, t.reconnectMaxMs));
}

// Closes both channels. A failed link (refused, reset, ended, wrong device)
// counts towards the back-off unless it had been up long enough to count as good.
void CloseLinks(DeviceRecord& d, bool failed) {
    // Restarting and None count as not linked, so closing them changes nothing, not even the
    // back-off.
    if (!Linked(d))
        return;
    const double now = SteadyMs();
    if (failed) {
        const bool wasGood =
            d.state == kEthLibLinkUp && now - d.upSinceMs >= Timings(d).stableLinkMs;
        // A link that stayed up for at least stableLinkMs resets the count to zero. Every other
        // failure adds one and pushes retryAtMs out.
        d.failures = wasGood ? 0 : d.failures + 1;
        d.retryAtMs = now + BackoffMs(d);
    }
    FreeChannel(d.second);
    FreeChannel(d.first);
    // Data queued by EthLibSend, or counted as output backlog, is discarded with the link.
    d.sendQueue.clear();
    d.outputBacklog = 0;
    d.progress = 0;
    SetState(d, kEthLibLinkNone);
}

void Verified(DeviceRecord& d) {
    // Once the identity is settled, the first channel's time-outs switch from the connect time-out
    // to verifiedTimeoutMs.
    const timeval t = Tv(Timings(d).verifiedTimeoutMs);
    bufferevent_set_timeouts(d.first.bev, &t, &t);
    d.progress |= 4;
    // Bit 1 is the second channel's connect and bit 4 is this verification. Whichever of the two
    // comes last moves the link to Up.
    if ((d.progress & 1) != 0)
        SetState(d, kEthLibLinkUp);
}

void SetKeepAlive(evutil_socket_t fd, const EthLibTimings& t) {
    const int on = 1;
    // The stack takes whole seconds, so milliseconds round down with a floor of 1. Example: 2500
    // ms gives 2 s, and 500 ms gives 1 s.
    const int idle = std::max(1, t.keepAliveIdleMs / 1000);
    const int interval = std::max(1, t.keepAliveIntervalMs / 1000);
    const int count = 10;  // the probes a Windows stack sends before it gives up
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void OnFirstRead(bufferevent* bev, void* arg);
void OnFirstEvent(bufferevent* bev, short what, void* arg);
void OnSecondRead(bufferevent* bev, void* arg);
void OnSecondEvent(bufferevent* bev, short what, void* arg);
void OnOutputDrained(bufferevent* bev, void* arg);

// A buffer event over a fresh socket of ours (close-on-exec, so a child
// process never keeps a link open), connecting to `to`.
bufferevent* Connect(DeviceRecord& d, const sockaddr_in& to, int timeoutMs,
                     bufferevent_data_cb readcb, bufferevent_event_cb eventcb) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // Until the buffer event owns the socket, failure paths must close the fd themselves. After
    // that, bufferevent_free closes it.
    bufferevent* bev = bufferevent_socket_new(d.context->base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
        close(fd);
        return nullptr;
    }
    bufferevent_setcb(bev, readcb, nullptr, eventcb, &d);
    const timeval t = Tv(timeoutMs);
    bufferevent_set_timeouts(bev, &t, &t);
    // libevent stops reading once kReadAhead bytes wait in the input buffer. A full receive queue
    // therefore leaves the rest to TCP flow control.
    bufferevent_setwatermark(bev, EV_READ, 0, kReadAhead);
    // The copy gives bufferevent_socket_connect the non-const pointer it takes.
    sockaddr_in a = to;
    if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        bufferevent_free(bev);
        return nullptr;
    }
    return bev;
}

void ArmRetry(DeviceRecord& d, double delayMs) {
    // A single timer per record is created lazily and reused. Re-adding it reschedules it. If
    // creation fails, no retry is armed.
    if (d.retry == nullptr) {
        d.retry = evtimer_new(
            d.context->base,
            [](evutil_socket_t, short, void* arg) {
                auto& r = *static_cast<DeviceRecord*>(arg);
                LoopSection section(*r.context);
                CheckDevice(r);
            },
            &d);
        if (d.retry == nullptr)
            return;
    }
    // The delay is truncated to whole milliseconds, with at least 1 ms, so a tiny remainder still
    // fires.
    const timeval t = Tv(static_cast<int>(std::max(1.0, delayMs)));
    evtimer_add(d.retry, &t);
}

void StartLink(DeviceRecord& d) {
    const double now = SteadyMs();
    // Inside the back-off window, only the timer is armed for the time left, and it ends in
    // CheckDevice.
    if (now < d.retryAtMs) {
        ArmRetry(d, d.retryAtMs - now);
        return;
    }
    d.state = kEthLibLinkConnecting;  // no notification for this state
    d.progress = 0;
    // The first channel connects to the reported port. Failure here goes through CloseLinks, which
    // counts a failure and sets retryAtMs, so BackoffMs already includes this attempt.
    d.first.bev = Connect(d, d.address, Timings(d).connectTimeoutMs, OnFirstRead, OnFirstEvent);
    if (d.first.bev == nullptr) {
        CloseLinks(d, true);
        ArmRetry(d, BackoffMs(d));
    }
}

DeviceRecord* Record(void* arg) {
    // FreeDevice clears the tag, so libevent callbacks act only on records that still carry
    // kDeviceTag.
    auto* d = static_cast<DeviceRecord*>(arg);
    return d->tag == kDeviceTag ? d : nullptr;
}

void OnFirstRead(bufferevent* bev, void* arg) {
    DeviceRecord* d = Record(arg);
    if (d == nullptr)
        return;
    LoopSection section(*d->context);
    if (d->state == kEthLibLinkUp) {
        Refill(*d, d->first);
        return;
    }
    // An RS485 device, or one already verified, sends no identification to wait for.
    if (d->state != kEthLibLinkConnecting || d->id.type == kEthLibTypeRs485 ||
        (d->progress & 4) != 0)
        return;  // kept in the buffer event until the link is up
    // The converter may name itself with a KDCP reply; a reply split over
    // several segments is gathered first, anything else is dropped.
    evbuffer* input = bufferevent_get_input(bev);
    // Fewer than 28 bytes stay buffered until more arrive. Each pass removes up to 1024 bytes but
    // parses only the first 28, so anything behind them in that chunk is discarded with it.
    while (evbuffer_get_length(input) >= kKdcpReplySize && (d->progress & 4) == 0) {
        std::uint8_t buf[1024];
        const int n = evbuffer_remove(input, buf, sizeof buf);
        EthLibDeviceId id;
        if (n < static_cast<int>(kKdcpReplySize) ||
            KdcpParseReply(buf, kKdcpReplySize, &id, nullptr, nullptr) != 0)
            continue;
        // A different converter answering at this address counts as a failed link. CheckDevice
        // then reconnects only after the back-off.
        if (!(id == d->id)) {
            Log(*d, "по адресу " + AddressText(d->address.sin_addr.s_addr, d->address.sin_port) +
                        " ответило устройство " + DeviceText(id) + " вместо " + DeviceText(d->id) +
                        ", связь закрыта");
            CloseLinks(*d, true);
            CheckDevice(*d);
            return;
        }
        Verified(*d);
    }
    CheckDevice(*d);
}

void ChannelEvent(DeviceRecord& d, Channel& ch, short what) {
    // A refused or failed connect also arrives here as BEV_EVENT_ERROR.
    if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0) {
        CloseLinks(d, true);
        return;
    }
    if ((what & BEV_EVENT_TIMEOUT) != 0) {
        // A time-out only renews the wait; on the first channel of a connecting
        // converter it ends the wait for its identification.
        if ((what & BEV_EVENT_READING) != 0) {
            // Bit 0x100 means the TCP connect completed. A read time-out after it, with no KDCP
            // reply, is taken as a converter that does not identify itself, and the link proceeds.
            if (&ch == &d.first && d.state == kEthLibLinkConnecting &&
                d.id.type != kEthLibTypeRs485 && (d.progress & 4) == 0 && (d.progress & 0x100) != 0)
                Verified(d);
            // libevent disables the timed-out direction, so it is enabled again to keep waiting.
            if (ch.bev != nullptr)
                bufferevent_enable(ch.bev, EV_READ);
        }
        if ((what & BEV_EVENT_WRITING) != 0 && ch.bev != nullptr)
            bufferevent_enable(ch.bev, EV_WRITE);
    }
}

void OnFirstEvent(bufferevent* bev, short what, void* arg) {
    DeviceRecord* d = Record(arg);
    if (d == nullptr)
        return;
    LoopSection section(*d->context);
    if ((what & BEV_EVENT_CONNECTED) != 0) {
        SetKeepAlive(bufferevent_getfd(bev), Timings(*d));
        // Until this bit is set, a time-out never counts as verification.
        d->progress |= 0x100;  // connected: a read time-out now ends the verification
        bufferevent_enable(bev, EV_READ | EV_WRITE);
        // The write callback is added only now, so OnOutputDrained tracks the backlog of an
        // established link.
        bufferevent_setcb(bev, OnFirstRead, OnOutputDrained, OnFirstEvent, d);
        if (d->id.type == kEthLibTypeRs485) {
            SnmpRefreshSerialParams(*d->context, d->id);
            d->progress |= 1;
            // An RS485 device has a single channel, so its second-channel bit is set by hand and
            // the link goes straight to Up.
            SetState(*d, kEthLibLinkUp);
        } else {
            sockaddr_in to = d->address;
            // The second channel uses the next port in host order. Example: a reply port of 4001
            // gives 4002.
            to.sin_port = htons(static_cast<std::uint16_t>(ntohs(to.sin_port) + 1));
            d->second.bev = Connect(*d, to, Timings(*d).linkTimeoutMs, OnSecondRead, OnSecondEvent);
            if (d->second.bev == nullptr)
                CloseLinks(*d, true);
        }
    } else {
        ChannelEvent(*d, d->first, what);
    }
    CheckDevice(*d);
}

void OnSecondRead(bufferevent*, void* arg) {
    DeviceRecord* d = Record(arg);
    if (d == nullptr)
        return;
    LoopSection section(*d->context);
    // Before Up, bytes wait in the buffer event up to kReadAhead. SetState moves them over when
    // the link comes up.
    if (d->state == kEthLibLinkUp)
        Refill(*d, d->second);
}

void OnSecondEvent(bufferevent*, short what, void* arg) {
    DeviceRecord* d = Record(arg);
    if (d == nullptr)
        return;
    LoopSection section(*d->context);
    if ((what & BEV_EVENT_CONNECTED) != 0) {
        d->progress |= 1;
        if ((d->progress & 4) != 0)
            SetState(*d, kEthLibLinkUp);
    } else {
        ChannelEvent(*d, d->second, what);
    }
    CheckDevice(*d);
}

void OnOutputDrained(bufferevent* bev, void* arg) {
    DeviceRecord* d = Record(arg);
    if (d == nullptr)
        return;
    LoopSection section(*d->context);
    // Records how many bytes the socket has still not taken from the output buffer.
    d->outputBacklog = evbuffer_get_length(bufferevent_get_output(bev));
}

void OnPresenceTimeout(evutil_socket_t, short, void* arg) {
    DeviceRecord* d = Record(arg);
    if (d == nullptr)
        return;
    LoopSection section(*d->context);
    // The presence timer fires when no discovery update re-armed it within presenceMs. The stored
    // address stays, but with the known bit cleared CheckDevice starts no new link. A link that is
    // already open is not closed here.
    d->known &= ~(kEthLibKnownAddress | kEthLibKnownCan);
    if (d->state == kEthLibLinkRestarting)
        SetState(*d, kEthLibLinkNone);  // notifies
    else
        d->context->Notify(*d);
    CheckDevice(*d);
}

}  // namespace

DeviceRecord* FindDevice(EthLibContext& c, const EthLibDeviceId& id) {
    for (auto& d : c.devices)
        if (d->id == id)
            return d.get();
    return nullptr;
}

DeviceRecord* FindOrCreateDevice(EthLibContext& c, const EthLibDeviceId& id) {
    if (DeviceRecord* d = FindDevice(c, id))
        return d;
    try {
        // New records go to the front. If allocation fails, null is returned instead of an
        // exception escaping into the loop.
        c.devices.push_front(std::make_unique<DeviceRecord>(&c, id, c.options.receiveLimit));
    } catch (...) {
        return nullptr;
    }
    return c.devices.front().get();
}

void PokeUser(const DeviceRecord& d) {
    // A record without a notify descriptor is never poked.
    if (d.notifyFd < 0)
        return;
    const std::uint64_t one = 1;
    // A full counter or pipe already tells the user to look.
    [[maybe_unused]] const ssize_t n = write(d.notifyFd, &one, sizeof one);
}

void FreeDevice(DeviceRecord& d) {
    FreeChannel(d.second);
    FreeChannel(d.first);
    for (event** e : {&d.presence, &d.retry}) {
        if (*e != nullptr)
            event_free(*e);
        *e = nullptr;
    }
    d.tag = 0;
}

bool RoomForDiscovered(EthLibContext& c, std::size_t records, const char* what) {
    // A limit of zero refuses every new record.
    if (records < c.options.maxDevices)
        return true;
    ++c.droppedReplies;
    // One line a minute at most: a flood must not fill the log instead.
    const double now = SteadyMs();
    // The first drop is logged at once, and later ones at most once per 60000 ms with the count
    // since the last line. Example: 300 drops within one minute give a line for the first drop,
    // and the other 299 appear in the next line after a minute has passed.
    if (c.droppedLoggedMs < 0 || now - c.droppedLoggedMs >= 60000) {
        c.log.AddLog("Сеть: достигнут предел в " + std::to_string(c.options.maxDevices) + " " +
                     what +
                     ", ответов новых устройств отброшено: " + std::to_string(c.droppedReplies));
        c.droppedReplies = 0;
        c.droppedLoggedMs = now;
    }
    return false;
}

void DeviceUpdate(EthLibContext& c, const EthLibDeviceId& id, const sockaddr_in& address,
                  int status, int baud, int parity) {
    if (Unusable(c, address))
        return;
    // Only records not yet present are held to maxDevices. Known devices are always updated.
    if (FindDevice(c, id) == nullptr && !RoomForDiscovered(c, c.devices.size(), "устройств"))
        return;
    DeviceRecord* found = FindOrCreateDevice(c, id);
    if (found == nullptr)
        return;
    DeviceRecord& d = *found;
    // An occupied report for a converter not linked here refreshes neither presence nor address.
    if (status == kKdcpStatusOccupied && !Linked(d)) {
        CheckDevice(d);  // someone else holds the converter's port
        return;
    }
    if (d.presence == nullptr)
        d.presence = evtimer_new(c.base, OnPresenceTimeout, &d);
    if (d.presence != nullptr) {
        const timeval t = Tv(c.options.timings.presenceMs);
        evtimer_add(d.presence, &t);
    }
    if (status == kKdcpStatusRestarting) {
        // Closing for a restart does not count towards the back-off.
        CloseLinks(d, false);
        SetState(d, kEthLibLinkRestarting);
    } else if (d.state == kEthLibLinkRestarting) {
        SetState(d, kEthLibLinkNone);
    }
    // A baud and parity of 0 and 0 means the source did not supply them, so the stored values are
    // kept.
    if (baud == 0 && parity == 0) {
        baud = d.baud;
        parity = d.parity;
    }
    const bool moved = d.address.sin_addr.s_addr != address.sin_addr.s_addr ||
                       d.address.sin_port != address.sin_port;
    const bool changed = moved || d.baud != baud || d.parity != parity;
    // sin_family is still zero on the first update. The first address is therefore not logged as a
    // move, although moved is true.
    if (moved && d.address.sin_family == AF_INET) {
        Log(d, "устройство " + DeviceText(d.id) + " сменило адрес " +
                   AddressText(d.address.sin_addr.s_addr, d.address.sin_port) + " на " +
                   AddressText(address.sin_addr.s_addr, address.sin_port) +
                   (Linked(d) ? ", связь переустанавливается" : ""));
    }
    if (changed)
        CloseLinks(d, false);
    if (moved) {
        // The back-off belongs to the old address, so a new address gets an immediate attempt.
        d.failures = 0;  // another host: its own first attempt
        d.retryAtMs = 0;
    }
    const bool can = d.id.type == kEthLibTypeCan;
    // Notification happens on a first address, on a CAN device missing its CAN bit (both are
    // cleared by the presence time-out), or on a change of address, baud or parity.
    if ((d.known & kEthLibKnownAddress) == 0 || (can && (d.known & kEthLibKnownCan) == 0) ||
        changed) {
        d.known |= kEthLibKnownAddress;
        d.known = can ? d.known | kEthLibKnownCan : d.known & ~kEthLibKnownCan;
        d.address = address;
        d.address.sin_family = AF_INET;
        d.baud = baud;
        d.parity = parity;
        c.Notify(d);
    }
    CheckDevice(d);
}

void CheckDevice(DeviceRecord& d) {
    // Restarting, and any state with a first channel already open, blocks a new link attempt.
    if (d.state == kEthLibLinkNone && (d.known & kEthLibKnownAddress) != 0 &&
        (d.wanted & kEthLibWantLink) != 0 && d.first.bev == nullptr) {
        StartLink(d);
    } else if (d.state == kEthLibLinkUp && (d.wanted & kEthLibWantDropStream) != 0) {
        // Refill discards whole 12-byte units when the stream is to be dropped. This keeps the
        // second channel from backing up while the user reads nothing.
        Refill(d, d.second);
    }
}

void DeferredCheck(DeviceRecord& d) {
    // Cleared first so that a later request can post another check.
    d.checkPending = false;
    // A link the user no longer wants is closed without a failure count.
    if (Linked(d) && (d.wanted & kEthLibWantLink) == 0)
        CloseLinks(d, false);
    CheckDevice(d);
}

void FlushSend(DeviceRecord& d) {
    d.sendPosted = false;
    // Bytes sent while no link is up are discarded, not kept for the next link.
    if (d.state != kEthLibLinkUp || d.first.bev == nullptr) {
        d.sendQueue.clear();
        return;
    }
    bufferevent_enable(d.first.bev, EV_READ);
    if (!d.sendQueue.empty() &&
        bufferevent_write(d.first.bev, d.sendQueue.data(), d.sendQueue.size()) != 0) {
        CloseLinks(d, true);
        return;
    }
    d.sendQueue.clear();
    d.outputBacklog = evbuffer_get_length(bufferevent_get_output(d.first.bev));
}

void Refill(DeviceRecord& d, Channel& ch) {
    if (ch.bev == nullptr)
        return;
    evbuffer* input = bufferevent_get_input(ch.bev);
    const bool drop = &ch == &d.second && (d.wanted & kEthLibWantDropStream) != 0;
    for (;;) {
        // The queue is emptied of whole 12-byte units before each pass. Example: 30 queued bytes
        // drop to 6, so only a partial unit is ever kept.
        if (drop)
            ch.rx.DropWholeUnits(12);
        const std::size_t waiting = evbuffer_get_length(input);
        // Each pass moves at most the room left, in chunks of at most 4096 bytes, and pokes the
        // user once per chunk.
        const std::size_t n = std::min(waiting, ch.rx.Room());
        if (n == 0) {
            // A full queue with bytes still waiting marks the channel stalled. Those bytes stay in
            // the buffer event.
            ch.stalled = waiting > 0;
            return;
        }
        std::uint8_t buf[4096];
        const int got = evbuffer_remove(input, buf, std::min(n, sizeof buf));
        if (got <= 0) {
            ch.stalled = false;
            return;
        }
        ch.rx.Append(buf, static_cast<std::size_t>(got));
        PokeUser(d);
    }
}

}  // namespace netlib
