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
#include <memory>
#include <string>
#include <thread>

#include "recorder_rig.h"
#include "sim/knetmod/Module.h"
#include "velkor/devicemanager/recorder/kadc_link.h"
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

// Seconds for `n` clock exchanges through KADC, the driver and the module.
double KadcExchanges(int type, int number, int n) {
    std::array<std::uint8_t, 512> block{};
    const auto start = SteadyClock::now();
    for (int i = 0; i < n; ++i) {
        block.fill(0);
        std::memcpy(block.data(), &kGetTime, 2);
        std::uint32_t size = 512;
        if (KSendCommand(type, number, block.data(), &size) != KADC_OK ||
            KReceiveCommand(type, number, block.data(), &size) != KADC_OK)
            return -1;
    }
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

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
    for (auto _ : state) {
        const double seconds = KadcExchanges(rig.Type(), rig.Number(), kBatch);
        if (seconds < 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        kadcSeconds += seconds;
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

// Back-to-back exchanges straight on a recorder module simulator's command
// port, in its own module: the link rate the simulator itself allows.
class RawLink {
public:
    RawLink() {
        config_.recorder.emplace();
        config_.recorder->Card = dir_ / "card";
        module_ = std::make_unique<sim::knetmod::Module>(config_);
        fd_ = module_->Start(0) ? Connect(module_->Port()) : -1;
        std::array<std::uint8_t, 20> greeting{};
        if (fd_ >= 0 && !ReadAll(fd_, greeting.data(), greeting.size())) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawLink() {
        if (fd_ >= 0)
            ::close(fd_);
        module_->Stop();
    }
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;
    bool Ok() const { return fd_ >= 0; }
    // Seconds for `n` clock exchanges, negative when one failed.
    double Exchanges(int n) {
        std::array<std::uint8_t, kModuleBlock> b{};
        const auto start = SteadyClock::now();
        for (int i = 0; i < n; ++i) {
            b.fill(0);
            std::memcpy(b.data(), &kGetTime, 2);
            if (!WriteAll(fd_, b.data(), b.size()) || !ReadAll(fd_, b.data(), b.size()))
                return -1;
        }
        return std::chrono::duration<double>(SteadyClock::now() - start).count();
    }

private:
    velkor::testing::TempDir dir_;
    sim::knetmod::ModuleConfig config_;
    std::unique_ptr<sim::knetmod::Module> module_;
    int fd_ = -1;
};

void BM_RecorderModuleRawLink(benchmark::State& state) {
    RawLink link;
    EchoPeer echo;
    if (!link.Ok() || !echo.Ok()) {
        state.SkipWithError("module simulator not reachable");
        return;
    }
    double linkSeconds = 0, echoSeconds = 0;
    std::int64_t exchanges = 0;
    for (auto _ : state) {
        const double seconds = link.Exchanges(kBatch);
        if (seconds < 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        linkSeconds += seconds;
        echoSeconds += echo.Exchanges(kBatch);
        exchanges += kBatch;
    }
    if (exchanges == 0 || linkSeconds <= 0 || echoSeconds <= 0)
        return;
    state.counters["exchanges_per_s"] = static_cast<double>(exchanges) / linkSeconds;
    state.counters["link_bytes_per_s"] = 512.0 * static_cast<double>(exchanges) / linkSeconds;
    state.counters["payload_bytes_per_s"] = 504.0 * static_cast<double>(exchanges) / linkSeconds;
    state.counters["ratio_to_tcp_echo"] = echoSeconds / linkSeconds;
}
BENCHMARK(BM_RecorderModuleRawLink)->Unit(benchmark::kMillisecond)->Iterations(50);

// A 10 MB recording downloaded by the recorder page's link (KADC, the module
// driver, the module simulator), against what the same run allows: 504
// payload bytes per exchange at the measured round trip of one command, and
// the module simulator's own back-to-back exchange rate.
void BM_RecorderDownload10MB(benchmark::State& state) {
    constexpr std::size_t kBytes = 10u << 20;
    velkor::bench::RecorderModuleRig rig(KNET_LIB_DIR, kBytes, static_cast<int>(state.range(0)),
                                         static_cast<int>(state.range(1)));
    RawLink raw;
    velkor::testing::TempDir pc;
    velkor::recorder::kadc_link link(rig.Ready() ? rig.Type() : 0, rig.Number());
    // Listed first, as the page does: the link then knows the file's size.
    if (!rig.Ready() || !raw.Ok() || !link.Open() || link.ReadDirectory().files.empty()) {
        state.SkipWithError("recorder module not reachable");
        return;
    }
    double downloadSeconds = 0, rttSeconds = 0, rawSeconds = 0;
    std::int64_t exchanges = 0, downloads = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        const auto r =
            link.Download(pc.Path(), velkor::bench::RecorderModuleRig::Recording(), nullptr);
        downloadSeconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        if (!r.ok()) {
            state.SkipWithError(("download failed: " + r.reason).c_str());
            break;
        }
        ++downloads;
        state.PauseTiming();
        const double rtt = KadcExchanges(rig.Type(), rig.Number(), kBatch);
        const double rawLink = raw.Exchanges(kBatch);
        state.ResumeTiming();
        if (rtt <= 0 || rawLink <= 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        rttSeconds += rtt;
        rawSeconds += rawLink;
        exchanges += kBatch;
    }
    link.Close();
    if (downloads == 0 || exchanges == 0)
        return;
    const double rate = static_cast<double>(kBytes * downloads) / downloadSeconds;
    const double ideal = 504.0 * static_cast<double>(exchanges) / rttSeconds;
    const double rawRate = 504.0 * static_cast<double>(exchanges) / rawSeconds;
    state.counters["bytes_per_s"] = rate;
    state.counters["ideal_bytes_per_s"] = ideal;
    state.counters["raw_link_payload_bytes_per_s"] = rawRate;
    state.counters["ratio_to_ideal"] = rate / ideal;
    state.counters["ratio_to_raw_link"] = rate / rawRate;
}
// Arguments: the replies the module sends at a time, and the pause between
// such windows in microseconds: the simulator's own pacing (16 every 2 ms
// by default) and a faster one. A stream beats the round-trip ideal.
BENCHMARK(BM_RecorderDownload10MB)
    ->Args({16, 2000})
    ->Args({48, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
