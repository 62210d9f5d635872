// nxxx-search: runs a device search on one serial-port line (COM<n> of the port
// map) and prints the master's log as it comes, then the devices found.
// SIGINT or SIGTERM interrupts the search; what was found so far is printed.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "buscore/masters/ComportMaster.h"
#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/port_map.h"
#include "velkor/platform/text.h"

namespace {

constexpr const char* kUsage =
    "usage: nxxx-search --com N [--baud B] [--parity none|odd|even] [--addresses FIRST-LAST]\n"
    "Searches the RS-485 line on port COM<N> of the port map ($VELKOR_PORTS_DIR, else\n"
    "$XDG_CONFIG_HOME/velkor/ports, else ~/.config/velkor/ports, plus the machine's\n"
    "serial devices) for bus addresses FIRST..LAST (default 1-63; the search always asks\n"
    "address 1 first) and prints the devices. SIGINT or SIGTERM ends the search early and\n"
    "prints what was found so far.\n"
    "Exit status: 0 search done, 1 port not opened or search not started, 2 bad usage,\n"
    "128 + signal number when a signal ended the search.\n";

volatile sig_atomic_t g_stop = 0;

void OnSignal(int signal) {
    g_stop = signal;
}

int Usage(const std::string& message) {
    if (!message.empty())
        std::fprintf(stderr, "nxxx-search: %s\n", message.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

bool ParseUnsigned(std::string_view text, std::uint32_t max, std::uint32_t& out) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > max)
        return false;
    out = v;
    return true;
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
    std::fflush(stdout);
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
        std::printf("  %s  тип %d  адреса %s  версия %u.%u %s\n", slave.GetDisplayName().c_str(),
                    id.type, list.c_str(), v.major, v.minor, board.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t com = 0, baud = CComportMaster::kDefaultBaudRate, first = 1, last = 63;
    std::uint8_t parity = CComportMaster::kDefaultParity;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc)
            return Usage("missing value after " + std::string(arg));
        const std::string_view value = argv[++i];
        if (arg == "--com") {
            if (!ParseUnsigned(value, UINT32_MAX, com) || com == 0)
                return Usage("bad port number: " + std::string(value));
        } else if (arg == "--baud") {
            if (!ParseUnsigned(value, 4'000'000, baud) || baud == 0)
                return Usage("bad baud rate: " + std::string(value));
        } else if (arg == "--parity") {
            if (value == "none")
                parity = 0;
            else if (value == "odd")
                parity = 1;
            else if (value == "even")
                parity = 2;
            else
                return Usage("bad parity: " + std::string(value));
        } else if (arg == "--addresses") {
            const auto dash = value.find('-');
            if (dash == std::string_view::npos ||
                !ParseUnsigned(value.substr(0, dash), 63, first) ||
                !ParseUnsigned(value.substr(dash + 1), 63, last) || first == 0 || first > last)
                return Usage("bad address range: " + std::string(value));
        } else {
            return Usage("unknown option " + std::string(arg));
        }
    }
    if (com == 0)
        return Usage("--com is required");

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    CComportMaster master(com);
    master.SetLineSettings(baud, parity);
    if (master.Open() != Result::Done) {
        PrintLog(master);
        const auto path = velkor::platform::PathOfPort(com);
        std::fprintf(stderr, "nxxx-search: cannot open COM%u (%s)\n", com,
                     path ? path->c_str() : "not in the port map");
        return 1;
    }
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
    while (master.GetProcessState() != ProcessState::Idle) {
        if (g_stop != 0) {
            master.Interrupt();
            break;
        }
        PrintLog(master);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PrintLog(master);
    PrintDevices(master);
    master.Close();
    PrintLog(master);
    // A search cut short is not a complete answer for a script.
    return g_stop != 0 ? 128 + g_stop : 0;
}
