// Runs a simulated data-acquisition module until Ctrl-C, SIGTERM or SIGHUP.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/knetmod/Module.h"

namespace {

void Usage(FILE* out) {
    std::fputs(
        "usage: knetmod-sim [--family E611|E622] [--port P] [--type T] [--channels N]\n"
        "                   [--name TEXT] [--rate BLOCKS_PER_S] [--fault NAME[=VALUE]]...\n"
        "Serves one simulated module on 127.0.0.1: commands at P, the ADC and DAC\n"
        "streams at P+1 and P+2 (E611) or P+0x200 and P+0x600 (E622). P 0 lets the\n"
        "system choose. The ADC stream runs at the rate the module is labelled with\n"
        "(E611 2500 Hz per channel, E622 25000 Hz, 250000 Hz for type 2) over the\n"
        "channels the driver enables; --rate sets blocks per second instead (0: as\n"
        "fast as the connection takes). Faults: oversized-greeting, status=CODE (replies to CODE "
        "carry\n"
        "status 1), silent-after=N (commands), drop-adc-after=N (blocks),\n"
        "counter-jump-at=N (blocks), reply-length=N (pass-through replies),\n"
        "slow-commands=MS (command-block replies come this late).\n",
        out);
}

bool Number(const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 0);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    sim::knetmod::ModuleConfig cfg;
    cfg.paceByFrequency = true;
    long port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (v == nullptr) {
            Usage(stderr);
            return 2;
        }
        ++i;
        bool ok = true;
        if (a == "--family") {
            cfg.family = sim::knetmod::ParseFamily(v, &ok);
            if (cfg.family == sim::knetmod::Family::E622 && cfg.name == "SIM-M11")
                cfg.name = "SIM-M22";
        } else if (a == "--port") {
            ok = Number(v, port) && port >= 0 && port <= 65535;
        } else if (a == "--type") {
            ok = Number(v, n) && n > 0 && n < 65536;
            cfg.deviceType = static_cast<std::uint16_t>(n);
        } else if (a == "--channels") {
            ok = Number(v, n) && n >= 1 && n <= 32;
            cfg.adcChannels = static_cast<std::uint16_t>(n);
        } else if (a == "--name") {
            cfg.name = v;
        } else if (a == "--rate") {
            ok = Number(v, n) && n >= 0;
            cfg.blocksPerSecond = static_cast<double>(n);
            cfg.paceByFrequency = false;
        } else if (a == "--fault") {
            const std::string f = v;
            const auto eq = f.find('=');
            const std::string name = f.substr(0, eq);
            const bool hasValue =
                eq != std::string::npos && Number(f.c_str() + eq + 1, n) && n >= 0;
            if (name == "oversized-greeting")
                cfg.faults.oversizedGreeting = true;
            else if (name == "status" && hasValue)
                cfg.faults.statusCode = static_cast<int>(n);
            else if (name == "silent-after" && hasValue)
                cfg.faults.silentAfterCommands = static_cast<int>(n);
            else if (name == "drop-adc-after" && hasValue)
                cfg.faults.dropAdcAfterBlocks = n;
            else if (name == "counter-jump-at" && hasValue)
                cfg.faults.counterJumpAtBlock = n;
            else if (name == "reply-length" && hasValue)
                cfg.faults.replyLength = static_cast<std::uint32_t>(n);
            else if (name == "slow-commands" && hasValue && n <= 60000)
                cfg.faults.commandReplyDelayMs = static_cast<int>(n);
            else
                ok = false;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "knetmod-sim: bad option %s %s\n", a.c_str(), v);
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sim::knetmod::Module module(cfg);
    if (!module.Start(static_cast<std::uint16_t>(port))) {
        std::fprintf(stderr, "knetmod-sim: cannot bind the module's ports on 127.0.0.1\n");
        return 1;
    }
    std::printf("port %u\n", module.Port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    module.Stop();
    return 0;
}
