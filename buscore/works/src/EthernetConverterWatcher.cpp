/*
 * Follows Ethernet converters through a discovery library and keeps the masters of the Ethernet
 * CAN and RS485 works in step with its link events. Start makes a context, gives OnEvent this
 * watcher as user data and starts discovery. Each event then creates, updates or removes a master
 * under the watcher's mutex. Adding or removing a work runs Restart, which detaches, drops every
 * work's masters, destroys the context, changes the map and starts a new context.
 */
#include "buscore/works/EthernetConverterWatcher.h"

#include <memory>
#include <utility>
#include <vector>

#include "buscore/masters/Ethernet_CANMaster.h"
#include "buscore/masters/Ethernet_RS485Master.h"
#include "buscore/works/MasterWork.h"
#include "buscore/works/WorkTypes.h"

CEthernetConverterWatcher::CEthernetConverterWatcher()
    : CEthernetConverterWatcher(EthLibOptions{}) {}

// EthLibInit here pairs with EthLibShutdown in the destructor; contexts exist only between Start
// and Stop.
CEthernetConverterWatcher::CEthernetConverterWatcher(EthLibOptions options, std::size_t maxMasters)
    : options_(std::move(options)), maxMasters_(maxMasters) {
    EthLibInit();
}

std::function<std::unique_ptr<CConverterWatcher>()> CEthernetConverterWatcher::Maker(
    EthLibOptions options, std::size_t maxMasters) {
    // The options are copied into the maker, so each watcher it makes gets the same settings and
    // master limit.
    return [options = std::move(options), maxMasters]() -> std::unique_ptr<CConverterWatcher> {
        return std::make_unique<CEthernetConverterWatcher>(options, maxMasters);
    };
}

CEthernetConverterWatcher::~CEthernetConverterWatcher() {
    // Stop destroys the context before the library is shut down.
    Stop();
    EthLibShutdown();
}

EthLibContext* CEthernetConverterWatcher::Context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

void CEthernetConverterWatcher::Start() {
    std::lock_guard lock(mutex_);
    if (context_ != nullptr)
        return;
    // A context that cannot be made leaves a watcher that hears of nothing.
    EthLibContext* context = nullptr;
    if (EthLibCreateEx(&context, options_) != kEthLibOk)
        return;
    context_ = context;
    attached_ = true;
    EthLibSetCallback(context_, OnEvent, this);
    EthLibStartDiscovery(context_);
}

void CEthernetConverterWatcher::Stop() {
    EthLibContext* context = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (context_ == nullptr)
            return;
        // Cleared under the lock, so a delivery that takes the lock later sees a detached watcher
        // and drops its event.
        attached_ = false;
        EthLibSetCallback(context_, nullptr, nullptr);
        context = context_;
        context_ = nullptr;
    }
    // Without the lock: a delivery waiting for it ends (and drops its event)
    // before the library's thread is joined.
    EthLibStopDiscovery(context);
    EthLibDestroy(&context);
}

template <class Change>
void CEthernetConverterWatcher::Restart(Change&& change) {
    {
        std::lock_guard lock(mutex_);
        // Only detached here, not destroyed: DropMasters below needs the context alive, and while
        // detached no event adds a master to a work being emptied.
        attached_ = false;
        if (context_ != nullptr)
            EthLibSetCallback(context_, nullptr, nullptr);
    }
    // The masters use the context: they go before it does. The works go on
    // (their start and end lines belong to their registration), so each
    // start of the program says once that it works with each type.
    for (auto& [type, work] : works_)
        work->DropMasters();
    Stop();
    {
        std::lock_guard lock(mutex_);
        // The work map changes only here, with no context and under the lock, so OnDeviceEvent
        // never reads it mid-change.
        change();
    }
    Start();
}

void CEthernetConverterWatcher::AddWork(std::int32_t type, CMasterWork& work) {
    if (!IsEthernetConverterType(type) || works_.count(type) != 0)
        return;
    Restart([&] { works_.emplace(type, &work); });
}

void CEthernetConverterWatcher::RemoveWork(std::int32_t type) {
    // A type not held returns at once, so the facade asking about USB types causes no restart.
    if (works_.count(type) == 0)
        return;
    Restart([&] { works_.erase(type); });
}

void CEthernetConverterWatcher::OnEvent(EthLibContext* context, const EthLibDeviceId* id, int state,
                                        int flags, void* user) {
    // user is the watcher given at Start; without an id or user the event is dropped.
    if (id != nullptr && user != nullptr)
        static_cast<CEthernetConverterWatcher*>(user)->OnDeviceEvent(context, *id, state, flags);
}

void CEthernetConverterWatcher::OnDeviceEvent(EthLibContext* context, const EthLibDeviceId& id,
                                              int state, int flags) {
    const auto type = static_cast<std::int32_t>(id.type);
    if (!IsEthernetConverterType(type))
        return;
    std::lock_guard lock(mutex_);
    // Events from an older context or while detached are dropped, so no master is ever built on a
    // destroyed context.
    if (!attached_ || context != context_)
        return;
    const auto it = works_.find(type);
    if (it == works_.end() || it->second == nullptr)
        return;
    CMasterWork& work = *it->second;
    work.EditMasters([&](CMasterWork::MasterMap& masters) {
        const auto master = masters.find(id.serial);
        switch (state) {
            // For an unknown serial, only a known-address flag makes a master, and only below the
            // limit: with maxMasters_ 2 and two masters held, a third converter is refused.
            case kEthLibLinkNone:
                if (master != masters.end()) {
                    master->second->SetActivationState(ActivationState::Deactivated);
                    // Gone from the network: its master goes, under the work's
                    // lock; what it logged stays in the work's log.
                    if (flags == 0) {
                        // A process still running ends first, so that its
                        // last lines are among those kept.
                        master->second->StopWorker();
                        std::vector<LogEntry> lines;
                        master->second->TakeLog(lines);
                        for (const auto& line : lines)
                            work.AddLogEntry(line);
                        masters.erase(master);
                    }
                } else if ((flags & kEthLibKnownAddress) != 0 && masters.size() >= maxMasters_) {
                    RefuseMaster(work);
                } else if ((flags & kEthLibKnownAddress) != 0) {
                    std::unique_ptr<CModbusMaster> created;
                    // Both kinds of master get the current context, which they keep using until
                    // Restart drops them.
                    if (type == DeviceTypes::EthernetCan)
                        created = std::make_unique<CEthernet_CANMaster>(context_, id);
                    else
                        created = std::make_unique<CEthernet_RS485Master>(context_, id);
                    masters.emplace(id.serial, std::move(created));
                }
                break;
            case kEthLibLinkConnecting:
            case kEthLibLinkUp:
                // The library's state code is stored unchanged as the master's activation state.
                if (master != masters.end())
                    master->second->SetActivationState(static_cast<std::uint8_t>(state));
                break;
            default:
                break;
        }
    });
}

void CEthernetConverterWatcher::RefuseMaster(CMasterWork& work) {
    // Every refusal is counted, but a line is logged at most once a minute, giving the count since
    // the last line. Example: logged at 0 s, five refusals up to 50 s stay silent, and one at 70 s
    // logs 6.
    ++refused_;
    const auto now = std::chrono::steady_clock::now();
    if (refusedEver_ && now - refusedLogged_ < std::chrono::minutes(1))
        return;
    work.AddLog("Сеть: достигнут предел в " + std::to_string(maxMasters_) +
                " мастеров, преобразователей без мастера: " + std::to_string(refused_));
    refused_ = 0;
    refusedLogged_ = now;
    refusedEver_ = true;
}
