// nxxx-devices: the device manager's model on the command line. Lists the
// sensors the bus-sensor server publishes in "MyDataN000", prints one sensor's
// configuration pages and applies NAME=VALUE changes to it; lists the registry
// as one crawl of the data server and the bus-sensor memory finds it, and makes
// one of the data server's devices blink.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/config/ParamDescriptor.h"
#include "controls/PathControl.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/device_list.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/crawler.h"
#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/devicemanager/printable.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/crawler.h"

namespace {

using namespace velkor::nxxx;

constexpr const char* kUsage =
    "usage: nxxx-devices [--wait SECONDS] list\n"
    "       nxxx-devices [--wait SECONDS] show DEVICE\n"
    "       nxxx-devices [--wait SECONDS] apply DEVICE NAME=VALUE...\n"
    "       nxxx-devices registry\n"
    "       nxxx-devices blink ID SECONDS\n"
    "       nxxx-devices save [FOLDER]\n"
    "Options may stand before the command or among its arguments; \"--\" ends them.\n"
    "DEVICE is a record number (0..26) or a device id (0x-hexadecimal) as the list\n"
    "shows it. NAME is a parameter's name, or PAGE/NAME where several pages have one of\n"
    "that name (PAGE: the page's number as show prints it, or its name); a list\n"
    "parameter takes one of its items. --wait bounds each wait for\n"
    "the bus-sensor server (10 s; an apply waits six times as long), the wait for\n"
    "a server just started to publish its sensors too.\n"
    "registry, blink and save need the data server KivServer running (registry\n"
    "without it prints the bus sensors alone, says so and ends with status 1).\n"
    "registry crawls the data server's channels and the bus-sensor records once and\n"
    "prints every object: id, kind (1 device, 2 channel, 4 bus sensor, 5 its channel),\n"
    "name, present, and for devices type/DSP/serial. blink makes the standard device\n"
    "ID (as registry prints it) identify itself for SECONDS (1..600; Ctrl-C, SIGTERM\n"
    "and SIGHUP stop it; killed, the data server gives the device back itself).\n"
    "save crawls once and saves the standard devices and channels into devices.cfg\n"
    "of FOLDER (default: the path settings' DirConfig folder).\n"
    "save leaves out a device whose settings it cannot read (it names it) and then\n"
    "ends with status 1.\n"
    "Ctrl-C (SIGINT), SIGTERM or SIGHUP stops a wait for the server; the program says after\n"
    "how long and ends with status 1.\n"
    "Exit status: 0 done, 1 the server or a change failed, the sensor has no pages, or a\n"
    "wait was stopped, 2 bad usage.\n";

// A wrong invocation: one line that names the mistake.
int Usage(const std::string& message) {
    return velkor::platform::RefuseInvocation("nxxx-devices", message);
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "nxxx-devices: %s\n", message.c_str());
    return 1;
}

std::string Hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// The record of DEVICE among the published ones; -1 when none.
// DEVICE as the user wrote it: a record number (0..26) or an id (0x...).
struct DeviceWord {
    bool hex = false;
    std::uint64_t value = 0;
};
std::optional<DeviceWord> ParseDevice(std::string_view text) {
    DeviceWord w;
    w.hex = text.starts_with("0x") || text.starts_with("0X");
    const std::string_view digits = w.hex ? text.substr(2) : text;
    const auto r =
        std::from_chars(digits.data(), digits.data() + digits.size(), w.value, w.hex ? 16 : 10);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty() ||
        (!w.hex && w.value > 26))
        return std::nullopt;
    return w;
}

int FindRecord(const std::vector<record_info>& records, std::string_view text) {
    const std::optional<DeviceWord> word = ParseDevice(text);
    if (!word)
        return -1;
    const bool hex = word->hex;
    const std::uint64_t v = word->value;
    for (const auto& rec : records) {
        if ((hex && rec.id == v) || (!hex && static_cast<std::uint64_t>(rec.index) == v))
            return rec.index;
    }
    return -1;
}

std::uint64_t RecordId(const std::vector<record_info>& records, int index) {
    for (const auto& rec : records)
        if (rec.index == index)
            return rec.id;
    return 0;
}

const char* GroupName(int group) {
    return group == 0 ? "" : group == 2 ? " [2]" : " [1]";
}

