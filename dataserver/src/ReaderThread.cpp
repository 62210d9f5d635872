#include "velkor/dataserver/ReaderThread.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>

#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/SampleConversion.h"
#include "velkor/dataserver/ServerSetup.h"
#include "velkor/dataserver/WatchdogHook.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

constexpr float kTwoPi = 2 * 3.1415927f;

// Programs that connect without needing the server to stay.
bool Passive(const std::string& program) {
    for (const char* name : {"morvik", "modbusvelkor"})
        if (program.find(std::string(name) + ".exe") != std::string::npos || program == name)
            return true;
    return false;
}

std::uint64_t StartOf(const SrvClient& c) {
    return (std::uint64_t{SrvLoad(c.StartHi, std::memory_order_relaxed)} << 32) |
           SrvLoad(c.StartLo, std::memory_order_relaxed);
}

// The module's change counter moved since it was last seen; it is noted.
bool ModifyMoved(SrvModule& mod) {
    std::int32_t modify = 0;
    if (AdcGetModify(mod.typeADC, mod.nDSP, &modify) != KADC_OK || modify == mod.ModifySeen)
        return false;
    mod.ModifySeen = modify;
    return true;
}

std::string ModuleText(const std::string& name, std::int32_t type, std::int32_t serial) {
    return "module " + (name.empty() ? std::string("?") : name) + " (type " + std::to_string(type) +
           ", serial " + std::to_string(serial) + ")";
}

std::string ModuleText(const SrvModule& mod) {
    return ModuleText(platform::Cp1251FieldToUtf8(mod.Info.Name, sizeof mod.Info.Name), mod.typeADC,
                      mod.SerialNumber);
}

std::string MaskHex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// What changed of a module's settings between two of its blocks, as a
// restart's cause.
// Whether the settings a channel table is built from differ between two
// blocks of a module (what ChangeOf names).
bool SettingsDiffer(const knet::AdcInfo& before, const knet::AdcInfo& now) {
    return before.Channel != now.Channel || before.FreqADC != now.FreqADC ||
           std::memcmp(before.KodAmplify, now.KodAmplify, sizeof now.KodAmplify) != 0 ||
           std::memcmp(before.PRUS, now.PRUS, sizeof now.PRUS) != 0 ||
           before.HCPChannel != now.HCPChannel || before.ChannelDiff != now.ChannelDiff;
}

std::string ChangeOf(const knet::AdcInfo& before, const knet::AdcInfo& now) {
    std::string what;
    const auto add = [&](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
    if (before.Channel != now.Channel)
        add("its channel mask changed from " + MaskHex(before.Channel) + " to " +
            MaskHex(now.Channel));
    if (before.FreqADC != now.FreqADC)
        add("its rate changed from " + platform::NumberText(before.FreqADC) + " to " +
            platform::NumberText(now.FreqADC) + " Hz");
    if (std::memcmp(before.KodAmplify, now.KodAmplify, sizeof now.KodAmplify) != 0 ||
        std::memcmp(before.PRUS, now.PRUS, sizeof now.PRUS) != 0)
        add("its gains changed");
    if (before.HCPChannel != now.HCPChannel || before.ChannelDiff != now.ChannelDiff)
        add("its inputs changed");
    return what.empty() ? "its change counter moved (a setting changed, or its stream started over)"
                        : what;
}

void ServeRequests(ServerContext& ctx) {
    if (!ctx.Hooks.ServeClientRequest)
        return;
    for (int k = 1; k < kSrvClients; ++k)
        if (SrvLoad(ctx.Info->Client[k].InUse) == 1)
            ctx.Hooks.ServeClientRequest(k);
}

}  // namespace

void StartUpDevices(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    OpenDevices(ctx);
    ApplyDeviceConfig(ctx);
    ctx.Run = 1;
    if (SrvLoad(info.Demo) != 0)
        return;
    // The blocks as the device list left them, for the DAC side too.
    for (int m = 0; m < ModuleCount(info); ++m) {
        SrvModule& mod = info.Module[m];
        KGetDataExt(mod.typeADC, mod.nDSP, &mod.Info);
        for (int d = 0; d < DacModuleCount(info); ++d)
            if (info.ModuleDAC[d].typeADC == mod.typeADC && info.ModuleDAC[d].nDSP == mod.nDSP)
                info.ModuleDAC[d].Info = mod.Info;
    }
}

