// Command-line pieces shared by the network simulator programs: addresses, the
// line behind the data port, and waiting for a stop signal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/program_start.h"

namespace velkor::sim {

// Dotted IPv4 text to a network-order address.
bool ParseIPv4(std::string_view text, std::uint32_t& addressNet);
std::string IPv4Text(std::uint32_t addressNet);

// Whether the address is one of a loopback adapter (any of 127.0.0.0/8, or
// one given to a loopback interface of this namespace). The service program's
// converter search skips those adapters.
bool OnLoopbackAdapter(std::uint32_t addressNet);
// One line on standard error when `addressNet` is on a loopback adapter: the
// service program will not find the simulated `what` there.
void SayWhenOnLoopback(const char* program, std::uint32_t addressNet, const char* what);

// The line options of a program: --line FILE, --device SPEC, --fault SPEC,
// --baud B, --parity none|odd|even, gathered in any order.
class LineOptions {
public:
    // 1 when `option` (with `value`) was a line option, 0 when not, -1 on error.
    int Take(std::string_view option, std::string_view value, std::string& error);
    // The line (null when no device was described), or null with `error` set;
    // `optionMistake` then tells a wrong option value from a wrong line
    // description.
    std::shared_ptr<SimLine> Build(std::string& error, bool* optionMistake = nullptr);
    // Build for a program: false after saying why on standard error.
    bool Build(const char* program, std::shared_ptr<SimLine>& line);
    static const char* Usage();

private:
    std::string file_;
    std::vector<std::string> devices_;
    std::vector<std::string> faults_;
    std::string baud_, parity_;
};

// Reads a program's arguments with the suite's option reader (abbreviations,
// "--name=value", the usual refusals): `flags` names the program's options
// without a value, each given to `flag`; `valueOptions` those with one, each
// given with its value to `take` (false: a bad value); the line options go to
// `line`. Options are named in full ("--port"). 0 when everything was taken,
// 1 for --help, -1 with `error` set.
int ReadOptions(int argc, char** argv, LineOptions& line,
                const std::vector<std::string_view>& flags,
                const std::function<void(std::string_view flag)>& flag,
                const std::function<bool(std::string_view option, std::string_view value)>& take,
                std::string& error, const std::vector<std::string_view>& valueOptions);

// Blocks SIGINT, SIGTERM and SIGHUP, less those the simulator was started with
// ignored (they stay ignored), in the calling thread (call before any thread
// starts, so every thread inherits it) and waits for one of them.
void BlockStopSignals();
int WaitForStopSignal();

// The end of a simulator program: starts `simulator`, lets `ready` print what
// it serves, runs until a stop signal and stops. The exit code: 1 when it does
// not start (the reason on standard error after `program`).
template <class Simulator, class Ready>
int ServeUntilStopped(const char* program, Simulator& simulator, const Ready& ready) {
    BlockStopSignals();
    std::string error;
    if (simulator.Start(error) != 0) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    ready();
    velkor::platform::OutputWritten();
    WaitForStopSignal();
    simulator.Stop();
    return 0;
}

}  // namespace velkor::sim
