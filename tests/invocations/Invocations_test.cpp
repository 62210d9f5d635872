// The programs as a newcomer starts them: a wrong invocation, or a start that
// cannot work (no display, no data server, a folder that is not one), ends at
// once with one line that says why and a non-zero exit status; none starts
// silently and none aborts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/SharedObjects.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using velkor::testing::ChildProcess;
using velkor::testing::TempDir;

struct Outcome {
    int status;  // the exit status; 128 + signal; -1 when it kept running
    std::string output;
};

// Waits for the child's end, a minute at most: one that keeps running
// (starts where it should have refused) is killed.
Outcome WaitToEnd(ChildProcess& child) {
    int status = 0;
    const bool ended = velkor::testing::WaitUntil(
        [&] { return waitpid(child.Pid(), &status, WNOHANG) == child.Pid(); },
        std::chrono::minutes(1));
    if (!ended) {
        child.Signal(SIGKILL);
        waitpid(child.Pid(), &status, 0);
    }
    child.Wait();  // the rest of its output
    if (!ended)
        return {-1, child.Output()};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), child.Output()};
}

Outcome RunToEnd(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    ChildProcess child(program, args, env);
    EXPECT_TRUE(child.Started()) << program;
    return WaitToEnd(child);
}

// `env` with NAME=value in place of any NAME= it had.
void Set(std::vector<std::string>& env, const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(entry);
}

std::string Name(const std::string& program) {
    return std::filesystem::path(program).filename().string();
}

// Everything a program reads from the environment, private to the test: no
// display, no server of the user's, no folder of the user's.
class Invocations : public ::testing::Test {
protected:
    Invocations() {
        std::filesystem::create_directories(home_ / "ports");
        velkor::testing::WriteFile(home_ / "file", "not a folder\n");
    }
    // A program that gets as far as its named objects before it refuses
    // leaves them under the test's prefix.
    ~Invocations() override { velkor::testing::RemoveSharedObjects(ShmPrefix()); }

    static std::string ShmPrefix() { return "invoke" + std::to_string(getpid()) + "-"; }

    std::vector<std::string> Environment() const {
        return {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE=",
                "HOME=" + home_.Path(), "XDG_CONFIG_HOME=" + (home_ / "config"),
                "XDG_DATA_HOME=" + (home_ / "data"), "XDG_RUNTIME_DIR=" + runtime_.Path(),
                "VELKOR_RUNTIME_DIR=" + (runtime_ / "velkor"),
                "VELKOR_PORTS_DIR=" + (home_ / "ports"),
                "VELKOR_PATHS_INI=" + (home_ / "paths.ini"),
                "VELKOR_KADC_CONFIG=" + (home_ / "kadc.ini"), "VELKOR_LOG_DIR=" + home_.Path(),
                "VELKOR_SHM_PREFIX=" + ShmPrefix(),
                // The programs' own texts in their own language, whatever the test's.
                "LANG=C.UTF-8", "LC_ALL="};
    }

    TempDir home_;
    TempDir runtime_;
};

