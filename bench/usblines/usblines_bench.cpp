// The USB converter lines against the physical limits the simulator sets:
// a 120-register read over a USB-RS485 converter against its line time at
// 115200 baud, and one USB-CAN block round trip against the simulator's own
// block time (request block, line, answer block). Ratios near 1 mean the
// master adds little of its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "buscore/ftdi/FtdiLibraries.h"
#include "buscore/masters/USB_CANMaster.h"
#include "buscore/masters/USB_RS485Master.h"
#include "buscore/modules/ModuleKinds.h"
#include "sim/ftdi/FtdiSimHost.h"

// Single exchanges of a master, as its worker runs them.
class UsbMasterProbe {
public:
    // Runs one exchange with a fresh diagnostic record each call and returns the master's result
    // code, which both benchmarks treat as failure when non-zero.
    template <class Master>
    static int Exchange(Master& master, const ExchangePackage& request, ExchangePackage& answer) {
        modbus::diagnostic::CExchangeInfo info;
        return master.Exchange(*master.modbusManager_, request, answer, info);
    }
};

namespace {

namespace simftdi = velkor::sim::ftdi;

constexpr int kRegisters = 120;
constexpr double kBaud = 115200;
const char* const kLine =
    "<line baud=\"115200\" parity=\"none\">"
    "<device address=\"1\" type=\"11\" serial=\"0x11\" registers=\"200\" delay=\"0\"/></line>";

// Only differences of these readings matter, since the steady clock's epoch is unspecified.
double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Looks the converter up by serial in the device list the loaded libraries report; with no match
// the node is value-initialized, and the benchmark then stops when the master does not open.
FT_DEVICE_LIST_INFO_NODE Record(const std::string& serial) {
    std::vector<FT_DEVICE_LIST_INFO_NODE> list;
    ftdi::ReadDeviceList(list);
    for (const auto& r : list) {
        if (r.SerialNumber == serial)
            return r;
    }
    return {};
}

// A function-3 read of 120 registers from address 1, inside the 200 registers the simulated device
// declares.
ExchangePackage ReadRequest() {
    ExchangePackage r;
    r.kind = ModuleKind::RegisterReader;
    r.address = 1;
    r.function = 3;
    r.count = kRegisters;
    r.answerTimeout = 200;
    return r;
}

// Resets the simulator before loading the libraries and again after freeing them, so each
// benchmark starts from an empty simulator whatever the previous one left.
struct Bound {
    Bound() {
        VelkorFtdiSim_Reset();
        LoadFtdiLibraries({VELKOR_FTDI_SIM_DIR});
    }
    ~Bound() {
        FreeFtdiLibraries();
        VelkorFtdiSim_Reset();
    }
};

void BM_Rs485Read120AgainstLineTime(benchmark::State& state) {
    Bound bound;
    // The converter's 115200 baud matches the line description and kBaud, so the computed line
    // time describes this line.
    simftdi::Attach({VELKOR_FTDI_SIM_RS485, "1A", "KivN106", 115200, kLine, 0});
    CUSB_RS485Master master(Record("1A"));
    if (master.Open() != 0) {
        state.SkipWithError("the converter did not open");
        return;
    }
    const ExchangePackage request = ReadRequest();
    ExchangePackage answer;
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        const double start = NowMs();
        if (UsbMasterProbe::Exchange(master, request, answer) != 0) {
            state.SkipWithError("the read failed");
            return;
        }
        total += NowMs() - start;
        ++n;
    }
    // Request (8 bytes) and answer (5 + 240 bytes) at 11 bits a character.
    const double lineMs = (8 + 5 + 2 * kRegisters) * 11 * 1000 / kBaud;
    // Averages over the timed iterations; with the bytes above, (8 + 5 + 240) x 11 x 1000 / 115200
    // gives about 24.2 ms of line time.
    state.counters["exchange_ms"] = total / n;
    state.counters["line_ms"] = lineMs;
    state.counters["exchange_to_line_ratio"] = total / n / lineMs;
}

void BM_CanBlockRoundTripAgainstSimulatorBlockTime(benchmark::State& state) {
    Bound bound;
    // Baud 0 here, since no RS-485 rate applies to the CAN converter.
    simftdi::Attach({VELKOR_FTDI_SIM_CAN, "2B", "KivN104", 0, kLine, 0});
    CUSB_CANMaster master(Record("2B"));
    if (master.Open() != 0) {
        state.SkipWithError("the converter did not open");
        return;
    }
    const ExchangePackage request = ReadRequest();
    ExchangePackage answer;
    double total = 0;
    double block = 0;
    int n = 0;
    for (auto _ : state) {
        const double start = NowMs();
        if (UsbMasterProbe::Exchange(master, request, answer) != 0) {
            state.SkipWithError("the block round trip failed");
            return;
        }
        total += NowMs() - start;
        // Reads the simulator's time for the block just exchanged, so each round trip is paired
        // with its own block time.
        block += simftdi::State("2B").lastBlockTimeMs;
        ++n;
    }
    state.counters["round_trip_ms"] = total / n;
    state.counters["simulator_block_ms"] = block / n;
    // Sums are divided directly; with equal counts this equals the ratio of the two means.
    state.counters["round_trip_to_block_ratio"] = total / block;
}

// A fixed 40 iterations keeps each run's exchange count the same for both converters.
BENCHMARK(BM_Rs485Read120AgainstLineTime)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanBlockRoundTripAgainstSimulatorBlockTime)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
