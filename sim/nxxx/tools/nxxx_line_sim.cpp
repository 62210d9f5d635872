// nxxx-line-sim: a simulated RS-485 line of Nxxx sensors on a pseudo-terminal,
// published as COM<n> in the port map folder until SIGTERM, SIGINT or SIGHUP.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"

namespace {

using namespace velkor::sim;

constexpr const char* kUsage =
    "usage: nxxx-line-sim [--config line.xml] [--com N] [--baud B] [--parity none|odd|even]\n"
    "                     [--device addr:type:serial[:registers]]...\n"
    "                     [--fault line|addr:name[=value]]... [--ports-dir DIR]\n"
    "Serves a simulated RS-485 line of Nxxx sensors on a pseudo-terminal linked as COM<N>\n"
    "in the port map folder (--ports-dir, which must exist, else $VELKOR_PORTS_DIR, else\n"
    "$XDG_CONFIG_HOME/velkor/ports, else ~/.config/velkor/ports) until SIGTERM, SIGINT or\n"
    "SIGHUP. Without --com (or with com 0) the first free number is taken. A link left\n"
    "by a simulator that was killed is replaced; one of a running simulator is not.\n"
    "Options take their value as --com 7 or --com=7; command-line settings win over the\n"
    "file. Addresses are 1..63 (a search asks no others). A master at another baud rate\n"
    "than the line's hears the answers as garbage; parity is not simulated.\n"
    "\n"
    "Line description (XML, UTF-8):\n"
    "  <line com=\"N\" baud=\"B\" parity=\"none|odd|even\">   all optional\n"
    "    <faults .../>                                      the whole line, optional\n"
    "    <device address=\"A\" type=\"T\" serial=\"S\"        type and serial not 0\n"
    "            addresses=\"A,B\" registers=\"0..65535\" channels=\"0..64\"\n"
    "            inputs=\"0..65535\" name=\"TEXT\" board=\"TEXT\" version=\"MAJOR.MINOR\"\n"
    "            build-time=\"SECONDS\" delay=\"MS\" image=\"file.dat\" descriptors=\"file.dat\"\n"
    "            errors=\"0..2048\" restart-ms=\"MS\" power-cycle=\"0|1\"\n"
    "            discovery-answers=\"MS,MS,...\">\n"
    "      <faults ...><exception function=\"F\" code=\"C\"/></faults>   optional\n"
    "      <live channel=\"N\" | register=\"R\" kind=\"K\" words=\"1|2|4\"\n"
    "            period-ms=\"MS\" amplitude=\"X\"/>          any number, optional\n"
    "    </device>\n"
    "  </line>\n"
    "  errors: records in the device's error log; restart-ms: silence after a restart\n"
    "  command (2000); power-cycle=1: silent after a restart until power is cycled;\n"
    "  discovery-answers: when the device answers an address-assignment discovery, in\n"
    "  ms after it (by default three moments drawn from the serial). A device with\n"
    "  name= also gets the next address from the master: it answers register reads\n"
    "  there (its named channels) and nothing else, and no other device may use it.\n"
    "  <live> registers move with the clock whenever they are read: at register R, or\n"
    "  at the value of channel N (1-based). Kinds: counter (words 1, 2 or 4, one step a\n"
    "  period, the default), sine (one signed register, amplitude 1000), float-sine\n"
    "  (two registers, a float), unix-time (two registers). Numbers are decimal or\n"
    "  0x-hexadecimal; file names are relative to the XML file.\n"
    "Faults (--fault line:NAME or ADDR:NAME, or attributes of <faults>):\n"
    "  silent, corrupt-crc, split=BYTES, split-gap=MS, trailing=BYTES, garbage=BYTES,\n"
    "  late=MS, exception=FUNCTION/CODE, after=N (faults start after N requests),\n"
    "  remaining=N (faults end after N requests). silent with remaining=N is a device\n"
    "  that comes back after N requests; silent with after=N one that vanishes.\n"
    "While it serves, it prints a line whenever it ran behind the line's timing (a host\n"
    "that held it up, which may cost a master an answer) or dropped a frame that was no\n"
    "request (requests read run together, or garbage from the master), with the counts.\n"
    "Exit status: 0 stopped by a signal, 1 the port could not be published, 2 bad usage\n"
    "or a bad line description.\n";

// A wrong option: one line that names it and why.
int Usage(const std::string& message) {
    return velkor::platform::RefuseInvocation("nxxx-line-sim", message);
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
    velkor::platform::StartProgram("nxxx-line-sim");
    LineDescription description;
    std::string portsDir;
    std::string error;
    // Command-line settings win over the file, whatever their order.
    std::optional<std::uint64_t> com, baud;
    std::optional<std::uint8_t> parity;
    std::vector<DeviceDescription> extra;
    std::vector<std::string> faults;

    static const option kOptions[] = {
        {"config", required_argument, nullptr, 'f'},
        {"com", required_argument, nullptr, 'c'},
        {"baud", required_argument, nullptr, 'b'},
        {"parity", required_argument, nullptr, 'p'},
        {"device", required_argument, nullptr, 'd'},
        {"fault", required_argument, nullptr, 'F'},
        {"ports-dir", required_argument, nullptr, 'P'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    velkor::platform::CommandLine args(argc, argv, "h", kOptions);
    for (int opt; (opt = args.Next()) != -1;) {
        const std::string_view value = args.Value();
        switch (opt) {
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'f':
                // A file that cannot be read is a wrong value of the option.
                if (const int r = LoadLineDescription(std::string(value), description, error);
                    r != 0)
                    return r == -1 ? Usage(error) : Refuse(error);
                break;
            case 'c':
                if (!(com = ParseNumber(value, 255)))
                    return Usage("bad --com " + std::string(value) +
                                 " (1..255, or 0 for the first free number)");
                break;
            case 'b':
                if (!(baud = ParseNumber(value, 4'000'000)) || *baud == 0)
                    return Usage("bad --baud " + std::string(value) + " (1..4000000)");
                break;
            case 'p':
                if (!(parity = ParseParity(value)))
                    return Usage("bad --parity " + std::string(value) + " (none, odd or even)");
                break;
            case 'd': {
                DeviceDescription d;
                if (ParseDeviceOption(value, d, error) != 0)
                    return Usage(error);
                extra.push_back(std::move(d));
                break;
            }
            case 'F':
                faults.emplace_back(value);
                break;
            case 'P': {
                // A folder given by hand must be there: a typing error would
                // publish the port where no program looks.
                struct stat st {};
                if (value.empty() || stat(std::string(value).c_str(), &st) != 0)
                    return Usage("bad --ports-dir " + std::string(value) + ": " +
                                 (value.empty() ? "no folder named" : std::strerror(errno)));
                if (!S_ISDIR(st.st_mode))
                    return Usage("bad --ports-dir " + std::string(value) + ": not a folder");
                portsDir = value;
                break;
            }
            default:
                return Usage(args.Error());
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
    // A closed terminal stops the line as cleanly as Ctrl-C does; a signal it
    // was started with ignored (nohup) stays ignored.
    const sigset_t stopSignals = velkor::platform::StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader of our output that went away must not kill us before the cleanup.
    signal(SIGPIPE, SIG_IGN);

    // A simulated device answers within a millisecond like a real one, and a
    // master takes 50 ms of silence for no answer: on a busy machine the
    // simulator asks for a larger share of the processor where it may.
    setpriority(PRIO_PROCESS, 0, -10);

    PtyLineServer server(line);
    if (server.Start(description.com, portsDir) != 0) {
        std::fprintf(stderr, "nxxx-line-sim: %s\n", server.Error().c_str());
        return 1;
    }
    std::printf("COM%u -> %s (link %s); %zu devices, %u baud, parity %s\n", server.Com(),
                server.TtyPath().c_str(), server.LinkPath().c_str(), line.DeviceCount(),
                description.settings.baud, ParityName(description.settings.parity));
    velkor::platform::OutputWritten();

    // The line's own record of a host that held it up, for whoever reads
    // along (a test that tries a step again only on that evidence).
    int signal = 0;
    std::uint64_t late = 0, dropped = 0;
    const timespec slice{0, 100'000'000};
    while ((signal = sigtimedwait(&stopSignals, nullptr, &slice)) <= 0) {
        if (const std::uint64_t now = server.LateServes(); now != late) {
            late = now;
            std::printf("ran behind the line's timing: %llu times so far\n",
                        static_cast<unsigned long long>(late));
        }
        if (const std::uint64_t now = line.BadFrames(); now != dropped) {
            dropped = now;
            std::printf("dropped frames that were no request: %llu so far\n",
                        static_cast<unsigned long long>(dropped));
        }
        velkor::platform::OutputWritten();
    }
    server.Stop();
    std::printf("stopped on signal %d\n", signal);
    return 0;
}
