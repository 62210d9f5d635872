// The data server's hot paths, each against a limit measured in the same run:
//  - the copy ceiling: memcpy and a STREAM triad over the sizes below;
//  - ConvertModule (16- and 32-bit samples, 1/4/8/32 channels, with and without
//    ring wrap): memory traffic (raw words read plus floats written) as a
//    share of memcpy's traffic over the same bytes, and its speed against a
//    naive per-sample loop. Without wrap, call after call streams on through
//    a device ring of 16 calls and the channels' level-0 rings, as a server
//    does, and memcpy streams through buffers as large; with wrap, every call
//    crosses both rings' ends at the same places, and memcpy copies the same
//    bytes over and over;
//  - Decimate over 400 slots: multiply-adds per second against the same
//    173-tap dot products, four at a time, run on data in the first-level
//    cache;
//  - one full reader pass with 50 simulated modules of 8 channels at 10 kHz,
//    against the 10 ms a pass may take (the devices' own work excluded), and
//    at 100 kHz its first pass after start-up and the passes after it;
//  - idle acquisition: the reader's CPU time against a plain loop that wakes
//    every 10 ms and converts the same samples.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/ReaderThread.h"
#include "velkor/dataserver/SampleConversion.h"
#include "velkor/dataserver/ServerContext.h"
#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/clock.h"

namespace {

using velkor::dataserver::kLevelLength;
using velkor::dataserver::kSharedDataFloats;
using velkor::dataserver::ServerContext;

// Samples converted per call: a busy pass of a module.
constexpr std::int64_t kSamples = 1 << 16;

// The best of five timings of `reps` runs: the machine may be busy with
// other work, and a ratio should compare the two sides at their best.
template <class F>
double SecondsFor(int reps, F&& f) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i)
            f();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// A block and 400 MB of rings, as the server has them.
