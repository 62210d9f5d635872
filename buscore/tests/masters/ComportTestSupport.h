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

#include "buscore/masters/ComportMaster.h"
#include "buscore/modules/FunctionModule.h"
#include "sim/nxxx/LineSpec.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"

namespace comport_test {

inline double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls `ready` until it holds or `limitMs` has passed; the other side is a
// worker thread whose progress has no event to wait on.
inline bool WaitUntil(const std::function<bool()>& ready, double limitMs = 10000) {
    const double end = NowMs() + limitMs;
    while (!ready()) {
        if (NowMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The port folder of one test: VELKOR_PORTS_DIR points at it while it lives.
class ScopedPortsDir {
public:
    ScopedPortsDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "velkor-comport-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
        if (const char* old = getenv("VELKOR_PORTS_DIR"))
            previous_ = old;
        setenv("VELKOR_PORTS_DIR", path_.c_str(), 1);
    }
    ~ScopedPortsDir() {
        if (previous_)
            setenv("VELKOR_PORTS_DIR", previous_->c_str(), 1);
        else
            unsetenv("VELKOR_PORTS_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScopedPortsDir(const ScopedPortsDir&) = delete;
    ScopedPortsDir& operator=(const ScopedPortsDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

}  // namespace comport_test

// Runs one exchange of a master while no process runs.
class ComportMasterProbe {
public:
    static int Exchange(CComportMaster& master, CPackageManager& manager,
                        const ExchangePackage& request, ExchangePackage& answer,
                        modbus::diagnostic::CExchangeInfo& info) {
        return master.Exchange(manager, request, answer, info);
    }
};

namespace comport_test {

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

private:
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
    velkor::sim::DeviceSpec spec;
    spec.addresses = std::move(addresses);
    spec.type = type;
    spec.serial = serial;
    spec.registers = registers;
    std::string error;
    auto device = velkor::sim::BuildDevice(spec, velkor::sim::LineSettings{}, error);
    EXPECT_TRUE(device.has_value()) << error;
    return std::move(*device);
}

inline std::vector<std::string> LogTexts(CComportMaster& master) {
    std::vector<LogEntry> entries;
    master.TakeLog(entries);
    std::vector<std::string> texts;
    for (const auto& e : entries)
        texts.push_back(e.text);
    return texts;
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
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

    // Runs a process that the test builds; 0 once the worker has taken it.
    static int StartModule(CModbusMaster& master, std::unique_ptr<CFunctionModule> module) {
        CModbusMaster::ProcessStart start;
        start.startText = ": начало сценария";
        auto holder = std::make_shared<std::unique_ptr<CFunctionModule>>(std::move(module));
        start.create = [holder](const std::vector<CModbusDevice*>&,
                                std::unique_ptr<CFunctionModule>& m) {
            m = std::move(*holder);
            return 0;
        };
        return master.StartProcess(start);
    }

    ScopedPortsDir ports;
    velkor::sim::SimLine line;
    velkor::sim::PtyLineServer server{line};
};

}  // namespace comport_test
