// knet-peer: loads a module driver library by name from a folder, as KADC
// does, and runs commands read line by line from its standard input, one
// answer line each. Used by the multi-process tests and benchmarks; handy
// by hand too (see kUsage).
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "knet/AdcInfo.h"
#include "knet/KnetApi.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/library.h"
#include "velkor/platform/program_start.h"

namespace {

using namespace knet::api;

// This text is also the reference for each command's word form; CommandWords refusals point to it
// with "(see --help)".
constexpr const char* kUsage =
    "usage: knet-peer --lib-dir ABSOLUTE_DIR --family E611|E622\n"
    "Loads libKnet<FAMILY>.so from ABSOLUTE_DIR (never from the current folder) and runs\n"
    "commands read from standard input, one answer line each.\n"
    "Options (value as --family E622 or --family=E622; short forms -l -f):\n"
    "  --lib-dir DIR   absolute folder of the driver libraries\n"
    "  --family FAM    E611 or E622\n"
    "  --help          this text\n"
    "Commands (I is a device index):\n"
    "  open I PORT [REPLY_MS]  open the module at 127.0.0.1:PORT\n"
    "  close I | ready I | start I | stop I | lock I | unlock I\n"
    "  data I                  result, Pointer, Flag, Modify, StartADC\n"
    "  keep I                  GetData into the kept block: result\n"
    "  zero                    zero the kept block\n"
    "  moda HEX                ModaADC of the kept block\n"
    "  put I                   PutData of the kept block: result\n"
    "  buffer I                map the ADC ring: result and its size\n"
    "  ring I FROM COUNT       hash of COUNT ring samples from FROM\n"
    "  wait I STATE MS         wait up to MS ms for the state; prints the state\n"
    "  poll I MS               GetData in a loop for MS ms: calls, times the counter\n"
    "                          went back, last counter\n"
    "  read I MS [all|latest]  once per ms for MS ms: GetData and copy the new samples\n"
    "                          (or only the newest block) out of the ring: calls,\n"
    "                          samples copied\n"
    "  unload | quit\n"
    "Numbers are whole and decimal: I 0..4294967295, PORT 1..65535, REPLY_MS and MS\n"
    "0..3600000, STATE any 32-bit number, FROM and COUNT 0..4294967295. A command whose\n"
    "words do not fit its form is answered with one line naming the word and why.\n"
    "Exit status: 0 done, 1 library not loaded, 2 bad usage.\n";

// main returns this result directly as the process exit status.
int Usage(const std::string& message) {
    return velkor::platform::RefuseInvocation("knet-peer", message);
}

// The words of one command line, each number taken whole and within its
// range: a refused one gives the answer line that names it and why, instead
// of a value the stream would have made of it ("xyz" as 0, "-5" wrapped).
class CommandWords {
public:
    // Splits on any run of whitespace, so a blank or all-space line gives no words at all.
    explicit CommandWords(const std::string& line) {
        std::istringstream in(line);
        for (std::string word; in >> word;)
            words_.push_back(word);
    }
    // kNone is a static empty string, so an empty line still yields a valid reference; main
    // answers it with the empty-line message.
    const std::string& Command() const { return words_.empty() ? kNone : words_.front(); }
    // The next word as a number NAME from `low` to `high`; `fallback` when it
    // is missing and optional.
    template <class T>
    bool Number(const char* name, T& out, std::int64_t low, std::int64_t high,
                std::optional<T> fallback = std::nullopt) {
        // After the first refusal, every later call fails at once without consuming a word, so
        // Error keeps naming the first problem.
        if (!error_.empty())
            return false;
        if (next_ >= words_.size()) {
            if (fallback) {
                out = *fallback;
                return true;
            }
            error_ = Command() + ": " + name + " is missing";
            return false;
        }
        const std::string& word = words_[next_++];
        std::int64_t value = 0;
        // from_chars accepts no leading blanks or plus sign. The pointer check rejects trailing
        // text such as "12x", and a value past the int64 range sets ec. For example, PORT -5
        // parses but falls below 1 and is refused.
        const auto r = std::from_chars(word.data(), word.data() + word.size(), value);
        if (r.ec != std::errc() || r.ptr != word.data() + word.size() || value < low ||
            value > high) {
            error_ = Command() + ": " + name + " " + word + ": not a whole number from " +
                     std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        // The cast keeps the value, because every caller passes a range that fits its T.
        out = static_cast<T>(value);
        return true;
    }
    // The next word, when there is one.
    std::optional<std::string> Word() {
        // Unlike Number, a missing word records no error here; the caller picks the default.
        if (!error_.empty() || next_ >= words_.size())
            return std::nullopt;
        return words_[next_++];
    }
    // No word is left over; else the refusal names the first one.
    bool End() {
        // Records a refusal only when nothing failed before, so an earlier refusal is not
        // overwritten.
        if (error_.empty() && next_ < words_.size())
            error_ = Command() + ": unexpected word " + words_[next_];
        return error_.empty();
    }
    // The answer line of a refused command (see --help for the forms).
    std::string Error() const { return error_ + " (see --help)"; }

private:
    static inline const std::string kNone;
    std::vector<std::string> words_;
    // Starts at 1 because word 0 is the command itself.
    std::size_t next_ = 1;
    std::string error_;
};

// A device index is any value that fits std::uint32_t.
constexpr std::int64_t kMaxIndex = UINT32_MAX;
constexpr std::int64_t kMaxMs = 3'600'000;  // an hour: longer is a mistake

// Entry points resolved from the loaded driver; each stays null until Load finds it.
struct Api {
    void* handle = nullptr;
    GetReadyFn getReady = nullptr;
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    InfoFn getData = nullptr, putData = nullptr, buffer = nullptr, start = nullptr, stop = nullptr;
    IndexFn lock = nullptr, unlock = nullptr;

