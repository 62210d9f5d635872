// The device manager's save of "devices.cfg" for 50 devices with 8 channels
// each (400 channels) into a list that already holds them: lock, load, merge,
// format, write a temporary file, flush it, rename. Each iteration also times
// pugixml loading and saving the same document, plainly and with the same
// flush and rename, so the ratios come from one run on the same disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "velkor/devicemanager/devices_config.h"
#include "velkor/testing/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace dc = velkor::devices_config;

std::vector<dc::device_record> Devices(int devices, int channels, int generation) {
    std::vector<dc::device_record> list;
    for (int d = 0; d < devices; ++d) {
        dc::device_record r;
        r.name = "E-622-" + std::to_string(d);
        r.type = d % 2 ? 14 : 19;
        r.serial = 100000 + d;
        r.settings_read = true;
        r.settings.Channel = 0xFF;
        r.settings.Rate = static_cast<std::uint32_t>(1000 * (d + 1) + generation);
        r.settings.ExtOporFreq = 0.1 * d;
        for (int i = 0; i < 32; ++i)
            r.settings.KodAmplify[i] = static_cast<std::uint16_t>((i + generation) % 4);
        r.ext_freq_dac = 1.0 / (d + 3);
        for (int c = 0; c < channels; ++c)
            r.channels.push_back({c, "Канал " + std::to_string(d) + "." + std::to_string(c), "мВ",
                                  true, 0.001 * (c + 1) / 3.0, 1.0 + generation, 0.1 * c, -0.5 * c,
                                  c % 2});
        list.push_back(std::move(r));
    }
    return list;
}

// pugixml alone: the document loaded and saved again, as its own calls do it.
bool PugiLoadSave(const std::string& from, const std::string& to) {
    pugi::xml_document doc;
    return doc.load_file(from.c_str()) && doc.save_file(to.c_str(), "    ");
}

// The same with the save's durability: a temporary file, flushed, renamed.
bool PugiLoadSaveFlushed(const std::string& from, const std::string& to) {
    pugi::xml_document doc;
    if (!doc.load_file(from.c_str()))
        return false;
    const std::string temp = to + ".tmp";
    if (!doc.save_file(temp.c_str(), "    "))
        return false;
    const int fd = open(temp.c_str(), O_RDWR);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok && std::rename(temp.c_str(), to.c_str()) == 0;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_SaveDeviceList(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    velkor::testing::TempDir dir;
    const std::string path = dc::list_path(dir.Path());
    const std::string copy = dir / "copy.cfg";
    const std::vector<dc::device_record> lists[2] = {Devices(devices, channels, 0),
                                                     Devices(devices, channels, 1)};
    if (!dc::save(lists[0], path)) {
        state.SkipWithError("the list cannot be written");
        return;
    }
    Clock::duration ours{}, plain{}, flushed{};
    int generation = 0;
    for (auto _ : state) {
        generation ^= 1;  // every save changes every entry
        auto t0 = Clock::now();
        const bool saved = dc::save(lists[generation], path);
        auto t1 = Clock::now();
        const bool loadedPlain = PugiLoadSave(path, copy);
        auto t2 = Clock::now();
        const bool loadedFlushed = PugiLoadSaveFlushed(path, copy);
        auto t3 = Clock::now();
        if (!saved || !loadedPlain || !loadedFlushed) {
            state.SkipWithError("a save failed");
            return;
        }
        ours += t1 - t0;
        plain += t2 - t1;
        flushed += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["save_ms"] = Seconds(ours) * 1000 / n;
    state.counters["pugixml_ms"] = Seconds(plain) * 1000 / n;
    state.counters["pugixml_flushed_ms"] = Seconds(flushed) * 1000 / n;
    state.counters["ratio_to_pugixml"] = Seconds(ours) / Seconds(plain);
    state.counters["ratio_to_pugixml_flushed"] = Seconds(ours) / Seconds(flushed);
}
BENCHMARK(BM_SaveDeviceList)->Args({50, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
