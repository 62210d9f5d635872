// Runs a simulated data-acquisition module until Ctrl-C, SIGTERM or SIGHUP.
#include <signal.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "sim/knetmod/Module.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"

namespace {

// Writes the whole help text to `out`; main sends it to stdout only for --help. The program test
// checks that each option and several fault and recorder-key names appear here, so the text must
// mention them.
void Usage(FILE* out) {
    std::fputs(
        "usage: knetmod-sim [--family E611|E622] [--port P] [--serial S] [--type T]\n"
        "                   [--channels N] [--name TEXT] [--rate BLOCKS_PER_S]\n"
        "                   [--fault NAME[=VALUE]]...\n"
        "Serves one simulated module on 127.0.0.1: commands at P, the ADC and DAC\n"
        "streams at P+1 and P+2 (E611) or P+0x200 and P+0x600 (E622). P 0 lets the\n"
        "system choose; it prints \"port P, serial S\". The module's serial S\n"
        "(0..4294967295; the data server knows a module by its type and serial) is\n"
        "P unless given, so that modules side by side differ and a module started\n"
        "again on its port is the same module. The ADC stream runs at the rate the module is "
        "labelled with\n"
        "(E611 2500 Hz per channel, E622 25000 Hz, 250000 Hz for type 2) over the\n"
        "channels the driver enables; --rate sets blocks per second instead (0: as\n"
        "fast as the connection takes). Faults: oversized-greeting, status=CODE (replies to CODE "
        "carry\n"
        "status 1), silent-after=N (commands), drop-adc-after=N (blocks),\n"
        "counter-jump-at=N (blocks), reply-length=N (pass-through replies),\n"
        "slow-commands=MS (command-block replies come this late), refuse-settings\n"
        "(writes of the network and PTP settings are refused), quiet-adc (the ADC\n"
        "stream starts and stops as asked but sends no block).\n"
        "Settings the module keeps while it runs (read and written by command blocks\n"
        "0x150 to 0x153):\n"
        "  --ip A.B.C.D --mask A.B.C.D --gateway A.B.C.D --mac XX-XX-XX-XX-XX-XX\n"
        "  --ip-timeout SECONDS (0..65535) --half-duplex --10mbit\n"
        "  --ptp-master 0|1 --ptp-slave 0|1 --ptp-domain N --ptp-priority1 N\n"
        "  --ptp-priority2 N (N 0..255)\n"
        "  --no-settings (the module has neither: it echoes those commands)\n"
        "A standalone recorder (feature 0x08; its command blocks 256..335 and polls\n"
        "during a format are answered by the recorder model):\n"
        "  --recorder CARD_FOLDER (the card: created when missing)\n"
        "  --recorder-key KEY=VALUE (repeatable) with KEY one of Sectors, FormatPolls,\n"
        "    StatusFor=CODE:STATUS[,...], DirectoryStatus=1|2, ChunkLength=N,\n"
        "    ListingLength=N, BadEntry=dotdot|nonul, EndlessDownload=1, DropRequest=N,\n"
        "    LateRequest=N, LateMs=MS, RefuseChunk=N, FormatNeverEnds=1\n"
        "  --recorder-window N (replies sent at once, 1..64; default 16)\n"
        "  --recorder-pace-us US (pause between windows; default 2000)\n",
        out);
}

// Reads the whole of `text` as a long with base 0, so "0x10" and "010" (octal) are accepted. It
// succeeds only if at least one character is used and nothing follows. A number too large for long
// comes back clamped, and the callers' range checks then refuse it; for example "70000" parses,
// and the port check refuses it.
bool Number(const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 0);
    return end != text && *end == '\0';
}