    bool Load(const std::string& dir, const std::string& family) {
        // An absolute path: a library is never taken from the current folder.
        const std::string path = dir + "/libKnet" + family + ".so";
        std::string error;
        // RTLD_NOW resolves every undefined symbol at load time, so a broken library fails here.
        // RTLD_LOCAL keeps its symbols out of lookups by libraries loaded later.
        handle = velkor::platform::OpenLibrary(path, RTLD_NOW | RTLD_LOCAL, &error);
        if (handle == nullptr) {
            std::fprintf(stderr, "knet-peer: %s\n", error.c_str());
            return false;
        }
        auto sym = [&](const char* op) {
            // Each entry point is named Knet, the operation, an underscore and the family, e.g.
            // KnetOpen_E622.
            return dlsym(handle, ("Knet" + std::string(op) + "_" + family).c_str());
        };
        getReady = reinterpret_cast<GetReadyFn>(sym("GetReady"));
        open = reinterpret_cast<OpenFn>(sym("Open"));
        close = reinterpret_cast<CloseFn>(sym("Close"));
        getData = reinterpret_cast<InfoFn>(sym("GetData"));
        putData = reinterpret_cast<InfoFn>(sym("PutData"));
        buffer = reinterpret_cast<InfoFn>(sym("Buffer"));
        start = reinterpret_cast<InfoFn>(sym("Start"));
        stop = reinterpret_cast<InfoFn>(sym("Stop"));
        lock = reinterpret_cast<IndexFn>(sym("LockCommands"));
        unlock = reinterpret_cast<IndexFn>(sym("UnLockCommands"));
        // Load fails if any one of the ten symbols is missing; main then exits with 1.
        return getReady && open && close && getData && putData && buffer && start && stop && lock &&
               unlock;
    }
};

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("knet-peer");
    std::string dir, family;
    // The long options map onto the short letters l, f and h of the option string below; the zero
    // entry ends the table.
    static const option kOptions[] = {
        {"lib-dir", required_argument, nullptr, 'l'},
        {"family", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    velkor::platform::CommandLine args(argc, argv, "l:f:h", kOptions);
    for (int opt; (opt = args.Next()) != -1;) {
        const std::string value(args.Value());
        switch (opt) {
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'l':
                // Only the leading slash is checked here; whether the folder exists is left to
                // Load.
                if (value.empty() || value[0] != '/')
                    return Usage("--lib-dir " + value +
                                 ": not an absolute folder (a library is never taken from the "
                                 "current folder)");
                dir = value;
                break;
            case 'f':
                if (value != "E611" && value != "E622")
                    return Usage("--family " + value + ": unknown family (E611 or E622)");
                family = value;
                break;
            default:
                // Any other option, or an option missing its value, is refused with the parser's
                // own message.
                return Usage(args.Error());
        }
    }
    if (dir.empty())
        return Usage("--lib-dir is required");
    if (family.empty())
        return Usage("--family is required");
    Api api;
    if (!api.Load(dir, family))
        return 1;
    // Line buffering sends each answer as soon as its newline is written. A process reading
    // through a pipe relies on this to pair each command with its answer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // ring and ringSize are set by the buffer command and kept until the next buffer or unload;
    // ring and read check them before touching samples.
    const std::int16_t* ring = nullptr;
    std::uint32_t ringSize = 0;
    knet::AdcInfo kept{};  // a block to change and put back
    std::string line;
    // Each pass reads one line and writes exactly one answer line for it, on every branch.
    while (std::getline(std::cin, line)) {
        CommandWords words(line);
        const std::string& cmd = words.Command();
        // Each command's words as its form in --help gives them.
        std::uint32_t i = 0;
        const auto index = [&] { return words.Number("I", i, 0, kMaxIndex); };
        const auto only = [&] { return words.End(); };
        const auto refuse = [&] { std::printf("%s\n", words.Error().c_str()); };
        knet::AdcInfo info{};
        // quit is handled before the unloaded check so that it still works after unload.
        if (cmd == "quit") {
            if (!only()) {
                refuse();
                continue;
            }
            std::puts("0");
            return 0;
        }
        // After unload, every command except unload and quit is answered with "unloaded", so no
        // call reaches the closed library.
        if (api.handle == nullptr && cmd != "unload") {
            std::puts("unloaded");
            continue;
        }
        if (cmd == "open") {
            std::uint32_t port = 0, reply = 0;
            // REPLY_MS may be left out and then defaults to 2000.
            if (!index() || !words.Number("PORT", port, 1, 65535) ||
                !words.Number("REPLY_MS", reply, 0, kMaxMs, std::optional<std::uint32_t>(2000)) ||
                !only()) {
                refuse();
                continue;
            }
            std::printf("%d\n",
                        api.open(i, 10000, reply, "127.0.0.1", static_cast<std::uint16_t>(port)));
        } else if (cmd == "close" || cmd == "ready" || cmd == "data" || cmd == "keep" ||
                   cmd == "put" || cmd == "buffer" || cmd == "start" || cmd == "stop" ||
                   cmd == "lock" || cmd == "unlock") {
            // These ten commands share one form: the command and an index, nothing more.
            if (!index() || !only()) {
                refuse();
                continue;
            }
            if (cmd == "close") {
                std::printf("%d\n", api.close(i, 2000));
            } else if (cmd == "ready") {
                std::printf("%d\n", api.getReady(i));
            } else if (cmd == "data") {
                const int r = api.getData(i, 0, &info);
                // info is zeroed for each line, so any field GetData does not fill prints as 0.
                std::printf("%d %u %llu %u %u\n", r, info.Pointer,
                            static_cast<unsigned long long>(info.Flag), info.Modify, info.StartADC);
            } else if (cmd == "keep") {
                // keep and put share kept across lines. A test reads a block with keep, changes it
                // with zero or moda, and sends it back with put.
                std::printf("%d\n", api.getData(i, 0, &kept));
            } else if (cmd == "put") {
                std::printf("%d\n", api.putData(i, 2000, &kept));
            } else if (cmd == "buffer") {
                const int r = api.buffer(i, 0, &info);
                // The ring is read as 16-bit samples at BufferADC64. A null pointer leaves
                // ringSize 0, so ring and read refuse.
                ring = reinterpret_cast<const std::int16_t*>(info.BufferADC64);
                ringSize = ring != nullptr ? info.SizeBufferADC : 0;
                std::printf("%d %u\n", r, info.SizeBufferADC);
            } else if (cmd == "start" || cmd == "stop") {
                std::printf("%d\n", (cmd == "start" ? api.start : api.stop)(i, 2000, &info));
            } else if (cmd == "lock") {
                std::printf("%d\n", api.lock(i));
            } else {
                std::printf("%d\n", api.unlock(i));
            }
        } else if (cmd == "zero") {
            if (!only()) {
                refuse();
                continue;
            }
            // Resets every field of kept, not only ModaADC.
            kept = knet::AdcInfo{};
            std::puts("0");
        } else if (cmd == "moda") {
            // The word follows the command directly: "moda 0x101".
            const std::optional<std::string> word = words.Word();
            unsigned value = 0;
            std::istringstream hex(word.value_or(""));
            // std::hex accepts an optional 0x prefix, and eof() requires the whole word to be
            // read, so "10g" is refused. only() runs last, so an extra word gets this same
            // message.
            if (!word || !(hex >> std::hex >> value) || !hex.eof() || value > 0xFFFF || !only()) {
                std::printf("moda: a 16-bit hexadecimal word expected\n");
                continue;
            }
            kept.ModaADC = static_cast<std::uint16_t>(value);
            std::puts("0");
        } else if (cmd == "ring") {
            std::uint32_t from = 0, count = 0;
            if (!index() || !words.Number("FROM", from, 0, UINT32_MAX) ||
                !words.Number("COUNT", count, 0, UINT32_MAX) || !only()) {
                refuse();
                continue;
            }
            // Testing count against ringSize - from, rather than from + count against ringSize,
            // avoids uint32 wrap. With ringSize 100, from 90 and count 20, the request is refused
            // because 20 > 10. COUNT 0 hashes nothing and prints the start value.
            if (ring == nullptr || from > ringSize || count > ringSize - from) {
                std::printf("ring %u %u: outside the mapped ring of %u samples\n", from, count,
                            ringSize);
                continue;
            }
            // Each sample, taken as 16 unsigned bits, is xored in and the result multiplied. Two
            // processes can then compare ring contents by one number that also depends on sample
            // order.
            std::uint64_t h = 1469598103934665603ull;
            for (std::uint32_t k = 0; ring != nullptr && k < count; ++k)
                h = (h ^ static_cast<std::uint16_t>(ring[from + k])) * 1099511628211ull;
            std::printf("%llu\n", static_cast<unsigned long long>(h));
        } else if (cmd == "wait") {
            std::int32_t state = 0;
            int ms = 0;
            if (!index() || !words.Number("STATE", state, INT32_MIN, INT32_MAX) ||
                !words.Number("MS", ms, 0, kMaxMs) || !only()) {
                refuse();
                continue;
            }
            // Polls every 2 ms and prints the last state read, whether or not it matched; MS 0
            // gives a single check.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            int now = api.getReady(i);
            while (now != state && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                now = api.getReady(i);
            }
            std::printf("%d\n", now);
        } else if (cmd == "poll") {
            // Calls GetData for MS milliseconds; counts the calls and the times
            // the published counter went backwards (a lost ordering).
            int ms = 0;
            if (!index() || !words.Number("MS", ms, 0, kMaxMs) || !only()) {
                refuse();
                continue;
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            std::uint64_t calls = 0, backwards = 0, last = 0;
            // There is no sleep, so the loop calls as fast as it can. calls also counts failed
            // GetData results, while backwards and last use only successful ones.
            while (std::chrono::steady_clock::now() < end) {
                if (api.getData(i, 0, &info) == 0) {
                    if (info.Flag < last)
                        ++backwards;
                    last = info.Flag;
                }
                ++calls;
            }
            std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(calls),
                        static_cast<unsigned long long>(backwards),
                        static_cast<unsigned long long>(last));
        } else if (cmd == "read") {
            // A reader as a client program is: once per millisecond, the new
            // samples between its own position and Pointer ("all"), or only
            // the newest block of them, as a display does ("latest").
            int ms = 0;
            if (!index() || !words.Number("MS", ms, 0, kMaxMs)) {
                refuse();
                continue;
            }
            // The reading word is checked before only(), so an unknown one gets its own message
            // rather than the unexpected-word refusal.
            const std::string what = words.Word().value_or("all");
            if (what != "all" && what != "latest") {
                std::printf("read: %s: unknown reading (all or latest)\n", what.c_str());
                continue;
            }
            if (!only()) {
                refuse();
                continue;
            }
            const bool latest = what == "latest";
            // A scratch buffer of 65536 samples. The copied data is thrown away; only the count is
            // reported.
            std::vector<std::int16_t> out(1u << 16);
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            std::uint64_t calls = 0, copied = 0;
            // The reader's own position. It is taken from Pointer on the first successful call, so
            // copying starts at the present rather than at the ring's start.
            std::uint32_t pos = 0;
            bool first = true;
            while (std::chrono::steady_clock::now() < end) {
                ++calls;
                if (api.getData(i, 0, &info) == 0 && ring != nullptr && ringSize > 0 &&
                    info.Pointer < ringSize) {
                    const std::uint32_t size = ringSize;
                    if (first)
                        pos = info.Pointer;
                    first = false;
                    // Counts the new samples from pos to Pointer around the ring: size 64, pos 60
                    // and Pointer 8 give (8 + 64 - 60) % 64 = 12. Pointer equal to pos gives 0, so
                    // a whole lap looks the same as no new samples.
                    std::uint32_t n = (info.Pointer + size - pos) % size;
                    if (latest && n > info.SamplesPerBlockADC) {
                        // Skips to the start of the newest block; size 64, Pointer 8 and 4 samples
                        // per block put pos at 4.
                        pos = (info.Pointer + size - info.SamplesPerBlockADC) % size;
                        n = info.SamplesPerBlockADC;
                    }
                    while (n > 0) {
                        // A run stops at the ring's end and at the scratch size, so the 12 samples
                        // from pos 60 are copied as 4 then 8.
                        const std::uint32_t run = std::min<std::uint32_t>(
                            {n, size - pos, static_cast<std::uint32_t>(out.size())});
                        std::memcpy(out.data(), ring + pos, std::size_t{run} * 2);
                        pos = (pos + run) % size;
                        n -= run;
                        copied += run;
                    }
                }
                // One GetData per millisecond, plus however long the copying took.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::printf("%llu %llu\n", static_cast<unsigned long long>(calls),
                        static_cast<unsigned long long>(copied));
        } else if (cmd == "unload") {
            if (!only()) {
                refuse();
                continue;
            }
            // ring came from the driver's buffer call, so it is dropped together with the handle.
            if (api.handle != nullptr)
                dlclose(api.handle);
            api.handle = nullptr;
            ring = nullptr;
            std::puts("0");
        } else if (!cmd.empty()) {
            // Any other nonempty first word lands here.
            std::printf("unknown command: %s (see --help)\n", cmd.c_str());
        } else {
            std::puts("empty line: a command is expected (see --help)");
        }
    }
    return 0;
}