TEST_F(Invocations, ABadInvocationIsRefusedInOneLine) {
    const std::string file = home_ / "file";
    const std::string none = home_ / "none";
    const std::string help = " --help)";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;  // besides the test's
        int status;
        std::string line;  // the whole output
    };
    const Case cases[] = {
        // The recorder's card must be a folder, or one that can be made.
        {KNETMOD_SIM,
         {"--recorder", file},
         {},
         2,
         "knetmod-sim: --recorder " + file + ": not a folder (see knetmod-sim" + help},
        {KNETMOD_SIM,
         {"--recorder", file + "/card"},
         {},
         2,
         "knetmod-sim: --recorder " + file + "/card: the folder cannot be made: " +
             std::strerror(ENOTDIR) + " (see knetmod-sim" + help},
        // A wrong option: the option and why, then where the options are listed.
        {NXXX_LINE_SIM,
         {"--bogus"},
         {},
         2,
         "nxxx-line-sim: unknown option --bogus (see nxxx-line-sim" + help},
        {NXXX_LINE_SIM,
         {"--device", "5:11:1", "--baud", "0"},
         {},
         2,
         "nxxx-line-sim: bad --baud 0 (1..4000000) (see nxxx-line-sim" + help},
        // A line description that is not there is a wrong value like any other.
        {NXXX_LINE_SIM,
         {"--config", none},
         {},
         2,
         "nxxx-line-sim: cannot read " + none + ": " + std::strerror(ENOENT) +
             " (see nxxx-line-sim" + help},
        {NXXX_DEVICES,
         {"--bogus", "list"},
         {},
         2,
         "nxxx-devices: unknown option --bogus (see nxxx-devices" + help},
        {NXXX_DEVICES,
         {"--wait", "0", "list"},
         {},
         2,
         "nxxx-devices: bad --wait 0 (1..3600) (see nxxx-devices" + help},
        {NXXX_DEVICES, {}, {}, 2, "nxxx-devices: no command (see nxxx-devices" + help},
        // An option after the command is an option all the same.
        {NXXX_DEVICES,
         {"list", "--bogus"},
         {},
         2,
         "nxxx-devices: unknown option --bogus (see nxxx-devices" + help},
        // The data server's devices without a data server: what to start.
        {NXXX_DEVICES,
         {"registry"},
         {},
         1,
         "nxxx-devices: no data server answers: the data server KivServer must run"},
        {NXXX_DEVICES,
         {"blink", "SIM16", "5"},
         {},
         1,
         "nxxx-devices: no data server answers: the data server KivServer must run"},
        {NXXX_DEVICES,
         {"save", home_.Path()},
         {},
         1,
         "nxxx-devices: no data server answers: the data server KivServer must run; nothing "
         "saved"},
        // save looks at its folder before it asks the data server.
        {NXXX_DEVICES,
         {"save", none},
         {},
         2,
         "nxxx-devices: save " + none + ": " + std::strerror(ENOENT) + " (see nxxx-devices" + help},
        {NXXX_DEVICES,
         {"save", file},
         {},
         2,
         "nxxx-devices: save " + file + ": not a folder (see nxxx-devices" + help},
        // The socket given is the one named.
        {OPC_CLIENT,
         {"--socket", none, "info"},
         {},
         2,
         "opc-client: no server answers at the socket " + none + ": " + std::strerror(ENOENT)},
        {OPC_CLIENT,
         {"--socket", file, "read"},
         {},
         2,
         "opc-client: no server answers at the socket " + file + ": " +
             std::strerror(ECONNREFUSED)},
        // Without one: which runtime folder the servers register in.
        {OPC_CLIENT,
         {"info"},
         {},
         2,
         "opc-client: no server Kiv.NxxxOPC is running (none registered in " +
             (runtime_ / "velkor") + ")"},
        {OPC_CLIENT,
         {"--bogus", "info"},
         {},
         2,
         "opc-client: unknown option --bogus (see opc-client" + help},
        // A class id is checked before any server is looked for.
        {OPC_CLIENT,
         {"--clsid", "bad", "info"},
         {},
         2,
         "opc-client: --clsid bad: not a class id ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, "
         "hexadecimal digits) (see opc-client" +
             help},
        // The port's failure in words.
        {NXXX_SERVER,
         {"--com", "4000"},
         {},
         1,
         "nxxx-server: COM4000 is not in the port map (no link in " + (home_ / "ports") +
             ", no serial device of the machine with that number)"},
        // A range given high to low is said to be one, not only out of bounds.
        {NXXX_SERVER,
         {"--com", "1", "--addresses", "5-3"},
         {},
         2,
         "nxxx-server: bad --addresses 5-3: the range 5-3 is reversed (FIRST-LAST, FIRST <= "
         "LAST) (see nxxx-server" +
             help},
        {NXXX_SERVER,
         {"--com", "1", "--addresses", "2,9-70"},
         {},
         2,
         "nxxx-server: bad --addresses 2,9-70 (1..63) (see nxxx-server" + help},
        {NXXX_SERVER,
         {"--bogus"},
         {},
         2,
         "nxxx-server: unknown option --bogus (see nxxx-server" + help},
        // A number is taken whole, and its range is named.
        {NXXX_SERVER,
         {"--com", "999999"},
         {},
         2,
         "nxxx-server: bad --com 999999 (1..65535) (see nxxx-server" + help},
        {NXXX_SERVER,
         {"--scripted", "--fault", "counts=1,2x"},
         {},
         2,
         "nxxx-server: bad --fault counts=1,2x (silent, late=MS with MS 0..600000, "
         "keep-request, counts=D,V with two whole numbers, unterminated, hole=R with R 0..26 "
         "or keep-values) (see nxxx-server" +
             help},
        {KIVDEVICEMANAGER,
         {"--bogus"},
         {},
         2,
         "KivDeviceManager: unknown option --bogus (see KivDeviceManager" + help},
        // A word the program does not know is named as typed, not by a letter of it.
        {KIVDEVICEMANAGER,
         {"-platformx", "xcb"},
         {},
         2,
         "KivDeviceManager: unknown option -platformx (see KivDeviceManager" + help},
        // A word that only begins with the help letter is no request for help.
        {KIVDEVICEMANAGER,
         {"-hidex"},
         {},
         2,
         "KivDeviceManager: unknown option -hidex (see KivDeviceManager" + help},
        {KIVDEVICEMANAGER,
         {"-hx"},
         {},
         2,
         "KivDeviceManager: unknown option -hx (see KivDeviceManager" + help},
        {KIVDEVICEMANAGER,
         {"--timeout", "0"},
         {},
         2,
         "KivDeviceManager: --timeout 0: needs seconds from 1 to 86400 (see KivDeviceManager" +
             help},
        // The service program speaks Russian, its refusals too.
        {KIVNXXX_SERVICE_WORK,
         {"--bogus"},
         {},
         2,
         "KivNxxxServiceWork: неизвестный параметр --bogus (см. KivNxxxServiceWork" + help},
        {KIVNXXX_SERVICE_WORK,
         {"-hidex"},
         {},
         2,
         "KivNxxxServiceWork: неизвестный параметр -hidex (см. KivNxxxServiceWork" + help},
        {KIVNXXX_SERVICE_WORK,
         {"-helpme"},
         {},
         2,
         "KivNxxxServiceWork: неизвестный параметр -helpme (см. KivNxxxServiceWork" + help},
        {KIVNXXX_SERVICE_WORK,
         {"--connect", "1000:21", "-platform"},
         {},
         2,
         "KivNxxxServiceWork: параметр -platform ждёт значение (см. KivNxxxServiceWork" + help},
        {KIVNXXX_SERVICE_WORK,
         {"--connect"},
         {},
         2,
         "KivNxxxServiceWork: параметр --connect ждёт значение (см. KivNxxxServiceWork" + help},
        {KIVNXXX_SERVICE_WORK,
         {"stray"},
         {},
         2,
         "KivNxxxServiceWork: лишний аргумент stray (см. KivNxxxServiceWork" + help},
        {KIVNXXX_SERVICE_WORK,
         {"--connect", "foo"},
         {},
         2,
         "KivNxxxServiceWork: --connect foo: ждёт ТИП:СЕРИЙНЫЙ, например 1000:21 (см. "
         "KivNxxxServiceWork" +
             help},
        {QUAKELOOM,
         {"-z", "--bogus"},
         {},
         2,
         "quakeloom: unknown option --bogus (see quakeloom" + help},
        {QUAKELOOM, {"-hidex"}, {}, 2, "quakeloom: unknown option -hidex (see quakeloom" + help},
        {KIVSERVER, {"--bogus"}, {}, 2, "KivServer: unknown option --bogus (see KivServer" + help},
        {KIVSERVER, {"-hx"}, {}, 2, "KivServer: unknown option -hx (see KivServer" + help},
        {KIVSERVER_MONITOR,
         {"--level", "9"},
         {},
         2,
         "kivserver-monitor: --level 9: not a whole number from 0 to 4 (see kivserver-monitor" +
             help},
        // The argument too many, not the folder before it.
        {QUAKELOOM_EXAMPLE,
         {none, "stray"},
         {},
         2,
         "quakeloom-example: unexpected argument stray (see quakeloom-example" + help},
        {QUAKELOOM_EXAMPLE,
         {"--frequency", "0", none},
         {},
         2,
         "quakeloom-example: --frequency 0: the frequency must be a number from 1 to 100000 Hz "
         "(see quakeloom-example" +
             help},
        // A value the program does not know: the value, why, and the pointer to --help.
        {NXXX_SEARCH,
         {"--parity", "mark"},
         {},
         2,
         "nxxx-search: --parity mark: not a parity (none, odd or even) (see nxxx-search" + help},
        {NXXX_SEARCH,
         {"--bogus"},
         {},
         2,
         "nxxx-search: unknown option --bogus (see nxxx-search" + help},
        {NXXX_SEARCH,
         {},
         {},
         2,
         "nxxx-search: --com is required: the port COM<N> to search (see nxxx-search" + help},
        {KNET_PEER,
         {"--lib-dir", "/", "--family", "E999"},
         {},
         2,
         "knet-peer: --family E999: unknown family (E611 or E622) (see knet-peer" + help},
        {KNET_PEER,
         {"--family", "E611"},
         {},
         2,
         "knet-peer: --lib-dir is required (see knet-peer" + help},
        {KDCP_CONVERTER_SIM,
         {"--bogus"},
         {},
         2,
         "kdcp-converter-sim: unknown option --bogus (see kdcp-converter-sim" + help},
        {KDCP_CONVERTER_SIM,
         {"--address"},
         {},
         2,
         "kdcp-converter-sim: option --address needs a value (see kdcp-converter-sim" + help},
        {KDCP_CONVERTER_SIM,
         {"--address", "127.0.0.2", "--line", none},
         {},
         2,
         "kdcp-converter-sim: cannot read " + none + ": " + std::strerror(ENOENT) +
             " (see kdcp-converter-sim" + help},
        // Only the two converter kinds its usage names.
        {KDCP_CONVERTER_SIM,
         {"--address", "127.0.0.2", "--type", "99", "--device", "5:11:1"},
         {},
         2,
         "kdcp-converter-sim: --type 99: not a converter type (25 Ethernet-CAN or 46 "
         "Ethernet-RS485) (see kdcp-converter-sim" +
             help},
        {SNMP_AGENT_SIM,
         {"--speed", "fast"},
         {},
         2,
         "snmp-agent-sim: bad value fast for --speed (see snmp-agent-sim" + help},
        {SNMP_AGENT_SIM,
         {"--address", "127.0.0.3", "--device", "5:11:1", "--parity", "mark"},
         {},
         2,
         "snmp-agent-sim: bad --parity mark (see snmp-agent-sim" + help},
        // An option word is never another option's value ...
        {KIVSERVER_MONITOR,
         {"--play", "--wait", "0"},
         {},
         2,
         "kivserver-monitor: option --play needs a value (see kivserver-monitor" + help},
        {OPC_CLIENT,
         {"--socket", "--progid", "X", "info"},
         {},
         2,
         "opc-client: option --socket needs a value (see opc-client" + help},
        {NXXX_DEVICES,
         {"list", "--wait", "-h"},
         {},
         2,
         "nxxx-devices: option --wait needs a value (see nxxx-devices" + help},
        {KDCP_CONVERTER_SIM,
         {"--address", "--port", "5"},
         {},
         2,
         "kdcp-converter-sim: option --address needs a value (see kdcp-converter-sim" + help},
        {KIVNXXX_SERVICE_WORK,
         {"--screenshot", "--opc-server"},
         {},
         2,
         "KivNxxxServiceWork: параметр --screenshot ждёт значение (см. KivNxxxServiceWork" + help},
        // ... but a negative number is a value, refused by its range.
        {KIVSERVER_MONITOR,
         {"--level", "-1"},
         {},
         2,
         "kivserver-monitor: --level -1: not a whole number from 0 to 4 (see kivserver-monitor" +
             help},
        {NXXX_LINE_SIM,
         {"--com", "-5"},
         {},
         2,
         "nxxx-line-sim: bad --com -5 (1..255, or 0 for the first free number) (see "
         "nxxx-line-sim" +
             help},
        {NXXX_DEVICES,
         {"blink", "SIM16", "-5"},
         {},
         2,
         "nxxx-devices: bad SECONDS -5 (1..600) (see nxxx-devices" + help},
        // Letters together are an option, never the command.
        {OPC_CLIENT, {"-hh"}, {}, 2, "opc-client: unknown option -hh (see opc-client" + help},
        {OPC_CLIENT, {"read", "-x"}, {}, 2, "opc-client: unknown option -x (see opc-client" + help},
        // An abbreviation of several options names them.
        {KDCP_CONVERTER_SIM,
         {"--no", "--address", "127.0.0.2"},
         {},
         2,
         "kdcp-converter-sim: ambiguous option --no (--no-echo, --no-answer-ms) (see "
         "kdcp-converter-sim" +
             help},
        // Options may follow the operands.
        {QUAKELOOM_EXAMPLE,
         {file, "--frequency", "0"},
         {},
         2,
         "quakeloom-example: --frequency 0: the frequency must be a number from 1 to 100000 Hz "
         "(see quakeloom-example" +
             help},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = Environment();
        for (const std::string& e : c.env)
            Set(env, e);
        const Outcome out = RunToEnd(c.program, c.args, env);
        const std::string what = Name(c.program) + " " + (c.args.empty() ? "" : c.args.front());
        EXPECT_EQ(out.status, c.status) << what << "\n" << out.output;
        EXPECT_EQ(out.output, c.line + "\n") << what;
    }
}