// N bytes separated by `separator`, each 0..255 in `base`.
template <std::size_t N>
bool Bytes(const std::string& text, char separator, int base, std::array<std::uint8_t, N>& out) {
    // The items are collected in a local array, so `out` is left unchanged when any item fails.
    std::array<std::uint8_t, N> value{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        // Every item except the last ends at the next separator; the last runs to the end of the
        // text. In "10.0.0.1.5" the last item becomes "1.5", which fails because strtol stops at
        // the '.'.
        const std::size_t end = i + 1 < N ? text.find(separator, at) : text.size();
        // A missing separator means too few items: in "10.0.0", the search for a third '.' gives
        // npos. Empty items are refused, and so are items longer than three characters.
        if (end == std::string::npos || end == at || end - at > 3)
            return false;
        const std::string item = text.substr(at, end - at);
        char* stop = nullptr;
        const long v = std::strtol(item.c_str(), &stop, base);
        // Checking the first character refuses the signs and spaces that strtol would accept, such
        // as "+1" or " 1". The range check refuses "256", and in base 16 "GG" fails on its first
        // character.
        if (*stop != '\0' || v < 0 || v > 255 ||
            !std::isxdigit(static_cast<unsigned char>(item[0])))
            return false;
        value[i] = static_cast<std::uint8_t>(v);
        // Moves past the separator to the start of the next item.
        at = end + 1;
    }
    out = value;
    return true;
}

// Prints the refusal line for the program name; main returns this value as its exit status, which
// the test expects to be 2.
int Refuse(const std::string& text) {
    return velkor::platform::RefuseInvocation("knetmod-sim", text);
}

// The recorder's card folder, made when missing; why it cannot serve as one
// (empty when it can).
std::string CardProblem(const std::filesystem::path& card) {
    // Failure of create_directories is recorded only in ec. What decides the result is the state
    // of the path afterwards, so an existing folder passes.
    std::error_code ec;
    std::filesystem::create_directories(card, ec);
    if (std::filesystem::is_directory(card))
        return {};
    // Something other than a folder, such as a file, already sits at the path.
    if (std::filesystem::exists(card))
        return "not a folder";
    // ec holds the reason when create_directories failed; otherwise the generic text is used.
    return "the folder cannot be made: " + (ec ? ec.message() : std::string("unknown reason"));
}

}  // namespace