struct Server {
    Server() {
        void* memory = mmap(nullptr, kSharedDataFloats * sizeof(float), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data = static_cast<float*>(memory);
        info = std::make_unique<SrvInfo>();
        ctx.Info = info.get();
        ctx.Data = data;
        ctx.DataFloats = kSharedDataFloats;
        ctx.AreaClean.fill(true);
        for (SrvPhysChan& p : info->PhysChan)
            for (int& base : p.Base)
                base = -1;
        velkor::dataserver::AllocateChannelRings(ctx, 0);
    }
    ~Server() { munmap(data, kSharedDataFloats * sizeof(float)); }

    float* data = nullptr;
    std::unique_ptr<SrvInfo> info;
    ServerContext ctx;
};

void BM_CopyCeiling(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::vector<float> a(bytes / 4, 1.0f), b(bytes / 4, 2.0f), c(bytes / 4, 3.0f);
    for (auto _ : state) {
        std::memcpy(a.data(), b.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    // STREAM triad over three arrays of the same size: two read, one written.
    const int reps = std::max(1, static_cast<int>((std::int64_t{1} << 30) / state.range(0)));
    const float s = 1.5f;
    const double triad = SecondsFor(reps, [&] {
        float* __restrict x = a.data();
        const float* __restrict y = b.data();
        const float* __restrict z = c.data();
        for (std::size_t i = 0; i < a.size(); ++i)
            x[i] = y[i] + s * z[i];
        benchmark::ClobberMemory();
    });
    const double copy = SecondsFor(reps, [&] {
        std::memcpy(a.data(), b.data(), bytes);
        benchmark::ClobberMemory();
    });
    state.counters["memcpy_GBps"] = 2.0 * reps * static_cast<double>(bytes) / copy / 1e9;
    state.counters["triad_GBps"] = 3.0 * reps * static_cast<double>(bytes) / triad / 1e9;
}
// The output sizes of the conversions below: 64 Ki floats.
BENCHMARK(BM_CopyCeiling)->Arg(kSamples * 4)->Arg(kSamples * 4 * 16);

// Module 0 of `bits` with `channels` channels, `kSamples` samples per call.
struct ConvertSetup {
    ConvertSetup(int bits, int channels, bool wrap) : bits(bits), channels(channels), wrap(wrap) {
        const int wordsPerSample = bits / 16;
        words = static_cast<std::int32_t>(kSamples * wordsPerSample);
        ringWords = wrap ? words * 2 : words * 16;
        ring.resize(static_cast<std::size_t>(ringWords));
        std::mt19937 random(5);
        for (auto& w : ring)
            w = static_cast<std::int16_t>(random());
        SrvInfo& info = *server.info;
        SrvModule& mod = info.Module[0];
        mod.Info.QuantityChannelADC = static_cast<std::uint16_t>(channels);
        mod.Info.QuantityChannelADCWork = static_cast<std::uint16_t>(channels);
        mod.Info.Channel = channels == 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
        mod.Info.BitsADC = static_cast<std::uint16_t>(bits);
        mod.Info.SizeBufferADC = static_cast<std::uint32_t>(ringWords);
        info.QuantityModule = 1;
        info.QuantityChannel = channels;
        for (int c = 0; c < channels; ++c) {
            info.Chan[c].ModuleIndex = 0;
            info.Chan[c].ChannelIndex = c;
            info.Chan[c].Scale = 0.0003f;
            info.Chan[c].Offset = 0.1f;
            info.Chan[c].FullScale = 32768;
        }
        server.ctx.Adc[0] = {ring.data(), ringWords};
        server.ctx.ReserveWork(static_cast<std::size_t>(ringWords));
        // Every page of the channels' rings in place, as the server has them.
        velkor::dataserver::TouchChannelRings(server.ctx);
        velkor::dataserver::MapModuleSlots(server.ctx, &map);
        Reset();
    }

    // Wrapped: half the words before the device ring's end, and level 0 of
    // every channel passing its end too.
    void Reset() {
        SrvInfo& info = *server.info;
        info.Module[0].Info.Pointer = wrap ? static_cast<std::uint32_t>(ringWords - words / 2) : 0;
        for (int c = 0; c < channels; ++c) {
            info.PhysChan[c].PointFile[0] =
                wrap ? kLevelLength[0] - static_cast<std::int32_t>(kSamples / channels / 2) : 0;
            info.PhysChan[c].Pending[0] = 0;
        }
    }

    void Convert() {
        if (wrap)
            Reset();
        velkor::dataserver::ConvertModule(server.ctx, 0, words, map);
    }

    // The same conversion as one would first write it: per channel and
    // sample, with the rings indexed modulo their lengths.
    void Naive() {
        if (wrap)
            Reset();
        SrvInfo& info = *server.info;
        const int wordsPerSample = bits / 16;
        const std::int64_t frames = words / (wordsPerSample * channels);
        const std::int64_t from = info.Module[0].Info.Pointer;
        for (int c = 0; c < channels; ++c) {
            SrvPhysChan& p = info.PhysChan[c];
            float* out = server.ctx.RingOf(p, 0).Data;
            for (std::int64_t i = 0; i < frames; ++i) {
                const std::int64_t at = from + (i * channels + c) * wordsPerSample;
                std::int32_t raw = ring[static_cast<std::size_t>(at % ringWords)];
                if (wordsPerSample == 2)
                    raw = static_cast<std::int32_t>(
                        static_cast<std::uint16_t>(raw) |
                        (static_cast<std::uint32_t>(
                             ring[static_cast<std::size_t>((at + 1) % ringWords)])
                         << 16));
                out[(p.PointFile[0] + i) % kLevelLength[0]] =
                    static_cast<float>(raw) * info.Chan[c].Scale - info.Chan[c].Offset;
            }
            p.PointFile[0] = static_cast<std::int32_t>((p.PointFile[0] + frames) % kLevelLength[0]);
        }
        info.Module[0].Info.Pointer = static_cast<std::uint32_t>((from + words) % ringWords);
    }

    Server server;
    int bits;
    int channels;
    bool wrap;
    std::int32_t words = 0;
    std::int32_t ringWords = 0;
    std::vector<std::int16_t> ring;
    velkor::dataserver::SlotMap map{};
};

void BM_ConvertModule(benchmark::State& state) {
    ConvertSetup setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                       state.range(2) != 0);
    for (int i = 0; i < 40; ++i)
        setup.Convert();  // every page of the rings in place
    for (auto _ : state) {
        setup.Convert();
        benchmark::ClobberMemory();
    }
    // Traffic: the raw words read and the floats written.
    const double bytes = static_cast<double>(setup.words) * 2 + static_cast<double>(kSamples) * 4;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));

