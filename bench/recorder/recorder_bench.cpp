// The simulated recorder's link, as the baseline of the recorder page's
// transfers: the round trip of one 512-byte command exchange through KADC,
// the module driver library and the module simulator, and the rate of
// back-to-back exchanges straight on the simulator's command port. Each is
// measured against a plain loopback TCP echo of the same 1024-byte blocks in
// the same run, so the ratios show what the layers above TCP cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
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

// Straight on a recorder module simulator's command port, in its own module:
// back-to-back exchanges (the link rate the simulator itself allows) and
// downloads as a stream of replies (what it sends without the layers above).
// `card` is the card's folder to serve (a folder of its own when empty);
// `window` and `paceUs` pace long reply streams as the module's settings do.
class RawLink {
public:
    explicit RawLink(const std::string& card = {}, int window = 16, int paceUs = 2000) {
        config_.recorder.emplace();
        config_.recorder->Card = card.empty() ? dir_ / "card" : card;
        config_.recorderWindow = window;
        config_.recorderPaceUs = paceUs;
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
    // Seconds to download the card's file `name` as a stream of replies into
    // the file `to`, written and flushed to disk as the page writes its copy:
    // the request, then replies up to the one closing the file; its payload
    // bytes in `bytes`. Negative when the exchange or the file failed, or the
    // card refused the file.
    double Download(const std::string& name, const std::string& to, std::size_t* bytes) {
        constexpr std::uint16_t kReadFile = 272, kReadFileLast = 273, kReadFileEnd = 274;
        std::array<std::uint8_t, kModuleBlock> b{};
        std::memcpy(b.data(), &kReadFile, 2);
        std::memcpy(b.data() + 8, name.data(), std::min<std::size_t>(name.size(), 500));
        *bytes = 0;
        const auto start = SteadyClock::now();
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0)
            return -1;
        const auto fail = [out] {
            ::close(out);
            return -1.0;
        };
        if (!WriteAll(fd_, b.data(), b.size()))
            return fail();
        for (bool first = true;; first = false) {
            if (!ReadAll(fd_, b.data(), b.size()))
                return fail();
            std::uint16_t code = 0, status = 0;
            std::uint32_t length = 0;
            std::memcpy(&code, b.data(), 2);
            std::memcpy(&status, b.data() + 2, 2);
            std::memcpy(&length, b.data() + 4, 4);
            if (status != 0 || (code != kReadFile && code != kReadFileLast && code != kReadFileEnd))
                return fail();
            if (code == kReadFileEnd)
                break;
            if (first)
                continue;
            const std::size_t payload = std::min<std::uint32_t>(length, 504);
            if (!WriteAll(out, b.data() + 8, payload))
                return fail();
            *bytes += payload;
        }
        if (::fsync(out) != 0)
            return fail();
        ::close(out);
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
// driver, the module simulator), against the same download streamed straight
// from a module simulator's command port serving the same card at the same
// pace into a file flushed to disk as the page's copy is (what KADC, the
// driver and the link cost a download), and against 504
// payload bytes per exchange at the measured round trip of one command (the
// form a download would take without the stream: a naive anchor).
void BM_RecorderDownload10MB(benchmark::State& state) {
    constexpr std::size_t kBytes = 10u << 20;
    const int window = static_cast<int>(state.range(0));
    const int paceUs = static_cast<int>(state.range(1));
    velkor::bench::RecorderModuleRig rig(KNET_LIB_DIR, kBytes, window, paceUs);
    RawLink raw(rig.Card(), window, paceUs);
    velkor::testing::TempDir pc;
    velkor::recorder::kadc_link link(rig.Ready() ? rig.Type() : 0, rig.Number());
    // Listed first, as the page does: the link then knows the file's size.
    if (!rig.Ready() || !raw.Ok() || !link.Open() || link.ReadDirectory().files.empty()) {
        state.SkipWithError("recorder module not reachable");
        return;
    }
    double downloadSeconds = 0, rttSeconds = 0, streamSeconds = 0;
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
        std::size_t streamed = 0;
        const double stream = raw.Download(velkor::bench::RecorderModuleRig::Recording(),
                                           pc / "streamed", &streamed);
        state.ResumeTiming();
        if (rtt <= 0 || stream <= 0 || streamed != kBytes) {
            state.SkipWithError("exchange failed");
            break;
        }
        rttSeconds += rtt;
        streamSeconds += stream;
        exchanges += kBatch;
    }
    link.Close();
    if (downloads == 0 || exchanges == 0)
        return;
    const double rate = static_cast<double>(kBytes * downloads) / downloadSeconds;
    const double ideal = 504.0 * static_cast<double>(exchanges) / rttSeconds;
    const double streamRate = static_cast<double>(kBytes * downloads) / streamSeconds;
    state.counters["bytes_per_s"] = rate;
    state.counters["ideal_bytes_per_s"] = ideal;
    state.counters["raw_stream_bytes_per_s"] = streamRate;
    state.counters["ratio_to_ideal"] = rate / ideal;
    state.counters["ratio_to_raw_stream"] = rate / streamRate;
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
