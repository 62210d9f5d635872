// The data server's main loop: on every pass it takes the new samples of
// every module (or makes demo samples, or steps the playback), fills the rings
// and their decimated copies, notices device, configuration and client
// changes and rebuilds the channel table, and supervises the client programs.
// Paced by sleeps on the injectable clock; tests drive it pass by pass.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

// The start-up before the reader runs, in two steps around the creation of
// "MySharedData": the devices opened, the device list applied and the run
// flag set; then, with the rings' memory in place, the rings laid out, the
// channel table built, the channel parameters synchronised and the scales
// computed.
void StartUpDevices(ServerContext& ctx);
void StartUpChannels(ServerContext& ctx);

class CReaderThread {
public:
    // `watchdogPasses`: passes between two looks at the clients' heartbeats.
    explicit CReaderThread(ServerContext& ctx, int watchdogPasses = kWatchdogPasses)
        : ctx_(ctx), watchdogPasses_(watchdogPasses) {}

    // Start, passes while the run flag is set, end.
    void Run();

    // The loop's parts: Start is false when the run flag is already cleared
    // (then only End follows).
    bool Start();
    void Pass();
    void End();

    // Passes after which the watchdog looks at the clients' heartbeats.
    static constexpr int kWatchdogPasses = 25000;
    // Consecutive passes without a client after which the server closes.
    static constexpr int kIdlePasses = 200;

private:
    void ReadModules();
    void WriteDemo();
    void ReopenDevices(int changes);
    void CheckChanges();
    void Rebuild();
    bool SuperviseClients();

    // What the reader knows of a client record, to tell whether its program
    // has ever moved its heartbeat words.
    struct ClientWatch {
        std::int32_t Pid = 0;
        std::uint64_t Start = 0;
        std::int32_t A = 0;
        std::int32_t B = 0;
        bool Armed = false;
        std::string Program;
    };

    ServerContext& ctx_;
    const int watchdogPasses_;
    int passCounter_ = 0;
    int changeCount_ = 0;
    int restartKind_ = 0;
    std::int32_t errorSum_ = 0;
    int lastSyncEnabled_ = 0;
    bool notifyDac_ = false;
    bool reopened_ = false;
    std::int32_t demoAfterReopen_ = 0;
    std::array<ClientWatch, kSrvClients> clients_{};
    knet::AdcInfo block_{};
    SlotMap slots_{};
};

}  // namespace velkor::dataserver