// What stands where an image should be and is none (a folder, a device, a
// FIFO nobody writes, a file far too large) is refused at once, naming the
// file and why, by the line simulator and by the bus-sensor server alike.
TEST_F(Invocations, WhatIsNoImageIsRefusedNamingWhy) {
    const std::string folder = home_ / "folder.dat";
    const std::string fifo = home_ / "fifo.dat";
    const std::string big = home_ / "big.dat";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // 50 MB, made sparse.
        std::ofstream(big).close();
        std::filesystem::resize_file(big, 50u << 20);
    }
    const std::string descriptors = home_ / "descriptors.dat";
    velkor::testing::WriteFile(descriptors, std::string(8, '\0'));
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {folder, "it is a folder"},
        {"/dev/zero", "it is a device, not a regular file"},
        {fifo, "it is a FIFO, not a regular file"},
        {big, "its size is 52428800 bytes, an image is 2 to 131071 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string xml = home_ / "line.xml";
        velkor::testing::WriteFile(xml,
                                   "<line><device address=\"1\" type=\"11\" serial=\"1\" "
                                   "image=\"" +
                                       c.path + "\"/></line>");
        Outcome out = RunToEnd(NXXX_LINE_SIM, {"--config", xml}, Environment());
        EXPECT_EQ(out.status, 2) << out.output;
        EXPECT_EQ(out.output, "nxxx-line-sim: <device> image=\"" + c.path +
                                  "\" cannot be read: " + c.why + "\n");
        out = RunToEnd(NXXX_SERVER, {"--scripted", "--device", "N:1:" + c.path + ":" + descriptors},
                       Environment());
        EXPECT_EQ(out.status, 2) << out.output;
        EXPECT_EQ(out.output, "nxxx-server: --device: the image " + c.path +
                                  " cannot be read: " + c.why + " (see nxxx-server --help)\n");
    }
}

