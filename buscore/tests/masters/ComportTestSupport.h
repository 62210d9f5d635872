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

// What shows that an attempt at a step over a simulated line met a host that
// stalled the simulator, not a fault: answers the line gave at one of
// `untaken` (addresses whose answer the master did not take: it found no
// device there, or its exchange ended without them), frames that a late
// simulator read run together (`badFrames` more than at the start), and the
// lines of `log` that tell of a lost or cut answer, and the times the
// simulator ran behind the line's timing (`late`). Empty when there is none;
// else that, with the attempt's log, for the test's output.
inline std::string LineLag(const std::vector<velkor::sim::SeenRequest>& seen,
                           const std::vector<std::uint8_t>& untaken, std::uint64_t badFrames,
                           const std::vector<std::string>& log, std::uint64_t late = 0) {
    std::string why;
    if (late > 0)
        why += "the simulator ran behind the line's timing " + std::to_string(late) + " times\n";
    for (const std::uint8_t address : untaken) {
        const bool answered =
            std::any_of(seen.begin(), seen.end(), [&](const velkor::sim::SeenRequest& r) {
                return r.answered && r.request.address == address;
            });
        if (answered)
            why += "the line answered at " + std::to_string(address) +
                   ", and the master did not take it\n";
    }
    if (badFrames > 0)
        why += "the simulator dropped " + std::to_string(badFrames) +
               " frames: requests read run together\n";
    std::string all;
    for (const std::string& line : log) {
        if (line.find("нет ответа") != std::string::npos ||
            line.find("неполный или неверный ответ") != std::string::npos)
            why += line + "\n";
        all += line + "\n";
    }
    return why.empty() ? why : why + "the attempt's log:\n" + all;
}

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