    const int reps = 200;
    const double ours = SecondsFor(reps, [&] {
        setup.Convert();
        benchmark::ClobberMemory();
    });
    const double naive = SecondsFor(reps, [&] {
        setup.Naive();
        benchmark::ClobberMemory();
    });
    // memcpy of half the bytes moves as many (it reads and writes each), from
    // a buffer as large as the device ring into one as large as the rings.
    const std::size_t chunk = static_cast<std::size_t>(bytes) / 2;
    const std::size_t from = setup.wrap ? chunk : static_cast<std::size_t>(setup.ringWords) * 2;
    const std::size_t to = setup.wrap ? chunk
                                      : static_cast<std::size_t>(setup.channels) *
                                            static_cast<std::size_t>(kLevelLength[0]) * 4;
    std::vector<char> a(std::max(to, chunk)), b(std::max(from, chunk), 1);
    std::size_t readAt = 0, writeAt = 0;
    const double copy = SecondsFor(reps, [&] {
        if (readAt + chunk > b.size())
            readAt = 0;
        if (writeAt + chunk > a.size())
            writeAt = 0;
        std::memcpy(a.data() + writeAt, b.data() + readAt, chunk);
        readAt += chunk;
        writeAt += chunk;
        benchmark::ClobberMemory();
    });
    state.counters["share_of_memcpy"] = copy / ours;
    state.counters["times_naive"] = naive / ours;
}
BENCHMARK(BM_ConvertModule)
    ->ArgNames({"bits", "channels", "wrap"})
    ->ArgsProduct({{16, 32}, {1, 4, 8, 32}, {0, 1}});

