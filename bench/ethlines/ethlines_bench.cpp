// A 120-register read through the Ethernet-RS485 path (master -> network
// library -> serial device server simulator -> line model, the line not paced)
// against the same read on the in-process line at the same rate, the reads
// taking turns in blocks. The per-exchange overhead the network path adds is
// the difference. The network master waits for the line time its formula
// expects before it listens (the converter is not seen sending), the line
// master for the bytes themselves; what the network path takes beyond the
// master's own waits is printed too, and both reads against the wire: every
// byte of request and answer at 11 bits with the line's 3.5-character gap
// after each, the limit no master can pass.
//
// The run makes its own network namespace (as root); without one it says so
// and measures nothing, since the serial device server is found over SNMP on
// port 161.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../../buscore/tests/masters/SimPortLink.h"
#include "../../buscore/tests/masters/TestMasters.h"
#include "../OwnNetwork.h"
#include "buscore/masters/Ethernet_RS485Master.h"
#include "buscore/records/ResultCodes.h"
#include "sim/netconv/SnmpAgentSim.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "velkor/testing/Wait.h"

// Single exchanges of an Ethernet master outside a process.
class EthernetMasterProbe {
public:
    static int Exchange(CEthernet_RS485Master& master, const ExchangePackage& request,
                        ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info) {
        return master.Exchange(*master.modbusManager_, request, answer, info);
    }
};

namespace {

using namespace velkor::sim;
using velkor::testing::NowMs;

constexpr std::uint8_t kAddress = 5;
constexpr std::uint16_t kRegisters = 120;
constexpr double kRequestBytes = 8;
constexpr double kAnswerBytes = 5 + 2 * kRegisters;
constexpr int kBlocks = 4;
constexpr int kRounds = 6;

bool g_ownNetwork = false;

std::shared_ptr<SimLine> Line(std::uint32_t baud) {
    LineDescription d;
    d.settings.baud = baud;
    DeviceDescription device;
    std::string error;
    ParseDeviceOption("5:11:0x1a2b:300", device, error);
    d.devices.push_back(device);
    auto line = std::make_shared<SimLine>(d.settings);
    BuildLine(d, *line, error);
    return line;
}

ExchangePackage ReadRequest() {
    ExchangePackage r;
    r.kind = 3;
    r.address = kAddress;
    r.function = 3;
    r.count = kRegisters;
    return r;
}

// The library's link reports drive one master, as the converter watcher does.
class Reports {
public:
    explicit Reports(EthLibContext* context) : context_(context) {
        EthLibSetCallback(context_, Callback, this);
    }
    ~Reports() { EthLibSetCallback(context_, nullptr, nullptr); }
    void Drive(CModbusMaster* master) {
        std::lock_guard lock(mutex_);
        master_ = master;
    }

private:
    static void Callback(EthLibContext*, const EthLibDeviceId*, int state, int, void* user) {
        auto* self = static_cast<Reports*>(user);
        std::lock_guard lock(self->mutex_);
        if (self->master_ != nullptr && state >= 0 && state <= 2)
            self->master_->SetActivationState(static_cast<std::uint8_t>(state));
    }

    EthLibContext* context_;
    std::mutex mutex_;
    CModbusMaster* master_ = nullptr;
};

// Total ms of kRounds reads; nullopt when one fails.
template <class Read>
std::optional<double> BlockMs(const Read& read) {
    const double start = NowMs();
    for (int i = 0; i < kRounds; ++i) {
        if (!read())
            return std::nullopt;
    }
    return NowMs() - start;
}

void BM_EthernetRs485ReadRegisters(benchmark::State& state) {
    if (!g_ownNetwork) {
        state.SkipWithError("no network namespace of its own (run as root)");
        return;
    }
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    // The serial device server: its line model answers at once.
    SnmpAgentOptions o;
    o.addressNet = inet_addr("127.0.0.2");
    o.sysName = "NE-4110A_1";
    o.speed = static_cast<int>(baud);
    o.parity = 2;  // odd, as the in-process line
    o.pace = false;
    o.line = Line(baud);
    SnmpAgentSim server(o);
    std::string error;
    if (server.Start(error) != 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    EthLibOptions options;
    options.addresses = EthLibMachineAddresses(true);
    options.timings.snmpBroadcastMs = 100;
    EthLibInit();
    EthLibContext* context = nullptr;
    EthLibCreateEx(&context, options);
    const EthLibDeviceId id{0x41100001, 46, 0};
    {
        Reports reports(context);
        EthLibStartDiscovery(context);
        velkor::testing::WaitUntil([&] {
            int known = 0;
            EthLibGetState(context, &id, nullptr, &known, nullptr);
            return (known & kEthLibKnownAddress) != 0;
        });
        CEthernet_RS485Master net(context, id);
        reports.Drive(&net);
        net.Open();
        velkor::testing::WaitUntil([&] { return net.IsActive(); });

        auto line = Line(baud);
        SimInProcessPort port(*line);
        SimPortLink link(port);
        test::TestRs485Master local(link, 7, baud);
        local.ArmWithoutWorker();

        const ExchangePackage request = ReadRequest();
        ExchangePackage answer;
        modbus::diagnostic::CExchangeInfo info;
        const auto netRead = [&] {
            return EthernetMasterProbe::Exchange(net, request, answer, info) ==
                       ExchangeResult::Answered &&
                   answer.dataLength == 2 * kRegisters;
        };
        const auto localRead = [&] {
            return local.ExchangeForTest(request, answer, info) == ExchangeResult::Answered &&
                   answer.dataLength == 2 * kRegisters;
        };
        double netMs = 0, localMs = 0;
        int reads = 0;
        for (auto _ : state) {
            netMs = localMs = 0;
            reads = 0;
            for (int b = 0; b < kBlocks; ++b) {
                const auto n = BlockMs(netRead);
                const auto l = BlockMs(localRead);
                if (!n || !l) {
                    state.SkipWithError("a read failed");
                    break;
                }
                netMs += *n;
                localMs += *l;
                reads += kRounds;
            }
            state.SetIterationTime(netMs / 1000);
        }
        if (reads > 0) {
            const double perNet = netMs / reads;
            const double perLocal = localMs / reads;
            state.counters["network_ms"] = perNet;
            state.counters["in_process_ms"] = perLocal;
            state.counters["overhead_ms"] = perNet - perLocal;
            state.counters["ratio_to_in_process"] = perNet / perLocal;
            // The master's own waits before it listens and after the answer;
            // beyond them is what the library, the sockets and the converter take.
            const double waits = net.TransmitTimeMs(8 + 2 * kRegisters) + net.SilentIntervalMs();
            state.counters["master_waits_ms"] = waits;
            state.counters["beyond_master_waits_ms"] = perNet - waits;
            const double charMs = 11.0 * 1000 / baud;
            const double wireMs = (kRequestBytes + kAnswerBytes + 2 * 3.5) * charMs;
            state.counters["wire_ms"] = wireMs;
            state.counters["ratio_to_wire"] = perNet / wireMs;
            state.counters["in_process_ratio_to_wire"] = perLocal / wireMs;
        }
        reports.Drive(nullptr);
    }
    EthLibDestroy(&context);
    EthLibShutdown();
    server.Stop();
}
BENCHMARK(BM_EthernetRs485ReadRegisters)
    ->Arg(115200)
    ->Arg(921600)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the namespace is the process's.
    g_ownNetwork = OwnNetwork();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
