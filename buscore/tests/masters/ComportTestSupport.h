// A simulated RS-485 line behind a pseudo-terminal, published as COM7 in a
// private port folder, and the helpers the serial-port master tests share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../TestLog.h"
#include "ComportProbe.h"
#include "buscore/masters/ComportMaster.h"
#include "buscore/modules/FunctionModule.h"
#include "buscore/records/ResultCodes.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/testing/Wait.h"

namespace comport_test {

using velkor::testing::NowMs;
using velkor::testing::UntilTheLineKeepsUp;
using velkor::testing::WaitUntil;

// A module that sends the given requests one after the other and keeps the
// answers it is handed.
class ScriptModule : public CFunctionModule {
public:
    explicit ScriptModule(std::vector<ExchangePackage> requests) : requests_(std::move(requests)) {
        kind_ = 3;
        endText_ = "окончание сценария";
    }
    int Start() override { return 0; }
    int FillRequest(ExchangePackage& package) override {
        if (next_ >= requests_.size())
            return -1;
        // As a device-list module does: its devices are the master's slaves.
        for (const CModbusDevice* d : devices_)
            seen_ = d->GetIdentity();
        package = requests_[next_++];
        sent_.fetch_add(1);
        ready_ = 0;
        return 0;
    }
    void OnResponse(const ExchangePackage& answer) override {
        answers_.push_back(answer);
        CFunctionModule::OnResponse(answer);
    }
    int GetProgress() override { return 0; }

    // Requests handed to the worker so far (read by the test thread).
    std::atomic<int>& Sent() { return sent_; }
    void UseDevices(std::vector<CModbusDevice*> devices) { devices_ = std::move(devices); }

private:
    std::vector<CModbusDevice*> devices_;
    DeviceIdentity seen_{};
    std::vector<ExchangePackage> requests_;
    std::size_t next_ = 0;
    std::atomic<int> sent_{0};
    std::vector<ExchangePackage> answers_;
};

inline ExchangePackage Request(std::uint8_t address, std::uint8_t function, std::uint16_t reg,
                               std::uint16_t count, std::uint32_t answerTimeout = 0,
                               std::uint8_t kind = 3) {
    ExchangePackage p;
    p.kind = kind;
    p.address = address;
    p.function = function;
    p.reg = reg;
    p.count = count;
    p.answerTimeout = answerTimeout;
    return p;
}

// Builds a device of the simulator from a short description (a realistic
// configuration image with the given identity).
inline velkor::sim::SimDevice Device(std::vector<std::uint8_t> addresses, std::int32_t type,
                                     std::uint64_t serial, std::uint16_t registers = 0) {
    velkor::sim::DeviceDescription description;
    description.addresses = std::move(addresses);
    description.type = type;
    description.serial = serial;
    description.registers = registers;
    std::string error;
    auto device = velkor::sim::BuildDevice(description, velkor::sim::LineSettings{}, error);
    EXPECT_TRUE(device.has_value()) << error;
    return std::move(*device);
}

using test::LogTexts;

inline bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

using velkor::testing::LineAttempt;

// The line's own record of a host that stalled it, from the start of an
// attempt at a step over a simulated line: the times the simulator ran behind
// the line's timing, and the frames it dropped because it read requests run
// together. Only that is evidence for trying the step again: what the master
// made of the line (no answer, a broken answer, a device not taken) is what
// the tests are there to catch.
class LineMark {
public:
    LineMark(const velkor::sim::SimLine& line, const velkor::sim::PtyLineServer& server)
        : line_(line), server_(server), bad_(line.BadFrames()), late_(server.LateServes()) {}

    // Empty when the line kept up; else what it recorded, then `log` (the
    // attempt's log or output) for the test's output.
    std::string Lag(const std::vector<std::string>& log = {}) const {
        // What the simulator has not served yet it has not counted yet: a
        // simulator still held up shows its lag once it has caught up.
        velkor::testing::WaitUntil([&] { return server_.Settled(); }, std::chrono::seconds(10));
        std::string why;
        if (const std::uint64_t late = server_.LateServes() - late_; late > 0)
            why +=
                "the simulator ran behind the line's timing " + std::to_string(late) + " times\n";
        if (const std::uint64_t bad = line_.BadFrames() - bad_; bad > 0)
            why += "the simulator dropped " + std::to_string(bad) +
                   " frames: requests read run together\n";
        if (why.empty() || log.empty())
            return why;
        why += "the attempt's log:\n";
        for (const std::string& text : log)
            why += text + "\n";
        return why;
    }

private:
    const velkor::sim::SimLine& line_;
    const velkor::sim::PtyLineServer& server_;
    std::uint64_t bad_;
    std::uint64_t late_;
};

// The lines of a program's output.
inline std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// The addresses of `wanted` at which the master has no slave.
inline std::vector<std::uint8_t> NotFoundAt(CModbusMaster& master,
                                            const std::vector<std::uint8_t>& wanted) {
    std::vector<std::uint8_t> at;
    for (const auto& [id, slave] : master.CopySlaves()) {
        std::vector<std::uint8_t> addresses;
        slave.GetBusAddresses(addresses);
        at.insert(at.end(), addresses.begin(), addresses.end());
    }
    std::vector<std::uint8_t> missing;
    for (const std::uint8_t a : wanted) {
        if (std::find(at.begin(), at.end(), a) == at.end())
            missing.push_back(a);
    }
    return missing;
}

// A line of simulated devices served on COM7 of a private port folder.
class ComportLineTest : public ::testing::Test {
protected:
    static constexpr unsigned kCom = 7;

    void SetUp() override {
        ASSERT_FALSE(ports.Path().empty());
        ASSERT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();
    }
    void TearDown() override { server.Stop(); }

    // An answer time-out longer than CTest lets a test binary run: a test that
    // ends at all has ended the wait early, so no test needs to time it.
    static constexpr std::uint32_t kEndlessMs = 600'000;

    // Starts a process that waits kEndlessMs for an answer from an address
    // without a device, on the devices given (the master's slaves); returns
    // once the worker has taken its first request.
    static void StartLongWait(CModbusMaster& master, std::vector<DeviceIdentity> devices = {}) {
        auto module = std::make_unique<ScriptModule>(std::vector<ExchangePackage>{
            Request(9, 3, 0, 10, kEndlessMs), Request(9, 3, 0, 10, kEndlessMs)});
        auto* script = module.get();
        CModbusMaster::ProcessStart start;
        start.startText = ": начало сценария";
        start.usesDevices = !devices.empty();
        start.devices = std::move(devices);
        auto holder = std::make_shared<std::unique_ptr<ScriptModule>>(std::move(module));
        start.create = [holder](const std::vector<CModbusDevice*>& list,
                                std::unique_ptr<CFunctionModule>& m) {
            (*holder)->UseDevices(list);
            m = std::move(*holder);
            return 0;
        };
        ASSERT_EQ(master.StartProcess(start), Result::Done);
        ASSERT_TRUE(
            WaitUntil([&] { return script->Sent().load() == 1; }, std::chrono::seconds(10)));
    }

    ScopedPortsDir ports;
    velkor::sim::SimLine line;
    velkor::sim::PtyLineServer server{line};
};

}  // namespace comport_test
