// Runs a simulated data-acquisition module until Ctrl-C, SIGTERM or SIGHUP.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/knetmod/Module.h"
#include "velkor/platform/command_line.h"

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

// One line that names the mistake.
int Refuse(const std::string& text) {
    std::fprintf(stderr, "knetmod-sim: %s (see --help)\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    sim::knetmod::ModuleConfig cfg;
    cfg.paceByFrequency = true;
    long port = 0;
    static const option kOptions[] = {
        {"family", required_argument, nullptr, 'f'},
        {"port", required_argument, nullptr, 'p'},
        {"type", required_argument, nullptr, 't'},
        {"channels", required_argument, nullptr, 'c'},
        {"name", required_argument, nullptr, 'n'},
        {"rate", required_argument, nullptr, 'r'},
        {"fault", required_argument, nullptr, 'F'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const auto nameOf = [](int opt) -> std::string {
        for (const option& o : kOptions) {
            if (o.name != nullptr && o.val == opt)
                return o.name;
        }
        return {};
    };
    velkor::platform::CommandLine args(argc, argv, "h", kOptions);
    for (int opt; (opt = args.Next()) != -1;) {
        const std::string value(args.Value());
        const char* v = value.c_str();
        long n = 0;
        bool ok = true;
        std::string valid;
        switch (opt) {
            case 'h':
                Usage(stdout);
                return 0;
            case 'f':
                cfg.family = sim::knetmod::ParseFamily(v, &ok);
                if (cfg.family == sim::knetmod::Family::E622 && cfg.name == "SIM-M11")
                    cfg.name = "SIM-M22";
                valid = "E611 or E622";
                break;
            case 'p':
                ok = Number(v, port) && port >= 0 && port <= 65535;
                valid = "0..65535";
                break;
            case 't':
                ok = Number(v, n) && n > 0 && n < 65536;
                cfg.deviceType = static_cast<std::uint16_t>(n);
                valid = "1..65535";
                break;
            case 'c':
                ok = Number(v, n) && n >= 1 && n <= 32;
                cfg.adcChannels = static_cast<std::uint16_t>(n);
                valid = "1..32";
                break;
            case 'n':
                cfg.name = value;
                break;
            case 'r':
                ok = Number(v, n) && n >= 0;
                cfg.blocksPerSecond = static_cast<double>(n);
                cfg.paceByFrequency = false;
                valid = "blocks per second, 0 or more";
                break;
            case 'F': {
                const auto eq = value.find('=');
                const std::string name = value.substr(0, eq);
                const bool hasValue = eq != std::string::npos && Number(v + eq + 1, n) && n >= 0;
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
                valid =
                    "oversized-greeting, status=CODE, silent-after=N, drop-adc-after=N, "
                    "counter-jump-at=N, reply-length=N or slow-commands=MS";
                break;
            }
            default:
                return Refuse(args.Error());
        }
        if (!ok)
            return Refuse("bad value " + value + " for --" + nameOf(opt) + " (" + valid + ")");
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