void PrintPages(const device::config& cfg) {
    for (std::size_t n = 0; n < cfg.pages.size(); ++n) {
        const auto& page = cfg.pages[n];
        std::printf("== %zu %s%s: %s (type %d)\n", n, velkor::printable(page->name).c_str(),
                    GroupName(page->group), velkor::printable(page->description).c_str(),
                    page->type);
        for (const auto& p : page->params) {
            std::string text;
            std::vector<std::string> items;
            p->text(text, items);
            std::printf("  %s = %s%s", velkor::printable(p->name).c_str(),
                        velkor::printable(text).c_str(), p->writable ? "" : "  (read only)");
            if (!items.empty()) {
                std::printf("  {");
                for (std::size_t i = 0; i < items.size(); ++i)
                    std::printf("%s%s", i ? " | " : "", velkor::printable(items[i]).c_str());
                std::printf("}");
            }
            std::printf("\n");
        }
    }
}

using param_ptr = std::shared_ptr<device::config::page::param>;

// The parameter NAME or PAGE/NAME names; `error` says why there is none.
param_ptr FindParam(const device::config& cfg, const std::string& key, std::string& error) {
    std::string page;
    std::string name = key;
    if (const auto slash = key.rfind('/'); slash != std::string::npos) {
        page = key.substr(0, slash);
        name = key.substr(slash + 1);
    }
    // PAGE is a page's number as `show` prints it, or its name.
    std::size_t number = cfg.pages.size();
    if (!page.empty()) {
        std::size_t v = 0;
        const auto r = std::from_chars(page.data(), page.data() + page.size(), v);
        if (r.ec == std::errc() && r.ptr == page.data() + page.size())
            number = v;
    }
    param_ptr found;
    int matches = 0;
    for (std::size_t n = 0; n < cfg.pages.size(); ++n) {
        const auto& pg = cfg.pages[n];
        if (!page.empty() && n != number && pg->name != page)
            continue;
        for (const auto& p : pg->params) {
            if (p->name == name) {
                if (!found)
                    found = p;
                ++matches;
            }
        }
    }
    if (matches == 0)
        error = "no parameter \"" + key + "\"";
    else if (matches > 1)
        error = "\"" + key + "\" names " + std::to_string(matches) +
                " parameters; give PAGE/NAME (PAGE: the number show prints)";
    return matches == 1 ? found : nullptr;
}

// Ctrl-C (SIGINT), SIGTERM and SIGHUP (a closed terminal) stop whatever the program waits for: a
// wait for the server ends at once, and the program says that it was stopped, and after how long,
// never as if the wait had run its course. Taken on a thread of their own; one the program was
// started with ignored (nohup, a script's background job) stays ignored.
class StopSignals {
public:
    StopSignals() : state_(std::make_shared<State>()) {
        const sigset_t set = velkor::platform::StopSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([state = state_, set] {
            int taken = 0;
            if (sigwait(&set, &taken) == 0) {
                state->signal.store(taken);
                state->source.request_stop();
            }
        }).detach();
    }
    std::stop_token Token() const { return state_->source.get_token(); }
    // The signal that came, named; empty before.
    std::string Taken() const {
        const int s = state_->signal.load();
        return s == SIGINT    ? "SIGINT (Ctrl-C)"
               : s == SIGTERM ? "SIGTERM"
               : s == SIGHUP  ? "SIGHUP (its terminal closed)"
                              : "";
    }

private:
    struct State {
        std::stop_source source;
        std::atomic<int> signal{0};
    };
    std::shared_ptr<State> state_;
};

// Seconds since `start` to a tenth, as a stopped wait's length is told.
std::string SecondsSince(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000 / 100));
    return text;
}

// The bus-sensor server's block, waited for within `limit`: a server that has
// just started publishes it only once it has searched its line. Null with
// `error` set when it was not there in time, or stands there unusable, or the
// wait was stopped.
std::shared_ptr<shared_view> OpenPublished(std::chrono::milliseconds limit, std::string& error,
                                           const StopSignals& stops) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    std::mutex mutex;
    std::condition_variable_any pause;
    const std::stop_token stop = stops.Token();
    for (;;) {
        bool unpublished = false;
        if (auto view = shared_view::open(&error, &unpublished))
            return view;
        const auto now = std::chrono::steady_clock::now();
        if (!unpublished)
            return nullptr;
        if (stop.stop_requested()) {
            error += "; the wait for it was stopped by " + stops.Taken() + " after " +
                     SecondsSince(start) + " s";
            return nullptr;
        }
        if (now >= end) {
            error += "; waited " + std::to_string(limit.count() / 1000) + " s for it";
            return nullptr;
        }
        std::unique_lock lock(mutex);
        pause.wait_for(lock, stop,
                       std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(200),
                                                                     end - now),
                       [] { return false; });
    }
}