void StartUpChannels(ServerContext& ctx) {
    SrvInfo& info = *ctx.Info;
    SrvStore(info.KeepChannels, 1);
    for (int s = 0; s < kRingSlots; ++s)
        for (int k = 0; k < kLevels; ++k)
            info.PhysChan[s].Base[k] = -1;
    AllocateChannelRings(ctx, 0);
    BuildChannelTable(ctx, &ctx.Keep);
    AllocateChannelRings(ctx, ctx.Keep);
    // The start-up may wait on its devices: the first table has the sensors.
    ReadRecorders(ctx);
    SyncDeviceConfig(ctx);
    ComputeChannelScales(ctx);
    TouchChannelRings(ctx);
}

CReaderThread::CReaderThread(ServerContext& ctx, int watchdogPasses)
    : ctx_(ctx), watchdogPasses_(watchdogPasses), holds_(ctx) {
    ctx_.RunAside = [this](const std::function<void()>& work) { WhileAside(work); };
}

void CReaderThread::Run() {
    if (Start())
        while (ctx_.Run.load() != 0)
            Pass();
    End();
}

bool CReaderThread::Start() {
    SrvInfo& info = *ctx_.Info;
    for (int s = 0; s < kRingSlots; ++s)
        for (int k = 0; k < kLevels; ++k) {
            info.PhysChan[s].Pending[k] = 0;
            info.PhysChan[s].ReadPos[k] = 0;
        }
    if (SrvLoad(info.FileMode) == 0) {
        WhileAside([this] { StartAcquisition(ctx_, ctx_.Keep); });
        for (int m = 0; m < ModuleCount(info); ++m)
            AdcGetModify(info.Module[m].typeADC, info.Module[m].nDSP, &info.Module[m].ModifySeen);
        for (int d = 0; d < DacModuleCount(info); ++d)
            AdcGetModify(info.ModuleDAC[d].typeADC, info.ModuleDAC[d].nDSP,
                         &info.ModuleDAC[d].ModifySeen);
        if (ctx_.Run.load() == 0 && ctx_.Hooks.Close)
            ctx_.Hooks.Close();
    }
    lastSyncEnabled_ = SrvLoad(info.SyncEnabled);
    return ctx_.Run.load() != 0;
}

void CReaderThread::End() {
    SrvInfo& info = *ctx_.Info;
    if (SrvLoad(info.Demo) == 0 && !ctx_.FilesServed)
        StopAcquisition(ctx_);
    // Nothing the reader began runs on beyond it.
    ctx_.ModuleCalls.Finish();
    recorderCalls_.clear();
    SrvStore(info.Alive, 0);
}

void CReaderThread::CountPass() {
    SrvInfo& info = *ctx_.Info;
    SrvStore(info.ReaderPasses, SrvLoad(info.ReaderPasses, std::memory_order_relaxed) + 1,
             std::memory_order_relaxed);
}

void CReaderThread::Pass() {
    SrvInfo& info = *ctx_.Info;
    // Clients see the server's reader move, paused or not.
    CountPass();
    // A client that is gone holds no pause: the clients are looked after
    // while it lasts.
    WaitPauseRequest(ctx_, ctx_.Keep, &holds_, [this] {
        CountPass();
        SuperviseClients();
    });
    errorSum_ = 0;
    reopened_ = false;
    // A playback served, or one a client asks for.
    const bool files = ctx_.FilesServed || SrvLoad(info.FileMode) != 0;
    const bool demo = SrvLoad(info.Demo) != 0;
    if (!files && !demo) {
        platform::SleepMs(10);
        ServeRequests(ctx_);
        ReadModules({});
    } else if (!files) {
        platform::SleepMs(100);
        WriteDemo();
    } else {
        platform::SleepMs(2);
        ServeRequests(ctx_);
        if (ctx_.Hooks.PlaybackStep) {
            // Back to the devices: they run again after a rebuild.
            if (const int restart = ctx_.Hooks.PlaybackStep(); restart != 0) {
                RestartAll(restart, "the playback ended");
                ++changeCount_;
            }
        }
    }
    AlignVirtualLevels(ctx_);
    Decimate(ctx_);
    AccountLevel0(ctx_);

    // Devices that come and go during playback are looked at when it ends:
    // reopening them now would take the file channels' slots.
    const int changes = ctx_.DeviceChanges.load();
    // At the end of a playback those that came or went meanwhile are taken
    // up before the devices start again; each keeps its slots.
    if ((errorSum_ != 0 || changes != 0) && !ctx_.FilesServed)
        WhileAside([this, changes] { ReopenDevices(changes); });
    CheckChanges();
    if (changeCount_ != 0)
        Rebuild();
    TakeUpRecorders();
    SrvStore(info.Alive, 1);

    const bool counted = SuperviseClients();
    holds_.WatchPlayback();
    if (passCounter_ > watchdogPasses_)
        passCounter_ = 0;
    ++passCounter_;
    if (!counted) {
        if (ctx_.IdleCounter == 0)
            idleSinceMs_ = platform::SteadyMilliseconds();
        if (++ctx_.IdleCounter > kIdlePasses) {
            if (ctx_.Hooks.CloseWithoutClients)
                ctx_.Hooks.CloseWithoutClients((platform::SteadyMilliseconds() - idleSinceMs_) /
                                               1000.0);
            else if (ctx_.Hooks.Close)
                ctx_.Hooks.Close();
            ctx_.IdleCounter = 0;
        }
    } else {
        ctx_.IdleCounter = 0;
    }
    if (reopened_ && demoAfterReopen_ != 0) {
        ctx_.TableChanging();
        SrvStore(info.Demo, 1);
        SetupDemoChannels(ctx_);
        SyncDeviceConfig(ctx_);
        WantRecorders();
    }
    ctx_.TableSettled();
}

