// knet-peer: loads a module driver library by name from a folder, as KADC
// does, and runs commands read line by line from its standard input, one
// answer line each. Used by the multi-process tests and benchmarks; handy
// by hand too.
//
//   knet-peer --lib-dir DIR --family E611|E622
//   commands: open I PORT [REPLY_MS] | close I | ready I | data I | buffer I |
//             ring I FROM COUNT | start I | stop I | lock I | unlock I |
//             wait I STATE MS | poll I MS | unload | quit
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "knet/AdcInfo.h"
#include "knet/KnetApi.h"

namespace {

using namespace knet::api;

struct Api {
    void* handle = nullptr;
    GetReadyFn getReady = nullptr;
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    InfoFn getData = nullptr, buffer = nullptr, start = nullptr, stop = nullptr;
    IndexFn lock = nullptr, unlock = nullptr;

    bool Load(const std::string& dir, const std::string& family) {
        // An absolute path: a library is never taken from the current folder.
        const std::string path = dir + "/libKnet" + family + ".so";
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "knet-peer: %s\n", dlerror());
            return false;
        }
        auto sym = [&](const char* op) {
            return dlsym(handle, ("Knet" + std::string(op) + "_" + family).c_str());
        };
        getReady = reinterpret_cast<GetReadyFn>(sym("GetReady"));
        open = reinterpret_cast<OpenFn>(sym("Open"));
        close = reinterpret_cast<CloseFn>(sym("Close"));
        getData = reinterpret_cast<InfoFn>(sym("GetData"));
        buffer = reinterpret_cast<InfoFn>(sym("Buffer"));
        start = reinterpret_cast<InfoFn>(sym("Start"));
        stop = reinterpret_cast<InfoFn>(sym("Stop"));
        lock = reinterpret_cast<IndexFn>(sym("LockCommands"));
        unlock = reinterpret_cast<IndexFn>(sym("UnLockCommands"));
        return getReady && open && close && getData && buffer && start && stop && lock && unlock;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir, family;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--lib-dir")
            dir = argv[i + 1];
        else if (a == "--family")
            family = argv[i + 1];
    }
    if (dir.empty() || dir[0] != '/' || (family != "E611" && family != "E622")) {
        std::fprintf(stderr, "usage: knet-peer --lib-dir ABSOLUTE_DIR --family E611|E622\n");
        return 2;
    }
    Api api;
    if (!api.Load(dir, family))
        return 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::int16_t* ring = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        std::uint32_t i = 0;
        in >> cmd >> i;
        knet::AdcInfo info{};
        if (cmd == "quit") {
            std::puts("0");
            return 0;
        }
        if (api.handle == nullptr && cmd != "unload") {
            std::puts("unloaded");
            continue;
        }
        if (cmd == "open") {
            std::uint32_t port = 0, reply = 2000;
            in >> port >> reply;
            std::printf("%d\n",
                        api.open(i, 10000, reply, "127.0.0.1", static_cast<std::uint16_t>(port)));
        } else if (cmd == "close") {
            std::printf("%d\n", api.close(i, 2000));
        } else if (cmd == "ready") {
            std::printf("%d\n", api.getReady(i));
        } else if (cmd == "data") {
            const int r = api.getData(i, 0, &info);
            std::printf("%d %u %llu %u %u\n", r, info.Pointer,
                        static_cast<unsigned long long>(info.Flag), info.Modify, info.StartADC);
        } else if (cmd == "buffer") {
            const int r = api.buffer(i, 0, &info);
            ring = reinterpret_cast<const std::int16_t*>(info.BufferADC64);
            std::printf("%d %u\n", r, info.SizeBufferADC);
        } else if (cmd == "ring") {
            std::uint32_t from = 0, count = 0;
            in >> from >> count;
            std::uint64_t h = 1469598103934665603ull;
            for (std::uint32_t k = 0; ring != nullptr && k < count; ++k)
                h = (h ^ static_cast<std::uint16_t>(ring[from + k])) * 1099511628211ull;
            std::printf("%llu\n", static_cast<unsigned long long>(h));
        } else if (cmd == "start" || cmd == "stop") {
            std::printf("%d\n", (cmd == "start" ? api.start : api.stop)(i, 2000, &info));
        } else if (cmd == "lock") {
            std::printf("%d\n", api.lock(i));
        } else if (cmd == "unlock") {
            std::printf("%d\n", api.unlock(i));
        } else if (cmd == "wait") {
            int state = 0, ms = 0;
            in >> state >> ms;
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
            in >> ms;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            std::uint64_t calls = 0, backwards = 0, last = 0;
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
        } else if (cmd == "unload") {
            if (api.handle != nullptr)
                dlclose(api.handle);
            api.handle = nullptr;
            ring = nullptr;
            std::puts("0");
        } else {
            std::puts("?");
        }
    }
    return 0;
}
