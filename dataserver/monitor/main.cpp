// kivserver-monitor: a client of the data server. It attaches to the shared
// block and the channel rings as every client program does and prints, for
// each channel, its rate, its level and its newest samples. With --play it
// first switches the server to the playback of a folder of recorded signals,
// and back to the devices when it ends. It never paces a playback.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MonitorReport.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/SharedData.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"
#include "velkor/platform/text.h"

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
    std::string PlayFolder;
    bool RealTime = false;
};

// A text the user gave as a terminal can show it: control characters
// escaped, and each byte that is no part of UTF-8 as \xNN.
std::string Shown(std::string_view text) {
    return velkor::platform::PrintableBytes(text);
}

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
                 "[--interval MS] [--wait S] [--play FOLDER [--real-time]]\n"
                 "  -s, --samples N    newest samples shown per channel (1-32, default 6)\n"
                 "  -l, --level L      ring level: 0 the channel's rate, 1-4 decimated by 10^L\n"
                 "  -c, --count N      reports to print, 0 until Ctrl-C (0-1000000, default 5)\n"
                 "  -i, --interval MS  time between reports (10-3600000, default 1000)\n"
                 "  -w, --wait S       how long to wait for the data server (0-3600, default 10)\n"
                 "  -p, --play FOLDER  play the recorded signals of FOLDER (sig0001.anp ...) in\n"
                 "                     place of the devices, five times faster than recorded;\n"
                 "                     the monitor never holds the playback back\n"
                 "  -r, --real-time    with --play: as fast as they were recorded\n"
                 "  -h, --help         this text\n"
                 "A channel whose device does not answer shows \"(absent)\" in place of samples,\n"
                 "one switched off \"(disabled)\", one that has none yet \"(no samples yet)\".\n"
                 "The monitor ends with status 1 when the data server goes, and when another\n"
                 "client replaces or ends the playback it started (it then says so);\n"
                 "\"(stopped)\" follows the position once the recording has given its last\n"
                 "sample.\n"
                 "Channels are numbered in device order; a device that does not answer keeps\n"
                 "its numbers until it returns. The end of a playback gives every device the\n"
                 "numbers it had before it, known by its type and serial: a device that does\n"
                 "not answer then keeps them, shown absent, and one that came during the\n"
                 "playback takes free numbers.\n");
}

