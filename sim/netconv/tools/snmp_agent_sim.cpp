// snmp-agent-sim: a simulated serial device server with an SNMPv1 agent and a
// simulated Nxxx line on its TCP data port, until SIGTERM, SIGINT or SIGHUP.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sim/netconv/NetconvOptions.h"
#include "sim/netconv/SnmpAgentSim.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"

namespace {

using namespace velkor::sim;

// Printed with --help, followed by the line options' own usage.
constexpr const char* kUsage =
    "usage: snmp-agent-sim --address A [--snmp-port 161] [--name NE-4110A_7]\n"
    "                      [--location 4001] [--data-port 4001] [--port-type 1] [--speed 19200]\n"
    "                      [--bits 8] [--mib-parity 1] [--framing raw|tcp] [--no-echo]\n"
    "                      [--no-answer-ms MS] [--agent-fault NAME]... [line options]\n"
    "With tcp framing, --no-answer-ms makes the gateway answer exception 11 when the\n"
    "line stays silent for MS.\n"
    "Agent faults: error-status=N, wrong-community, wrong-types, stale-ids, silent.\n"
    "The community is $VELKOR_SNMP_COMMUNITY, else the suite's default.\n";

// The usage on --help (status 0), else one line naming the mistake (status 2).
int Usage(const std::string& message) {
    if (!message.empty())
        return velkor::platform::RefuseInvocation("snmp-agent-sim", message);
    std::fputs(kUsage, stdout);
    std::fputs(LineOptions::Usage(), stdout);
    return 0;
}

// Sets one fault per call, so repeated --agent-fault options add up. Any other text, or
// error-status outside 1..255, returns false and the option is refused.
bool ApplyAgentFault(std::string_view text, SnmpAgentFaults& f) {
    // A prefix test: rfind from position 0 matches only at the start.
    if (text.rfind("error-status=", 0) == 0) {
        // 13 is the length of "error-status=". For example, "error-status=5" sets 5, while
        // "error-status=0" is refused.
        const auto n = ParseNumber(text.substr(13), 255);
        if (!n || *n == 0)
            return false;
        f.errorStatus = static_cast<int>(*n);
    } else if (text == "wrong-community") {
        f.wrongCommunity = true;
    } else if (text == "wrong-types") {
        f.wrongTypes = true;
    } else if (text == "stale-ids") {
        f.staleIds = true;
    } else if (text == "silent") {
        f.silent = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("snmp-agent-sim");
    SnmpAgentOptions o;
    SnmpAgentFaults faults;
    LineOptions line;
    std::string error;
    // The environment overrides the default community only when the variable is set and not empty.
    if (const char* community = std::getenv("VELKOR_SNMP_COMMUNITY"); community && *community)
        o.community = community;
    // Handles the options that take no value, named in kFlags. Only --no-echo is one.
    const auto flag = [&](std::string_view arg) {
        if (arg == "--no-echo")
            o.echo = false;
    };
    static const std::vector<std::string_view> kFlags = {"--no-echo"};
    // Returns false for an unknown option or a bad value. Because the range test is in each
    // branch's condition, a bad number falls through to the last else and is refused.
    const auto take = [&](std::string_view arg, std::string_view value) {
        std::optional<std::uint64_t> n;
        if (arg == "--address") {
            // Returns the parse result directly, so an unreadable address is refused at once.
            return ParseIPv4(value, o.addressNet);
        } else if (arg == "--name") {
            o.sysName = value;
        } else if (arg == "--location") {
            o.sysLocation = value;
        } else if (arg == "--snmp-port" && (n = ParseNumber(value, 65535)) && *n != 0) {
            o.snmpPort = static_cast<std::uint16_t>(*n);
        } else if (arg == "--data-port" && (n = ParseNumber(value, 65535))) {
            o.dataPort = static_cast<std::uint16_t>(*n);
        } else if (arg == "--port-type" && (n = ParseNumber(value, 255))) {
            o.portType = static_cast<int>(*n);
        } else if (arg == "--speed" && (n = ParseNumber(value, 4'000'000))) {
            o.speed = static_cast<int>(*n);
        } else if (arg == "--bits" && (n = ParseNumber(value, 8))) {
            o.bits = static_cast<int>(*n);
        } else if (arg == "--mib-parity" && (n = ParseNumber(value, 255))) {
            o.parity = static_cast<int>(*n);
        } else if (arg == "--no-answer-ms" && (n = ParseNumber(value, 60000))) {
            o.silenceExceptionMs = static_cast<double>(*n);
        } else if (arg == "--framing" && (value == "raw" || value == "tcp")) {
            o.framing = value == "raw" ? LineFraming::RawRtu : LineFraming::ModbusTcp;
        } else if (arg == "--agent-fault") {
            return ApplyAgentFault(value, faults);
        } else {
            return false;
        }
        return true;
    };
    static const std::vector<std::string_view> kValueOptions = {
        "--address", "--name", "--location",   "--snmp-port",    "--data-port", "--port-type",
        "--speed",   "--bits", "--mib-parity", "--no-answer-ms", "--framing",   "--agent-fault"};
    // A positive result means help was asked for (usage, status 0). A negative one means an error
    // (one line, status 2).
    if (const int r = ReadOptions(argc, argv, line, kFlags, flag, take, error, kValueOptions);
        r != 0)
        return Usage(r > 0 ? "" : error);
    if (o.addressNet == 0)
        return Usage("--address is required");
    // Turns the line options into o.line. On failure the program exits with status 2 and prints no
    // usage from here.
    if (!line.Build("snmp-agent-sim", o.line))
        return 2;
    SnmpAgentSim agent(o);
    return ServeUntilStopped("snmp-agent-sim", agent, [&] {
        // The collected faults reach the agent only through SetFaults in this callback, not
        // through the options it was built with.
        agent.SetFaults(faults);
        std::printf("SNMP agent \"%s\" at %s:%u, data port %u\n", o.sysName.c_str(),
                    IPv4Text(o.addressNet).c_str(), o.snmpPort, agent.DataPort());
        SayWhenOnLoopback("snmp-agent-sim", o.addressNet, "serial device server");
    });
}