// What a request's failure says: a request the user stopped names the signal.
std::string RequestFailure(int code, const StopSignals& stops) {
    if (code == request_result::interrupted && !stops.Taken().empty())
        return "stopped by " + stops.Taken();
    return request_error_text(code);
}

// A server that restarts removes its block, and a new one's block then stands
// under the name: what only reads is asked again of the new server.
bool Restarted(int code) {
    return code == request_result::gone || code == request_result::replaced;
}
// Restarts followed within one command, so that it ends however often they come.
constexpr int kFollowedRestarts = 3;

// The sensors published now, asked for with the list request (which has the
// server refresh its records). A server that restarts meanwhile is waited for
// as the first one is (within `limit`), and asked again.
bool ListPublished(std::chrono::milliseconds limit, const StopSignals& stops,
                   std::shared_ptr<shared_view>& view, std::vector<record_info>& records,
                   std::string& error) {
    std::string lost;  // what the last server's going cost, once one went
    for (int follows = 0;; ++follows) {
        view = OpenPublished(limit, error, stops);
        if (!view) {
            error = lost.empty() ? error : lost + "; " + error;
            return false;
        }
        std::string what = "list request";
        int r = exchange(*view, -1, -1, 1, true, limit, stops.Token());
        if (r == request_result::ok) {
            what = "device records";
            r = read_records(*view, records);
        }
        if (r == request_result::ok)
            return true;
        error = what + ": " + RequestFailure(r, stops);
        if (!Restarted(r) || follows == kFollowedRestarts)
            return false;
        lost = error;
    }
}

// The configuration of the sensor `which` names (a record or an id, as the
// user wrote it) and its record; a server that restarts meanwhile is followed
// as ListPublished follows it, and the sensor looked for in its records.
bool ReadSensor(const std::string& which, std::chrono::milliseconds limit, const StopSignals& stops,
                std::shared_ptr<shared_view>& view, std::vector<record_info>& records, int& record,
                device::config& cfg, std::string& error) {
    for (int follows = 0;; ++follows) {
        record = FindRecord(records, which);
        if (record < 0) {
            error = "no published device " + which;
            return false;
        }
        device dev(view);
        dev.set_record_index(record);
        dev.set_answer_limit(limit);
        const int r = dev.read_config(cfg, stops.Token());
        if (r == request_result::ok)
            return true;
        error = "configuration request: " + RequestFailure(r, stops);
        if (!Restarted(r) || follows == kFollowedRestarts)
            return false;
        const std::string lost = error;
        if (!ListPublished(limit, stops, view, records, error)) {
            error = lost + "; " + error;
            return false;
        }
    }
}

// What the server said of an apply that it did not write, or could not
// confirm, in its own words; empty when it wrote it or does not say.
std::string ServerOnTheApply(const std::string& which, const apply_report& report) {
    using outcome = apply_report::outcome;
    const std::string why =
        report.reason.empty() ? std::string("it gave no reason") : velkor::printable(report.reason);
    switch (report.what) {
        case outcome::refused:
            return "device " + which +
                   ": the bus-sensor server refused the apply, nothing was written: " + why;
        case outcome::not_written:
            return "device " + which +
                   ": the bus-sensor server could not write the values, nothing was written: " +
                   why;
        case outcome::unconfirmed:
            // Nothing was read back: what it publishes is not what the sensor holds.
            return "device " + which +
                   " may hold the values applied: the bus-sensor server could not confirm the "
                   "write (" +
                   why + "), and nothing was read back from the sensor: read it again with show";
        case outcome::untold:
        case outcome::written:
            break;
    }
    return {};
}

// The crawl of the data server's devices needs the data server: without one
// it would find nothing and say nothing. Asked as the device manager asks.
constexpr const char* kNoDataServer = "no data server answers: the data server KivServer must run";
constexpr const char* kPlayback =
    "the data server plays recorded signals in place of its devices: they are not listed until "
    "the playback ends";
