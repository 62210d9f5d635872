#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "buscore/netlib/EthLib.h"
#include "buscore/works/ConverterWatcher.h"

// Keeps the masters of the Ethernet works (25 Ethernet-CAN, 46 Ethernet-RS485)
// in step with the converters the network library finds: a converter reported
// with a known address gets a master, link reports become the master's
// activation, and a converter the library dropped loses its master. Masters
// are created and deleted on the library's thread, under the work's lock, so
// a converter that vanishes takes its master away only between operations.
//
// Every registration change starts over: the masters go, the library context
// is made anew, and the converters come back as discovery reports them.
class CEthernetConverterWatcher final : public CConverterWatcher {
public:
    // Masters one Ethernet work gets from the watcher at most: far above any
    // real installation, so that a flood of spoofed discovery replies cannot
    // make a master (and its thread) for each. A converter beyond it gets no
    // master; the work's log says so, at most once a minute.
    static constexpr std::size_t kDefaultMaxMasters = 256;

    // Discovery on the machine's adapters.
    CEthernetConverterWatcher();
    explicit CEthernetConverterWatcher(EthLibOptions options,
                                       std::size_t maxMasters = kDefaultMaxMasters);
    ~CEthernetConverterWatcher() override;

    // What the facade is given to make the watcher in its Start.
    static std::function<std::unique_ptr<CConverterWatcher>()> Maker(
        EthLibOptions options = {}, std::size_t maxMasters = kDefaultMaxMasters);

    void Start() override;
    // Returns once no device event can reach a work any more.
    void Stop() override;
    void AddWork(std::int32_t type, CMasterWork& work) override;
    void RemoveWork(std::int32_t type) override;

    // The library context while started (tests look at the library through it).
    EthLibContext* Context() const;

private:
    // Tests hand it device events of their own.
    friend class EthernetWatcherProbe;

    static void OnEvent(EthLibContext* context, const EthLibDeviceId* id, int state, int flags,
                        void* user);
    void OnDeviceEvent(EthLibContext* context, const EthLibDeviceId& id, int state, int flags);
    // Detaches, deletes every master, changes the map through `change`, starts
    // the works again and then the library.
    template <class Change>
    void Restart(Change&& change);
    // A converter beyond the master limit: counted, logged at most once a minute.
    void RefuseMaster(CMasterWork& work);

    const EthLibOptions options_;
    const std::size_t maxMasters_;
    // Converters refused a master since the last log line (library thread).
    std::size_t refused_ = 0;
    std::chrono::steady_clock::time_point refusedLogged_{};
    bool refusedEver_ = false;
    // Guards what the library's thread reads: the works and the context.
    mutable std::mutex mutex_;
    std::map<std::int32_t, CMasterWork*> works_;
    EthLibContext* context_ = nullptr;
    // Events are taken only while set: a delivery already under way when the
    // callback was detached finds it clear and drops its event.
    bool attached_ = false;
};