void CReaderThread::ReadModules(const std::vector<int>& busy) {
    SrvInfo& info = *ctx_.Info;
    MapModuleSlots(ctx_, &slots_);
    const int modules = ModuleCount(info);
    for (int m = 0; m < modules; ++m) {
        SrvModule& mod = info.Module[m];
        if (mod.Info.QuantityChannelADCWork == 0 ||
            std::find(busy.begin(), busy.end(), m) != busy.end())
            continue;
        bool fresh = false;
        const std::int32_t result = PollAdcModule(ctx_, m, &block_, &errorSum_, &fresh);
        if (!fresh) {
            // Every device is closed and opened again (ReopenDevices).
            RestartAll(result != kPollNothing ? result : kPollLost,
                       ModuleText(mod) +
                           " stopped answering, so every device was closed and "
                           "opened again");
            NoteLost(mod);
            continue;
        }
        // A module whose settings changed (a client set them, or its stream
        // started over) restarts alone: no other device loses a sample.
        if (result == kPollModified || result == kPollChannels)
            RestartModule(m, ChangeOf(mod.Info, block_));
        if (result == kPollNothing && block_.Pointer != mod.Info.Pointer) {
            const std::int32_t words = CountNewSamples(ctx_, m, &block_);
            ConvertModule(ctx_, m, words, slots_);
        }
        // The device's block, with our own consumption position.
        const std::uint32_t consumed = mod.Info.Pointer;
        mod.Info = block_;
        mod.Info.Pointer = consumed;
    }
    if (SrvLoad(info.DacActive, std::memory_order_relaxed) == 1) {
        const int dacModules = DacModuleCount(info);
        for (int d = 0; d < dacModules; ++d)
            if (const std::int32_t result = ServeDacModule(ctx_, d, &changeCount_);
                result != kPollNothing)
                RestartAll(restartKind_ + result, "the DAC of " + ModuleText(info.ModuleDAC[d]) +
                                                      " reports a change of its settings");
    }
}

void CReaderThread::WhileAside(const std::function<void()>& work, const std::vector<int>* busy) {
    // Asked from the work itself: it is aside already.
    if (aside_.load()) {
        work();
        return;
    }
    // A module's stop or start may wait on the module for a second or more
    // (a network module drains its stream), and any call that reaches a
    // module waits while another program holds its commands. The clients are
    // answered meanwhile, and the other modules are read on every 10 ms, so
    // that none of their samples waits or is lost.
    std::future<void> done;
    aside_ = true;
    try {
        done = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        work();  // no thread to be had: the others wait, as they would have
        aside_ = false;
        return;
    }
    if (busy == nullptr) {
        // The work may change any module, the table and what the reader
        // noticed: only the clients are answered.
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            CountPass();
            ServeRequests(ctx_);
        }
        aside_ = false;
        done.get();
        return;
    }
    const int restartKind = restartKind_;
    std::vector<std::string> causes;
    causes.swap(restartCauses_);
    restartKind_ = 0;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        CountPass();
        ServeRequests(ctx_);
        ReadModules(*busy);
        AlignVirtualLevels(ctx_);
        Decimate(ctx_);
        AccountLevel0(ctx_);
    }
    aside_ = false;
    // What those reads noticed is taken up after the rebuild under way.
    if (restartKind_ != 0) {
        lateRestartKind_ = restartKind_;
        for (std::string& cause : restartCauses_)
            if (std::find(lateRestartCauses_.begin(), lateRestartCauses_.end(), cause) ==
                lateRestartCauses_.end())
                lateRestartCauses_.push_back(std::move(cause));
    }
    restartKind_ = restartKind;
    restartCauses_.swap(causes);
    done.get();
}