void BM_Decimate(benchmark::State& state) {
    Server server;
    SrvInfo& info = *server.info;
    info.QuantityChannel = 400;
    info.Module[0].Info.FreqADC = 100000;
    const std::int32_t perPass = static_cast<std::int32_t>(state.range(0));
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(-1, 1);
    for (int s = 0; s < 400; ++s)
        for (int i = 0; i < kLevelLength[0]; i += 97)
            server.ctx.RingOf(info.PhysChan[s], 0).Data[i] = value(random);
    std::int64_t macs = 0;
    auto pass = [&] {
        for (int s = 0; s < 400; ++s) {
            SrvPhysChan& p = info.PhysChan[s];
            p.PointFile[0] = (p.PointFile[0] + perPass) % kLevelLength[0];
            p.Pending[0] += perPass;
        }
        std::int32_t before[4] = {};
        for (int k = 1; k < 5; ++k)
            before[k - 1] = info.PhysChan[0].PointFile[k];
        velkor::dataserver::Decimate(server.ctx);
        for (int k = 1; k < 5; ++k) {
            const std::int32_t made =
                (info.PhysChan[0].PointFile[k] - before[k - 1] + kLevelLength[k]) % kLevelLength[k];
            macs += std::int64_t{made} * velkor::dataserver::kDecimationTaps * 400;
        }
    };
    for (int i = 0; i < 50; ++i)
        pass();  // every level in its steady state
    macs = 0;
    for (auto _ : state)
        pass();
    state.SetItemsProcessed(state.iterations() * perPass * 400);
    // Multiply-adds per second, timed again with the outputs counted.
    const int reps = 20;
    macs = 0;
    const double ours = SecondsFor(reps, pass);
    const double ourRate = static_cast<double>(macs) / 5 / ours;
    // The same dot products, four at a time as a pass makes them, on data in
    // the first-level cache.
    std::vector<float> x(4096);
    for (auto& v : x)
        v = value(random);
    float sink = 0;
    const int dots = 100'000;
    const double peak = SecondsFor(1, [&] {
        float out[4];
        for (int i = 0; i < dots; i += 4) {
            velkor::dataserver::DotProducts(x.data() + (i % 3000), 4,
                                            velkor::dataserver::kDecimationStep,
                                            velkor::dataserver::kDecimationFilter.data(),
                                            velkor::dataserver::kDecimationTaps, out);
            sink += out[0] + out[3];
        }
    });
    benchmark::DoNotOptimize(sink);
    const double peakRate = static_cast<double>(dots) * velkor::dataserver::kDecimationTaps / peak;
    state.counters["MMAC_per_s"] = ourRate / 1e6;
    state.counters["MAC_per_input"] = static_cast<double>(macs) / 5 / (reps * perPass * 400.0);
    state.counters["share_of_peak"] = ourRate / peakRate;
}
// Level-0 samples per slot and pass: 10 ms at 10 kHz and at 100 kHz.
BENCHMARK(BM_Decimate)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Time stands still unless the benchmark moves it: a pass's sleeps cost
// nothing and the simulated devices fill their rings while timing is paused.
class SteppedClock final : public velkor::platform::IClock {
public:
    velkor::platform::Nanoseconds SteadyNow() override { return now_; }
    velkor::platform::WallTime WallNow() override {
        return velkor::platform::WallTime(std::chrono::seconds(1'700'000'000)) +
               std::chrono::duration_cast<velkor::platform::WallTime::duration>(now_);
    }
    void SleepFor(velkor::platform::Nanoseconds) override {}
    bool WaitFor(std::condition_variable&, std::unique_lock<std::mutex>&,
                 velkor::platform::Nanoseconds, const std::function<bool()>& ready) override {
        return ready();
    }
    void Advance(velkor::platform::Nanoseconds d) { now_ += d; }

private:
    velkor::platform::Nanoseconds now_{0};
};

void BM_ReaderPass50Modules(benchmark::State& state) {
    char folder[] = "/tmp/velkor-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = folder;
    {
        std::ofstream ini(dir + "/kadc.ini");
        for (int n = 0; n < 50; ++n)
            ini << "[Sim8." << n << "]\nSerial=" << 100 + n
                << "\nChannels=8\nFrequencies=10000\nFrequency=10000\n";
    }
    setenv("VELKOR_KADC_CONFIG", (dir + "/kadc.ini").c_str(), 1);
    setenv("VELKOR_SHM_PREFIX", ("bench" + std::to_string(getpid()) + "-").c_str(), 1);
    SteppedClock clock;
    {
        velkor::platform::ScopedClock useClock(clock);
        velkor::kadc::ResetLibrary();
        Server server;
        ServerContext& ctx = server.ctx;
        ctx.ListPath = dir + "/devices.cfg";
        server.info->Client[1].InUse = 1;  // a client, so the server stays
        velkor::dataserver::StartUpDevices(ctx);
        velkor::dataserver::StartUpChannels(ctx);
        velkor::dataserver::CReaderThread reader(ctx);
        reader.Start();
        if (server.info->QuantityChannel != 400)
            state.SkipWithError("the 50 modules did not open");
        auto fill = [&] {
            clock.Advance(std::chrono::milliseconds(10));
            for (int m = 0; m < server.info->QuantityModule; ++m) {
                knet::AdcInfo block{};
                KGetDataExt(server.info->Module[m].typeADC, server.info->Module[m].nDSP, &block);
            }
        };
        for (int i = 0; i < 20; ++i) {
            fill();
            reader.Pass();
        }
        double seconds = 0;
        for (auto _ : state) {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            reader.Pass();
            seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        const double pass = seconds / static_cast<double>(state.iterations());
        state.counters["pass_ms"] = pass * 1e3;
        state.counters["share_of_10ms"] = pass / 0.010;
        state.counters["samples_per_pass"] = 50.0 * 8 * 100;
        reader.End();
        velkor::dataserver::CloseDevices(ctx);
        velkor::kadc::ResetLibrary();
    }
    // The folder whole: the server leaves its device list and the list's lock.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    unsetenv("VELKOR_KADC_CONFIG");
    unsetenv("VELKOR_SHM_PREFIX");
}
BENCHMARK(BM_ReaderPass50Modules)->Unit(benchmark::kMillisecond)->Iterations(200);

// KADC simulated modules of 8 channels in a folder of their own, with the
// shared-memory names of this run; removed again when it goes.
struct SimModules {
    SimModules(int modules, int hz) {
        char folder[] = "/tmp/velkor-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            return;
        dir = folder;
        std::ofstream ini(dir + "/kadc.ini");
        for (int n = 0; n < modules; ++n)
            ini << "[Sim8." << n << "]\nSerial=" << 100 + n << "\nChannels=8\nFrequencies=" << hz
                << "\nFrequency=" << hz << "\nRingWords=262144\n";
        setenv("VELKOR_KADC_CONFIG", (dir + "/kadc.ini").c_str(), 1);
        setenv("VELKOR_SHM_PREFIX", ("bench" + std::to_string(getpid()) + "-").c_str(), 1);
    }
    ~SimModules() {
        if (dir.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        unsetenv("VELKOR_KADC_CONFIG");
        unsetenv("VELKOR_SHM_PREFIX");
    }
    std::string dir;
};

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// 50 modules of 8 channels at 100 kHz: the first pass after start-up (the
// rings were brought into memory before it, off the reader) and the passes
// after it, each against the 10 ms a pass may take. The devices' own work is
// left out, as above.
void BM_ReaderPass100kHz(benchmark::State& state) {
    SimModules sims(50, 100000);
    if (sims.dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    SteppedClock clock;
    velkor::platform::ScopedClock useClock(clock);
    velkor::kadc::ResetLibrary();
    {
        Server server;
        ServerContext& ctx = server.ctx;
        ctx.ListPath = sims.dir + "/devices.cfg";
        server.info->Client[1].InUse = 1;
        velkor::dataserver::StartUpDevices(ctx);
        velkor::dataserver::StartUpChannels(ctx);
        velkor::dataserver::CReaderThread reader(ctx);
        reader.Start();
        if (server.info->QuantityChannel != 400)
            state.SkipWithError("the 50 modules did not open");
        auto fill = [&] {
            clock.Advance(std::chrono::milliseconds(10));
            for (int m = 0; m < server.info->QuantityModule; ++m) {
                knet::AdcInfo block{};
                KGetDataExt(server.info->Module[m].typeADC, server.info->Module[m].nDSP, &block);
            }
        };
        fill();
        auto start = std::chrono::steady_clock::now();
        reader.Pass();
        const double cold =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fill();
        start = std::chrono::steady_clock::now();
        reader.Pass();
        const double second =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double seconds = 0;
        for (auto _ : state) {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
            start = std::chrono::steady_clock::now();
            reader.Pass();
            seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        const double pass = seconds / static_cast<double>(state.iterations());
        state.counters["cold_pass_ms"] = cold * 1e3;
        state.counters["cold_share_of_10ms"] = cold / 0.010;
        state.counters["second_pass_ms"] = second * 1e3;
        state.counters["pass_ms"] = pass * 1e3;
        state.counters["share_of_10ms"] = pass / 0.010;
        reader.End();
        velkor::dataserver::CloseDevices(ctx);
    }
    velkor::kadc::ResetLibrary();
}
BENCHMARK(BM_ReaderPass100kHz)->Unit(benchmark::kMillisecond)->Iterations(100);

// Acquisition with nothing else going on, on the real clock: the reader's
// CPU time over a second of passes (4 modules of 8 channels at 10 kHz, 20
// client programs connected) against a plain loop that wakes every 10 ms and
// takes and converts the same samples.
void BM_IdleAcquisitionCpu(benchmark::State& state) {
    SimModules sims(4, 10000);
    if (sims.dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    velkor::kadc::ResetLibrary();
    constexpr int kPasses = 100;
    double reader = 0, plain = 0;
    {
        Server server;
        ServerContext& ctx = server.ctx;
        ctx.ListPath = sims.dir + "/devices.cfg";
        // Client records of a live process (this one), as programs leave them.
        const velkor::ipc::ProcessIdentity self = velkor::ipc::CurrentProcess();
        for (int k = 1; k <= 20; ++k) {
            SrvClient& c = server.info->Client[k];
            c.InUse = 1;
            c.Window = self.Pid;
            c.StartLo = static_cast<std::uint32_t>(self.StartTicks);
            c.StartHi = static_cast<std::uint32_t>(self.StartTicks >> 32);
            c.Program[0] = u'b';
        }
        velkor::dataserver::StartUpDevices(ctx);
        velkor::dataserver::StartUpChannels(ctx);
        velkor::dataserver::CReaderThread thread(ctx);
        thread.Start();
        for (auto _ : state) {
            for (int i = 0; i < 10; ++i)
                thread.Pass();  // settled
            double cpu = ThreadCpuSeconds();
            for (int i = 0; i < kPasses; ++i)
                thread.Pass();
            reader = ThreadCpuSeconds() - cpu;

            velkor::dataserver::SlotMap slots{};
            velkor::dataserver::MapModuleSlots(ctx, &slots);
            knet::AdcInfo block{};
            cpu = ThreadCpuSeconds();
            for (int i = 0; i < kPasses; ++i) {
                velkor::platform::SleepMs(10);
                for (int m = 0; m < server.info->QuantityModule; ++m) {
                    SrvModule& mod = server.info->Module[m];
                    std::int32_t errors = 0;
                    bool fresh = false;
                    velkor::dataserver::PollAdcModule(ctx, m, &block, &errors, &fresh);
                    if (fresh && block.Pointer != mod.Info.Pointer)
                        velkor::dataserver::ConvertModule(
                            ctx, m, velkor::dataserver::CountNewSamples(ctx, m, &block), slots);
                    const std::uint32_t consumed = mod.Info.Pointer;
                    mod.Info = block;
                    mod.Info.Pointer = consumed;
                }
            }
            plain = ThreadCpuSeconds() - cpu;
        }
        thread.End();
        velkor::dataserver::CloseDevices(ctx);
    }
    velkor::kadc::ResetLibrary();
    state.counters["reader_cpu_ms_per_s"] = reader * 1e3 / (kPasses * 0.010);
    state.counters["plain_cpu_ms_per_s"] = plain * 1e3 / (kPasses * 0.010);
    state.counters["cpu_ratio"] = plain > 0 ? reader / plain : 0;
}
BENCHMARK(BM_IdleAcquisitionCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
