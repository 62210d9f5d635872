// kdcp-converter-sim: a simulated Ethernet converter that answers KDCP probes
// and serves a simulated Nxxx line on its TCP data port, until SIGTERM, SIGINT
// or SIGHUP.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sim/netconv/KdcpConverterSim.h"
#include "sim/netconv/NetconvOptions.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"

namespace {

using namespace velkor::sim;

// Printed with --help, followed by the line options' own usage.
constexpr const char* kUsage =
    "usage: kdcp-converter-sim --address A [--interface I] [--port P] [--serial S]\n"
    "                          [--type 25|46] [--kdcp-port K] [--framing raw|tcp|can]\n"
    "                          [--no-echo] [--no-answer-ms MS] [--identify yes|no]\n"
    "                          [--restart-ms MS] [line options]\n"
    "Answers KDCP probes on the group 239.192.58.37 (joined on the adapter with address I,\n"
    "A by default) and accepts TCP links on A:P (the data channel) and A:P+1; P 0 takes\n"
    "a free pair. The data channel frames requests as raw RTU (with the line's echo),\n"
    "Modbus TCP, or as an Ethernet-CAN converter (Modbus TCP with two-byte byte counts,\n"
    "12-byte CAN records on port P+1). With tcp or can framing, --no-answer-ms makes the\n"
    "converter answer exception 11 when the line stays silent for MS.\n";

// The usage on --help (status 0), else one line naming the mistake (status 2).
int Usage(const std::string& message) {
    if (!message.empty())
        return velkor::platform::RefuseInvocation("kdcp-converter-sim", message);
    std::fputs(kUsage, stdout);
    std::fputs(LineOptions::Usage(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("kdcp-converter-sim");
    KdcpConverterOptions o;
    LineOptions line;
    std::string error;
    // Handles the options that take no value, named in kFlags. Only --no-echo is one.
    const auto flag = [&](std::string_view arg) {
        if (arg == "--no-echo")
            o.echo = false;
    };
    static const std::vector<std::string_view> kFlags = {"--no-echo"};
    // Returns false for an unknown option or a value out of range. Because the value test sits in
    // each branch's condition, a bad value falls through to the last else and is refused like an
    // unknown name. Only --type writes its own message into `error`.
    const auto take = [&](std::string_view arg, std::string_view value) {
        std::optional<std::uint64_t> n;
        // The same parser serves both addresses; the ternary picks which field receives the
        // result.
        if (arg == "--address" || arg == "--interface") {
            std::uint32_t a;
            if (!ParseIPv4(value, a))
                return false;
            (arg == "--address" ? o.addressNet : o.interfaceNet) = a;
        } else if (arg == "--port" && (n = ParseNumber(value, 63999))) {
            o.port = static_cast<std::uint16_t>(*n);
        } else if (arg == "--serial" && (n = ParseNumber(value, UINT64_MAX))) {
            o.id.serial = *n;
        } else if (arg == "--type") {
            // The two converter kinds the service program serves over KDCP.
            n = ParseNumber(value, 0xFFFFFFFF);
            // Any other number, even one that parses, is refused with a message naming the two
            // valid types.
            if (!n || (*n != kEthLibTypeCan && *n != kEthLibTypeRs485)) {
                error = "--type " + std::string(value) +
                        ": not a converter type (25 Ethernet-CAN or 46 Ethernet-RS485)";
                return false;
            }
            o.id.type = static_cast<std::uint32_t>(*n);
        } else if (arg == "--kdcp-port" && (n = ParseNumber(value, 65535)) && *n != 0) {
            o.kdcpPort = static_cast<std::uint16_t>(*n);
        } else if (arg == "--restart-ms" && (n = ParseNumber(value, 600000))) {
            o.restartMs = static_cast<int>(*n);
        } else if (arg == "--no-answer-ms" && (n = ParseNumber(value, 60000))) {
            o.silenceExceptionMs = static_cast<double>(*n);
        } else if (arg == "--framing" && (value == "raw" || value == "tcp" || value == "can")) {
            // Each of the three framing words maps to its own LineFraming.
            o.framing = value == "raw"   ? LineFraming::RawRtu
                        : value == "tcp" ? LineFraming::ModbusTcp
                                         : LineFraming::EthernetCan;
        } else if (arg == "--identify" && (value == "yes" || value == "no")) {
            o.identify = value == "yes";
        } else {
            return false;
        }
        return true;
    };
    static const std::vector<std::string_view> kValueOptions = {
        "--address",   "--interface",  "--port",         "--serial",  "--type",
        "--kdcp-port", "--restart-ms", "--no-answer-ms", "--framing", "--identify"};
    // A positive result means help was asked for (usage, status 0). A negative one means an error
    // (one line, status 2).
    if (const int r = ReadOptions(argc, argv, line, kFlags, flag, take, error, kValueOptions);
        r != 0)
        return Usage(r > 0 ? "" : error);
    if (o.addressNet == 0)
        return Usage("--address is required");
    // Turns the line options into o.line. On failure the program exits with status 2 and prints no
    // usage from here.
    if (!line.Build("kdcp-converter-sim", o.line))
        return 2;
    KdcpConverterSim converter(o);
    return ServeUntilStopped("kdcp-converter-sim", converter, [&] {
        // Reports converter.Port(), which is the port actually bound when --port 0 asked for a
        // free one. The stream port is the next one up.
        std::printf("KDCP converter %u:0x%llX at %s:%u (stream %u), group 239.192.58.37:%u\n",
                    o.id.type, static_cast<unsigned long long>(o.id.serial),
                    IPv4Text(o.addressNet).c_str(), converter.Port(), converter.Port() + 1,
                    o.kdcpPort);
        // Checks the interface address when one was given, since that is where the group is
        // joined; otherwise the converter's address.
        SayWhenOnLoopback("kdcp-converter-sim", o.interfaceNet != 0 ? o.interfaceNet : o.addressNet,
                          "converter");
    });
}
