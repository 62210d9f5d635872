// End-to-end streaming through libKnetE622 (loaded by name, as KADC does):
// a simulated E622 module streams as fast as loopback TCP takes it, this
// process serves it into the shared ring, and 0, 1, 4 or 16 client
// processes read the ring once per millisecond as reader programs do. The
// baseline is a loopback TCP sender producing the same blocks (the module's
// samples and counters, not constant bytes) into a reader that copies their
// samples into a ring of the same size. The five are measured interleaved,
// window by window, in one run; each reports the median of its five windows.
// Goals: 16 clients keep 0.8 of the 0-client rate, and 0 clients keep 0.8 of
// the TCP sender's. Also GetData's cost per call under streaming against a
// 2048-byte copy.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "knet/AdcInfo.h"
#include "knet/KnetApi.h"
#include "peer_process.h"
#include "sim/knetmod/Module.h"
#include "velkor/testing/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kWindowSeconds = 1.0;
constexpr int kRounds = 5;
constexpr std::size_t kBlock = 1024;
constexpr std::uint32_t kSpb = 504;               // E622 samples per ADC block
constexpr std::uint32_t kRingSamples = 0x200000;  // E622 ADC ring
constexpr std::size_t kBatch = 64;                // blocks per transfer

void MakeBlock(std::uint8_t* b, std::uint64_t counter) {
    for (std::uint32_t i = 0; i < kSpb; ++i) {
        const auto v = static_cast<std::uint16_t>(sim::knetmod::Module::Sample(counter, i));
        b[2 * i] = static_cast<std::uint8_t>(v);
        b[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    for (int k = 0; k < 8; ++k)
        b[1016 + k] = static_cast<std::uint8_t>(counter >> (8 * k));
}

// One window of the baseline: a sender thread makes the module's blocks and
// writes them 64 at a time; the reader takes 64-block transfers and copies
// each block's samples into the ring, wrapping. MB/s of samples delivered.
double TcpWindow() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1))
        return 0;
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(s);
            return;
        }
        std::vector<std::uint8_t> chunk(kBatch * kBlock, 0);
        std::uint64_t counter = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (std::size_t b = 0; b < kBatch; ++b, counter += 2)
                MakeBlock(chunk.data() + b * kBlock, counter);
            std::size_t off = 0;
            while (off < chunk.size()) {
                const ssize_t n = send(s, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    close(s);
                    return;
                }
                off += static_cast<std::size_t>(n);
            }
        }
        close(s);
    });
    const int r = accept(listener, nullptr, nullptr);
    std::vector<std::uint8_t> area(kBatch * kBlock);
    std::vector<std::int16_t> ring(kRingSamples);
    std::size_t got = 0, blocks = 0;
    std::uint32_t pos = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(kWindowSeconds);
    while (Clock::now() < until) {
        const ssize_t n = recv(r, area.data() + got, area.size() - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
        if (got < area.size())
            continue;
        for (std::size_t b = 0; b < kBatch; ++b) {
            const std::uint8_t* src = area.data() + b * kBlock;
            std::uint32_t left = kSpb;
            while (left > 0) {
                const std::uint32_t run = std::min(left, kRingSamples - pos);
                std::memcpy(ring.data() + pos, src, std::size_t{run} * 2);
                src += std::size_t{run} * 2;
                pos = (pos + run) % kRingSamples;
                left -= run;
            }
        }
        blocks += kBatch;
        got = 0;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    shutdown(r, SHUT_RDWR);
    close(r);
    sender.join();
    close(listener);
    benchmark::DoNotOptimize(ring.data());
    return static_cast<double>(blocks) * kSpb * 2 / secs / 1e6;
}

struct Library {
    void* handle = nullptr;
    knet::api::OpenFn open = nullptr;
    knet::api::CloseFn close = nullptr;
    knet::api::InfoFn getData = nullptr, buffer = nullptr, start = nullptr, stop = nullptr;
    explicit Library(const std::string& dir) {
        handle = dlopen((dir + "/libKnetE622.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        open = reinterpret_cast<knet::api::OpenFn>(dlsym(handle, "KnetOpen_E622"));
        close = reinterpret_cast<knet::api::CloseFn>(dlsym(handle, "KnetClose_E622"));
        getData = reinterpret_cast<knet::api::InfoFn>(dlsym(handle, "KnetGetData_E622"));
        buffer = reinterpret_cast<knet::api::InfoFn>(dlsym(handle, "KnetBuffer_E622"));
        start = reinterpret_cast<knet::api::InfoFn>(dlsym(handle, "KnetStart_E622"));
        stop = reinterpret_cast<knet::api::InfoFn>(dlsym(handle, "KnetStop_E622"));
    }
    ~Library() {
        if (handle != nullptr)
            dlclose(handle);
    }
};

// The module and this process serving it, for the whole run.
struct Session {
    velkor::testing::TempDir dir;
    std::unique_ptr<sim::knetmod::Module> module;
    std::unique_ptr<Library> lib;
    bool ok = false;

    Session() {
        setenv("VELKOR_RUNTIME_DIR", dir.Path().c_str(), 1);
        sim::knetmod::ModuleConfig cfg;
        cfg.family = sim::knetmod::Family::E622;
        cfg.blocksPerSecond = 0;
        module = std::make_unique<sim::knetmod::Module>(cfg);
        if (!module->Start())
            return;
        lib = std::make_unique<Library>(KNET_LIB_DIR);
        ok = lib->open != nullptr && lib->open(0, 10000, 5000, "127.0.0.1", module->Port()) == 0;
    }
    ~Session() {
        if (ok)
            lib->close(0, 5000);
        lib.reset();
        module.reset();
        unsetenv("VELKOR_RUNTIME_DIR");
    }
    std::uint64_t Flag() {
        knet::AdcInfo info{};
        lib->getData(0, 0, &info);
        return info.Flag;
    }
};

// One window of the driver with `clients` reader processes: MB/s of samples
// the serving process put into the ring; 0 when something failed.
double DriverWindow(Session& s, int clients, bool readAll, std::uint64_t& clientSamples) {
    std::vector<std::unique_ptr<knet::testing::PeerProcess>> peers;
    const std::string open = "open 0 " + std::to_string(s.module->Port());
    for (int i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<knet::testing::PeerProcess>("E622", s.dir.Path()));
        if (peers.back()->Ask(open) != "0" || peers.back()->Ask("buffer 0").rfind("0 ", 0) != 0)
            return 0;
    }
    knet::AdcInfo info{};
    if (s.lib->start(0, 5000, &info) != 0)
        return 0;
    // Past the start-up, then the window.
    const auto warm = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < warm)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string read = "read 0 " + std::to_string(static_cast<int>(kWindowSeconds * 1000)) +
                             (readAll ? " all" : " latest");
    for (auto& p : peers)
        p->Send(read);
    const std::uint64_t first = s.Flag();
    const auto start = Clock::now();
    if (peers.empty())
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
    for (auto& p : peers) {
        std::istringstream in(p->Read());
        std::uint64_t calls = 0, samples = 0;
        in >> calls >> samples;
        clientSamples += samples;
    }
    const std::uint64_t last = s.Flag();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    s.lib->stop(0, 5000, &info);
    for (auto& p : peers)
        p->Ask("close 0");
    peers.clear();
    // Counters advance by 2 per block of 504 samples.
    return static_cast<double>(last - first) / 2.0 * kSpb * 2 / secs / 1e6;
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_KnetStreamingInterleaved(benchmark::State& state) {
    // Clients that read the newest block once per ms (as a display does),
    // and, apart, 16 that copy every sample: their copying competes with the
    // serving process for the machine's memory and cores, not for the driver.
    struct Config {
        const char* name;
        int clients;
        bool readAll;
    };
    static const Config kConfigs[] = {
        {"no_clients", 0, false},           {"one_client", 1, false},
        {"four_clients", 4, false},         {"sixteen_clients", 16, false},
        {"sixteen_full_readers", 16, true},
    };
    for (auto _ : state) {
        Session s;
        if (!s.ok) {
            state.SkipWithError("session did not start");
            return;
        }
        std::vector<double> tcp;
        std::map<std::string, std::vector<double>> driver;
        std::uint64_t clientSamples = 0;
        double measured = 0;
        for (int round = 0; round < kRounds; ++round) {
            tcp.push_back(TcpWindow());
            measured += kWindowSeconds;
            for (const Config& c : kConfigs) {
                const double mbps = DriverWindow(s, c.clients, c.readAll, clientSamples);
                if (mbps <= 0) {
                    state.SkipWithError("a streaming window failed");
                    return;
                }
                driver[c.name].push_back(mbps);
                measured += kWindowSeconds;
            }
        }
        state.SetIterationTime(measured);
        // Counter names are letters and underscores, as the summary script
        // reads them.
        const double t = Median(tcp);
        const double none = Median(driver["no_clients"]);
        state.counters["mbps_tcp"] = t;
        for (const Config& c : kConfigs) {
            const double m = Median(driver[c.name]);
            state.counters[std::string("mbps_") + c.name] = m;
            if (c.clients > 0)
                state.counters[std::string("ratio_") + c.name + "_to_none"] =
                    none > 0 ? m / none : 0;
        }
        state.counters["ratio_no_clients_to_tcp"] = t > 0 ? none / t : 0;
        state.counters["mbps_copied_by_clients"] =
            static_cast<double>(clientSamples) * 2 / measured / 1e6;
    }
}
BENCHMARK(BM_KnetStreamingInterleaved)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Copy2048(benchmark::State& state) {
    knet::AdcInfo a{}, b{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        std::memcpy(&b, &a, sizeof a);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_Copy2048);

void BM_GetDataWhileStreaming(benchmark::State& state) {
    Session s;
    if (!s.ok) {
        state.SkipWithError("session did not start");
        return;
    }
    knet::AdcInfo info{};
    s.lib->start(0, 5000, &info);
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.lib->getData(0, 0, &info));
    }
    s.lib->stop(0, 5000, &info);
}
BENCHMARK(BM_GetDataWhileStreaming);

// The GetData cost as a multiple of a plain 2048-byte copy, from the two
// benchmarks above.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.benchmark_name() == "BM_Copy2048")
                copyNs_ = r.GetAdjustedRealTime();
            if (r.benchmark_name() == "BM_GetDataWhileStreaming" && copyNs_ > 0)
                ratio_ = r.GetAdjustedRealTime() / copyNs_;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (ratio_ > 0)
            std::printf("GetData under streaming costs %.1f x a 2048-byte copy\n", ratio_);
    }

private:
    double copyNs_ = 0, ratio_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