bool DataServerAnswers(velkor::std::crawler& standard) {
    return standard.control().GetChannelStatus(0) != -1;
}

// One crawl of both sources into `registry`, as the device manager's crawler
// thread does it.
void CrawlOnce(const std::shared_ptr<velkor::factory>& registry, velkor::std::crawler& standard,
               velkor::nxxx::crawler& sensors) {
    {
        const auto held = registry->lock();
        registry->root()->set_present(false);
    }
    sensors.crawl();
    standard.crawl();
    registry->purge();
}

int Registry(std::chrono::milliseconds limit) {
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler standard(registry);
    // Without the data server the crawl is the bus sensors' only: printed,
    // and then said to be short of the data server's devices.
    const bool server = DataServerAnswers(standard);
    // Fresh bus-sensor records when the server is there; without it the crawl
    // simply finds none.
    if (auto view = shared_view::open())
        exchange(*view, -1, -1, 1, true, limit);
    velkor::nxxx::crawler sensors(registry);
    CrawlOnce(registry, standard, sensors);
    const auto held = registry->lock();
    std::vector<velkor::object*> all;
    for (const auto& [id, obj] : registry->root()->children()) {
        all.push_back(obj.get());
        for (const auto& [cid, child] : obj->children())
            all.push_back(child.get());
    }
    std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->id() < b->id(); });
    for (velkor::object* o : all) {
        // Names from the bus-sensor block and the data server, as they may reach a terminal.
        // A device's name as the server gives it (its id's is upper-cased).
        std::printf("%s\t%d\t%s\t%s", velkor::printable(o->id()).c_str(), o->kind(),
                    velkor::printable(velkor::std::shown_name(*o)).c_str(),
                    o->present() ? "present" : "absent");
        if (const auto* d = velkor::std::device_of(o))
            std::printf("\ttype %d dsp %d serial %d", d->type, d->dsp, d->serial);
        std::printf("\n");
    }
    velkor::platform::OutputWritten();
    if (server && standard.playback())
        std::printf("%s\n", kPlayback);
    return server ? 0 : Fail(kNoDataServer);
}

