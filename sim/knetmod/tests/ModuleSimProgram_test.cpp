// knetmod-sim as a program: a wrong invocation is one line that names the
// mistake; a module it serves says its port and ends on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velkor/testing/ChildProcess.h"

namespace {

using velkor::testing::ChildProcess;

// Each case runs the program with only the listed arguments. It must exit with status 2, and its
// output must begin with the expected text and hold exactly one newline.
TEST(ModuleSimProgram, WrongInvocationsAreRefusedInOneLine) {
    struct Case {
        std::vector<std::string> args;
        // Only a prefix of the refusal is given: "(oversized-greeting," stops partway through the
        // list of faults, and the Sectors=5 case stops where the recorder model's own explanation
        // begins.
        std::string says;
    } const cases[] = {
        {{"--bogus"}, "knetmod-sim: unknown option --bogus"},
        {{"--port"}, "knetmod-sim: option --port needs a value"},
        {{"--port", "70000"}, "knetmod-sim: bad value 70000 for --port (0..65535)"},
        {{"--family", "E999"}, "knetmod-sim: bad value E999 for --family (E611 or E622)"},
        {{"--channels", "0"}, "knetmod-sim: bad value 0 for --channels (1..32)"},
        {{"--serial", "-1"}, "knetmod-sim: bad value -1 for --serial (0..4294967295)"},
        {{"--serial", "4294967296"}, "knetmod-sim: bad value 4294967296 for --serial"},
        {{"--fault", "nope"}, "knetmod-sim: bad value nope for --fault (oversized-greeting,"},
        {{"--ip", "10.0.0"}, "knetmod-sim: bad value 10.0.0 for --ip (A.B.C.D)"},
        {{"--gateway", "10.0.0.256"}, "knetmod-sim: bad value 10.0.0.256 for --gateway"},
        {{"--mac", "00-11-22-33-44-GG"}, "knetmod-sim: bad value 00-11-22-33-44-GG for --mac"},
        {{"--ip-timeout", "65536"}, "knetmod-sim: bad value 65536 for --ip-timeout"},
        {{"--ptp-domain", "256"}, "knetmod-sim: bad value 256 for --ptp-domain (0..255)"},
        {{"--ptp-master", "2"}, "knetmod-sim: bad value 2 for --ptp-master (0 or 1)"},
        {{"stray"}, "knetmod-sim: unexpected argument stray"},
        {{"--recorder-key", "Sectors=5"},
         "knetmod-sim: bad value Sectors=5 for --recorder-key (Sectors=5: expected"},
        {{"--recorder-key", "Card=/tmp"}, "knetmod-sim: bad value Card=/tmp for --recorder-key"},
        {{"--recorder-key", "Sectors=1000"},
         "knetmod-sim: a recorder needs its card: --recorder CARD_FOLDER"},
        {{"--recorder-window", "65"}, "knetmod-sim: bad value 65 for --recorder-window (1..64)"},
    };
    // The cases cover refusals from every path in main. Some come from parsing a value ("--serial
    // -1", "Card=/tmp"), some from the command-line reader ("--bogus", "stray", a missing value),
    // and one from the check after parsing (a recorder key without --recorder).
    for (const Case& c : cases) {
        ChildProcess program(KNETMOD_SIM, c.args);
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(), 2) << c.says;
        // rfind with position 0 can only match at the start, so a result of 0 means the output
        // starts with `says`.
        EXPECT_EQ(program.Output().rfind(c.says, 0), 0u) << program.Output();
        // Exactly one newline proves the refusal is a single line with nothing printed before or
        // after it.
        EXPECT_EQ(std::count(program.Output().begin(), program.Output().end(), '\n'), 1);
    }
    // --help must exit 0 and print usage text that names every option, plus some fault names and
    // recorder keys such as StatusFor and FormatNeverEnds. An option added to main is only checked
    // here if it is also listed below.
    ChildProcess help(KNETMOD_SIM, {"--help"});
    EXPECT_EQ(help.Wait(), 0);
    for (const char* option : {"--family",
                               "--port",
                               "--serial",
                               "--type",
                               "--channels",
                               "--name",
                               "--rate",
                               "--fault",
                               "slow-commands",
                               "refuse-settings",
                               "quiet-adc",
                               "--ip",
                               "--mask",
                               "--gateway",
                               "--mac",
                               "--ip-timeout",
                               "--half-duplex",
                               "--10mbit",
                               "--ptp-master",
                               "--ptp-slave",
                               "--ptp-domain",
                               "--ptp-priority1",
                               "--ptp-priority2",
                               "--no-settings",
                               "--recorder",
                               "--recorder-key",
                               "--recorder-window",
                               "--recorder-pace-us",
                               "StatusFor",
                               "FormatNeverEnds"})
        EXPECT_NE(help.Output().find(option), std::string::npos) << option;
}

// It says its port and its serial: the port unless one is given, so that
// modules side by side differ.
TEST(ModuleSimProgram, ServesOnAFreePortUntilTerminated) {
    // The first run omits --serial, so the printed serial must equal the chosen port. The second
    // run gives 0xFFFFFFFF, the largest serial main accepts (base 0 reads the hex, and the leading
    // '0' passes the digit check), and it must be printed back unchanged.
    for (const bool given : {false, true}) {
        // Port 0 asks the system for a free port, so whatever port is printed must be above 0.
        std::vector<std::string> args{"--family", "E622", "--port", "0"};
        if (given)
            args.insert(args.end(), {"--serial", "0xFFFFFFFF"});
        ChildProcess program(KNETMOD_SIM, args);
        ASSERT_TRUE(program.Started());
        unsigned port = 0, serial = 0;
        const std::string line = program.ReadLine(30000);
        // The format mirrors main's printf "port %u, serial %u". Both fields must be filled, or
        // the line is reported.
        ASSERT_EQ(std::sscanf(line.c_str(), "port %u, serial %u", &port, &serial), 2) << line;
        EXPECT_GT(port, 0u);
        EXPECT_EQ(serial, given ? 0xFFFFFFFFu : port) << line;
        // SIGTERM ends main's sigwait; the module is stopped and the program exits with 0.
        EXPECT_EQ(program.Stop(SIGTERM), 0);
    }
}

}  // namespace
