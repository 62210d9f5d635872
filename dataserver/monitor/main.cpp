// kivserver-monitor: a client of the data server. It attaches to the shared
// block and the channel rings as every client program does and prints, for
// each channel, its rate, its level and its newest samples.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/SharedData.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

struct Options {
    int Samples = 6;
    int Level = 0;
    int Count = 5;  // 0: until interrupted
    int IntervalMs = 1000;
    int WaitSeconds = 10;
};

bool ParseInt(std::string_view text, int low, int high, int* out) {
    int v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || v < low || v > high)
        return false;
    *out = v;
    return true;
}

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: kivserver-monitor [--samples N] [--level 0-4] [--count N] "
                 "[--interval MS] [--wait S]\n"
                 "  --samples N    newest samples shown per channel (default 6, at most 32)\n"
                 "  --level L      ring level: 0 the channel's rate, 1-4 decimated by 10^L\n"
                 "  --count N      reports to print, 0 until Ctrl-C (default 5)\n"
                 "  --interval MS  time between reports (default 1000)\n"
                 "  --wait S       how long to wait for the data server (default 10)\n");
}

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(0);
        }
        if (i + 1 >= argc)
            return false;
        const std::string_view value = argv[++i];
        bool ok = false;
        if (arg == "--samples")
            ok = ParseInt(value, 1, 32, &o->Samples);
        else if (arg == "--level")
            ok = ParseInt(value, 0, 4, &o->Level);
        else if (arg == "--count")
            ok = ParseInt(value, 0, 1'000'000, &o->Count);
        else if (arg == "--interval")
            ok = ParseInt(value, 10, 3'600'000, &o->IntervalMs);
        else if (arg == "--wait")
            ok = ParseInt(value, 0, 3600, &o->WaitSeconds);
        if (!ok)
            return false;
    }
    return true;
}

// Waits for `ready` up to `seconds`; false when interrupted or out of time.
template <class F>
bool WaitFor(int seconds, F ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
        if (g_stop || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void Report(velkor::controls::CDataServerCtrl& server, const velkor::dataserver::CSharedData& rings,
            const Options& o) {
    const int channels = server.GetChannelCount();
    if (channels < 0) {
        std::printf("the data server has gone\n");
        return;
    }
    const SrvInfo& info = *server.Info();
    std::printf("%d channel%s%s; level %d, newest samples last\n", channels,
                channels == 1 ? "" : "s", SrvLoad(info.Demo) != 0 ? " (demo)" : "", o.Level);
    std::printf("%4s  %-20s %-6s %11s %7s  %s\n", "#", "name", "units", "rate, Hz", "level",
                "samples");
    std::vector<float> newest(static_cast<std::size_t>(o.Samples));
    for (int c = 0; c < channels; ++c) {
        const std::string name = server.GetChannelName(c);
        const std::string units = server.GetChannelUnits(c);
        double rate = server.GetFrequency(c);
        for (int k = 0; k < o.Level; ++k)
            rate /= 10;
        std::printf("%4d  %-20.20s %-6.6s %11.3f %6.1f%%  ", c + 1, name.c_str(), units.c_str(),
                    rate, 100.0 * server.GetChannelLevel(c));
        const int n = velkor::dataserver::ReadLatest(info, rings.Floats(), rings.Count(), c,
                                                     o.Level, o.Samples, newest.data());
        for (int i = 0; i < n; ++i)
            std::printf("%s%.4g", i == 0 ? "" : " ", newest[static_cast<std::size_t>(i)]);
        std::printf(n == 0 ? "(no ring)\n" : "\n");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_NUMERIC, "C");
    Options o;
    if (!Parse(argc, argv, &o)) {
        Usage(stderr);
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    velkor::controls::CDataServerCtrl server;
    if (!WaitFor(o.WaitSeconds, [&] { return server.Connect() == 0; })) {
        std::fprintf(stderr, "kivserver-monitor: no data server is running for this user\n");
        return 1;
    }
    std::unique_ptr<velkor::dataserver::CSharedData> rings;
    std::string error;
    if (!WaitFor(o.WaitSeconds, [&] {
            return (rings = velkor::dataserver::CSharedData::Open(&error)) != nullptr;
        })) {
        std::fprintf(stderr, "kivserver-monitor: the channel rings are not there: %s\n",
                     error.c_str());
        return 1;
    }
    // The first report once the server's reader runs.
    WaitFor(o.WaitSeconds, [&] { return SrvLoad(server.Info()->Alive) == 1; });
    for (int n = 0; !g_stop && (o.Count == 0 || n < o.Count); ++n) {
        if (n > 0)
            WaitFor(o.IntervalMs / 1000 + 1, [&, until = std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(o.IntervalMs)] {
                return std::chrono::steady_clock::now() >= until;
            });
        if (g_stop)
            break;
        Report(server, *rings, o);
    }
    server.Disconnect();
    return 0;
}