// 0 to run; else the exit status (2: a wrong invocation, said on stderr).
int Parse(int argc, char** argv, Options* o) {
    static const option kOptions[] = {{"samples", required_argument, nullptr, 's'},
                                      {"level", required_argument, nullptr, 'l'},
                                      {"count", required_argument, nullptr, 'c'},
                                      {"interval", required_argument, nullptr, 'i'},
                                      {"wait", required_argument, nullptr, 'w'},
                                      {"play", required_argument, nullptr, 'p'},
                                      {"real-time", no_argument, nullptr, 'r'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    velkor::platform::CommandLine line(argc, argv, "s:l:c:i:w:p:rh", kOptions);
    auto wrong = [](const std::string& what) {
        return velkor::platform::RefuseInvocation("kivserver-monitor", what);
    };
    struct Range {
        int Option;
        const char* Name;
        int Low, High;
        int* Field;
    };
    const Range ranges[] = {{'s', "--samples", 1, 32, &o->Samples},
                            {'l', "--level", 0, 4, &o->Level},
                            {'c', "--count", 0, 1'000'000, &o->Count},
                            {'i', "--interval", 10, 3'600'000, &o->IntervalMs},
                            {'w', "--wait", 0, 3600, &o->WaitSeconds}};
    for (int opt; (opt = line.Next()) != -1;) {
        const std::string value(line.Value());
        if (opt == '?')
            return wrong(line.Error());
        // "-c=1" gives -c the value "=1": said as the user wrote it.
        const std::string& name = line.Option();
        if (name.size() == 2 && !value.empty() && value.front() == '=')
            return wrong(
                name + Shown(value) + ": a one-letter option takes its value without \"=\" (" +
                name + Shown(value.substr(1)) + " or " + name + " " + Shown(value.substr(1)) + ")");
        if (opt == 'h') {
            Usage(stdout);
            return -1;
        }
        if (opt == 'r') {
            o->RealTime = true;
            continue;
        }
        if (opt == 'p') {
            if (value.empty())
                return wrong(name + " needs a folder");
            // The server takes an absolute path, and only one its folder
            // field can hold: a name it cannot take is refused here, with why.
            std::string folder = value;
            if (folder.front() != '/') {
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd) == nullptr)
                    return wrong(name + " " + Shown(value) +
                                 ": the current folder cannot be named: " + std::strerror(errno));
                folder = std::string(cwd) + "/" + folder;
            }
            const std::string problem =
                velkor::controls::CDataServerCtrl::PlaybackFolderProblem(folder);
            if (!problem.empty())
                return wrong(name + " " + Shown(value) + ": " + problem);
            o->PlayFolder = folder;
            continue;
        }
        for (const Range& r : ranges)
            if (r.Option == opt && !ParseInt(value, r.Low, r.High, r.Field))
                return wrong(name + " " + Shown(value) + ": not a whole number from " +
                             std::to_string(r.Low) + " to " + std::to_string(r.High));
    }
    if (o->RealTime && o->PlayFolder.empty())
        return wrong("--real-time is for --play");
    return 0;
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

// Playback of the folder from its start: the server switches over, opens the
// files and reads every channel; this client does not hold its pace. On
// failure the reason is said and the playback left.
bool StartPlayback(velkor::controls::CDataServerCtrl& server, const Options& o) {
    const std::string& folder = o.PlayFolder;
    const std::string shown = Shown(folder);
    if (server.EnterPlayback(folder) != 0) {
        std::fprintf(
            stderr, "kivserver-monitor: %s cannot be played: %s\n", shown.c_str(),
            server.GetChannelCount() < 0
                ? "the data server has gone"
                : velkor::controls::CDataServerCtrl::PlaybackFolderProblem(folder).c_str());
        return false;
    }
    server.SetPlaybackPacing(false);
    server.SetPlaybackRealTime(o.RealTime);
    const SrvInfo& info = *server.Info();
    const auto fail = [&](const char* why) {
        if (!g_stop)
            std::fprintf(stderr, "kivserver-monitor: the playback of %s did not start: %s\n",
                         shown.c_str(), why);
        server.LeavePlayback();
        return false;
    };
    if (!WaitFor(o.WaitSeconds, [&] { return SrvLoad(info.FileMode) == 2; }))
        return fail("the data server did not switch over in time (--wait)");
    for (int c = 0; c < kSrvMaxChannels; ++c)
        server.SetPlaybackSteps(c, INT32_MAX);
    server.PlaybackCommand(1, 0);
    // Taken once the command has changed; what the open found is written
    // before. A short recording may have ended by then: it was played.
    if (!WaitFor(o.WaitSeconds, [&] { return SrvLoad(info.FileCommand) != 1; }))
        return fail("the data server did not open the recording in time (--wait)");
    if (server.OwnPlayback() != velkor::controls::CDataServerCtrl::PlaybackFate::Running)
        return fail("another client took the data server's playback meanwhile");
    if (SrvLoad(info.PlaybackOpened) <= 0) {
        std::fprintf(stderr,
                     "kivserver-monitor: no recorded signal could be opened in %s (see "
                     "the log)\n",
                     shown.c_str());
        server.LeavePlayback();
        return false;
    }
    return true;
}

// What became of this monitor's playback, said when another client took it;
// false when the monitor is to end.
bool PlaybackStillOurs(velkor::controls::CDataServerCtrl& server) {
    using Fate = velkor::controls::CDataServerCtrl::PlaybackFate;
    const Fate fate = server.OwnPlayback();
    if (fate == Fate::Replaced) {
        const std::string folder = Shown(velkor::platform::Cp1251FieldToUtf8(
            server.Info()->FileFolder, sizeof server.Info()->FileFolder));
        std::fprintf(stderr,
                     "kivserver-monitor: another client started a playback of %s in place of "
                     "this one\n",
                     folder.c_str());
        return false;
    }
    if (fate == Fate::Ended) {
        std::fprintf(stderr, "kivserver-monitor: another client ended the playback\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("kivserver-monitor");
    std::setlocale(LC_NUMERIC, "C");
    Options o;
    if (const int parsed = Parse(argc, argv, &o); parsed != 0)
        return parsed < 0 ? 0 : parsed;
    // A closed terminal (SIGHUP) ends the monitor as SIGTERM does: what it
    // set on the server is undone. One it was started with ignored (nohup)
    // stays ignored.
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        if (!velkor::platform::IgnoredAtStart(s))
            signal(s, OnSignal);

    velkor::controls::CDataServerCtrl server;
    if (server.Connect() != 0) {
        // Said at once; a server that is starting still gets its time.
        if (o.WaitSeconds == 0) {
            std::fprintf(stderr, "kivserver-monitor: no data server is running for this user\n");
            return 1;
        }
        std::fprintf(stderr,
                     "kivserver-monitor: no data server is running for this user yet; waiting up "
                     "to %d s for one (--wait)\n",
                     o.WaitSeconds);
        if (!WaitFor(o.WaitSeconds, [&] { return server.Connect() == 0; })) {
            std::fprintf(stderr, "kivserver-monitor: no data server came up\n");
            return 1;
        }
        std::fprintf(stderr, "kivserver-monitor: the data server came up\n");
    }
    // A monitor only looks: it never holds back a playback that other
    // clients pace.
    server.SetPlaybackPacing(false);
    // A server that goes ends every wait at once: the monitor says so.
    const auto gone = [&] { return server.GetChannelCount() < 0; };
    const auto sayGone = [&] {
        std::fprintf(stderr, server.BlockCut()
                                 ? "kivserver-monitor: the data server's shared structure was cut "
                                   "short by another process; it cannot be read\n"
                                 : "kivserver-monitor: the data server has gone\n");
        return 1;
    };
    // The rings of the server that runs, once it has made them: a server
    // that is starting may still find those of one before it under their
    // name, which are not read.
    std::unique_ptr<velkor::dataserver::CSharedData> rings;
    std::string error;
    bool pending = false;
    WaitFor(o.WaitSeconds, [&] {
        return gone() ||
               (rings = velkor::dataserver::CSharedData::Open(*server.Info(), &error, &pending)) !=
                   nullptr ||
               !pending;
    });
    if (!rings) {
        if (gone())
            return sayGone();
        std::fprintf(stderr, "kivserver-monitor: the channel rings are not there: %s\n",
                     error.c_str());
        return 1;
    }
    // The first report once the server's reader runs.
    WaitFor(o.WaitSeconds, [&] { return SrvLoad(server.Info()->Alive) == 1 || gone(); });
    if (!o.PlayFolder.empty() && !StartPlayback(server, o)) {
        server.Disconnect();
        return 1;
    }
    // Each report of one state of the server, and no samples shown as live
    // that stopped coming.
    velkor::dataserver::MonitorWatch watch;
    for (int n = 0; !g_stop && (o.Count == 0 || n < o.Count); ++n) {
        if (n > 0)
            WaitFor(o.IntervalMs / 1000 + 1, [&, until = std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(o.IntervalMs)] {
                return std::chrono::steady_clock::now() >= until || gone();
            });
        if (g_stop)
            break;
        std::string report;
        if (!velkor::dataserver::WriteSteadyMonitorReport(server, rings->Floats(), rings->Count(),
                                                          {o.Samples, o.Level}, &report, &watch))
            return sayGone();
        // Samples read from rings that are no longer the server's are not shown.
        if (!rings->Serves(*server.Info())) {
            std::fprintf(stderr,
                         "kivserver-monitor: the channel rings were cut short or replaced by "
                         "another process; their samples cannot be read\n");
            return 1;
        }
        // Another client's playback is never shown as this one's.
        if (!o.PlayFolder.empty() && !PlaybackStillOurs(server)) {
            server.Disconnect();
            return 1;
        }
        // Reports nobody can read are not made: the monitor ends, saying so.
        std::fputs(report.c_str(), stdout);
        if (!velkor::platform::OutputWritten()) {
            if (!o.PlayFolder.empty())
                server.LeavePlayback();
            server.Disconnect();
            return 1;
        }
    }
    if (!o.PlayFolder.empty())
        server.LeavePlayback();
    server.Disconnect();
    return 0;
}