// Parses the options into a ModuleConfig and refuses at the first bad one, then checks the
// recorder's card folder. Next it blocks the stop signals and starts the module. It prints the
// "port P, serial S" line and waits for a stop signal before stopping the module. Exit status: 0
// after --help or a signal, 1 when the ports cannot be bound, and otherwise the refusal's status.
int main(int argc, char** argv) {
    velkor::platform::StartProgram("knetmod-sim");
    sim::knetmod::ModuleConfig cfg;
    // By default ADC blocks are paced by the module's labelled frequency; --rate turns this off.
    cfg.paceByFrequency = true;
    // Kept as a long so Number can fill it. Zero lets the system choose the port.
    long port = 0;
    // Each long option maps to a letter, or to a number from 1000 up when it has no letter. The
    // switch below dispatches on these values, and nameOf turns them back into option names.
    static const option kOptions[] = {
        {"family", required_argument, nullptr, 'f'},
        {"port", required_argument, nullptr, 'p'},
        {"serial", required_argument, nullptr, 's'},
        {"type", required_argument, nullptr, 't'},
        {"channels", required_argument, nullptr, 'c'},
        {"name", required_argument, nullptr, 'n'},
        {"rate", required_argument, nullptr, 'r'},
        {"fault", required_argument, nullptr, 'F'},
        {"ip", required_argument, nullptr, 'I'},
        {"mask", required_argument, nullptr, 'M'},
        {"gateway", required_argument, nullptr, 'G'},
        {"mac", required_argument, nullptr, 'A'},
        {"ip-timeout", required_argument, nullptr, 'T'},
        {"half-duplex", no_argument, nullptr, 'D'},
        {"10mbit", no_argument, nullptr, 'S'},
        {"ptp-master", required_argument, nullptr, 1000},
        {"ptp-slave", required_argument, nullptr, 1001},
        {"ptp-domain", required_argument, nullptr, 1002},
        {"ptp-priority1", required_argument, nullptr, 1003},
        {"ptp-priority2", required_argument, nullptr, 1004},
        {"no-settings", no_argument, nullptr, 1005},
        {"recorder", required_argument, nullptr, 1006},
        {"recorder-key", required_argument, nullptr, 1007},
        {"recorder-window", required_argument, nullptr, 1008},
        {"recorder-pace-us", required_argument, nullptr, 1009},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Finds the long name for a switch value, so refusals say "--port" and not a letter. The
    // terminating entry is skipped by the null-name check, and no match gives an empty name.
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
        // Each case sets `ok` and `valid`, and both are used by the one refusal after the switch.
        // Cases that check nothing leave `ok` true.
        bool ok = true;
        std::string valid;
        switch (opt) {
            case 'h':
                Usage(stdout);
                return 0;
            case 'f':
                cfg.family = sim::knetmod::ParseFamily(v, &ok);
                // Only a name still equal to SIM-M11 follows the family to SIM-M22. A --name given
                // after --family replaces it anyway.
                if (cfg.family == sim::knetmod::Family::E622 && cfg.name == "SIM-M11")
                    cfg.name = "SIM-M22";
                valid = "E611 or E622";
                break;
            case 'p':
                ok = Number(v, port) && port >= 0 && port <= 65535;
                valid = "0..65535";
                break;
            case 's': {
                char* end = nullptr;
                // errno is reset so that ERANGE from strtoull can show a value too large even for
                // unsigned long long.
                errno = 0;
                const unsigned long long serial = std::strtoull(v, &end, 0);
                // The digit check refuses "-1", "-0" and "+5", which strtoull would otherwise
                // read. "4294967296" parses but is above 0xFFFFFFFF, so it is refused.
                ok = end != v && *end == '\0' && errno == 0 &&
                     std::isdigit(static_cast<unsigned char>(v[0])) != 0 && serial <= 0xFFFFFFFFull;
                // This is assigned even when `ok` is false, but a refused value never reaches the
                // module because main returns first.
                cfg.serial = static_cast<std::uint32_t>(serial);
                valid = "0..4294967295";
                break;
            }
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
                // There is no upper bound. A rate of 0 means blocks go as fast as the connection
                // takes them.
                ok = Number(v, n) && n >= 0;
                cfg.blocksPerSecond = static_cast<double>(n);
                cfg.paceByFrequency = false;
                valid = "blocks per second, 0 or more";
                break;
            case 'F': {
                // The value is NAME or NAME=VALUE. With no '=', substr(0, npos) takes the whole
                // text as the name.
                const auto eq = value.find('=');
                const std::string name = value.substr(0, eq);
                // Because of the short-circuit, Number only runs when there is an '='. v + eq + 1
                // points just past the '=', so "status=7" gives n = 7, and any negative or
                // non-numeric value leaves hasValue false.
                const bool hasValue = eq != std::string::npos && Number(v + eq + 1, n) && n >= 0;
                // Faults that take values need a valid one, and slow-commands is capped at 60000.
                // refuse-settings and quiet-adc are refused if they carry any "=".
                // oversized-greeting does not look at eq, so it is accepted with or without a
                // value. A repeated --fault simply overwrites its field.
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
                else if (name == "refuse-settings" && eq == std::string::npos)
                    cfg.faults.refuseSettings = true;
                else if (name == "quiet-adc" && eq == std::string::npos)
                    cfg.faults.quietAdc = true;
                else
                    ok = false;
                valid =
                    "oversized-greeting, status=CODE, silent-after=N, drop-adc-after=N, "
                    "counter-jump-at=N, reply-length=N, slow-commands=MS, refuse-settings or "
                    "quiet-adc";
                break;
            }
            case 'I':
            case 'M':
            case 'G': {
                // Selects the address field by reference. Bytes takes its item count from the size
                // of that field's array.
                auto& field = opt == 'I'   ? cfg.ethernet.ip
                              : opt == 'M' ? cfg.ethernet.mask
                                           : cfg.ethernet.gateway;
                ok = Bytes(value, '.', 10, field);
                valid = "A.B.C.D";
                break;
            }
            case 'A':
                // A MAC address is parsed as hexadecimal items separated by '-', so
                // "00-11-22-33-44-GG" fails on its last item.
                ok = Bytes(value, '-', 16, cfg.ethernet.mac);
                valid = "six hexadecimal bytes XX-XX-XX-XX-XX-XX";
                break;
            case 'T':
                ok = Number(v, n) && n >= 0 && n <= 65535;
                cfg.ethernet.timeout = static_cast<std::uint16_t>(n);
                valid = "seconds, 0..65535";
                break;
            case 'D':
                cfg.ethernet.fullDuplex = false;
                break;
            case 'S':
                cfg.ethernet.speed100 = false;
                break;
            case 1000:
            case 1001:
                // The flag is stored even for a refused value. Only 0 and 1 pass, so "2" is
                // refused.
                ok = Number(v, n) && (n == 0 || n == 1);
                (opt == 1000 ? cfg.ptp.master : cfg.ptp.slave) = n == 1;
                valid = "0 or 1";
                break;
            case 1002:
            case 1003:
            case 1004:
                // The range 0..255 fits the uint8_t fields exactly.
                ok = Number(v, n) && n >= 0 && n <= 255;
                (opt == 1002   ? cfg.ptp.domain
                 : opt == 1003 ? cfg.ptp.priority1
                               : cfg.ptp.priority2) = static_cast<std::uint8_t>(n);
                valid = "0..255";
                break;
            case 1005:
                cfg.settings = false;
                break;
            case 1006:
                // --recorder and --recorder-key each create the recorder configuration on first
                // use, so they work in either order.
                if (!cfg.recorder)
                    cfg.recorder.emplace();
                cfg.recorder->Card = value;
                // An empty folder name is refused here. Keys given with no --recorder at all are
                // caught after the loop.
                ok = !value.empty();
                valid = "a folder";
                break;
            case 1007: {
                if (!cfg.recorder)
                    cfg.recorder.emplace();
                const auto eq = value.find('=');
                std::string problem;
                // Card and Recorder are refused as keys, so the card can only come from
                // --recorder. Short-circuiting means ApplyRecorderKey never sees these two keys or
                // a value with no '='.
                ok = eq != std::string::npos && value.substr(0, eq) != "Card" &&
                     value.substr(0, eq) != "Recorder" &&
                     sim::recorder::ApplyRecorderKey(*cfg.recorder, value.substr(0, eq),
                                                     value.substr(eq + 1), &problem);
                // When the recorder model explains the problem, that explanation replaces the
                // generic hint in the refusal, as the Sectors=5 case shows.
                valid = problem.empty() ? "KEY=VALUE with a recorder key" : problem;
                break;
            }
            case 1008:
                ok = Number(v, n) && n >= 1 && n <= 64;
                cfg.recorderWindow = static_cast<int>(n);
                valid = "1..64";
                break;
            case 1009:
                ok = Number(v, n) && n >= 0 && n <= 1000000;
                cfg.recorderPaceUs = static_cast<int>(n);
                valid = "0..1000000";
                break;
            default:
                // The reader's own message becomes the refusal. This covers an unknown option, a
                // missing value and a stray argument.
                return Refuse(args.Error());
        }
        // Every checked option is refused in one format. For example, --port 70000 gives "bad
        // value 70000 for --port (0..65535)".
        if (!ok)
            return Refuse("bad value " + value + " for --" + nameOf(opt) + " (" + valid + ")");
    }
    // Reached when recorder keys came with no --recorder: "--recorder-key Sectors=1000" alone ends
    // here.
    if (cfg.recorder && cfg.recorder->Card.empty())
        return Refuse("a recorder needs its card: --recorder CARD_FOLDER");
    if (cfg.recorder) {
        // The card is checked only after all options are accepted, so a folder is created only for
        // an invocation that is otherwise valid.
        if (const std::string problem = CardProblem(cfg.recorder->Card); !problem.empty())
            return Refuse("--recorder " + cfg.recorder->Card.string() + ": " + problem);
    }
    // One it was started with ignored (nohup) stays ignored.
    const sigset_t set = velkor::platform::StopSignals();
    // The signals are blocked before the module is created so that sigwait below receives them
    // instead of their default action ending the process. Threads created later inherit this mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sim::knetmod::Module module(cfg);
    // The port was already checked to be within 0..65535, so narrowing it to uint16_t loses
    // nothing.
    if (!module.Start(static_cast<std::uint16_t>(port))) {
        std::fprintf(stderr, "knetmod-sim: cannot bind the module's ports on 127.0.0.1: %s\n",
                     module.StartProblem().c_str());
        return 1;
    }
    // This is the one line the test parses. When --port 0 was given, Port() reports the port the
    // system chose, and the test expects the serial to equal it unless --serial was given.
    std::printf("port %u, serial %u\n", module.Port(), module.Serial());
    velkor::platform::OutputWritten();
    int sig = 0;
    // Waits until one of the stop signals arrives. Which one arrived does not change what follows.
    sigwait(&set, &sig);
    // The module is stopped before main returns 0, which is the exit status the test expects after
    // SIGTERM.
    module.Stop();
    return 0;
}
