// End-to-end streaming: a simulated E622 module streams as fast as loopback
// TCP takes it; this process serves the module through libKnetE622 (loaded
// by name) while 1, 4 or 16 client processes poll GetData. Reported: MB/s
// delivered into the shared ring, and its ratio to a plain loopback TCP
// stream of the same bytes measured in the same run; GetData's cost per call
// under streaming against a 2048-byte copy.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
constexpr std::size_t kBlock = 1024;

double g_tcpMBps = 0;

// A plain loopback TCP stream of 1024-byte blocks, read into a ring-sized
// buffer: the physical limit the driver is measured against.
void BM_LoopbackTcp(benchmark::State& state) {
    for (auto _ : state) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        listen(listener, 1);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            std::vector<char> chunk(64 * kBlock, 1);
            while (!stop.load())
                if (send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                    break;
            close(s);
        });
        const int r = accept(listener, nullptr, nullptr);
        std::vector<char> ring(4 << 20);
        std::size_t pos = 0, total = 0;
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::duration<double>(kWindowSeconds)) {
            const ssize_t n = recv(r, ring.data() + pos,
                                   std::min<std::size_t>(64 * kBlock, ring.size() - pos), 0);
            if (n <= 0)
                break;
            total += static_cast<std::size_t>(n);
            pos = (pos + static_cast<std::size_t>(n)) % ring.size();
        }
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        close(r);
        sender.join();
        close(listener);
        g_tcpMBps = static_cast<double>(total) / secs / 1e6;
        state.SetIterationTime(secs);
        state.counters["MB/s"] = g_tcpMBps;
    }
}
BENCHMARK(BM_LoopbackTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// One streaming session: module, serving library, clients.
struct Session {
    velkor::testing::TempDir dir;
    std::unique_ptr<sim::knetmod::Module> module;
    std::unique_ptr<Library> lib;
    std::vector<std::unique_ptr<knet::testing::PeerProcess>> clients;
    const std::int16_t* ring = nullptr;
    std::uint32_t ringSize = 0;
    bool ok = false;

    explicit Session(int clientCount) {
        setenv("VELKOR_RUNTIME_DIR", dir.Path().c_str(), 1);
        sim::knetmod::ModuleConfig cfg;
        cfg.family = sim::knetmod::Family::E622;
        cfg.blocksPerSecond = 0;
        module = std::make_unique<sim::knetmod::Module>(cfg);
        if (!module->Start())
            return;
        lib = std::make_unique<Library>(KNET_LIB_DIR);
        if (lib->open == nullptr || lib->open(0, 10000, 5000, "127.0.0.1", module->Port()) != 0)
            return;
        knet::AdcInfo info{};
        lib->buffer(0, 0, &info);
        ring = reinterpret_cast<const std::int16_t*>(info.BufferADC64);
        ringSize = info.SizeBufferADC;
        const std::string open = "open 0 " + std::to_string(module->Port());
        for (int i = 0; i < clientCount; ++i) {
            clients.push_back(std::make_unique<knet::testing::PeerProcess>("E622", dir.Path()));
            if (clients.back()->Ask(open) != "0")
                return;
        }
        ok = ring != nullptr;
    }
    ~Session() {
        for (auto& c : clients)
            c->Ask("close 0");
        clients.clear();
        if (lib && lib->close)
            lib->close(0, 5000);
        lib.reset();
        unsetenv("VELKOR_RUNTIME_DIR");
    }
};

void BM_Streaming(benchmark::State& state) {
    const int clientCount = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Session s(clientCount);
        if (!s.ok) {
            state.SkipWithError("session did not start");
            return;
        }
        knet::AdcInfo info{};
        s.lib->start(0, 5000, &info);
        const std::string poll =
            "poll 0 " + std::to_string(static_cast<int>(kWindowSeconds * 1000));
        knet::AdcInfo first{};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.lib->getData(0, 0, &first);
        const auto start = Clock::now();
        for (auto& c : s.clients)
            c->Send(poll);
        std::uint64_t backwards = 0, calls = 0;
        for (auto& c : s.clients) {
            std::istringstream in(c->Read());
            std::uint64_t n = 0, b = 0, last = 0;
            in >> n >> b >> last;
            calls += n;
            backwards += b;
        }
        if (s.clients.empty())
            std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
        knet::AdcInfo last{};
        s.lib->getData(0, 0, &last);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        s.lib->stop(0, 5000, &info);
        // Block counters advance by 2: every counter step of 2 is one block of
        // SamplesPerBlockADC samples in the ring.
        const double blocks = static_cast<double>(last.Flag - first.Flag) / 2.0;
        const double mbps = blocks * last.SamplesPerBlockADC * 2.0 / secs / 1e6;
        const bool resynced = last.Modify != first.Modify;
        // The last whole block in the ring must be the module's own samples.
        const std::uint32_t spb = last.SamplesPerBlockADC;
        const std::uint64_t lastCounter = last.Flag - 2;
        bool intact = last.Pointer >= spb;
        for (std::uint32_t i = 0; intact && i < spb; ++i)
            intact = s.ring[last.Pointer - spb + i] == sim::knetmod::Module::Sample(lastCounter, i);
        state.SetIterationTime(secs);
        state.counters["MB/s"] = mbps;
        state.counters["ratio_to_tcp"] = g_tcpMBps > 0 ? mbps / g_tcpMBps : 0;
        state.counters["client_calls/s"] = static_cast<double>(calls) / secs;
        state.counters["lost_or_reordered"] =
            static_cast<double>(backwards) + (resynced ? 1 : 0) + (intact ? 0 : 1);
    }
}
BENCHMARK(BM_Streaming)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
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
    Session s(0);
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