// An id as `registry` prints it (velkor::printable: "\\\\" for a backslash,
// "\\xhh" and "\\uhhhh" for control characters) taken back to the id itself;
// a text that holds no such escape is returned as it is.
std::string FromPrintable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [&](std::size_t at, std::size_t digits, unsigned* value) {
            if (at + digits > text.size())
                return false;
            const auto r = std::from_chars(text.data() + at, text.data() + at + digits, *value, 16);
            return r.ec == std::errc() && r.ptr == text.data() + at + digits;
        };
        unsigned value = 0;
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] == '\\') {
                out += '\\';
                ++i;
                continue;
            }
            if (text[i + 1] == 'x' && hex(i + 2, 2, &value) && (value < 0x20 || value == 0x7F)) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
            if (text[i + 1] == 'u' && hex(i + 2, 4, &value) && value >= 0x80 && value <= 0x9F) {
                out += static_cast<char>(0xC2);
                out += static_cast<char>(value);
                i += 5;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

int Blink(const std::string& id, const std::string& secondsText, const StopSignals& stops) {
    int seconds = 0;
    const auto r =
        std::from_chars(secondsText.data(), secondsText.data() + secondsText.size(), seconds);
    if (r.ec != std::errc() || r.ptr != secondsText.data() + secondsText.size() || seconds < 1 ||
        seconds > 600)
        return Usage("bad SECONDS " + secondsText + " (1..600)");
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler standard(registry);
    if (!DataServerAnswers(standard))
        return Fail(kNoDataServer);
    velkor::nxxx::crawler sensors(registry);
    CrawlOnce(registry, standard, sensors);
    velkor::std::device* dev = nullptr;
    std::vector<std::string> named;  // the ids of the devices of that name
    {
        const auto held = registry->lock();
        // A device is named by its id, as it is or as the registry prints it
        // (a backslash of the id doubled), or by its name as the server gives
        // it: its id is that name upper-cased, its separators escaped.
        const std::string key = velkor::std::crawler::device_key(id);
        for (const std::string& given : {id, FromPrintable(id), key})
            if (dev == nullptr)
                dev = velkor::std::device_of(registry->find(given));
        for (const auto& [other, obj] : registry->root()->children()) {
            const auto* d = velkor::std::device_of(obj.get());
            if (d != nullptr && d->told_apart && velkor::std::crawler::device_key(d->name) == key)
                named.push_back(other);
        }
    }
    std::sort(named.begin(), named.end());
    if (dev == nullptr && standard.playback())
        return Fail(std::string(kPlayback) + "; nothing blinks");
    if (dev == nullptr && !named.empty()) {
        // A name several devices have names none of them.
        std::string ids;
        for (const std::string& key : named)
            ids += (ids.empty() ? "" : ", ") + velkor::printable(key);
        return Fail(velkor::printable(id) + " names " + std::to_string(named.size()) +
                    " devices; give the id of one: " + ids);
    }
    // An ID that names no device is a wrong argument, like a wrong SECONDS.
    if (dev == nullptr)
        return Usage("blink " + velkor::printable(id) +
                     ": no standard device has that id (see registry)");
    if (dev->type < 0)
        return Fail(velkor::printable(id) + ": the data server names no device type for it");
    std::printf("%s blinks for %d s\n", id.c_str(), seconds);
    velkor::platform::OutputWritten();
    dev->start_blinking();
    std::mutex mutex;
    std::condition_variable_any pause;
    std::unique_lock lock(mutex);
    pause.wait_for(lock, stops.Token(), std::chrono::seconds(seconds), [] { return false; });
    dev->stop_blinking();
    std::printf("%s restored\n", id.c_str());
    return 0;
}

// Why the list cannot be saved into `folder` (empty when it can): checked
// before the crawl, so a wrong folder costs nothing.
std::string FolderProblem(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return std::string("cannot write into it: ") + std::strerror(errno);
    return {};
}

int Save(std::string folder) {
    if (folder.empty()) {
        velkor::controls::PathControl paths;
        folder = paths.GetValue("DirConfig");
        if (folder.empty())
            folder = paths.GetPath("DirConfig");
        if (folder.empty())
            return Fail("no DirConfig folder in " + paths.SettingsFile());
        if (const std::string problem = FolderProblem(folder); !problem.empty())
            return Fail("the DirConfig folder " + folder + ": " + problem);
    } else if (const std::string problem = FolderProblem(folder); !problem.empty()) {
        return Usage("save " + folder + ": " + problem);
    }
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler standard(registry);
    if (!DataServerAnswers(standard))
        return Fail(kNoDataServer + std::string("; nothing saved"));
    velkor::nxxx::crawler sensors(registry);
    CrawlOnce(registry, standard, sensors);
    // The list is not written over with nothing while the devices are away.
    if (standard.playback())
        return Fail(std::string(kPlayback) + "; the device list is not saved meanwhile");
    const auto records = velkor::devices_config::records_of(*registry);
    if (records.empty())
        return Fail("the data server names no device; nothing saved");
    const std::string path = velkor::devices_config::list_path(folder);
    // The lines begin with the program's name.
    const auto tell = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    velkor::devlist::ListProblem problem;
    std::vector<velkor::devices_config::unread_device> unread, refused;
    if (!velkor::devices_config::save(records, path, tell, &problem, "nxxx-devices", &unread,
                                      &refused)) {
        if (problem.what == velkor::devlist::ListFailure::None && !unread.empty())
            return Fail("no device's settings could be read; nothing saved to " + path);
        return Fail(problem.what == velkor::devlist::ListFailure::NotWritten &&
                            problem.detail.empty()
                        ? path + " could not be written; nothing saved"
                        : "nothing saved to " + path);
    }
    // Only what was written counts; each device left out has been named.
    std::size_t devices = 0, channels = 0;
    for (const auto& d : records) {
        const bool kept = std::any_of(refused.begin(), refused.end(), [&](const auto& r) {
            return r.type == d.type && r.serial == d.serial;
        });
        if (d.settings_read && !kept) {
            ++devices;
            channels += d.channels.size();
        }
    }
    std::printf("saved %zu devices with %zu channels to %s\n", devices, channels, path.c_str());
    if (!refused.empty())
        std::printf("kept the entries of %zu devices that refuse them\n", refused.size());
    return unread.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("nxxx-devices");
    // Its words are English: the reasons the model gives as well.
    velkor::strings::set_language(velkor::strings::language::neutral);
    std::uint64_t waitSeconds = 10;
    // The command and its arguments, with the options before or among them;
    // "--" ends the options. A word such as "-5" is a value, not an option.
    static const option kOptions[] = {
        {"wait", required_argument, nullptr, 'w'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    velkor::platform::CommandLine line(argc, argv, "h", kOptions);
    line.AllowOperands();
    for (int opt; (opt = line.Next()) != -1;) {
        if (opt == 'h') {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (opt != 'w')
            return Usage(line.Error());
        const std::string_view value = line.Value();
        const auto r = std::from_chars(value.data(), value.data() + value.size(), waitSeconds);
        if (r.ec != std::errc() || r.ptr != value.data() + value.size() || waitSeconds == 0 ||
            waitSeconds > 3600)
            return Usage("bad --wait " + std::string(value) + " (1..3600)");
    }
    const std::vector<std::string> rest(line.Operands().begin(), line.Operands().end());
    if (rest.empty())
        return Usage("no command");
    const std::string command = rest[0];
    if (command != "list" && command != "show" && command != "apply" && command != "registry" &&
        command != "blink" && command != "save")
        return Usage("unknown command " + command);
    if ((command == "list" && rest.size() != 1) || (command == "show" && rest.size() != 2) ||
        (command == "apply" && rest.size() < 3) || (command == "registry" && rest.size() != 1) ||
        (command == "blink" && rest.size() != 3) || (command == "save" && rest.size() > 2))
        return Usage("wrong number of arguments for " + command);
    // A DEVICE that can name no record is a wrong argument; one that names no
    // record published now is a failure of its own (below).
    if ((command == "show" || command == "apply") && !ParseDevice(rest[1]))
        return Usage("bad DEVICE " + velkor::printable(rest[1]) +
                     " (a record number 0..26 or a device id 0x... as list shows it)");

    const std::chrono::milliseconds limit(waitSeconds * 1000);
    // Before any thread starts: every thread leaves the stop signals to it.
    const StopSignals stops;
    if (command == "registry")
        return Registry(limit);
    if (command == "blink")
        return Blink(rest[1], rest[2], stops);
    if (command == "save")
        return Save(rest.size() == 2 ? rest[1] : std::string());
    std::string error;
    std::shared_ptr<shared_view> view;
    std::vector<record_info> records;
    if (!ListPublished(limit, stops, view, records, error))
        return Fail(error);
    if (command == "list") {
        for (const auto& r : records) {
            std::printf("%d\t%s\t%s\t%s%s\n", r.index, Hex(r.id).c_str(),
                        velkor::printable(r.name).c_str(), r.enabled ? "enabled" : "disabled",
                        r.active ? "" : ", inactive");
        }
        return 0;
    }

    int record = -1;
    device::config cfg;
    if (!ReadSensor(rest[1], limit, stops, view, records, record, cfg, error))
        return Fail(error);
    device dev(view);
    dev.set_record_index(record);
    dev.set_answer_limit(limit);
    // Every sensor has pages: none means the server could not read them.
    if (cfg.pages.empty())
        return Fail("device " + rest[1] + ": " + unread_config_text);
    if (command == "show") {
        PrintPages(cfg);
        return 0;
    }

    // What each NAME should read back as: the text of the value as set.
    std::vector<std::string> wanted;
    std::string newAddress;  // a bus address this apply gives the sensor
    for (std::size_t i = 2; i < rest.size(); ++i) {
        const auto eq = rest[i].find('=');
        if (eq == std::string::npos)
            return Usage("expected NAME=VALUE, got " + rest[i]);
        const std::string key = rest[i].substr(0, eq);
        std::string value = rest[i].substr(eq + 1);
        const param_ptr p = FindParam(cfg, key, error);
        if (!p)
            return Fail(error);
        if (!p->writable)
            return Fail("\"" + key + "\" is read only");
        if (p->type == 10) {
            // An item index is written; the user names the item.
            const auto items = p->items();
            for (std::size_t k = 0; k < items.size(); ++k) {
                if (items[k] == value) {
                    value = std::to_string(k);
                    break;
                }
            }
        }
        if (!p->set_text(value)) {
            const std::string given = velkor::printable(rest[i].substr(eq + 1));
            using refusal = device::config::page::param::refusal;
            if (p->refused == refusal::too_long)
                return Fail("\"" + key + "\" holds at most " + std::to_string(p->value_bytes) +
                            " characters, not \"" + given + "\"; nothing was sent");
            if (p->refused == refusal::off_bus)
                return Fail("\"" + key + "\" takes only a bus address from " +
                            std::to_string(kFirstBusAddress) + " to " +
                            std::to_string(kLastBusAddress) + ", not \"" + given +
                            "\"; nothing was sent");
            // A list parameter is worded by its list, whatever the text was.
            if (p->type < 7 || p->type > 10)
                return Fail("\"" + key + "\" does not take \"" + given + "\"; nothing was sent");
            std::string items;
            for (const auto& item : p->items())
                items += (items.empty() ? "" : " | ") + velkor::printable(item);
            return Fail("\"" + key + "\" takes only one of its items {" + items + "}, not \"" +
                        given + "\"; nothing was sent");
        }
        wanted.push_back(p->text());
        if (p->structure_type == StructureTypes::Identification &&
            p->value_offset == kBusAddressValueOffset)
            newAddress = p->text();
    }
    const std::uint64_t id = RecordId(records, record);
    // Once the values were handed to the server, a failure says nothing of
    // whether the sensor took them: that is said, and how to find out.
    const std::string mayHold = "; the values were handed to the server, so device " + rest[1] +
                                " may hold them: read it again with show";
    bool sent = false;
    apply_report report;
    if (const int r = dev.apply(cfg, limit * 6, stops.Token(), &sent, &report);
        r != request_result::ok)
        return Fail("apply request: " + RequestFailure(r, stops) + (sent ? mayHold : ""));
    if (const std::string said = ServerOnTheApply(rest[1], report); !said.empty())
        return Fail(said);
    // The server searches its line again after an apply and publishes what it
    // finds anew: the sensor (a new bus address moves it in the search's
    // order) may stand in another record now. It is followed by its id.
    if (const int r = exchange(*view, -1, -1, 1, true, limit, stops.Token());
        r != request_result::ok)
        return Fail("list request after the apply: " + RequestFailure(r, stops) + mayHold);
    if (const int r = read_records(*view, records); r != request_result::ok)
        return Fail("device records after the apply: " + RequestFailure(r, stops) + mayHold);
    // What the search missed it for is not known here: only what is, is said.
    const int now = FindRecord(records, Hex(id));
    if (now < 0)
        return Fail("after the apply, the server no longer publishes device " + Hex(id) +
                    ": its search of the line did not find it" +
                    (newAddress.empty()
                         ? std::string()
                         : " at bus address " + newAddress + ", which the apply gave it"));
    if (now != record)
        std::printf("device %s is now record %d\n", Hex(id).c_str(), now);
    dev.set_record_index(now);
    // What the device holds now, as the server publishes it.
    if (const int r = dev.read_config(cfg, stops.Token()); r != request_result::ok)
        return Fail("configuration request after the apply: " + RequestFailure(r, stops) + mayHold);
    if (cfg.pages.empty())
        return Fail("after the apply, device " + rest[1] + ": " + unread_config_text);
    // The server answers an apply it could not carry out as it answers one
    // it did: only the values read back tell whether the sensor took them.
    std::string notTaken;
    for (std::size_t i = 2; i < rest.size(); ++i) {
        const std::string key = rest[i].substr(0, rest[i].find('='));
        const param_ptr p = FindParam(cfg, key, error);
        if (p)
            std::printf("%s = %s\n", key.c_str(), velkor::printable(p->text()).c_str());
        if (!p || p->text() != wanted[i - 2])
            notTaken += (notTaken.empty() ? "" : ", ") + ("\"" + key + "\"");
    }
    velkor::platform::OutputWritten();
    // The server wrote them and the sensor did not take them; or a server
    // that does not say what it did may have refused them, and its error
    // output then says why.
    if (!notTaken.empty())
        return Fail("device " + rest[1] + " does not hold the values applied to " + notTaken +
                    ": it holds the values above" +
                    (report.what == apply_report::outcome::written
                         ? ", read back after the bus-sensor server wrote them"
                         : " (a change the server did not write is named on its error output)"));
    return 0;
}
