/*
 * Reads the command line of a converter simulator and builds the simulated serial line behind its
 * data port. ReadOptions turns named flags, value options and the five line options into one
 * long-option table. Each line option goes to LineOptions::Take first, and any other value goes to
 * the caller's take callback. LineOptions::Build then assembles a LineDescription from the stored
 * strings and constructs the SimLine. The IPv4 helpers keep addresses in network byte order and
 * warn when one lies on a loopback adapter; BlockStopSignals must run before WaitForStopSignal can
 * collect a stop signal with sigwait.
 */
#include "sim/netconv/NetconvOptions.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>

#include "velkor/platform/command_line.h"
#include "velkor/platform/program_start.h"

namespace velkor::sim {

using velkor::platform::DescribeMistake;
using velkor::platform::Mistake;

bool ParseIPv4(std::string_view text, std::uint32_t& addressNet) {
    const std::string s(text);
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return false;
    addressNet = a.s_addr;
    return true;
}

std::string IPv4Text(std::uint32_t addressNet) {
    char ip[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addressNet;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return ip;
}

// True for any 127.x.x.x address without asking the system. Otherwise it is true only when an IPv4
// entry from getifaddrs carries exactly this address on an interface flagged IFF_LOOPBACK. A
// failing getifaddrs counts as not loopback.
bool OnLoopbackAdapter(std::uint32_t addressNet) {
    if ((ntohl(addressNet) >> 24) == 127)
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool loopback = false;
    // The loop condition ends the walk at the first match; the list is freed afterwards either
    // way.
    for (const ifaddrs* i = list; i != nullptr && !loopback; i = i->ifa_next) {
        loopback =
            i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addressNet &&
            (i->ifa_flags & IFF_LOOPBACK) != 0;
    }
    freeifaddrs(list);
    return loopback;
}

// Prints to stderr only for a loopback address; `what` names the thing served there.
void SayWhenOnLoopback(const char* program, std::uint32_t addressNet, const char* what) {
    if (!OnLoopbackAdapter(addressNet))
        return;
    velkor::platform::OutputWritten();
    std::fprintf(stderr,
                 "%s: %s is on a loopback adapter, which the converter search of "
                 "KivNxxxServiceWork skips: it will not find this %s (docs/simulators.md shows a "
                 "set-up it finds)\n",
                 program, IPv4Text(addressNet).c_str(), what);
}

// Returns 0 when the option is not a line option, 1 when it was stored, and -1 with error set when
// its value is empty. --device and --fault may repeat and accumulate; the others keep only their
// last value.
int LineOptions::Take(std::string_view option, std::string_view value, std::string& error) {
    if (option == "--line")
        file_ = value;
    else if (option == "--device")
        devices_.emplace_back(value);
    else if (option == "--fault")
        faults_.emplace_back(value);
    else if (option == "--baud")
        baud_ = value;
    else if (option == "--parity")
        parity_ = value;
    else
        return 0;
    // The value has already been stored at this point, so an empty one is both recorded and
    // reported.
    if (value.empty()) {
        error = DescribeMistake(Mistake::NeedsValue, option);
        return -1;
    }
    return 1;
}

// Returns nullptr with an empty error when --line and --device together yield no device, meaning
// no line was asked for. On failure, *optionMistake (when given) says whether the error came from
// an option's value (true) or from the line description itself (false).
std::shared_ptr<SimLine> LineOptions::Build(std::string& error, bool* optionMistake) {
    bool option = true;
    const auto fail = [&] {
        if (optionMistake != nullptr)
            *optionMistake = option;
        return nullptr;
    };
    LineDescription d;
    // A file that cannot be read is a wrong value of --line; a mistake inside
    // it is the description's.
    if (!file_.empty()) {
        if (const int r = LoadLineDescription(file_, d, error); r != 0) {
            // A result of -1 marks an unreadable file, counted as a bad --line; any other nonzero
            // result is a mistake inside the file.
            option = r == -1;
            return fail();
        }
    }
    // Devices from --device are appended after those of the file. --baud and --parity then
    // override its settings, and faults come last so they can refer to devices from both sources.
    for (const auto& text : devices_) {
        DeviceDescription device;
        if (ParseDeviceOption(text, device, error) != 0)
            return fail();
        d.devices.push_back(device);
    }
    if (!baud_.empty()) {
        // Accepts values up to 4,000,000; zero is refused, as is anything ParseNumber rejects.
        const auto b = ParseNumber(baud_, 4'000'000);
        if (!b || *b == 0) {
            error = "bad --baud " + baud_;
            return fail();
        }
        d.settings.baud = static_cast<std::uint32_t>(*b);
    }
    if (!parity_.empty()) {
        const auto p = ParseParity(parity_);
        if (!p) {
            error = "bad --parity " + parity_;
            return fail();
        }
        d.settings.parity = *p;
    }
    for (const auto& text : faults_)
        if (ApplyFaultOption(text, d, error) != 0)
            return fail();
    if (d.devices.empty()) {
        error.clear();
        return nullptr;
    }
    auto line = std::make_shared<SimLine>(d.settings);
    // From here on a failure belongs to the description, not an option, since BuildLine checks the
    // assembled line as a whole.
    option = false;
    if (BuildLine(d, *line, error) != 0)
        return fail();
    return line;
}

// Returns false after printing the error. It also returns true when no line was asked for, so the
// caller must still check line for null.
bool LineOptions::Build(const char* program, std::shared_ptr<SimLine>& line) {
    std::string error;
    bool optionMistake = false;
    line = Build(error, &optionMistake);
    if (!line && !error.empty()) {
        // A mistake in the line description is enough on its own; a wrong
        // option points to the usage, as every refusal does.
        if (optionMistake)
            velkor::platform::RefuseInvocation(program, error);
        else
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return false;
    }
    return true;
}

const char* LineOptions::Usage() {
    return "Line behind the data port (as nxxx-line-sim): --line line.xml,\n"
           "  --device addr:type:serial[:registers]..., --fault line|addr:name[=value]...,\n"
           "  --baud B, --parity none|odd|even\n";
}

int ReadOptions(int argc, char** argv, LineOptions& line,
                const std::vector<std::string_view>& flags,
                const std::function<void(std::string_view flag)>& flag,
                const std::function<bool(std::string_view option, std::string_view value)>& take,
                std::string& error, const std::vector<std::string_view>& valueOptions) {
    static constexpr std::string_view kLineOptions[] = {"--line", "--device", "--fault", "--baud",
                                                        "--parity"};
    // The suite's option reader over every option named here: the codes
    // count from kFirst in the order of `names`.
    constexpr int kFirst = 1000;
    std::vector<std::string> names;
    std::vector<option> options;
    const auto add = [&](std::string_view name, int hasArg) {
        // Strips the leading two dashes for the table; the name pointer is filled in later.
        names.emplace_back(name.substr(2));
        options.push_back({nullptr, hasArg, nullptr, kFirst + static_cast<int>(options.size())});
    };
    for (std::string_view name : flags)
        add(name, no_argument);
    for (std::string_view name : valueOptions)
        add(name, required_argument);
    for (std::string_view name : kLineOptions)
        add(name, required_argument);
    // Pointers are taken only once every name is in place, because growing `names` can move the
    // strings and leave earlier c_str() pointers dangling.
    for (std::size_t i = 0; i < options.size(); ++i)
        options[i].name = names[i].c_str();
    options.push_back({"help", no_argument, nullptr, 'h'});
    // An all-zero entry ends the option table.
    options.push_back({nullptr, 0, nullptr, 0});

    velkor::platform::CommandLine reader(argc, argv, "h", options.data());
    for (int opt; (opt = reader.Next()) != -1;) {
        if (opt == 'h')
            return 1;
        // Any code below kFirst other than 'h' is the reader's report of an unknown option or a
        // missing value.
        if (opt < kFirst) {
            error = reader.Error();
            return -1;
        }
        const std::string arg = "--" + names[static_cast<std::size_t>(opt - kFirst)];
        const std::string_view value = reader.Value();
        if (options[static_cast<std::size_t>(opt - kFirst)].has_arg == no_argument) {
            flag(arg);
            continue;
        }
        // Line options are offered to LineOptions first. Only an option it does not claim reaches
        // `take`, and a false return from take becomes an error unless take set one itself.
        const int taken = line.Take(arg, value, error);
        if (taken < 0)
            return -1;
        if (taken == 0 && !take(arg, value)) {
            if (error.empty())
                error = "bad value " + std::string(value) + " for " + arg;
            return -1;
        }
    }
    return 0;
}

namespace {
// One the simulator was started with ignored (nohup) stays ignored.
sigset_t StopSignals() {
    return velkor::platform::StopSignals();
}
}  // namespace

// Blocks the stop signals for the calling thread. Threads created afterwards inherit the mask, so
// the signals stay pending for sigwait rather than being delivered to some other thread.
void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocks until one of the stop signals is pending and returns its number; expects BlockStopSignals
// to have run first.
int WaitForStopSignal() {
    const sigset_t set = StopSignals();
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

}  // namespace velkor::sim