// A one-dash word is one option letter, or one letter with its value: known
// letters together, one of them taking a value, are one unknown option, not
// "-h" and its usage.
TEST_F(Invocations, KnownLettersTogetherAreOneUnknownOption) {
    struct Case {
        std::string program;
        std::vector<std::string> words;
    } cases[] = {
        {KIVSERVER_MONITOR, {"-hidex", "-hide", "-hi"}},
        {NXXX_SEARCH, {"-hcx", "-hbx", "-hax", "-hpx"}},
        {KNET_PEER, {"-hlx", "-hfx"}},
    };
    for (const Case& c : cases) {
        const std::string name = Name(c.program);
        for (const std::string& word : c.words) {
            const Outcome out = RunToEnd(c.program, {word}, Environment());
            EXPECT_EQ(out.status, 2) << name << " " << word << "\n" << out.output;
            EXPECT_EQ(out.output,
                      name + ": unknown option " + word + " (see " + name + " --help)\n");
        }
    }
}

// Every program takes a long option shortened as long as it names one
// option: "--hel" is --help, with or without a display.
TEST_F(Invocations, AShortenedLongOptionIsTakenByEveryProgram) {
    const std::pair<std::string, std::string> programs[] = {
        {KNETMOD_SIM, "usage: knetmod-sim"},
        {NXXX_LINE_SIM, "usage: nxxx-line-sim"},
        {NXXX_DEVICES, "usage: nxxx-devices"},
        {NXXX_SERVER, "usage: nxxx-server"},
        {OPC_CLIENT, "usage: opc-client"},
        {KIVSERVER, "usage: KivServer"},
        {KIVDEVICEMANAGER, "usage: KivDeviceManager"},
        {KIVNXXX_SERVICE_WORK, "Использование: KivNxxxServiceWork"},
        {QUAKELOOM, "usage: quakeloom"},
        {QUAKELOOM_EXAMPLE, "usage: quakeloom-example"},
        {NXXX_SEARCH, "usage: nxxx-search"},
        {KNET_PEER, "usage: knet-peer"},
        {KDCP_CONVERTER_SIM, "usage: kdcp-converter-sim"},
        {SNMP_AGENT_SIM, "usage: snmp-agent-sim"},
        {KIVSERVER_MONITOR, "usage: kivserver-monitor"},
    };
    for (const auto& [program, usage] : programs) {
        const Outcome out = RunToEnd(program, {"--hel"}, Environment());
        EXPECT_EQ(out.status, 0) << Name(program) << "\n" << out.output;
        EXPECT_EQ(out.output.rfind(usage, 0), 0u) << Name(program) << "\n" << out.output;
    }
}

