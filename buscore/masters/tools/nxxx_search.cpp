// nxxx-search: runs a device search on one serial-port line (COM<n> of the port
// map) and prints the master's log as it comes, then the devices found and the
// exchanges of answering addresses that failed.
// SIGINT or SIGTERM interrupts the search; what was found so far is printed,
// and the exchange the signal cut short is not listed as failed. A port that
// goes away ends the search there: what was found is printed, the addresses
// not searched are named, and the exit status says the search is incomplete.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "buscore/masters/ComportMaster.h"
#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"
#include "velkor/platform/text.h"

namespace {

constexpr const char* kUsage =
    "usage: nxxx-search --com N [--baud B] [--parity none|odd|even] [--addresses FIRST-LAST]\n"
    "Searches the RS-485 line on one serial port for Nxxx devices and prints the master's\n"
    "log as it goes, the devices found, then the exchanges that failed at addresses that\n"
    "answered.\n"
    "\n"
    "Options (a value as --com 7 or --com=7; short forms as -c 7):\n"
    "  -c, --com N              the port COM<N> of the port map (required, N >= 1)\n"
    "  -b, --baud B             baud rate, 1..4000000 (default 19200)\n"
    "  -p, --parity P           none, odd or even (default odd)\n"
    "  -a, --addresses F-L      bus addresses F..L within 1-63 (default 1-63); address 1\n"
    "                           is always asked first, so a device there is found anyway\n"
    "  -h, --help               this text\n"
    "\n"
    "The port map: links COM<N> in $VELKOR_PORTS_DIR (else $XDG_CONFIG_HOME/velkor/ports,\n"
    "else ~/.config/velkor/ports) to serial devices, plus the machine's serial devices.\n"
    "SIGINT (Ctrl-C) or SIGTERM ends the search early and prints what was found so far\n"
    "(the exchange it cut short is not listed as failed).\n"
    "Exit status: 0 search done, 1 port not opened or search not started, 2 bad usage,\n"
    "3 the port went away during the search (what was found is printed, the addresses\n"
    "not searched are named), 128 + signal number when a signal ended the search.\n";

constexpr int kPortLost = 3;

// A wrong invocation: one line naming what was wrong, and the usage exit status.
int Refuse(const std::string& message) {
    return velkor::platform::RefuseInvocation("nxxx-search", message);
}

bool ParseUnsigned(std::string_view text, std::uint32_t max, std::uint32_t& out) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max)
        return false;
    out = v;
    return true;
}

// Lowercase hexadecimal without prefix, as the search's log writes serials.
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

void PrintLog(CComportMaster& master) {
    std::vector<LogEntry> lines;
    master.TakeLog(lines);
    // Module lines reach the master's log after its own; show them in time order.
    const auto key = [](const LogEntry& e) {
        const auto& t = e.time;
        return std::tuple(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                          t.wMilliseconds);
    };
    std::stable_sort(lines.begin(), lines.end(),
                     [&](const LogEntry& a, const LogEntry& b) { return key(a) < key(b); });
    for (const auto& l : lines) {
        std::printf("%02u:%02u:%02u.%03u %s\n", l.time.wHour, l.time.wMinute, l.time.wSecond,
                    l.time.wMilliseconds, l.text.c_str());
    }
    velkor::platform::OutputWritten();
}

void PrintDevices(const CComportMaster& master) {
    const auto slaves = master.CopySlaves();
    std::printf("Найдено устройств: %zu\n", slaves.size());
    for (const auto& [id, slave] : slaves) {
        std::vector<std::uint8_t> addresses;
        slave.GetBusAddresses(addresses);
        std::string list;
        for (const auto a : addresses)
            list += (list.empty() ? "" : ",") + std::to_string(a);
        const DeviceVersionInfo v = slave.GetVersionInfo();
        const std::string board =
            velkor::platform::Cp1251FieldToUtf8(v.boardName, sizeof v.boardName);
        std::printf("  %s № %s  тип %d  адреса %s  версия %u.%u %s\n", slave.GetModelName().c_str(),
                    Hex(id.serial).c_str(), id.type, list.c_str(), v.major, v.minor, board.c_str());
    }
}

// What the exchange records say about the addresses that answered: the
// exchanges there that failed. Silent addresses are the empty part of the
// line, not failures.
class ExchangeReport {
public:
    void Add(const modbus::diagnostic::CExchangeInfo& info) {
        std::lock_guard lock(mutex_);
        Address& a = addresses_[info.Address()];
        if (info.ExchangeResult() == ExchangeResult::Answered) {
            a.answered = true;
            return;
        }
        if (info.ExchangeResult() != ExchangeResult::PortFailure)
            lastAsked_ = info.Address();
        else if (!portFailedAt_)
            portFailedAt_ = info.Address();
        // An exchange the user's interruption cut short says nothing about the
        // line, wherever it was; before a first answer a silent address is
        // simply empty, and a port that failed there asked nothing of it.
        if (info.ExchangeResult() == ExchangeResult::Stopped ||
            (!a.answered && (info.ExchangeResult() == ExchangeResult::NoAnswer ||
                             info.ExchangeResult() == ExchangeResult::PortFailure)))
            return;
        a.failures.push_back(
            {info.Function(), info.ExchangeResult(), info.DecoderResult(), info.BytesReceived()});
    }

    void Print() const {
        std::lock_guard lock(mutex_);
        bool header = false;
        for (const auto& [address, a] : addresses_) {
            for (const Failure& f : a.failures) {
                if (!header)
                    std::printf("Не прочитано:\n");
                header = true;
                std::printf(
                    "  адрес %u, функция %u: %s\n", address, f.function,
                    modbus::diagnostic::DescribeExchangeFailure(f.result, f.decoder, f.bytes)
                        .c_str());
            }
        }
        velkor::platform::OutputWritten();
    }

