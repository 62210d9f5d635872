// The data server's main loop: on every pass it takes the new samples of
// every module (or makes demo samples, or steps the playback), fills the rings
// and their decimated copies, notices device, configuration and client
// changes and rebuilds the channel table, and supervises the client programs.
// Paced by sleeps on the injectable clock; tests drive it pass by pass.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/ClientHolds.h"
#include "velkor/dataserver/ServerContext.h"
#include "velkor/platform/clock.h"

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
    // While it lives, work that waits on modules runs aside through it
    // (ServerContext::Aside).
    explicit CReaderThread(ServerContext& ctx, int watchdogPasses = kWatchdogPasses);
    ~CReaderThread();
    CReaderThread(const CReaderThread&) = delete;
    CReaderThread& operator=(const CReaderThread&) = delete;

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
    // Takes the new samples of every module but those of `busy`.
    void ReadModules(const std::vector<int>& busy);
    // Runs `work`, which may wait on modules, on a thread of its own. The
    // reader goes on meanwhile every 10 ms: it counts its passes and answers
    // client requests, and where `busy` names the modules the work is about
    // (their stop or start), it reads every other module on. Without `busy`
    // the work may change any module and the table: nothing is read then.
    void WhileAside(const std::function<void()>& work, const std::vector<int>* busy = nullptr);
    // Clients see the reader move.
    void CountPass();
    // The recorders' sensors (type 12) are read aside: asked for after each
    // synchronisation of the channel parameters, and again every second while
    // another program holds a recorder; what a reading changes is put in place.
    void WantRecorders() { recordersWanted_ = true; }
    void TakeUpRecorders();
    void WriteDemo();
    void ReopenDevices(int changes);
    void CheckChanges();
    void Rebuild();
    bool SuperviseClients();
    void PollClientProcesses();
    // A module that stopped answering, and those of them that answer again
    // after the devices were reopened: each said once in the log.
    struct LostModule {
        std::int32_t Type = 0;
        std::int32_t Serial = 0;
        std::string Name;
    };
    void NoteLost(const SrvModule& mod);
    void NoteLost(LostModule module);
    // After a reopening: the modules of `before` that did not open again are
    // lost, the lost ones that did are back.
    void NoteReturned(const std::vector<LostModule>& before);

    // What the reader knows of a client record, to tell whether its program
    // has ever moved its heartbeat words.
    // Whether its program still runs is asked of a process descriptor (no
    // look into /proc on every pass).
    struct ClientWatch {
        bool Seen = false;  // a record in use was taken up; the fields below are its
        std::int32_t Pid = 0;
        std::uint64_t Start = 0;
        std::int32_t A = 0;
        std::int32_t B = 0;
        bool Armed = false;
        std::string Program;
        bool PassiveProgram = false;  // a program that does not keep the server needed
        int PidFd = -1;
        bool Gone = false;
        platform::Nanoseconds CheckedAt{0};

        void Follow(const SrvClient& c);
        bool Alive(const SrvClient& c);
        void Forget();
    };
    static constexpr platform::Nanoseconds kLivenessInterval = std::chrono::milliseconds(250);

    ServerContext& ctx_;
    const int watchdogPasses_;
    int passCounter_ = 0;
    double idleSinceMs_ = 0.0;  // steady time of the first pass without a client
    int changeCount_ = 0;
    // Why every module is to stop and start again, each cause once: said in
    // the log when they do.
    void RestartAll(int kind, const std::string& cause);
    // Module `m` took new settings (from the device list, or as a client or
    // the module itself changed them): it restarts alone where it can.
    void RestartModule(int m, const std::string& cause);
    int restartKind_ = 0;
    std::vector<std::string> restartCauses_;
    // What the reads during a module's restart noticed, for after it.
    int lateRestartKind_ = 0;
    std::vector<std::string> lateRestartCauses_;
    // Modules that took new settings and restart alone, with why.
    std::map<int, std::string> restartModules_;
    std::int32_t errorSum_ = 0;
    int lastSyncEnabled_ = 0;
    bool notifyDac_ = false;
    bool reopened_ = false;
    std::int32_t demoAfterReopen_ = 0;
    std::array<ClientWatch, kSrvClients> clients_{};
    // Set while a work runs aside: work it asks to run aside runs on its own
    // thread.
    std::atomic<bool> aside_{false};
    struct RecorderCall {
        SrvModule Module;  // as it was when the reading began
        std::shared_ptr<RecorderReading> Reading;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    std::vector<RecorderCall> recorderCalls_;
    bool recordersWanted_ = false;
    platform::Nanoseconds recordersAgainAt_{0};
    std::vector<LostModule> lost_;
    knet::AdcInfo block_{};
    SlotMap slots_{};
    CClientHolds holds_;
};

}  // namespace velkor::dataserver