// The toolkit's options take the rule of every long option: a beginning that
// names one of them is it (the toolkit then gets it whole: "--widgetc" counts
// the widgets at the end), and one that names several, the program's own
// included, is refused naming them.
TEST_F(Invocations, TheToolkitsLongOptionsMayBeShortenedToo) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {QUAKELOOM,
         {"--pl", "xcb"},
         "quakeloom: ambiguous option --pl (--platform, --platformpluginpath, --platformtheme, "
         "--plugin) (see quakeloom --help)"},
        {QUAKELOOM, {"--sync=1"}, "quakeloom: option --sync takes no value (see quakeloom --help)"},
        {KIVDEVICEMANAGER,
         {"--s", "x"},
         "KivDeviceManager: ambiguous option --s (--style, --stylesheet, --session, --sync, "
         "--screenshot) (see KivDeviceManager --help)"},
        {KIVNXXX_SERVICE_WORK,
         {"--p", "x"},
         "KivNxxxServiceWork: неоднозначный параметр --p (--platform, --platformpluginpath, "
         "--platformtheme, --plugin, --print-log) (см. KivNxxxServiceWork --help)"},
    };
    for (const Case& c : cases) {
        const Outcome out = RunToEnd(c.program, c.args, Environment());
        EXPECT_EQ(out.status, 2) << Name(c.program) << "\n" << out.output;
        EXPECT_EQ(out.output, c.line + "\n");
    }
    // Taken, and given to the toolkit whole.
    std::vector<std::string> env = Environment();
    Set(env, "QT_QPA_PLATFORM=offscreen");
    ChildProcess quakeloom(QUAKELOOM, {"-hide", "--widgetc"}, env);
    ASSERT_TRUE(quakeloom.Started());
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            return std::filesystem::exists(home_ / "data/velkor/config/SSXYZ.xml") ||
                   !quakeloom.Running();
        },
        std::chrono::minutes(1)));
    EXPECT_EQ(quakeloom.Stop(SIGTERM), 0) << quakeloom.Output();
    EXPECT_NE(quakeloom.Output().find("Widgets left: "), std::string::npos) << quakeloom.Output();
}

