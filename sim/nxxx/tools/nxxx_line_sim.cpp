// nxxx-line-sim: a simulated RS-485 line of Nxxx sensors on a pseudo-terminal,
// published as COM<n> in the port map folder until SIGTERM, SIGINT or SIGHUP.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"

namespace {

using namespace velkor::sim;

constexpr const char* kUsage =
    "usage: nxxx-line-sim [--config line.xml] [--com N] [--baud B] [--parity none|odd|even]\n"
    "                     [--device addr:type:serial[:registers]]...\n"
    "                     [--fault line|addr:name[=value]]... [--ports-dir DIR]\n"
    "Faults (--fault line:NAME or ADDR:NAME, or <faults NAME=...> in the XML):\n"
    "  silent, corrupt-crc, split=BYTES, split-gap=MS, trailing=BYTES, garbage=BYTES,\n"
    "  late=MS, exception=FUNCTION/CODE, after=N (faults start after N requests),\n"
    "  remaining=N (faults end after N requests). silent with remaining=N is a device\n"
    "  that comes back after N requests; silent with after=N one that vanishes.\n"
    "Serves the line on a pseudo-terminal linked as COM<N> in the port map folder\n"
    "($VELKOR_PORTS_DIR, else $XDG_CONFIG_HOME/velkor/ports, else ~/.config/velkor/ports)\n"
    "until SIGTERM, SIGINT or SIGHUP.\n";

int Usage(const std::string& message) {
    if (!message.empty())
        std::fprintf(stderr, "nxxx-line-sim: %s\n", message.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// A mistake in the line description: the message is enough, the usage would bury it.
int Refuse(const std::string& message) {
    std::fprintf(stderr, "nxxx-line-sim: %s\n", message.c_str());
    return 2;
}

const char* ParityName(std::uint8_t parity) {
    return parity == 0 ? "none" : parity == 1 ? "odd" : "even";
}

}  // namespace

int main(int argc, char** argv) {
    LineDescription description;
    std::string portsDir;
    std::string error;
    // Command-line settings win over the file, whatever their order.
    std::optional<std::uint64_t> com, baud;
    std::optional<std::uint8_t> parity;
    std::vector<DeviceDescription> extra;
    std::vector<std::string> faults;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc)
            return Usage("missing value after " + std::string(arg));
        const std::string_view value = argv[++i];
        if (arg == "--config") {
            if (LoadLineDescription(std::string(value), description, error) != 0)
                return Refuse(error);
        } else if (arg == "--com") {
            if (!(com = ParseNumber(value, 255)) || *com == 0)
                return Usage("bad --com " + std::string(value) + " (1..255)");
        } else if (arg == "--baud") {
            if (!(baud = ParseNumber(value, 4'000'000)) || *baud == 0)
                return Usage("bad --baud " + std::string(value) + " (1..4000000)");
        } else if (arg == "--parity") {
            if (!(parity = ParseParity(value)))
                return Usage("bad --parity " + std::string(value));
        } else if (arg == "--device") {
            DeviceDescription d;
            if (ParseDeviceOption(value, d, error) != 0)
                return Usage(error);
            extra.push_back(std::move(d));
        } else if (arg == "--fault") {
            faults.emplace_back(value);
        } else if (arg == "--ports-dir") {
            portsDir = value;
        } else {
            return Usage("unknown option " + std::string(arg));
        }
    }
    if (com)
        description.com = static_cast<unsigned>(*com);
    if (baud)
        description.settings.baud = static_cast<std::uint32_t>(*baud);
    if (parity)
        description.settings.parity = *parity;
    for (auto& d : extra)
        description.devices.push_back(std::move(d));
    // Applied once every device is known, so a fault may name any of them.
    for (const auto& f : faults) {
        if (ApplyFaultOption(f, description, error) != 0)
            return Usage(error);
    }
    if (description.devices.empty())
        return Usage("no devices: give --config or --device");

    SimLine line;
    if (BuildLine(description, line, error) != 0)
        return Refuse(error);

    // Blocked before the server thread starts, so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A closed terminal stops the line as cleanly as Ctrl-C does.
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader of our output that went away must not kill us before the cleanup.
    signal(SIGPIPE, SIG_IGN);

    PtyLineServer server(line);
    if (server.Start(description.com, portsDir) != 0) {
        std::fprintf(stderr, "nxxx-line-sim: %s\n", server.Error().c_str());
        return 1;
    }
    std::printf("COM%u -> %s (link %s); %zu devices, %u baud, parity %s\n", server.Com(),
                server.TtyPath().c_str(), server.LinkPath().c_str(), line.DeviceCount(),
                description.settings.baud, ParityName(description.settings.parity));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
    std::printf("stopped on signal %d\n", signal);
    return 0;
}
