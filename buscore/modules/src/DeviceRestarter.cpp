/*
 * Restarts devices and then confirms that they came back. Phase 0 sends function 70 to each
 * address. When that pass reaches kDone, the module pauses to let devices settle, switches to
 * phase 1, and polls each address with a four-register read until every address has answered a
 * poll. If the window runs out first, it asks the user to cycle power; if the user agrees, phase 2
 * polls again within a fresh window. phaseMutex_ guards the phase and window start that
 * GetProgress reads, and promptMutex_ guards the pending prompt that Cancel may abort.
 */
#include "buscore/modules/DeviceRestarter.h"

#include <algorithm>

#include "buscore/modules/ModuleKinds.h"
#include "velkor/platform/clock.h"

namespace {

constexpr std::uint8_t kRestartFunction = 70;
constexpr std::uint8_t kReadFunction = 3;
constexpr std::uint16_t kPollRegisters = 4;
// The progress scale of one window: 40 s take a third of it.
constexpr double kProgressScaleMs = 120000;

}  // namespace

CDeviceRestarter::CDeviceRestarter(const std::vector<CModbusDevice*>& devices,
                                   std::shared_ptr<IUserPrompter> prompter)
    : CDeviceListModule(ModuleKind::DeviceRestarter, "окончание рестарта устройств"),
      prompter_(std::move(prompter)) {
    // Each accepted address starts as not yet answered (0). With LastStaysAtOne, address 1 stands
    // for the last device listed there.
    for (const std::uint8_t address : EnterDevices(devices, SharedAddress::LastStaysAtOne))
        answered_[address] = 0;
    Start();
}

// Resetting the window start here means elapsed time counts from the switch into a phase.
void CDeviceRestarter::StartPhase(int phase) {
    std::lock_guard lock(phaseMutex_);
    windowStartMs_ = velkor::platform::SteadyMilliseconds();
    phase_ = phase;
}

int CDeviceRestarter::GetPhase() const {
    std::lock_guard lock(phaseMutex_);
    return phase_;
}

double CDeviceRestarter::WindowElapsedMs() const {
    std::lock_guard lock(phaseMutex_);
    return velkor::platform::SteadyMilliseconds() - windowStartMs_;
}

void CDeviceRestarter::BeginDevice() {
    const std::uint8_t current = currentAddress_.load();
    // In phase 0, a current address below kDone means the restart pass is still under way.
    if (GetPhase() == 0) {
        if (current < kDone) {
            LogDevice(current, "рестарт");
            function_ = kRestartFunction;
            register_ = 0;
            count_ = 0;
            requestDataLength_ = 0;
            return;
        }
        // Nothing was restarted: nothing to wait for.
        if (answered_.empty())
            return;
        // The settle pause ends early if Cancel is called.
        SleepUnlessCancelled(kSettleMs);
        function_ = kReadFunction;
        register_ = 0;
        count_ = kPollRegisters;
        requestDataLength_ = 0;
        // The phase starts after the pause, so the pause does not use up the polling window.
        StartPhase(1);
        // Starts the polling pass over from the first table address.
        if (!IsCancelled())
            FirstAddress();
        return;
    }
    // In phases 1 and 2, reaching kDone ends one poll pass. EndPass decides whether another one
    // follows.
    if (current >= kDone)
        EndPass();
}

void CDeviceRestarter::EndPass() {
    const bool all = std::all_of(answered_.begin(), answered_.end(),
                                 [](const auto& entry) { return entry.second != 0; });
    if (all) {
        AddLog("все устройства перестартовали");
        return;
    }
    // Elapsed time is measured from the most recent StartPhase. In phase 1, polling repeats until
    // the window is over, then the user is prompted.
    const bool windowOver = WindowElapsedMs() > kWindowMs;
    if (GetPhase() == 1) {
        if (windowOver) {
            AddLog("не все устройства перестартовали: необходим сброс питания");
            // A refused or cancelled prompt returns without FirstAddress, so no further pass is
            // started.
            if (!AskForPowerCycle())
                return;
            StartPhase(2);
        }
        FirstAddress();
        return;
    }
    // In phase 2, passes repeat until this window is also over, and then the run ends with only
    // the log line.
    if (!windowOver) {
        FirstAddress();
        return;
    }
    AddLog("не все устройства перестартовали после сброса питания");
}

bool CDeviceRestarter::AskForPowerCycle() {
    // Checking IsCancelled and storing pending_ under the same lock that Cancel uses means no
    // cancellation is lost. Either Cancel finds the prompt and cancels it, or this code sees the
    // cancelled flag and never shows the prompt.
    auto prompt = std::make_shared<CUserPrompt>(kPowerCycleText);
    {
        std::lock_guard lock(promptMutex_);
        if (IsCancelled())
            return false;
        pending_ = prompt;
    }
    if (prompter_) {
        prompter_->Show(prompt);
    } else {
        // With no prompter, the prompt is answered at once and phase 2 follows without waiting.
        prompt->Answer();
    }
    const bool answered = prompt->Wait();
    std::lock_guard lock(promptMutex_);
    pending_.reset();
    return answered;
}

void CDeviceRestarter::Cancel() {
    // The cancelled flag is set before pending_ is read, which is the order AskForPowerCycle
    // relies on.
    CFunctionModule::Cancel();
    std::shared_ptr<CUserPrompt> pending;
    {
        std::lock_guard lock(promptMutex_);
        pending = pending_;
    }
    if (pending)
        pending->Cancel();
}

void CDeviceRestarter::OnResponse(const ExchangePackage& answer) {
    // A command the device did not acknowledge may never have reached it: its
    // answers in the polls that follow then prove no restart.
    if (GetPhase() == 0 && answer.kind != ModuleKind::DeviceRestarter)
        LogDevice(currentAddress_.load(), "рестарт: нет ответа");
    // A poll counts only if it is a read answer with exactly 2 * kPollRegisters data bytes.
    if (GetPhase() != 0 && answer.kind == ModuleKind::DeviceRestarter &&
        answer.function == kReadFunction && answer.dataLength == 2 * kPollRegisters) {
        // The address asked, whatever address byte the answer carries.
        if (const auto flag = answered_.find(currentAddress_.load()); flag != answered_.end())
            flag->second = 1;
    }
    // The pass moves on whether or not the answer counted.
    NextAddress();
    CFunctionModule::OnResponse(answer);
}

int CDeviceRestarter::GetProgress() {
    int phase = 0;
    double elapsed = 0;
    {
        std::lock_guard lock(phaseMutex_);
        phase = phase_;
        // Clamped at zero, so progress never falls below the floor of its phase.
        elapsed = std::max(0.0, velkor::platform::SteadyMilliseconds() - windowStartMs_);
    }
    if (phase == 0)
        return CModbusFunctionModule::GetProgress() / 3;
    // A window may last beyond its 40 s (a pass in progress, the prompt
    // waiting for the user): each phase keeps to its own part of the scale.
    const int into = static_cast<int>(std::min(elapsed * 100 / kProgressScaleMs, 34.0));
    return phase == 1 ? std::min(33 + into, 66) : std::min(66 + into, 100);
}

void CDeviceRestarter::ApplyResult(CModbusDevice& /*device*/) {}

void CDeviceRestarter::EndDevice() {}
