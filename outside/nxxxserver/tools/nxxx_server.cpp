// nxxx-server: the stand-in for the suite's bus-sensor server. Publishes bus
// sensors in "MyDataN000" until SIGTERM, SIGINT or SIGHUP, then removes it.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "buscore/config/ConfigFile.h"
#include "controls/LogControl.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/nxxxserver/BusCoreBackend.h"
#include "velkor/nxxxserver/NxxxServer.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"
#include "velkor/platform/start_up_signals.h"

namespace {

using namespace velkor::nxxxserver;

constexpr const char* kUsage =
    "usage: nxxx-server --com N [--addresses A[-B][,...]]\n"
    "       nxxx-server --scripted [--demo N] [--device NAME:ID:IMAGE.dat:DESCRIPTORS.dat]...\n"
    "                   [--fault silent|late=MS|keep-request|counts=D,V|unterminated|hole=R|\n"
    "                            keep-values]...\n"
    "Publishes bus sensors in the shared memory \"MyDataN000\" (per user, mode 0600;\n"
    "VELKOR_SHM_PREFIX puts a prefix in front) and answers the device manager's list,\n"
    "configuration and apply requests until SIGTERM, SIGINT or SIGHUP.\n"
    "  --com N        the sensors of serial line COM<N> of the port map, read and written\n"
    "                 through the bus core (--addresses limits the search)\n"
    "  --scripted     a fixed set: --demo N sensors with every value type, and/or\n"
    "                 --device images from .dat files (ID decimal or 0x-hexadecimal)\n"
    "  --fault        misbehave (scripted mode), for tests\n"
    "One server runs per user: a second start says which process runs and ends (1).\n"
    "Prints \"published N devices in NAME\" once it answers. A sensor whose configuration\n"
    "pages could not be read whole (after a few tries) is published without pages, and\n"
    "said so on standard error and in the suite's log (VELKOR_LOG_DIR/velkor.log).\n";

// Reports a bad invocation under the program's name; main returns the result as its exit status.
int Usage(const std::string& message) {
    return velkor::platform::RefuseInvocation("nxxx-server", message);
}

// The suite's log: a fault of the server's, with a warning code.
constexpr std::int32_t kLogFaults = 1;
// Warning code written to the suite's log for each sensor published without pages.
constexpr std::uint32_t kCodePagesUnread = 0x80020060;

// Parses an unsigned decimal number, or a hexadecimal one after 0x or 0X, and the whole text must
// be used. "0x1F" gives 31, while "12a", an empty text, a bare "0x", a sign or a value past 64
// bits fail.
bool Number(std::string_view text, std::uint64_t& out) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// A whole signed 32-bit number, nothing before or after it.
bool Whole(std::string_view text, std::int32_t& out) {
    // A value outside the 32-bit range fails as well.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// `reversed` names a range given high to low ("5-3"), which is said apart.
bool Addresses(std::string_view text, std::set<int>& out, std::string& reversed) {
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto dash = part.find('-');
        std::uint64_t a = 0, b = 0;
        if (!Number(part.substr(0, dash), a))
            return false;
        b = a;
        if (dash != std::string_view::npos && !Number(part.substr(dash + 1), b))
            return false;
        // Checking a against 1 and b against 63 suffices once a <= b is checked; a range such as
        // 70-5 passes here and is reported as reversed.
        if (a < 1 || b > 63)
            return false;
        if (a > b) {
            reversed = std::string(part);
            return false;
        }
        for (auto i = a; i <= b; ++i)
            out.insert(static_cast<int>(i));
    }
    return !out.empty();
}

// Each --fault sets one fault, and repeated options add up. hole= may be given several times, each
// adding a record index below 27, and late= accepts 0..600000 milliseconds.
bool Fault(std::string_view text, ServerFaults& f) {
    std::uint64_t n = 0;
    if (text == "silent")
        f.silent = true;
    else if (text == "keep-request")
        f.keepRequest = true;
    else if (text == "unterminated")
        f.unterminatedNames = true;
    else if (text == "keep-values")
        f.keepValues = true;
    else if (text.starts_with("late=") && Number(text.substr(5), n) && n <= 600000)
        f.lateMs = static_cast<int>(n);
    else if (text.starts_with("hole=") && Number(text.substr(5), n) && n < 27)
        f.holes.insert(static_cast<int>(n));
    else if (text.starts_with("counts=")) {
        // Two whole numbers, the words the server writes in place of the counts.
        const std::string_view v = text.substr(7);
        const auto comma = v.find(',');
        std::int32_t d = 0, c = 0;
        // Both counts are parsed as signed, so negative words can be written, unlike the other
        // numeric faults.
        if (comma == std::string_view::npos || !Whole(v.substr(0, comma), d) ||
            !Whole(v.substr(comma + 1), c))
            return false;
        f.descriptorCount = d;
        f.valueCount = c;
    } else
        return false;
    return true;
}

// Splits on every colon, so a name or path containing ':' gives more than four parts and is
// refused. The name must not be empty and the id must not be 0; both files must load, or error
// names the one that failed.
bool DeviceOption(std::string_view text, PublishedDevice& d, std::string& error) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':') {
            parts.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 4 || parts[0].empty()) {
        error = "--device NAME:ID:IMAGE.dat:DESCRIPTORS.dat";
        return false;
    }
    d.name = parts[0];
    if (!Number(parts[1], d.id) || d.id == 0) {
        error =
            "--device: bad id " + parts[1] + " (a number other than 0, decimal or 0x-hexadecimal)";
        return false;
    }
    std::string why;
    if (LoadConfigImage(parts[2], d.configuration, &why) != 0) {
        error = "--device: the image " + parts[2] + " cannot be read: " + why;
        return false;
    }
    if (LoadConfigImage(parts[3], d.descriptors, &why) != 0) {
        error = "--device: the descriptors " + parts[3] + " cannot be read: " + why;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("nxxx-server");
    // Stays 0 unless --com is given; 0 is how the two modes are told apart below.
    std::uint64_t com = 0;
    bool scripted = false;
    // Demo sensors are added after any --device sensors.
    std::uint64_t demo = 0;
    std::set<int> addresses;
    std::vector<PublishedDevice> devices;
    ServerFaults faults;
    std::string error;

    static const option kOptions[] = {
        {"com", required_argument, nullptr, 'c'},    {"addresses", required_argument, nullptr, 'a'},
        {"scripted", no_argument, nullptr, 's'},     {"demo", required_argument, nullptr, 'n'},
        {"device", required_argument, nullptr, 'd'}, {"fault", required_argument, nullptr, 'F'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    velkor::platform::CommandLine args(argc, argv, "h", kOptions);
    for (int opt; (opt = args.Next()) != -1;) {
        const std::string_view value = args.Value();
        switch (opt) {
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'c':
                if (!Number(value, com) || com < 1 || com > 65535)
                    return Usage("bad --com " + std::string(value) + " (1..65535)");
                break;
            case 'a':
                if (std::string reversed; !Addresses(value, addresses, reversed))
                    return Usage("bad --addresses " + std::string(value) +
                                 (reversed.empty()
                                      ? " (1..63)"
                                      : ": the range " + reversed +
                                            " is reversed (FIRST-LAST, FIRST <= LAST)"));
                break;
            case 's':
                scripted = true;
                break;
            case 'n':
                if (!Number(value, demo) || demo > 27)
                    return Usage("bad --demo " + std::string(value) + " (0..27)");
                break;
            case 'd': {
                PublishedDevice d;
                if (!DeviceOption(value, d, error))
                    return Usage(error);
                devices.push_back(std::move(d));
                break;
            }
            case 'F':
                if (!Fault(value, faults))
                    return Usage("bad --fault " + std::string(value) +
                                 " (silent, late=MS with MS 0..600000, keep-request, counts=D,V "
                                 "with two whole numbers, unterminated, hole=R with R 0..26 or "
                                 "keep-values)");
                break;
            default:
                return Usage(args.Error());
        }
    }
    // Exactly one mode: giving both or neither is refused, and --com cannot be 0 because it must
    // lie in 1..65535.
    if (scripted == (com != 0))
        return Usage("give either --com or --scripted");

    // Blocked before any thread starts; the bus search of the start-up may
    // take a while, and a stop signal ends it too. The block goes with a
    // start-up that a signal ends, but only once it is this server's: another
    // server may publish under the name until then.
    std::atomic<bool> locked{false};
    std::atomic<bool> made{false};
    const std::string blockName = velkor::ipc::SharedMemoryName("MyDataN000");
    const std::string lockName = velkor::ipc::SharedMemoryName(kLockBase);
    velkor::platform::StartUpSignals startUp("nxxx-server",
                                             [&locked, &made, &blockName, &lockName] {
                                                 // The block is removed before the lock, so the block
                                                 // never outlives its holder, in the same order as
                                                 // Stop.
                                                 if (made)
                                                     velkor::ipc::SharedMemory::Unlink(blockName);
                                                 if (locked)
                                                     velkor::ipc::SharedMemory::Unlink(lockName);
                                             });

    // One server per user, as the data server: a second one would replace the
    // first one's block, and the first one's end would remove the second's.
    velkor::ipc::InstanceLock lock;
    velkor::ipc::InstanceLock::Result taken = velkor::ipc::InstanceLock::Result::kFault;
    {
        const auto step = startUp.BeginStep();
        taken = lock.Take(kLockBase, "nxxx-server");
        // locked is set as soon as Take returns, so the callback removes only a lock this process
        // took.
        locked = taken == velkor::ipc::InstanceLock::Result::kTaken;
    }
    // A held lock ends the program with exit status 1, naming the holder's process id or "?"; any
    // other failure to take the lock ends it with 2.
    if (taken == velkor::ipc::InstanceLock::Result::kHeld) {
        const std::int32_t holder = velkor::ipc::InstanceLock::HolderPid(kLockBase);
        std::fprintf(stderr, "nxxx-server: already running (process %s)\n",
                     holder > 0 ? std::to_string(holder).c_str() : "?");
        return 1;
    }
    if (taken != velkor::ipc::InstanceLock::Result::kTaken)
        return 2;
    // A block under the name now was left by a server that was killed: while
    // the line is searched, a client would take it for this server's and ask
    // in it for nothing. Without it, a client waits for this one's.
    velkor::ipc::SharedMemory::Unlink(blockName);

    // Counted by the reporter and read after Start to extend the published line.
    std::atomic<int> unread{0};  // sensors published without pages
    std::unique_ptr<INxxxBackend> backend;
    if (scripted) {
        // Demo ids start at 0x1001, and the names alternate between two models by whether i is
        // even.
        for (std::uint64_t i = 1; i <= demo; ++i)
            devices.push_back(ScriptedBackend::AllTypesDevice(
                i % 2 == 0 ? "KivN119 демо" : "KivN128 демо", 0x1000 + i));
        backend = std::make_unique<ScriptedBackend>(std::move(devices));
    } else {
        auto bus = std::make_unique<BusCoreBackend>(static_cast<unsigned>(com), addresses);
        bus->SetReporter([&unread](const std::string& text) {
            ++unread;
            std::fprintf(stderr, "nxxx-server: %s\n", text.c_str());
            velkor::controls::LogControl().WriteMessage(kLogFaults, kCodePagesUnread,
                                                        "nxxx-server: " + text);
        });
        // A backend that fails to start ends the program with status 1 after its error is printed.
        if (bus->Start(error) != 0) {
            std::fprintf(stderr, "nxxx-server: %s\n", error.c_str());
            return 1;
        }
        backend = std::move(bus);
    }
    NxxxServer server(*backend, faults);
    // Held until the server's block is gone again.
    server.KeepLock(std::move(lock));
    int started = 0;
    {
        const auto step = startUp.BeginStep();
        started = server.Start(&error);
        // Block() is non-null exactly when Start created the block, so the callback removes it
        // only then.
        made = server.Block() != nullptr;
    }
    // On failure the server's destructor runs Stop, which removes any block that was made and then
    // releases the lock.
    if (started != 0) {
        std::fprintf(stderr, "nxxx-server: %s\n", error.c_str());
        return 1;
    }
    // Said only once no stop signal can end the start-up any more: a start-up
    // that one ended published nothing.
    startUp.Started();
    // Published counts filled records, so hole records are left out of the number.
    std::printf("published %zu devices in %s", server.Published(), server.Name().c_str());
    if (unread > 0)
        std::printf(", %d of them without configuration pages (see above)", unread.load());
    std::printf("\n");
    velkor::platform::OutputWritten();
    int signal = 0;
    // The main thread only waits for one of the stop signals; the server's thread answers the
    // requests meanwhile.
    sigwait(&startUp.Set(), &signal);
    // Joins the thread, removes the block and only then releases the lock.
    server.Stop();
    return 0;
}
