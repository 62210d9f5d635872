// Test support of the device operations through the facade: a USB-RS485
// converter whose line is a simulated line in the process, on the suite's
// clock, so that a virtual clock runs the operations' long windows at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../masters/SimPortLink.h"
#include "../masters/TestMasters.h"
#include "buscore/modules/UserPrompt.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/works/ConverterWatcher.h"
#include "buscore/works/ModbusWork.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "sim/nxxx/SimLine.h"

namespace devops_test {

using test::WaitUntil;

struct PortHolder {
    explicit PortHolder(velkor::sim::SimLine& line)
        : port(line), link(port, PortWait::WholeBursts) {}
    velkor::sim::SimInProcessPort port;
    SimPortLink link;
};

// A converter's master with the converter's identity over the simulated line.
class SimLineMaster : private PortHolder, public test::TestRs485Master {
public:
    SimLineMaster(velkor::sim::SimLine& line, DeviceIdentity id)
        : PortHolder(line),
          TestRs485Master(PortHolder::link, static_cast<std::uint32_t>(id.serial),
                          line.Settings().baud) {
        identity_ = id;
        modelName_ = DeviceTypeNames::NameOr(id.type);
        Start();
    }
    ~SimLineMaster() override { StopWorker(); }

    std::string GetDisplayName() const override { return CModbusDevice::GetDisplayName(); }
    // As the converters' masters do: a running process ends first.
    int Close() override {
        if (GetProcessState() == ProcessState::Running)
            Interrupt();
        return TestRs485Master::Close();
    }
};

// Brings the converter masters of the USB-RS485 work when the test says so.
class SimWatcher : public CConverterWatcher {
public:
    void Start() override {}
    void Stop() override {}
    void AddWork(std::int32_t type, CMasterWork& work) override {
        if (type == DeviceTypes::UsbRs485)
            work_ = &work;
    }
    void RemoveWork(std::int32_t type) override {
        if (type == DeviceTypes::UsbRs485)
            work_ = nullptr;
    }

    // The master of a converter whose line is `line`; null without the work.
    SimLineMaster* Plug(DeviceIdentity id, velkor::sim::SimLine& line) {
        SimLineMaster* made = nullptr;
        if (work_ != nullptr) {
            work_->EditMasters([&](CMasterWork::MasterMap& masters) {
                auto master = std::make_unique<SimLineMaster>(line, id);
                made = master.get();
                masters[id.serial] = std::move(master);
            });
        }
        return made;
    }

private:
    CMasterWork* work_ = nullptr;
};

// The test's user: notes every prompt and answers it as told.
class TestPrompter : public IUserPrompter {
public:
    enum class Reply { Ok, Hold };
    // Runs on the worker thread before the reply (a power cycle, say).
    std::function<void()> beforeReply;

    explicit TestPrompter(Reply reply = Reply::Ok) : reply_(reply) {}

    void Show(std::shared_ptr<CUserPrompt> prompt) override {
        {
            std::lock_guard lock(mutex_);
            shown_.push_back(prompt);
        }
        prompt->OnCancel([this] { cancelNotes_.fetch_add(1); });
        if (beforeReply)
            beforeReply();
        if (reply_ == Reply::Ok)
            prompt->Answer();
    }
    std::vector<std::shared_ptr<CUserPrompt>> Shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    int CancelNotes() const { return cancelNotes_.load(); }

private:
    const Reply reply_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<CUserPrompt>> shown_;
    std::atomic<int> cancelNotes_{0};
};

inline std::vector<std::string> Texts(const std::vector<LogEntry>& lines) {
    std::vector<std::string> texts;
    for (const auto& l : lines)
        texts.push_back(l.text);
    return texts;
}

inline bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Index of the first text that is `text`, or -1.
inline long IndexOf(const std::vector<std::string>& texts, const std::string& text) {
    const auto it = std::find(texts.begin(), texts.end(), text);
    return it == texts.end() ? -1 : static_cast<long>(it - texts.begin());
}

}  // namespace devops_test