// A paths file of binary junk is named with why, once, and the program goes
// on with the default folders.
TEST_F(Invocations, APathsFileOfJunkIsNamedWithWhy) {
    velkor::testing::WriteFile(home_ / "paths.ini", std::string("\x7f"
                                                                "ELF\x02\x01\x01\0\0",
                                                                9));
    std::vector<std::string> env = Environment();
    Set(env, "QT_QPA_PLATFORM=offscreen");
    ChildProcess quakeloom(QUAKELOOM, {"-hide"}, env);
    ASSERT_TRUE(quakeloom.Started());
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            return std::filesystem::exists(home_ / "data/velkor/config/SSXYZ.xml") ||
                   !quakeloom.Running();
        },
        std::chrono::minutes(1)));
    EXPECT_EQ(quakeloom.Stop(SIGTERM), 0) << quakeloom.Output();
    const std::string line = "quakeloom: " + (home_ / "paths.ini") +
                             ": not a settings file of paths: byte 4 is a control character, not "
                             "text; the default folders are used\n";
    const std::string& out = quakeloom.Output();
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

// A simulator whose port another program holds names the port and the
// system's reason.
TEST_F(Invocations, ASimulatorNamesThePortItCouldNotTake) {
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const Outcome out = RunToEnd(KNETMOD_SIM, {"--port", port}, Environment());
    close(held);
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_EQ(out.output, "knetmod-sim: cannot bind the module's ports on 127.0.0.1: port " + port +
                              ": " + std::strerror(EADDRINUSE) + "\n");
}

