#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "buscore/modules/DeviceListModule.h"
#include "buscore/modules/UserPrompt.h"

// Restarts devices (function 70), then polls them (function 3, four
// registers) pass after pass until every one has answered. After a first
// window of 40 s without all of them it asks the user to cycle the power and
// waits for the answer; a second window of 40 s follows. The outcome is in the
// log only.
class CDeviceRestarter : public CDeviceListModule {
public:
    static constexpr double kWindowMs = 40000;
    static constexpr double kSettleMs = 1000;  // after the last restart command
    static constexpr const char* kPowerCycleText = "Переподключите питание и нажмите ОК!!!";

    // Without a prompter the prompt counts as answered at once.
    CDeviceRestarter(const std::vector<CModbusDevice*>& devices,
                     std::shared_ptr<IUserPrompter> prompter);
    ~CDeviceRestarter() override = default;

    void OnResponse(const ExchangePackage& answer) override;
    // 0..33 while restarting, 33..66 in the first window, 66..100 in the second.
    int GetProgress() override;
    void ApplyResult(CModbusDevice& device) override;
    void BeginDevice() override;
    void EndDevice() override;
    // Also ends a pending prompt.
    void Cancel() override;

    int GetPhase() const;

private:
    // At the end of a pass: done, another pass, or the prompt and the second window.
    void EndPass();
    // False when the process was stopped instead.
    bool AskForPowerCycle();
    // Enters a phase with its window starting now.
    void StartPhase(int phase);
    double WindowElapsedMs() const;

    std::shared_ptr<IUserPrompter> prompter_;
    std::map<std::uint8_t, std::uint8_t> answered_;
    // The phase and the start of its window change together: a progress query
    // from another thread never sees one without the other.
    mutable std::mutex phaseMutex_;
    int phase_ = 0;
    double windowStartMs_ = 0;

    std::mutex promptMutex_;
    std::shared_ptr<CUserPrompt> pending_;
};
