// The bus-sensor layer's work on each 100 ms poll: parsing a full pair of areas
// into pages (against memcpy of the same bytes) and reading the 27 records.
// The standard crawl of 50 devices with 400 channels against the bare
// sequence of data-server control calls it makes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "ScriptedServer.h"
#include "buscore/config/ImageBuilder.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/nxxxserver/NxxxServer.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/crawler.h"

namespace {

using namespace velkor::nxxx;
// The share_of_poll counters divide each iteration's seconds by this poll period; for example, 2
// ms per iteration gives a share of 0.02.
constexpr double kPollSeconds = 0.1;

// Writes each 16-bit word low byte first; for example, word 0x1234 becomes area[0] = 0x34 and
// area[1] = 0x12.
void Put(std::uint8_t* area, const std::vector<std::uint16_t>& words) {
    // Words beyond the area's area_bytes bytes are dropped rather than written past the area.
    const std::size_t n = std::min(words.size() * 2, area_bytes);
    for (std::size_t i = 0; i < n; ++i)
        area[i] = static_cast<std::uint8_t>(i % 2 ? words[i / 2] >> 8 : words[i / 2]);
}

// Both areas nearly full: structures of 44-byte text parameters (48 descriptor
// bytes, 44 value bytes each), every one writable, so every text is built.
std::unique_ptr<shared_block> FullBlock() {
    ImageBuilder b;
    // At most 40 structures are added; the loop stops early once the descriptors come within 600
    // bytes of the area's size.
    for (int s = 0; s < 40; ++s) {
        b.Structure(static_cast<std::uint16_t>(600 + s), "Стр " + std::to_string(s), "Описание");
        for (int p = 0; p < 8; ++p)
            b.Param(ParamType::Text, 44, true, "Параметр " + std::to_string(p),
                    ImageBuilder::Text("значение " + std::to_string(p), 44));
        if (b.Descriptors().size() * 2 > area_bytes - 600)
            break;
    }
    auto block = std::make_unique<shared_block>();
    // Zeroing first leaves the header and the unwritten tail of each area at zero.
    std::memset(block.get(), 0, sizeof *block);
    Put(block->descriptors, b.Descriptors());
    Put(block->values, b.Configuration());
    // The byte counts are clamped the same way Put clamps, so they never exceed what was actually
    // written.
    block->header.descriptor_bytes =
        static_cast<std::int32_t>(std::min(b.Descriptors().size() * 2, area_bytes));
    block->header.value_bytes =
        static_cast<std::int32_t>(std::min(b.Configuration().size() * 2, area_bytes));
    return block;
}

void SharePerPoll(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
    // Total wall time divided by the iteration count; the max with 1 keeps a run with no
    // iterations from dividing by zero.
    const double per = std::chrono::duration<double>(elapsed).count() /
                       static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["share_of_poll"] = per / kPollSeconds;
}

void BM_CopyAreas(benchmark::State& state) {
    const auto block = FullBlock();
    // Holds both areas back to back: descriptors first, values at offset area_bytes.
    std::vector<std::uint8_t> out(2 * area_bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), block->descriptors, area_bytes);
        std::memcpy(out.data() + area_bytes, block->values, area_bytes);
        benchmark::DoNotOptimize(out.data());
        // Without the clobber, the copies into a buffer that is never read could be dropped.
        benchmark::ClobberMemory();
    }
    // Counts both areas per iteration, the same as BM_ParseFullAreas, so the two throughputs
    // compare directly.
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(area_bytes));
}
BENCHMARK(BM_CopyAreas);

void BM_ParseFullAreas(benchmark::State& state) {
    const auto block = FullBlock();
    std::size_t params = 0;
    // The clock starts outside the loop, so the share of the poll includes the loop's own overhead
    // as well as the parse.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Building device_config from the block is the parse being measured; it runs again on
        // every iteration.
        const device_config cfg(block.get());
        // Reset on each pass, so the params counter reports the count from one parse, not a
        // running total.
        params = 0;
        for (const auto& p : cfg.pages)
            params += p->params.size();
        benchmark::DoNotOptimize(params);
    }
    SharePerPoll(state, std::chrono::steady_clock::now() - start);
    state.counters["params"] = static_cast<double>(params);
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(area_bytes));
}
BENCHMARK(BM_ParseFullAreas);