// A toolkit that cannot start ends the device manager with its line, and
// takes the one-copy lock and its socket with it: the next start is a first.
TEST_F(Invocations, TheDeviceManagerLeavesNoLockWhenTheToolkitCannotStart) {
    const auto left = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
            if (e.path().filename().string().starts_with(ShmPrefix()))
                names.push_back(e.path().filename().string());
        for (const auto& e : std::filesystem::recursive_directory_iterator(runtime_.Path(), ec))
            if (e.is_socket())
                names.push_back(e.path().string());
        return names;
    };
    const Outcome out = RunToEnd(KIVDEVICEMANAGER, {"-platform", "nosuch"}, Environment());
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_NE(out.output.find("KivDeviceManager: the window toolkit has no platform \"nosuch\""),
              std::string::npos)
        << out.output;
    EXPECT_EQ(left(), std::vector<std::string>{});
}

// Started without any data server, the device manager ends saying so, and
// how long the user waited for that since its start.
TEST_F(Invocations, WithoutADataServerTheDeviceManagerSaysHowLongItWaited) {
    std::vector<std::string> env = Environment();
    Set(env, "QT_QPA_PLATFORM=offscreen");
    const auto start = std::chrono::steady_clock::now();
    const Outcome out = RunToEnd(KIVDEVICEMANAGER, {}, env);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(out.status, 1) << out.output;
    const std::regex line(
        "KivDeviceManager: no data server answered within ([0-9]+\\.[0-9]) s of the start: "
        "KivServer must run before KivDeviceManager starts\n");
    std::smatch said;
    ASSERT_TRUE(std::regex_match(out.output, said, line)) << out.output;
    // Never more than the user waited (the rest: loading before its start,
    // and ending after the line).
    EXPECT_LE(std::stod(said[1]), elapsed + 0.05) << out.output;
}

// Under a file-size limit set as a shell sets it (`ulimit -f`, SIGXFSZ at
// its default), a program meets the limit as a full disk: it says what could
// not be made and why, and leaves nothing half made behind, instead of being
// killed by the signal in the middle of a write. (The windowed programs and
// Quakeloom's example meet it in their own program tests.)
TEST_F(Invocations, AFileSizeLimitIsSaidAsAFullDisk) {
    std::optional<ChildProcess> server;
    {
        // The server's shared structure is a file of 3.4 MB.
        velkor::testing::FileSizeLimit limit(100 * 1024,
                                             velkor::testing::FileSizeLimit::AsAShellLeavesIt{});
        ASSERT_TRUE(limit.Active());
        server.emplace(KIVSERVER, std::vector<std::string>{}, Environment());
    }
    ASSERT_TRUE(server->Started());
    const Outcome out = WaitToEnd(*server);
    EXPECT_EQ(out.status, 3) << out.output;
    EXPECT_NE(out.output.find("KivServer: the shared structure of the data server is not "
                              "available: ftruncate "),
              std::string::npos)
        << out.output;
    EXPECT_NE(out.output.find(std::strerror(EFBIG)), std::string::npos) << out.output;
    // Nothing of a start that could not be made stays.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
        EXPECT_FALSE(e.path().filename().string().starts_with(ShmPrefix())) << e.path();
}

