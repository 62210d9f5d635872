// The simulated recorder's link, as the baseline of the recorder page's
// transfers: the round trip of one 512-byte command exchange through KADC,
// the module driver library and the module simulator, and the rate of
// back-to-back exchanges straight on the simulator's command port. Each is
// measured against a plain loopback TCP echo of the same 1024-byte blocks in
// the same run, so the ratios show what the layers above TCP cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "recorder_rig.h"
#include "sim/knetmod/Module.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/TempDir.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kModuleBlock = 1024;
constexpr int kBatch = 200;  // exchanges per timed batch
constexpr std::uint16_t kGetTime = 264;

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A loopback peer that sends every 1024-byte block straight back.
class EchoPeer {
public:
    EchoPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        thread_ = std::thread([this] {
            const int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0)
                return;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::array<std::uint8_t, kModuleBlock> b{};
            while (ReadAll(c, b.data(), b.size()) && WriteAll(c, b.data(), b.size())) {
            }
            ::close(c);
        });
        client_ = Connect(ntohs(a.sin_port));
    }
    ~EchoPeer() {
        if (client_ >= 0)
            ::close(client_);
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        if (thread_.joinable())
            thread_.join();
    }
    // Seconds for `n` back-to-back exchanges.
    double Exchanges(int n) {
        std::array<std::uint8_t, kModuleBlock> b{};
        const auto start = SteadyClock::now();
        for (int i = 0; i < n; ++i)
            if (!WriteAll(client_, b.data(), b.size()) || !ReadAll(client_, b.data(), b.size()))
                return -1;
        return std::chrono::duration<double>(SteadyClock::now() - start).count();
    }
    bool Ok() const { return client_ >= 0; }

private:
    int listen_ = -1;
    int client_ = -1;
    std::thread thread_;
};

// One 512-byte clock exchange through KADC, the driver and the module.
void BM_RecorderCommandRoundTrip(benchmark::State& state) {
    velkor::bench::RecorderModuleRig rig(KNET_LIB_DIR, 0);
    EchoPeer echo;
    if (!rig.Ready() || !echo.Ok() || KOpen(rig.Type(), rig.Number()) != KADC_OK) {
        state.SkipWithError("recorder module not reachable");
        return;
    }
    double kadcSeconds = 0, echoSeconds = 0;
    std::int64_t exchanges = 0;
    std::array<std::uint8_t, 512> block{};
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        for (int i = 0; i < kBatch; ++i) {
            block.fill(0);
            std::memcpy(block.data(), &kGetTime, 2);
            std::uint32_t size = 512;
            if (KSendCommand(rig.Type(), rig.Number(), block.data(), &size) != KADC_OK ||
                KReceiveCommand(rig.Type(), rig.Number(), block.data(), &size) != KADC_OK) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
        kadcSeconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        echoSeconds += echo.Exchanges(kBatch);
        exchanges += kBatch;
    }
    KClose(rig.Type(), rig.Number());
    if (exchanges == 0 || echoSeconds <= 0)
        return;
    state.counters["rtt_us"] = kadcSeconds / static_cast<double>(exchanges) * 1e6;
    state.counters["echo_rtt_us"] = echoSeconds / static_cast<double>(exchanges) * 1e6;
    state.counters["ratio_to_tcp_echo"] = kadcSeconds / echoSeconds;
    // What a download could reach at this round trip: 504 bytes per exchange.
    state.counters["ideal_download_bytes_per_s"] =
        504.0 * static_cast<double>(exchanges) / kadcSeconds;
}
BENCHMARK(BM_RecorderCommandRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20);

// Back-to-back exchanges straight on the module simulator's command port:
// the link rate the simulator itself allows.
void BM_RecorderModuleRawLink(benchmark::State& state) {
    velkor::testing::TempDir dir;
    sim::knetmod::ModuleConfig config;
    config.recorder.emplace();
    config.recorder->Card = dir / "card";
    sim::knetmod::Module module(config);
    EchoPeer echo;
    const int fd = module.Start(0) ? Connect(module.Port()) : -1;
    std::array<std::uint8_t, 20> greeting{};
    if (fd < 0 || !echo.Ok() || !ReadAll(fd, greeting.data(), greeting.size())) {
        state.SkipWithError("module simulator not reachable");
        if (fd >= 0)
            ::close(fd);
        return;
    }
    double linkSeconds = 0, echoSeconds = 0;
    std::int64_t exchanges = 0;
    std::array<std::uint8_t, kModuleBlock> b{};
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        for (int i = 0; i < kBatch; ++i) {
            b.fill(0);
            std::memcpy(b.data(), &kGetTime, 2);
            if (!WriteAll(fd, b.data(), b.size()) || !ReadAll(fd, b.data(), b.size())) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
        linkSeconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        echoSeconds += echo.Exchanges(kBatch);
        exchanges += kBatch;
    }
    ::close(fd);
    module.Stop();
    if (exchanges == 0 || linkSeconds <= 0 || echoSeconds <= 0)
        return;
    state.counters["exchanges_per_s"] = static_cast<double>(exchanges) / linkSeconds;
    state.counters["link_bytes_per_s"] = 512.0 * static_cast<double>(exchanges) / linkSeconds;
    state.counters["payload_bytes_per_s"] = 504.0 * static_cast<double>(exchanges) / linkSeconds;
    state.counters["ratio_to_tcp_echo"] = echoSeconds / linkSeconds;
}
BENCHMARK(BM_RecorderModuleRawLink)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