void BM_ListRecords(benchmark::State& state) {
    // A prefix carrying the process id keeps these shared-memory names apart from those of any
    // other process.
    setenv("VELKOR_SHM_PREFIX", ("dmbench" + std::to_string(getpid()) + "-").c_str(), 1);
    std::vector<velkor::nxxxserver::PublishedDevice> devices;
    for (int i = 0; i < record_count; ++i)
        devices.push_back({"KivN128 датчик " + std::to_string(i),
                           static_cast<std::uint64_t>(0x1000 + i),
                           true,
                           true,
                           {},
                           {}});
    velkor::nxxxserver::ScriptedBackend backend(devices);
    velkor::nxxxserver::NxxxServer server(backend);
    std::string error;
    // A nonzero return means the server did not start, and error holds the reason.
    if (server.Start(&error) != 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto view = shared_view::open(&error);
    if (!view) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::size_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A fresh vector on each pass, so its allocation is part of the measured read.
        std::vector<record_info> records;
        read_records(*view, records);
        n = records.size();
        benchmark::DoNotOptimize(n);
    }
    SharePerPoll(state, std::chrono::steady_clock::now() - start);
    state.counters["records"] = static_cast<double>(n);
    server.Stop();
    unsetenv("VELKOR_SHM_PREFIX");
}
BENCHMARK(BM_ListRecords);

// 50 devices of 8 channels; the model answers at once, so what is measured
// beside the calls is the crawl's own work (ids, lookups, flags, purge).
constexpr int kDevices = 50;
constexpr int kPerDevice = 8;

// A type of its own lets the dynamic_cast below reach the instance that the factory creates.
class FastServer : public velkor::testing::ScriptedServer {};

std::vector<velkor::testing::ScriptedChannel> Model() {
    std::vector<velkor::testing::ScriptedChannel> out;
    for (int d = 0; d < kDevices; ++d)
        for (int c = 0; c < kPerDevice; ++c) {
            velkor::testing::ScriptedChannel ch;
            ch.device = d;
            ch.index = c;
            ch.name = "Канал " + std::to_string(c + 1);
            ch.device_name = "E622 N" + std::to_string(d);
            out.push_back(ch);
        }
    return out;
}

// The calls a steady crawl makes (every object known already): per channel
// its status, state, index, device, device name and name, and its device's
// identity check; per device its announced count and name.
void BM_BareCrawlCalls(benchmark::State& state) {
    velkor::testing::ScriptedServer s;
    s.channels = Model();
    for (int d = 0; d < kDevices; ++d)
        s.device_channels[d] = kPerDevice;
    std::int32_t word = 0;
    for (auto _ : state) {
        const int n = s.GetChannelCount();
        // Starting at -1 makes the first channel fetch its device's count and name; because Model
        // groups channels by device, this happens 50 times per pass.
        int current = -1;
        for (int i = 0; i < n; ++i) {
            s.GetChannelStatus(i);
            s.GetChannelState(i);
            s.GetChannelNumberOnDevice(i);
            const int dev = s.GetChannelDevice(i);
            if (dev != current) {
                current = dev;
                s.GetDeviceChannelCount(dev);
                s.GetChannelDeviceName(i);
            }
            benchmark::DoNotOptimize(s.GetChannelName(i));
            s.GetChannelDeviceType(i);
            s.GetDeviceWord(i, &word);
            s.GetChannelDeviceType(i);
            s.GetChannelDspNumber(i);
        }
        // Every pass ends with ClearCalls, as in BM_StandardCrawl, so both benchmarks start each
        // pass from the same server state.
        s.ClearCalls();
    }
    // 50 devices × 8 channels = 400.
    state.counters["channels"] = kDevices * kPerDevice;
}
BENCHMARK(BM_BareCrawlCalls);

void BM_StandardCrawl(benchmark::State& state) {
    // While this object lives, the data-server control the crawler creates comes from this lambda.
    velkor::controls::ScopedControlFactory scripted(
        velkor::controls::kDataServerControlClass,
        []() -> std::unique_ptr<velkor::controls::IControl> {
            auto s = std::make_unique<FastServer>();
            s->channels = Model();
            for (int d = 0; d < kDevices; ++d)
                s->device_channels[d] = kPerDevice;
            return s;
        });
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler crawler(registry);
    // A reference dynamic_cast throws if the crawler's control is not the FastServer made above.
    auto& fake = dynamic_cast<FastServer&>(*crawler.control().Control());
    auto once = [&] {
        {
            // The registry lock is held only while the root's flags are reset, and is released
            // before the crawl.
            const auto held = registry->lock();
            registry->root()->set_changed(false);
            registry->root()->set_present(false);
        }
        crawler.crawl();
        registry->purge();
    };
    // The first crawl, which registers every object, runs outside the timed loop, so each timed
    // pass is a steady crawl followed by a purge.
    once();  // the first crawl registers everything
    for (auto _ : state) {
        once();
        fake.ClearCalls();
    }
    // Taken after the last purge, so it shows how many objects the steady crawls kept.
    state.counters["objects"] = static_cast<double>(registry->size());
}
BENCHMARK(BM_StandardCrawl);

}  // namespace

BENCHMARK_MAIN();