// Without a display a windowed program still answers --help and refuses a
// wrong option; started, it names the display it tried and how to get one,
// and ends with status 1: never the toolkit's abort.
TEST_F(Invocations, WindowedProgramsWithoutADisplay) {
    // An X display number that no server of this machine holds.
    std::string unreachable = ":5999";
    for (int n = 5000; n < 5100; ++n) {
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            unreachable = ":" + std::to_string(n);
            break;
        }
    }
    struct Program {
        std::string path;
        std::string usage;    // --help begins with it
        std::string unknown;  // a wrong option, in the program's language
        std::string noDisplay;
        std::string notSet;
        std::string tried;        // with DISPLAY=unreachable
        std::string triedOption;  // with -display unreachable, DISPLAY unset
        std::string remedy;
        std::string toolkitFailed;
    };
    const Program programs[] = {
        {KIVNXXX_SERVICE_WORK, "Использование: KivNxxxServiceWork", "неизвестный параметр --bogus",
         "KivNxxxServiceWork: нет дисплея: ", "DISPLAY не задан",
         "не удалось открыть X-дисплей \"" + unreachable + "\" (из DISPLAY)",
         "не удалось открыть X-дисплей \"" + unreachable + "\" (из -display)",
         "; запустите программу в сеансе рабочего стола или задайте DISPLAY, либо используйте "
         "QT_QPA_PLATFORM=offscreen с --screenshot",
         "KivNxxxServiceWork: у оконной системы нет платформы \"no-such-platform\"; её "
         "платформы: "},
        {KIVDEVICEMANAGER, "usage: KivDeviceManager", "unknown option --bogus",
         "KivDeviceManager: no display: ", "DISPLAY is not set",
         "cannot open the X display \"" + unreachable + "\" (from DISPLAY)",
         "cannot open the X display \"" + unreachable + "\" (from -display)",
         "; run it in a desktop session or set DISPLAY, or use QT_QPA_PLATFORM=offscreen with "
         "--screenshot",
         "KivDeviceManager: the window toolkit has no platform \"no-such-platform\"; the "
         "platforms it has: "},
        {QUAKELOOM, "usage: quakeloom", "unknown option --bogus", "quakeloom: no display: ",
         "DISPLAY is not set", "cannot open the X display \"" + unreachable + "\" (from DISPLAY)",
         "cannot open the X display \"" + unreachable + "\" (from -display)",
         "; run it in a desktop session or set DISPLAY",
         "quakeloom: the window toolkit has no platform \"no-such-platform\"; the platforms it "
         "has: "},
    };
    for (const Program& p : programs) {
        SCOPED_TRACE(Name(p.path));
        // Whatever the session: only an X display is tried.
        std::vector<std::string> env = Environment();
        Set(env, "QT_QPA_PLATFORM=xcb");

        Outcome out = RunToEnd(p.path, {"--help"}, env);
        EXPECT_EQ(out.status, 0) << out.output;
        EXPECT_EQ(out.output.rfind(p.usage, 0), 0u) << out.output;

        out = RunToEnd(p.path, {"--bogus"}, env);
        EXPECT_EQ(out.status, 2) << out.output;
        EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\n'), 1) << out.output;
        EXPECT_NE(out.output.find(p.unknown), std::string::npos) << out.output;

        out = RunToEnd(p.path, {}, env);
        EXPECT_EQ(out.status, 1) << out.output;
        EXPECT_EQ(out.output, p.noDisplay + p.notSet + p.remedy + "\n");

        // The toolkit's own options are taken, and the display named is the one tried.
        out = RunToEnd(p.path, {"-platform", "xcb", "-display", unreachable, "-style", "fusion"},
                       env);
        EXPECT_EQ(out.status, 1) << out.output;
        EXPECT_EQ(out.output, p.noDisplay + p.triedOption + p.remedy + "\n");

        Set(env, "DISPLAY=" + unreachable);
        out = RunToEnd(p.path, {}, env);
        EXPECT_EQ(out.status, 1) << out.output;
        EXPECT_EQ(out.output, p.noDisplay + p.tried + p.remedy + "\n");

        // A platform the toolkit has no plugin for: our line names it and
        // those the toolkit has, and no abort.
        Set(env, "QT_QPA_PLATFORM=no-such-platform");
        out = RunToEnd(p.path, {}, env);
        EXPECT_EQ(out.status, 1) << out.output;
        EXPECT_EQ(out.output.rfind(p.toolkitFailed, 0), 0u) << out.output;
        EXPECT_NE(out.output.find("offscreen"), std::string::npos) << out.output;
    }
}

}  // namespace