    // The address at which the port first failed (0: it never did), and the
    // last address whose exchange reached the line.
    unsigned PortFailedAt() const {
        std::lock_guard lock(mutex_);
        return portFailedAt_;
    }
    unsigned LastAsked() const {
        std::lock_guard lock(mutex_);
        return lastAsked_;
    }

private:
    struct Failure {
        std::uint8_t function;
        int result;
        int decoder;
        std::uint32_t bytes;
    };
    struct Address {
        bool answered = false;
        std::vector<Failure> failures;
    };

    mutable std::mutex mutex_;
    std::map<unsigned, Address> addresses_;
    unsigned portFailedAt_ = 0;
    unsigned lastAsked_ = 0;
};

// What the walk (address 1, then first..last) never reached when it stopped
// at `from`: "; addresses 24-63 were not searched", or empty.
std::string Unsearched(unsigned from, unsigned first, unsigned last) {
    if (from <= 1)
        return "; no address was searched";
    const unsigned begin = std::max(from, first);
    if (begin > last)
        return {};
    if (begin == last)
        return "; address " + std::to_string(begin) + " was not searched";
    return "; addresses " + std::to_string(begin) + "-" + std::to_string(last) +
           " were not searched";
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("nxxx-search");
    std::uint32_t com = 0, baud = CComportMaster::kDefaultBaudRate, first = 1, last = 63;
    std::uint8_t parity = CComportMaster::kDefaultParity;

    static const option kOptions[] = {
        {"com", required_argument, nullptr, 'c'},    {"baud", required_argument, nullptr, 'b'},
        {"parity", required_argument, nullptr, 'p'}, {"addresses", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    velkor::platform::CommandLine args(argc, argv, "c:b:p:a:h", kOptions);
    for (int opt; (opt = args.Next()) != -1;) {
        const std::string_view value = args.Value();
        switch (opt) {
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'c':
                if (!ParseUnsigned(value, UINT32_MAX, com) || com == 0)
                    return Refuse("--com " + std::string(value) +
                                  ": not a port number (a whole number from 1)");
                break;
            case 'b':
                if (!ParseUnsigned(value, 4'000'000, baud) || baud == 0)
                    return Refuse("--baud " + std::string(value) +
                                  ": not a baud rate (a whole number from 1 to 4000000)");
                break;
            case 'p':
                if (value == "none")
                    parity = 0;
                else if (value == "odd")
                    parity = 1;
                else if (value == "even")
                    parity = 2;
                else
                    return Refuse("--parity " + std::string(value) +
                                  ": not a parity (none, odd or even)");
                break;
            case 'a': {
                const auto dash = value.find('-');
                if (dash == std::string_view::npos ||
                    !ParseUnsigned(value.substr(0, dash), 63, first) ||
                    !ParseUnsigned(value.substr(dash + 1), 63, last) || first == 0 || first > last)
                    return Refuse("--addresses " + std::string(value) +
                                  ": not an address range (FIRST-LAST within 1-63, FIRST <= "
                                  "LAST)");
                break;
            }
            default:
                return Refuse(args.Error());
        }
    }
    if (com == 0)
        return Refuse("--com is required: the port COM<N> to search");

    // Blocked before the master's thread exists, so no thread runs a handler:
    // the main loop takes the signals with sigtimedwait.
    // One the search was started with ignored (a script's background job)
    // stays ignored.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int s : {SIGINT, SIGTERM})
        if (!velkor::platform::IgnoredAtStart(s))
            sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ExchangeReport report;  // outlives the master, whose worker feeds it
    CComportMaster master(com);
    master.SetLineSettings(baud, parity);
    if (master.Open() != Result::Done) {
        PrintLog(master);
        std::fprintf(stderr, "nxxx-search: %s\n", ComportOpenFailure(&master, com).c_str());
        return 1;
    }
    master.SetExchangeListener(
        [&report](const modbus::diagnostic::CExchangeInfo& info) { report.Add(info); });
    if (master.StartSlaveSearch() != Result::Done) {
        PrintLog(master);
        std::fprintf(stderr, "nxxx-search: the search did not start\n");
        return 1;
    }
    master.WithRunningModule([&](CFunctionModule& m) {
        if (auto* finder = dynamic_cast<CModbusFunctionModule*>(&m)) {
            for (std::uint32_t a = 1; a <= 63; ++a) {
                if (a < first || a > last)
                    finder->SetAddressSelected(static_cast<std::uint8_t>(a), false);
            }
        }
        return 0;
    });
    int signal = 0;
    const timespec slice{0, 50'000'000};
    while (master.GetProcessState() != ProcessState::Idle) {
        if (const int s = sigtimedwait(&stopSignals, nullptr, &slice); s > 0) {
            signal = s;
            master.Interrupt();
            break;
        }
        PrintLog(master);
    }
    PrintLog(master);
    PrintDevices(master);
    master.Close();
    master.SetExchangeListener({});
    PrintLog(master);
    report.Print();
    // A search cut short is not a complete answer for a script.
    if (signal != 0)
        return 128 + signal;
    if (master.GetLastProcessEnd() == ProcessEnd::LineLost) {
        // The walk goes up from address 1: where the port failed, nothing
        // was asked any more. Without a failed exchange the loss was seen
        // after the last one that reached the line.
        const unsigned at =
            report.PortFailedAt() != 0 ? report.PortFailedAt() : report.LastAsked() + 1;
        std::fprintf(stderr, "nxxx-search: COM%u went away during the search%s\n", com,
                     Unsearched(at, first, last).c_str());
        return kPortLost;
    }
    return 0;
}