void CReaderThread::TakeUpRecorders() {
    SrvInfo& info = *ctx_.Info;
    const platform::Nanoseconds now = platform::Clock().SteadyNow();
    // Readings that ended, for the recorders still served as they were.
    bool changed = false;
    for (auto it = recorderCalls_.begin(); it != recorderCalls_.end();) {
        if (!it->Done->load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        bool served = false;
        for (int m = 0; m < ModuleCount(info) && !served; ++m)
            served = info.Module[m].typeADC == it->Module.typeADC &&
                     info.Module[m].nDSP == it->Module.nDSP &&
                     info.Module[m].SerialNumber == it->Module.SerialNumber;
        if (served && !ctx_.FilesServed)
            changed = TakeRecorderReading(ctx_, it->Module, *it->Reading) || changed;
        it = recorderCalls_.erase(it);
    }
    if (changed) {
        // Each record is put in place whole, with the table marked changing.
        ctx_.TableChanging();
        SyncDeviceConfig(ctx_);
        ComputeChannelScales(ctx_);
        if (ctx_.Hooks.Notify)
            ctx_.Hooks.Notify(1, 0);
    }
    if (ctx_.FilesServed || SrvLoad(info.Demo) != 0 || !recorderCalls_.empty())
        return;
    // Asked for, or held by another program and due to be asked again.
    bool held = false;
    for (int m = 0; m < ModuleCount(info); ++m) {
        const SrvModule& mod = info.Module[m];
        const auto kept = ctx_.RecorderSensors.find({mod.typeADC, mod.SerialNumber});
        held = held ||
               (mod.typeADC == 12 && kept != ctx_.RecorderSensors.end() && kept->second.HeldSaid);
    }
    if (!recordersWanted_ && !(held && now >= recordersAgainAt_))
        return;
    recordersWanted_ = false;
    recordersAgainAt_ = now + std::chrono::seconds(1);
    for (int m = 0; m < ModuleCount(info); ++m) {
        const SrvModule& mod = info.Module[m];
        if (mod.typeADC != 12)
            continue;
        RecorderCall call{mod, std::make_shared<RecorderReading>(),
                          std::make_shared<std::atomic<bool>>(false)};
        const int type = mod.typeADC;
        const int number = mod.nDSP;
        const std::int32_t serial = mod.SerialNumber;
        if (!ctx_.ModuleCalls.Start(
                {type, number}, [reading = call.Reading, done = call.Done, type, number, serial] {
                    *reading = ReadRecorderSensor(type, number, serial);
                    done->store(true, std::memory_order_release);
                })) {
            recordersWanted_ = true;  // its module is busy: asked again next pass
            continue;
        }
        recorderCalls_.push_back(std::move(call));
    }
}

void CReaderThread::WriteDemo() {
    SrvInfo& info = *ctx_.Info;
    constexpr int kSamples = 10;
    const float root2 = std::sqrt(2.0f);
    for (int s = 0; s < 2; ++s) {
        float& phase = s == 0 ? ctx_.DemoPhaseA : ctx_.DemoPhaseB;
        const float step = s == 0 ? 0.1f : 0.2f;
        const float amplitude = s == 0 ? root2 : 10 * root2;
        float samples[kSamples];
        for (float& v : samples) {
            v = amplitude * std::sin(phase);
            phase += step;
            if (phase > kTwoPi)
                phase -= kTwoPi;
        }
        Level0Write write;
        if (!BeginLevel0(ctx_, s, kSamples, &write))
            continue;
        std::memcpy(write.Part[0], samples, sizeof(float) * write.Len[0]);
        std::memcpy(write.Part[1], samples + write.Len[0], sizeof(float) * write.Len[1]);
        CommitLevel0(ctx_, s, kSamples);
        info.Chan[s].Level = 0.5;
    }
}

void CReaderThread::ReopenDevices(int changes) {
    SrvInfo& info = *ctx_.Info;
    struct Reopening {
        std::atomic<std::uint64_t>& Count;
        explicit Reopening(std::atomic<std::uint64_t>& count) : Count(count) { ++Count; }
        ~Reopening() { ++Count; }
    } reopening(ctx_.Reopens);
    ctx_.TableChanging();
    std::vector<LostModule> before;
    for (int m = 0; m < ModuleCount(info); ++m)
        before.push_back({info.Module[m].typeADC, info.Module[m].SerialNumber,
                          platform::Cp1251FieldToUtf8(info.Module[m].Info.Name,
                                                      sizeof info.Module[m].Info.Name)});
    CloseDevices(ctx_);
    platform::SleepMs(100);
    if (SrvLoad(info.KeepChannels, std::memory_order_relaxed) != 0) {
        // Every device channel is absent until a device answers for it again;
        // its parameters wait in the records for absent channels.
        const int phys =
            std::min(Quantity(info.QuantityChannelPhys, kSrvMaxChannels), ChannelCount(info));
        for (int s = 0; s < phys; ++s) {
            SrvChannel& c = info.Chan[s];
            c.Kind = 5;
            KeepParam(ctx_, s, c);
        }
    }
    if (changes != 0) {
        platform::SleepMs(100);
        ApplyDeviceConfig(ctx_);
    }
    platform::SleepMs(200);
    demoAfterReopen_ = OpenDevices(ctx_);
    NoteReturned(before);
    if (changes != 0) {
        // The restart names the modules that went or came, where it can.
        std::string which;
        const auto add = [&which](const std::string& part) {
            which += (which.empty() ? " (" : "; ") + part;
        };
        const auto open = [&info](std::int32_t type, std::int32_t serial) {
            for (int m = 0; m < ModuleCount(info); ++m)
                if (info.Module[m].typeADC == type && info.Module[m].SerialNumber == serial)
                    return true;
            return false;
        };
        for (const LostModule& b : before)
            if (!open(b.Type, b.Serial))
                add(ModuleText(b.Name, b.Type, b.Serial) + " is gone");
        for (int m = 0; m < ModuleCount(info); ++m) {
            const SrvModule& mod = info.Module[m];
            if (std::none_of(before.begin(), before.end(), [&mod](const LostModule& b) {
                    return b.Type == mod.typeADC && b.Serial == mod.SerialNumber;
                }))
                add(ModuleText(mod) + " came");
        }
        RestartAll(5, "a device came or went" + (which.empty() ? "" : which + ")") +
                          ", so every device was closed and opened again");
    }
    ApplyDeviceConfig(ctx_);
    SyncDeviceConfig(ctx_);
    WantRecorders();
    // A change counted while we reopened survives for the next pass.
    int seen = changes;
    ctx_.DeviceChanges.compare_exchange_strong(seen, 0);
    ++changeCount_;
    reopened_ = true;
}

void CReaderThread::NoteLost(const SrvModule& mod) {
    NoteLost(LostModule{mod.typeADC, mod.SerialNumber,
                        platform::Cp1251FieldToUtf8(mod.Info.Name, sizeof mod.Info.Name)});
}

void CReaderThread::NoteLost(LostModule l) {
    for (const LostModule& known : lost_)
        if (known.Type == l.Type && known.Serial == l.Serial)
            return;
    ctx_.Log(kCategoryFault, kCodeFault,
             "KivServer: " + ModuleText(l.Name, l.Type, l.Serial) +
                 " does not answer; its channels are absent until it returns");
    lost_.push_back(std::move(l));
}

void CReaderThread::NoteReturned(const std::vector<LostModule>& before) {
    SrvInfo& info = *ctx_.Info;
    // Modules that were open and did not open again.
    for (const LostModule& b : before) {
        bool open = false;
        for (int m = 0; m < ModuleCount(info) && !open; ++m)
            open = info.Module[m].typeADC == b.Type && info.Module[m].SerialNumber == b.Serial;
        if (!open)
            NoteLost(b);
    }
    for (auto it = lost_.begin(); it != lost_.end();) {
        bool back = false;
        for (int m = 0; m < ModuleCount(info) && !back; ++m)
            back = info.Module[m].typeADC == it->Type && info.Module[m].SerialNumber == it->Serial;
        if (back) {
            ctx_.Log(kCategoryInfo, kCodeInfo,
                     "KivServer: " + ModuleText(it->Name, it->Type, it->Serial) + " answers again");
            it = lost_.erase(it);
        } else {
            ++it;
        }
    }
}

void CReaderThread::RestartAll(int kind, const std::string& cause) {
    restartKind_ = kind;
    if (std::find(restartCauses_.begin(), restartCauses_.end(), cause) == restartCauses_.end())
        restartCauses_.push_back(cause);
}

void CReaderThread::RestartModule(int m, const std::string& cause) {
    restartModules_.emplace(m, cause);
    ++changeCount_;
}

void CReaderThread::CheckChanges() {
    SrvInfo& info = *ctx_.Info;
    const bool files = ctx_.FilesServed;
    const ServerContext::FileWatch list =
        files ? ServerContext::FileWatch{} : LookAtListFile(ctx_.ListPath);
    // The list is read only when a regular file changes: something else in
    // its place would never be mentioned otherwise (said once, see ListLog).
    if (list.NotAFile)
        ctx_.ListLog()("KivServer: " + ctx_.ListPath + " is not a regular file; left alone");
    if (!files && SrvLoad(info.Demo) == 0) {
        for (int m = 0; m < ModuleCount(info); ++m)
            if (ModifyMoved(info.Module[m]))
                RestartModule(m,
                              "its change counter moved (a setting changed, or its stream "
                              "started over)");
        if (SrvLoad(info.DacActive, std::memory_order_relaxed) == 1) {
            for (int d = 0; d < DacModuleCount(info); ++d) {
                if (ModifyMoved(info.ModuleDAC[d])) {
                    ++changeCount_;
                    RestartAll(1, "the DAC of " + ModuleText(info.ModuleDAC[d]) +
                                      " reports a change of its settings");
                    notifyDac_ = true;
                }
            }
        }
        // A list that did not parse is read again as it changes, and said
        // damaged once it has stopped changing.
        const bool again = JudgeDeviceList(ctx_);
        if (ctx_.ListWatch.Exists && (again || ListFileChanged(ctx_.ListWatch, list))) {
            // A writer that is not the suite's may still be at it: what does
            // not parse yet changes nothing. The devices' rings hold what
            // comes meanwhile. Only the modules whose entries changed take new
            // settings, and only they start their streams over; every other
            // channel streams on, present throughout.
            std::vector<int> changed;
            // The entries are put to the devices aside: a device may wait.
            WhileAside([&] {
                platform::SleepMs(100);
                ApplyDeviceList(info, ctx_.ListPath, ctx_.ListLog(), &changed);
            });
            for (int m : changed)
                RestartModule(m, "its entry in devices.cfg changed");
            // The list as it was before it was read: a write another program
            // makes while it is applied is seen on the next pass. The entries
            // the server adds for devices without one are its own write.
            ctx_.ListWatch = list;
            ctx_.TableChanging();
            SyncDeviceConfig(ctx_);
            WantRecorders();
            ++changeCount_;
        }
        if (SrvLoad(info.GeneratorChanged) == 1) {
            SrvStore(info.GeneratorChanged, 2);
            ++changeCount_;
            RestartAll(6, "a client switched a generator on or off");
        }
    }
    if (SrvLoad(info.VirtChanged) == 1) {
        SrvStore(info.VirtChanged, 2);
        if (!files) {
            ++changeCount_;
        } else {
            ctx_.TableChanging();
            BuildChannelTable(ctx_, &ctx_.Keep);
            if (SrvLoad(info.FileCommand) != 2)
                AllocateChannelRings(ctx_, ctx_.Keep);
            SrvStore(info.VirtChanged, 0);
        }
    }
    const int syncEnabled = SrvLoad(info.SyncEnabled);
    if (syncEnabled != 0 && SrvLoad(info.SyncMode) > 0 && lastSyncEnabled_ == 0) {
        ++changeCount_;
        RestartAll(7, "a client switched the modules' common start time on");
    }
    std::atomic_ref<std::int64_t> request(info.SyncStartRequest);
    if (request.load() != 0) {
        if (SrvLoad(info.SyncEnabled) == 0) {
            ++changeCount_;
            RestartAll(7, "a client asked for a common start time");
        }
        SrvStore(info.SyncMode, 256);
        SrvStore(info.SyncEnabled, 1);
    }
    lastSyncEnabled_ = SrvLoad(info.SyncEnabled);
}

void CReaderThread::Rebuild() {
    SrvInfo& info = *ctx_.Info;
    changeCount_ = 0;
    // Modules that took new settings restart alone, unless they can only
    // start together with the others.
    std::vector<int> alone;
    for (const auto& [m, cause] : restartModules_)
        alone.push_back(m);
    std::string together;
    if (restartKind_ == 0 && !alone.empty() && !ModulesRestartAlone(ctx_, alone, &together)) {
        for (const auto& [m, cause] : restartModules_)
            RestartAll(1, ModuleText(info.Module[m]) + " took new settings (" + cause + ")");
        restartCauses_.push_back(together);
    }
    const bool restart = restartKind_ != 0;
    // Each restart is said with its cause.
    if (restart) {
        std::string causes;
        for (const std::string& cause : restartCauses_)
            causes += (causes.empty() ? "" : "; ") + cause;
        ctx_.Log(kCategoryInfo, kCodeInfo,
                 "KivServer: every module stops and starts again: " +
                     (causes.empty() ? std::string("its settings changed") : causes));
        alone.clear();
    } else {
        for (const auto& [m, cause] : restartModules_)
            ctx_.Log(kCategoryInfo, kCodeInfo,
                     "KivServer: " + ModuleText(info.Module[m]) + " restarts alone: " + cause +
                         "; the other devices stream on");
    }
    restartModules_.clear();
    restartCauses_.clear();
    if (restart) {
        WhileAside([this] {
            StopAcquisition(ctx_);
            platform::SleepMs(100);
        });
    } else if (!alone.empty()) {
        WhileAside([&] { RestartModules(ctx_, alone, true); }, &alone);
    }
    ctx_.TableChanging();
    BuildChannelTable(ctx_, &ctx_.Keep);
    AllocateChannelRings(ctx_, ctx_.Keep);
    SyncDeviceConfig(ctx_);
    WantRecorders();
    ComputeChannelScales(ctx_);
    // The table stands: what follows only starts the modules again.
    ctx_.TableSettled();
    if (restart) {
        WhileAside([this] { StartAcquisition(ctx_, ctx_.Keep); });
    } else if (!alone.empty()) {
        std::vector<ModuleRestart> started;
        WhileAside([&] { started = RestartModules(ctx_, alone, false); }, &alone);
        NumberRestartedChannels(ctx_, started);
    }
    restartKind_ = lateRestartKind_;
    restartCauses_.swap(lateRestartCauses_);
    lateRestartKind_ = 0;
    lateRestartCauses_.clear();
    // The ring's length follows the channel mask: asked of the driver, which
    // may wait behind a call on the module.
    // A client may change a module's settings while it stops and starts (its
    // requests are served meanwhile, and it sets a channel mask through the
    // driver itself): the table was built from the settings before, so such
    // a module restarts again on the next pass, its change said.
    std::vector<std::pair<int, std::string>> changedMeanwhile;
    WhileAside([&] {
        for (int m = 0; m < ModuleCount(info); ++m) {
            SrvModule& mod = info.Module[m];
            knet::AdcInfo fresh{};
            if (KGetDataExt(mod.typeADC, mod.nDSP, &fresh) == KADC_OK) {
                fresh.Pointer = mod.Info.Pointer;
                if (SettingsDiffer(mod.Info, fresh))
                    changedMeanwhile.emplace_back(m, ChangeOf(mod.Info, fresh));
                mod.Info = fresh;
                void* ring = nullptr;
                std::int32_t words = 0;
                if (ctx_.Adc[static_cast<std::size_t>(m)].Ring != nullptr &&
                    KGetBufferADC(mod.typeADC, mod.nDSP, &ring, &words) == KADC_OK &&
                    ring != nullptr)
                    ctx_.Adc[static_cast<std::size_t>(m)] = {static_cast<std::int16_t*>(ring),
                                                             words};
            }
            mod.ModifySeen = mod.Info.Modify;
        }
    });
    for (const auto& [m, change] : changedMeanwhile)
        RestartModule(m, change);
    for (int d = 0; d < DacModuleCount(info); ++d) {
        SrvModule& mod = info.ModuleDAC[d];
        knet::AdcInfo fresh{};
        if (KGetDataExt(mod.typeADC, mod.nDSP, &fresh) == KADC_OK) {
            fresh.PointerDAC = mod.Info.PointerDAC;
            mod.Info = fresh;
        }
        mod.ModifySeen = mod.Info.Modify;
    }
    ComputeChannelScales(ctx_);
    platform::SleepMs(20);
    if (ctx_.Hooks.Notify) {
        if (notifyDac_)
            ctx_.Hooks.Notify(1, 1);
        ctx_.Hooks.Notify(1, 0);
    }
    notifyDac_ = false;
    std::int32_t two = 2;
    std::atomic_ref<std::int32_t>(info.VirtChanged).compare_exchange_strong(two, 0);
    two = 2;
    std::atomic_ref<std::int32_t>(info.GeneratorChanged).compare_exchange_strong(two, 0);
}

CReaderThread::~CReaderThread() {
    ctx_.RunAside = nullptr;
    for (ClientWatch& w : clients_)
        w.Forget();
}

void CReaderThread::ClientWatch::Forget() {
    if (PidFd >= 0)
        close(PidFd);
    *this = ClientWatch{};
}

void CReaderThread::ClientWatch::Follow(const SrvClient& c) {
    if (Pid <= 0)
        return;
    // The record's identity is checked once against the process's start
    // time; from then on the kernel says when that process ends.
    if (!controls::CDataServerCtrl::ClientAlive(c)) {
        Gone = true;
        return;
    }
    PidFd = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
    if (PidFd < 0 && errno == ESRCH)
        Gone = true;
    CheckedAt = platform::Clock().SteadyNow();
}

bool CReaderThread::ClientWatch::Alive(const SrvClient& c) {
    if (Gone)
        return false;
    if (PidFd >= 0)
        return true;  // asked of all process descriptors at once, each pass
    // Without process descriptors: a look at the process a few times a
    // second, so that a dead client's record is freed within one.
    const platform::Nanoseconds now = platform::Clock().SteadyNow();
    if (now - CheckedAt >= kLivenessInterval) {
        CheckedAt = now;
        Gone = !controls::CDataServerCtrl::ClientAlive(c);
    }
    return !Gone;
}

void CReaderThread::PollClientProcesses() {
    std::array<pollfd, kSrvClients> fds{};
    std::array<ClientWatch*, kSrvClients> of{};
    nfds_t n = 0;
    for (ClientWatch& w : clients_)
        if (w.PidFd >= 0 && !w.Gone) {
            fds[n] = {w.PidFd, POLLIN, 0};
            of[n++] = &w;
        }
    // A process descriptor becomes readable when its process ends.
    if (n == 0 || poll(fds.data(), n, 0) <= 0)
        return;
    for (nfds_t i = 0; i < n; ++i)
        if (fds[i].revents != 0)
            of[i]->Gone = true;
}

bool CReaderThread::SuperviseClients() {
    SrvInfo& info = *ctx_.Info;
    PollClientProcesses();
    const bool watchdog = passCounter_ > watchdogPasses_;
    bool counted = false;
    for (int k = 1; k < kSrvClients; ++k) {
        SrvClient& c = info.Client[k];
        ClientWatch& watch = clients_[static_cast<std::size_t>(k)];
        if (SrvLoad(c.InUse) != 1) {
            if (watch.Seen)
                watch.Forget();
            continue;
        }
        // What is known of the program holding the record, looked up again
        // only when another program holds it.
        const std::int32_t pid = SrvLoad(c.Window, std::memory_order_relaxed);
        const std::uint64_t start = StartOf(c);
        if (watch.Program.empty() || watch.Pid != pid || watch.Start != start) {
            watch.Forget();
            watch.Seen = true;
            watch.Pid = pid;
            watch.Start = start;
            watch.A = SrvLoad(c.HeartbeatA);
            watch.B = SrvLoad(c.HeartbeatB);
            watch.Program = platform::Utf16FieldToUtf8(c.Program, 200);
            watch.PassiveProgram = Passive(watch.Program);
            watch.Follow(c);
        }
        const std::string& program = watch.Program;
        if (pid == 0) {
            counted = true;
            if (SrvLoad(c.Connect) == 1)
                ctx_.Log(kCategoryFault, kCodeFault, "KivServer: Borland.exe found");
        } else if (watch.Alive(c)) {
            if (!watch.PassiveProgram)
                counted = true;
        } else {
            if (ReleaseClientRecord(info, k, 1))
                ctx_.Log(kCategoryFault, kCodeFault,
                         "KivServer: client program " +
                             (program.empty() ? std::string("?") : platform::Printable(program)) +
                             " (process " + std::to_string(pid) +
                             ") ended without disconnecting; its record and virtual channels "
                             "are freed");
            watch.Forget();
            continue;
        }

        // The watchdog only minds a program that has shown it keeps a
        // heartbeat: one whose words moved since it took the record.
        const std::int32_t a = SrvLoad(c.HeartbeatA);
        const std::int32_t b = SrvLoad(c.HeartbeatB);
        if (a != watch.A || b != watch.B)
            watch.Armed = true;
        if (watchdog) {
            if (watch.Armed && a == b) {
                const std::string setting =
                    ctx_.Hooks.PathValue ? ctx_.Hooks.PathValue("dirwatchdogtimer") : std::string();
                if (setting == "1") {
                    if (ctx_.Watchdog != nullptr)
                        ctx_.Watchdog->CloseClient(pid, start, program);
                    ctx_.Log(kCategoryFault, kCodeFault, "KivServer: Window shutdown");
                    if (ctx_.Watchdog != nullptr)
                        ctx_.Watchdog->Reboot();
                }
                ctx_.Log(kCategoryFault, kCodeFault, "KivServer: Shut down from " + program);
            }
            SrvStore(c.HeartbeatA, 0);
            SrvStore(c.HeartbeatB, 0);
        }
        watch.A = SrvLoad(c.HeartbeatA);
        watch.B = SrvLoad(c.HeartbeatB);
        if (SrvLoad(c.Connect) == 1)
            SrvStore(c.Connect, 0);
    }
    return counted;
}

}  // namespace velkor::dataserver
