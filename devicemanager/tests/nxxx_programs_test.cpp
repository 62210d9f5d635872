// The stand-in server and the nxxx-devices client as the user runs them: on a
// scripted set, end to end on a simulated line through the bus core, with
// another process changing the server's block under a waiting client, and
// with names in the block that would drive the operator's terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "buscore/config/ConfigurationImage.h"
#include "hostile_block.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/nxxxserver/NxxxServer.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using velkor::testing::ChildProcess;

// Generous: the machine may be busy with other tests.
constexpr int kStartMs = 180000;

class NxxxProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefix = "dmprog" + std::to_string(getpid()) + "-";
        env = {"VELKOR_SHM_PREFIX=" + prefix, "VELKOR_PORTS_DIR=" + ports.Path(),
               "VELKOR_RUNTIME_DIR=" + runtime.Path()};
    }
    void TearDown() override {
        server.reset();
        shm_unlink(Name().c_str());
        unlink(devicemanager_test::ShmPath(Name()).c_str());
        // A server killed here leaves its one-per-user lock behind.
        shm_unlink((Name() + ".lock").c_str());
    }
    std::string Name() const {
        return "/" + prefix + "velkor-" + std::to_string(geteuid()) + "-MyDataN000";
    }
    // Whether `child` ends within `limit`; killed when it does not (a FIFO it
    // may hang on is opened for writing first, so that it can go).
    bool EndsWithin(ChildProcess& child, std::chrono::seconds limit) {
        const auto ended = [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(child.Pid()), &info,
                          WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == child.Pid();
        };
        if (velkor::testing::WaitUntil(ended, limit))
            return true;
        devicemanager_test::ReleaseFifo(Name());
        child.Signal(SIGKILL);
        return false;
    }
    void StartServer(std::vector<std::string> args) {
        server = std::make_unique<ChildProcess>(NXXX_SERVER, std::move(args), env);
        ASSERT_TRUE(server->Started());
        ASSERT_TRUE(server->ReadUntil("published", kStartMs)) << server->Output();
    }
    // Runs the client; its exit status, and its output in `out`.
    int Client(std::vector<std::string> args, std::string& out) {
        ChildProcess client(NXXX_DEVICES, std::move(args), env);
        const int status = client.Wait();
        out = client.Output();
        return status;
    }

    velkor::testing::TempDir ports;
    velkor::testing::TempDir runtime;
    std::string prefix;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(NxxxProgramsTest, ScriptedServerListShowApply) {
    StartServer({"--scripted", "--demo", "2"});
    std::string out;
    ASSERT_EQ(Client({"list"}, out), 0) << out;
    EXPECT_NE(out.find("0\t0x1001\tKivN128 демо\tenabled"), std::string::npos) << out;
    EXPECT_NE(out.find("1\t0x1002\tKivN119 демо"), std::string::npos) << out;

    ASSERT_EQ(Client({"show", "0x1002"}, out), 0) << out;
    EXPECT_NE(out.find("== 1 Все типы: Параметры всех типов (type 600)"), std::string::npos) << out;
    EXPECT_NE(out.find("  режим = вкл  {выкл | вкл | авто}"), std::string::npos) << out;
    EXPECT_NE(out.find("  Значение = 3  (read only)"), std::string::npos) << out;

    ASSERT_EQ(Client({"apply", "1", "int32=5", "режим=авто", "Текст=Новый"}, out), 0) << out;
    EXPECT_EQ(out, "int32 = 5\nрежим = авто\nТекст = Новый\n");
    ASSERT_EQ(Client({"show", "1"}, out), 0) << out;
    EXPECT_NE(out.find("  int32 = 5\n"), std::string::npos) << out;

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"apply", "1", "Значение=4"}, 1, "read only"},
        {{"apply", "1", "int16=99999"}, 1, "does not take"},
        {{"apply", "1", "Нет такого=2"}, 1, "no parameter"},
        {{"apply", "1", "Коэффициент=2", "Смещение=1"}, 0, "Коэффициент = 2\nСмещение = 1\n"},
        {{"show", "0x9999"}, 1, "no published device"},
        // What can name no record at all is a wrong invocation.
        {{"show", "x"}, 2, "bad DEVICE x (a record number 0..26 or a device id 0x..."},
        {{"apply", "27", "int32=5"}, 2, "bad DEVICE 27"},
        {{"show", "0xzz"}, 2, "bad DEVICE 0xzz"},
        {{"frobnicate"}, 2, "unknown command"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Client(c.args, out), c.status) << c.args[0];
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// A list parameter takes one of its items (by its text, a name list also by
// its index); anything else is refused in one line and nothing is sent.
TEST_F(NxxxProgramsTest, AValueOffAListIsRefusedAndNothingIsSent) {
    StartServer({"--scripted", "--demo", "1"});
    std::string before;
    ASSERT_EQ(Client({"show", "0"}, before), 0) << before;
    const std::vector<std::string> refused[] = {
        {"int из списка=1234"},
        {"int из списка=0"},
        {"float из списка=3"},
        {"текст из списка=Foo"},
        {"режим=7"},
        {"режим=-1"},
        {"режим=Foo"},
        {"float из списка=abc"},
        {"int32=5", "int из списка=1234"},  // the good one is not sent either
    };
    for (const auto& values : refused) {
        std::vector<std::string> args{"apply", "0"};
        args.insert(args.end(), values.begin(), values.end());
        std::string out;
        EXPECT_EQ(Client(args, out), 1) << values.back();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find("takes only one of its items {"), std::string::npos) << out;
        EXPECT_NE(out.find("nothing was sent"), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(Client({"apply", "0", "режим=7"}, out), 1);
    EXPECT_EQ(out,
              "nxxx-devices: \"режим\" takes only one of its items {выкл | вкл | авто}, not \"7\"; "
              "nothing was sent\n");
    ASSERT_EQ(Client({"show", "0"}, out), 0) << out;
    EXPECT_EQ(out, before);

    ASSERT_EQ(Client({"apply", "0", "режим=авто", "int из списка=19200", "float из списка=10",
                      "текст из списка=быстро"},
                     out),
              0)
        << out;
    EXPECT_EQ(out,
              "режим = авто\nint из списка = 19200\nfloat из списка = 10\nтекст из списка = "
              "быстро\n");
    ASSERT_EQ(Client({"apply", "0", "режим=0"}, out), 0) << out;
    EXPECT_EQ(out, "режим = выкл\n");
    EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// A value reaches the sensor whole, in a form its field holds, or is refused
// in one line naming the parameter, and nothing is sent; the form show prints
// is one apply takes.
TEST_F(NxxxProgramsTest, AValueItsFieldCannotHoldIsRefusedAndNothingIsSent) {
    StartServer({"--scripted", "--demo", "1"});
    std::string before;
    ASSERT_EQ(Client({"show", "0"}, before), 0) << before;
    const auto repeat = [](const std::string& letter, int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += letter;
        return text;
    };
    const struct {
        std::string value;
        const char* message;
    } refused[] = {
        {"Текст=" + repeat("Я", 40), "\"Текст\" holds at most 16 characters, not \"ЯЯЯ"},
        {"Текст=" + repeat("z", 17), "\"Текст\" holds at most 16 characters"},
        {"Название канала=" + repeat("k", 33), "\"Название канала\" holds at most 32 characters"},
        {"float=nan", "\"float\" does not take \"nan\""},
        {"float=inf", "\"float\" does not take \"inf\""},
        {"Коэффициент=-inf", "\"Коэффициент\" does not take \"-inf\""},
        {"точка=5", "\"точка\" does not take \"5\""},
        {"адрес=1.2.3", "\"адрес\" does not take \"1.2.3\""},
        {"Адрес на шине=300",
         "\"Адрес на шине\" takes only a bus address from 1 to 63, not \"300\""},
    };
    for (const auto& c : refused) {
        std::string out;
        EXPECT_EQ(Client({"apply", "0", "int32=5", c.value}, out), 1) << c.value;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find("; nothing was sent\n"), std::string::npos) << out;
    }
    std::string out;
    ASSERT_EQ(Client({"show", "0"}, out), 0) << out;
    EXPECT_EQ(out, before);

    EXPECT_NE(out.find("  точка = 1 | 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  адрес = 127.0.0.1\n"), std::string::npos) << out;
    ASSERT_EQ(Client({"apply", "0", "точка=3 4", "адрес=10.0.0.2", "Текст=" + repeat("Я", 16),
                      "Название канала=" + repeat("ж", 32)},
                     out),
              0)
        << out;
    EXPECT_EQ(out, "точка = 3 | 4\nадрес = 10.0.0.2\nТекст = " + repeat("Я", 16) +
                       "\nНазвание канала = " + repeat("ж", 32) + "\n");
    for (const char* form : {"{5 | 6}", "7;8", "0.1 | 2.5"}) {
        ASSERT_EQ(Client({"apply", "0", std::string("точка=") + form}, out), 0) << out;
    }
    EXPECT_EQ(out, "точка = 0.1 | 2.5\n");
    EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// The server answers an apply the sensor did not carry out as it answers one
// it did: the values read back decide, and a value not taken is a failure.
TEST_F(NxxxProgramsTest, AValueTheSensorDidNotTakeIsAFailure) {
    StartServer({"--scripted", "--demo", "1", "--fault", "keep-values"});
    std::string out;
    EXPECT_EQ(Client({"apply", "0", "int32=5", "режим=авто"}, out), 1) << out;
    EXPECT_NE(out.find("int32 = "), std::string::npos) << out;
    EXPECT_EQ(out.find("int32 = 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("nxxx-devices: device 0 does not hold the values applied to \"int32\", "
                       "\"режим\": it holds the values above, read back after the bus-sensor "
                       "server wrote them\n"),
              std::string::npos)
        << out;
    // A value the sensor already holds is taken as it stands.
    std::string shown;
    ASSERT_EQ(Client({"show", "0"}, shown), 0) << shown;
    const auto at = shown.find("  int32 = ");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string held = shown.substr(at + 10, shown.find('\n', at) - at - 10);
    EXPECT_EQ(Client({"apply", "0", "int32=" + held}, out), 0) << out;
    EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST_F(NxxxProgramsTest, AServerThatDoesNotAnswerFailsClearly) {
    StartServer({"--scripted", "--demo", "1", "--fault", "silent"});
    std::string out;
    EXPECT_EQ(Client({"--wait", "1", "list"}, out), 1);
    EXPECT_NE(out.find("did not answer in time"), std::string::npos) << out;
    // Gone: the server removed its memory on the way out. The client says,
    // once its wait is over, that no server publishes it and which program
    // to start, in English whatever the user's language.
    EXPECT_EQ(server->Stop(SIGTERM), 0);
    env.insert(env.end(), {"LANG=ru_RU.UTF-8", "LC_ALL=", "LC_MESSAGES="});
    EXPECT_EQ(Client({"list", "--wait", "1"}, out), 1);
    EXPECT_EQ(out, "nxxx-devices: no bus-sensor server publishes \"MyDataN000\" (" + Name() +
                       "): the bus-sensor server nxxx-server must run; waited 1 s for it\n");
}

// Whether process `pid` holds `signal` blocked now (its thread's mask, as the
// kernel shows it): the client takes its stop signals once it blocks them.
bool Blocks(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

// Ctrl-C or SIGTERM during a wait for the server ends it at once, and the
// client says it was stopped, never that it waited its whole --wait. (One
// the client was started with ignored stays ignored: see the tests of every
// program's ends.)
TEST_F(NxxxProgramsTest, AWaitStoppedByASignalSaysSo) {
    const struct {
        bool server;  // a server that never answers; else none at all
        int signal;
        std::string says;
    } cases[] = {
        {false, SIGINT,
         "nxxx-devices: no bus-sensor server publishes \"MyDataN000\" (" + Name() +
             "): the bus-sensor server nxxx-server must run; the wait for it was stopped by "
             "SIGINT (Ctrl-C) after "},
        {true, SIGTERM, "nxxx-devices: list request: stopped by SIGTERM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        if (c.server)
            StartServer({"--scripted", "--demo", "1", "--fault", "silent"});
        ChildProcess client(NXXX_DEVICES, {"--wait", "100", "list"}, env);
        ASSERT_TRUE(client.Started());
        ASSERT_TRUE(velkor::testing::WaitUntil([&] { return Blocks(client.Pid(), c.signal); }))
            << client.Output();
        client.Signal(c.signal);
        EXPECT_EQ(client.WaitFor(std::chrono::seconds(60)), 1) << client.Output();
        EXPECT_EQ(client.Output().rfind(c.says, 0), 0u) << client.Output();
        EXPECT_EQ(client.Output().find("waited"), std::string::npos) << client.Output();
        if (c.server) {
            EXPECT_EQ(server->Stop(SIGTERM), 0);
            server.reset();
        }
    }
}

// A server just started searches its line before it publishes anything: a
// client started before it waits for the publication, within --wait.
TEST_F(NxxxProgramsTest, AClientStartedBeforeThePublicationWaitsForIt) {
    constexpr unsigned kCom = 236;
    ChildProcess line(
        NXXX_LINE_SIM,
        {"--com", std::to_string(kCom), "--device", "1:11:0x71", "--device", "2:13:0x72"}, env);
    ASSERT_TRUE(line.ReadUntil("COM236 ->", kStartMs)) << line.Output();
    ChildProcess client(NXXX_DEVICES, {"--wait", "120", "list"}, env);
    ASSERT_TRUE(client.Started());
    // Its silent addresses keep the server's search going for seconds.
    server = std::make_unique<ChildProcess>(
        NXXX_SERVER, std::vector<std::string>{"--com", std::to_string(kCom), "--addresses", "1-20"},
        env);
    ASSERT_TRUE(server->Started());
    EXPECT_EQ(client.WaitFor(std::chrono::seconds(180)), 0) << client.Output() << "\n"
                                                            << server->Output();
    EXPECT_NE(client.Output().find("\t0x71\t"), std::string::npos) << client.Output();
    EXPECT_NE(client.Output().find("\t0x72\t"), std::string::npos) << client.Output();
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
    server.reset();
    EXPECT_EQ(line.Stop(SIGTERM), 0);
}

TEST_F(NxxxProgramsTest, EndToEndOverTheBusCore) {
    constexpr unsigned kCom = 733;
    velkor::sim::SimLine line;
    std::string error;
    for (auto [address, type, serial] : {std::tuple{1, 11, 0x71}, std::tuple{2, 20, 0x72}}) {
        velkor::sim::DeviceDescription d;
        d.addresses = {static_cast<std::uint8_t>(address)};
        d.type = type;
        d.serial = static_cast<std::uint64_t>(serial);
        d.channels = 2;
        auto device = velkor::sim::BuildDevice(d, line.Settings(), error);
        ASSERT_TRUE(device) << error;
        ASSERT_EQ(line.AddDevice(std::move(*device)), 0);
    }
    velkor::sim::PtyLineServer pty(line);
    ASSERT_EQ(pty.Start(kCom, ports.Path()), 0) << pty.Error();

    StartServer({"--com", std::to_string(kCom), "--addresses", "1-2"});
    std::string out;
    ASSERT_EQ(Client({"list"}, out), 0) << out;
    EXPECT_NE(out.find("\t0x71\t"), std::string::npos) << out;
    EXPECT_NE(out.find("\t0x72\t"), std::string::npos) << out;

    ASSERT_EQ(Client({"show", "0x72"}, out), 0) << out;
    EXPECT_NE(out.find("== 3 Канал: Параметры канала (type 208)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Период опроса, мс = 1000\n"), std::string::npos) << out;

    // Two channel pages have the parameter: the page's number picks one.
    EXPECT_EQ(Client({"apply", "0x72", "Период опроса, мс=250"}, out), 1);
    EXPECT_NE(out.find("names 2 parameters"), std::string::npos) << out;
    // The client's change goes to the device; what it prints is what the bus
    // core read back from the device afterwards.
    std::vector<std::uint16_t> before;
    ASSERT_TRUE(line.ModifyDevice(2, [&](velkor::sim::SimDevice& d) { before = d.ImageAt(2); }));
    ASSERT_EQ(Client({"apply", "0x72", "3/Период опроса, мс=250"}, out), 0) << out;
    EXPECT_EQ(out, "3/Период опроса, мс = 250\n");
    std::vector<std::uint16_t> image;
    ASSERT_TRUE(line.ModifyDevice(2, [&](velkor::sim::SimDevice& d) { image = d.ImageAt(2); }));
    std::uint16_t first = 0;
    const auto one = FindStructure(image, StructureTypes::Channel, first);
    ASSERT_TRUE(one.Found());
    std::uint16_t second = static_cast<std::uint16_t>(first + one.length);
    ASSERT_TRUE(FindStructure(image, StructureTypes::Channel, second).Found());
    EXPECT_EQ(image.at(first + 10), 1000);
    EXPECT_EQ(image.at(second + 10), 250);
    // The written channel's value (read only, the device's own) is as it was.
    ASSERT_EQ(before.size(), image.size());
    EXPECT_NE(before.at(second + 4) | before.at(second + 5), 0);
    EXPECT_EQ(image.at(second + 4), before.at(second + 4));
    EXPECT_EQ(image.at(second + 5), before.at(second + 5));

    // The line pulled and plugged in again while the server is idle: the next
    // apply opens the port again first and goes through.
    pty.Stop();
    ASSERT_EQ(pty.Start(kCom, ports.Path()), 0) << pty.Error();
    ASSERT_EQ(Client({"apply", "0x72", "3/Период опроса, мс=500"}, out), 0)
        << out << server->Output();
    EXPECT_EQ(out, "3/Период опроса, мс = 500\n");

    // Gone while a change is tried: that apply fails, naming the port. Back
    // on the same number, the line's sensors are found again, by type and
    // serial, and the next apply goes through.
    pty.Stop();
    EXPECT_EQ(Client({"apply", "0x72", "3/Период опроса, мс=750"}, out), 1) << out;
    const std::string gone =
        "the configuration write failed (COM733 is off: its port went away and does not open "
        "again)";
    EXPECT_EQ(out,
              "nxxx-devices: device 0x72: the bus-sensor server could not write the values, "
              "nothing was written: " +
                  gone + "\n");
    EXPECT_TRUE(server->ReadUntil(
        "nxxx-server: apply to KivN114 0x72 failed, nothing written: " + gone, kStartMs))
        << server->Output();
    ASSERT_EQ(pty.Start(kCom, ports.Path()), 0) << pty.Error();
    for (const char* value : {"750", "800"}) {
        ASSERT_EQ(Client({"apply", "0x72", std::string("3/Период опроса, мс=") + value}, out), 0)
            << out << server->Output();
        EXPECT_EQ(out, std::string("3/Период опроса, мс = ") + value + "\n");
    }

    // An address the line cannot reach is refused; a sensor moved where the
    // server does not search is followed by its id, not taken for the sensor
    // that now has its record.
    EXPECT_EQ(Client({"apply", "0x71", "Адрес на шине=300"}, out), 1);
    EXPECT_NE(out.find("takes only a bus address from 1 to 63"), std::string::npos) << out;
    EXPECT_EQ(Client({"apply", "0x71", "Адрес на шине=3"}, out), 1);
    EXPECT_EQ(out,
              "nxxx-devices: after the apply, the server no longer publishes device 0x71: its "
              "search of the line did not find it at bus address 3, which the apply gave it\n");
    ASSERT_EQ(Client({"list"}, out), 0) << out;
    EXPECT_EQ(out.find("\t0x71\t"), std::string::npos) << out;
    EXPECT_TRUE(line.ModifyDevice(3, [](velkor::sim::SimDevice&) {}));
    EXPECT_EQ(server->Stop(SIGTERM), 0);
    pty.Stop();
}

// Two sensors at one address would both be lost to the line: an apply that
// moves a sensor where another one answers (its named channels' address too),
// or whose named channels would land on one or past the bus, is refused by the
// server, which names the sensor that answers there or the address past the
// bus; nothing reaches the line, and the client gives the server's reason,
// blaming no search.
TEST_F(NxxxProgramsTest, AnAddressAnotherSensorAnswersAtIsRefused) {
    constexpr unsigned kCom = 735;
    velkor::sim::SimLine line;
    std::string error;
    for (auto [address, type, serial, name] :
         {std::tuple{1, 13, 0x81, "Насос"}, std::tuple{5, 20, 0x82, ""}}) {
        velkor::sim::DeviceDescription d;
        d.addresses = {static_cast<std::uint8_t>(address)};
        d.type = type;
        d.serial = static_cast<std::uint64_t>(serial);
        d.channels = 1;
        d.name = name;  // a name: its named channels answer at the next address
        auto device = velkor::sim::BuildDevice(d, line.Settings(), error);
        ASSERT_TRUE(device) << error;
        ASSERT_EQ(line.AddDevice(std::move(*device)), 0);
    }
    velkor::sim::PtyLineServer pty(line);
    ASSERT_EQ(pty.Start(kCom, ports.Path()), 0) << pty.Error();
    StartServer({"--com", std::to_string(kCom), "--addresses", "1-8"});

    const struct {
        const char* device;
        const char* address;
        int at;  // where it stays
        const char* says;
    } cases[] = {
        {"0x82", "2", 5,
         "apply to KivN114 0x82 refused, nothing written: bus address 2 is taken: KivN110 0x81 "
         "answers there (one of its further addresses)"},
        {"0x82", "1", 5,
         "apply to KivN114 0x82 refused, nothing written: bus address 1 is taken: KivN110 0x81 "
         "answers there"},
        {"0x81", "4", 1,
         "apply to KivN110 0x81 refused, nothing written: bus address 5 is taken: KivN114 0x82 "
         "answers there"},
        {"0x81", "63", 1,
         "apply to KivN110 0x81 refused, nothing written: bus address 63 leaves no room for its "
         "further address: 64, where its named channels answer, would be past the bus (1 to 63)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        line.TakeRequestLog();
        std::string out;
        EXPECT_EQ(Client({"apply", c.device, std::string("Адрес на шине=") + c.address}, out), 1);
        const std::string says = c.says;
        const std::string reason = says.substr(says.find("nothing written: ") + 17);
        EXPECT_EQ(out, std::string("nxxx-devices: device ") + c.device +
                           ": the bus-sensor server refused the apply, nothing was written: " +
                           reason + "\n");
        EXPECT_TRUE(server->ReadUntil(std::string("nxxx-server: ") + c.says, kStartMs))
            << server->Output();
        for (const auto& seen : line.TakeRequestLog())
            EXPECT_NE(seen.request.function, 16) << "a write reached the line";
        EXPECT_TRUE(line.ModifyDevice(c.at, [](velkor::sim::SimDevice&) {}));
    }
    // A free address is taken.
    std::string out;
    ASSERT_EQ(Client({"apply", "0x82", "Адрес на шине=7"}, out), 0) << out << server->Output();
    EXPECT_EQ(out, "Адрес на шине = 7\n");
    EXPECT_TRUE(line.ModifyDevice(7, [](velkor::sim::SimDevice&) {}));
    EXPECT_EQ(server->Stop(SIGTERM), 0);
    pty.Stop();
}

// The demo line as the user runs it: the N109i answers at 1 and, for its
// named channel, at 2. Moved to 63, its named channel would answer at 64,
// past the bus: the server refuses it and says why, the client gives that
// reason, and the sensor answers where it did. An address with room behind it
// is taken.
TEST_F(NxxxProgramsTest, OnTheDemoLineAnAddressWithoutRoomForTheNamedChannelIsRefused) {
    ChildProcess line(NXXX_LINE_SIM, {"--config", SIM_EXAMPLES_DIR "/demo-line.xml"}, env);
    ASSERT_TRUE(line.ReadUntil("COM21 ->", kStartMs)) << line.Output();
    StartServer({"--com", "21", "--addresses", "1-20"});
    const std::string reason =
        "bus address 63 leaves no room for its further address: 64, where its named channels "
        "answer, would be past the bus (1 to 63)";
    std::string out;
    EXPECT_EQ(Client({"apply", "0x1a2b", "Адрес на шине=63"}, out), 1);
    EXPECT_EQ(out,
              "nxxx-devices: device 0x1a2b: the bus-sensor server refused the apply, nothing was "
              "written: " +
                  reason + "\n");
    EXPECT_TRUE(server->ReadUntil(
        "nxxx-server: apply to KivN109i 0x1a2b refused, nothing written: " + reason, kStartMs))
        << server->Output();
    ASSERT_EQ(Client({"show", "0x1a2b"}, out), 0) << out;
    EXPECT_NE(out.find("  Адрес на шине = 1\n"), std::string::npos) << out;

    ASSERT_EQ(Client({"apply", "0x1a2b", "Адрес на шине=10"}, out), 0) << out << server->Output();
    EXPECT_EQ(out, "Адрес на шине = 10\n");
    EXPECT_EQ(server->Stop(SIGTERM), 0);
    EXPECT_EQ(line.Stop(SIGTERM), 0);
}

// The port goes away right after the write and its commit, before the server
// could search the line again: nothing was read back, so the client says that
// the sensor may hold the values (it does), with the server's reason, and
// never that it holds the values the server published before.
TEST_F(NxxxProgramsTest, AnApplyWhosePortWentAwayAfterTheWriteMayBeHeld) {
    constexpr unsigned kCom = 737;
    velkor::sim::SimLine line;
    std::string error;
    velkor::sim::DeviceDescription d;
    d.addresses = {1};
    d.type = 20;
    d.serial = 0x72;
    d.channels = 2;
    auto device = velkor::sim::BuildDevice(d, line.Settings(), error);
    ASSERT_TRUE(device) << error;
    ASSERT_EQ(line.AddDevice(std::move(*device)), 0);
    velkor::sim::PtyLineServer pty(line);
    ASSERT_EQ(pty.Start(kCom, ports.Path()), 0) << pty.Error();
    StartServer({"--com", std::to_string(kCom), "--addresses", "1-2"});

    // Once the write is over (its requests are all function 16), the next
    // request, the search's first, is held until the port is gone, and
    // nobody answers from then on.
    std::mutex mutex;
    std::condition_variable changed;
    bool wrote = false, held = false, released = false;
    line.SetRawHandler([&](const velkor::sim::Bytes& frame)
                           -> std::optional<std::vector<velkor::sim::AnswerChunk>> {
        std::unique_lock lock(mutex);
        if (frame.size() < 2)
            return std::nullopt;
        if (frame[1] == 16 && !held) {
            wrote = true;
            return std::nullopt;
        }
        if (!wrote)
            return std::nullopt;
        if (!held) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return std::vector<velkor::sim::AnswerChunk>{};
    });
    ChildProcess client(NXXX_DEVICES, {"apply", "0x72", "3/Период опроса, мс=250"}, env);
    ASSERT_TRUE(client.Started());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::milliseconds(kStartMs), [&] { return held; }))
            << client.Output() << server->Output();
        released = true;
        changed.notify_all();
    }
    pty.Stop();
    EXPECT_EQ(client.WaitFor(std::chrono::milliseconds(kStartMs)), 1);
    const std::string out = client.Output();
    EXPECT_EQ(out.rfind("nxxx-devices: device 0x72 may hold the values applied: the bus-sensor "
                        "server could not confirm the write (the configuration was written, but "
                        "it could not be read back: ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("COM737"), std::string::npos) << out;
    EXPECT_TRUE(
        out.ends_with("), and nothing was read back from the sensor: read it again with "
                      "show\n"))
        << out;
    EXPECT_EQ(out.find("holds the values above"), std::string::npos) << out;
    EXPECT_TRUE(
        server->ReadUntil("nxxx-server: apply to KivN114 0x72 not confirmed, the sensor "
                          "may hold the values: the configuration was written",
                          kStartMs))
        << server->Output();
    // It does hold it.
    std::vector<std::uint16_t> image;
    ASSERT_TRUE(line.ModifyDevice(1, [&](velkor::sim::SimDevice& dev) { image = dev.ImageAt(1); }));
    std::uint16_t first = 0;
    const auto one = FindStructure(image, StructureTypes::Channel, first);
    ASSERT_TRUE(one.Found());
    std::uint16_t second = static_cast<std::uint16_t>(first + one.length);
    ASSERT_TRUE(FindStructure(image, StructureTypes::Channel, second).Found());
    EXPECT_EQ(image.at(second + 10), 250);
    EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// A sensor that stops answering while the server reads its descriptors: the
// server reads them again a few times, publishes the sensor's pages only when
// it has them whole, and says which sensor has none (on its standard error and
// in the suite's log); the client then says so too and fails, for `show` as
// for `apply`, and the other sensor of the line keeps its pages.
TEST_F(NxxxProgramsTest, ASensorWhoseDescriptionBreaksOffIsPublishedWithoutPages) {
    constexpr unsigned kCom = 234;
    // The search asks the sensor at address 2 four times (its version, the two
    // blocks of its 150 registers, the closing command), then its
    // descriptors follow, block by block.
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        bool whole;
    };
    const Case cases[] = {
        {"no fault", {}, true},
        {"one descriptor block lost", {"2:silent", "2:after=6", "2:remaining=1"}, true},
        {"gone before its descriptors", {"2:silent", "2:after=4"}, false},
        {"gone halfway through them", {"2:silent", "2:after=6"}, false},
    };
    velkor::testing::TempDir logs;
    env.push_back("VELKOR_LOG_DIR=" + logs.Path());
    const std::string logFile = logs.Path() + "/velkor.log";
    const std::string unread =
        "nxxx-server: the configuration pages of KivN110 0x20c4 (address 2 on COM234) could not "
        "be read in 3 tries; the sensor is listed without pages";
    std::string wholePages;  // show of the sensor without faults
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(logFile.c_str());
        std::vector<std::string> args = {"--com",     std::to_string(kCom), "--device",
                                         "1:11:0x71", "--device",           "2:13:0x20c4:150"};
        for (const std::string& f : c.faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        ChildProcess line(NXXX_LINE_SIM, args, env);
        ASSERT_TRUE(line.ReadUntil("COM234 ->", kStartMs)) << line.Output();
        StartServer({"--com", std::to_string(kCom), "--addresses", "1-2"});
        std::string out;
        ASSERT_EQ(Client({"list"}, out), 0) << out;
        EXPECT_NE(out.find("\t0x20c4\tKivN110\t"), std::string::npos) << out;
        ASSERT_EQ(Client({"show", "0x71"}, out), 0) << out;
        EXPECT_NE(out.find("== 0 "), std::string::npos) << out;

        const int shown = Client({"show", "0x20c4"}, out);
        std::string applyOut;
        const int applied = Client({"apply", "0x20c4", "Период опроса, мс=250"}, applyOut);
        Client({"show", "0x20c4"}, out);
        if (c.whole) {
            EXPECT_EQ(shown, 0) << out;
            EXPECT_EQ(applied, 0) << applyOut;
            EXPECT_EQ(server->Output().find("without"), std::string::npos) << server->Output();
            if (wholePages.empty())
                wholePages = out;
            // The same pages as without a fault, the applied value aside.
            EXPECT_EQ(out, wholePages);
            EXPECT_NE(out.find("  Период опроса, мс = 250\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(shown, 1) << out;
            EXPECT_EQ(out,
                      "nxxx-devices: device 0x20c4: the bus-sensor server has no "
                      "configuration pages of it: it could not read them from the sensor\n");
            EXPECT_EQ(applied, 1) << applyOut;
            EXPECT_NE(applyOut.find("no configuration pages"), std::string::npos) << applyOut;
            EXPECT_NE(server->Output().find(unread + "\npublished 2 devices in "),
                      std::string::npos)
                << server->Output();
            EXPECT_NE(server->Output().find(", 1 of them without configuration pages"),
                      std::string::npos)
                << server->Output();
            EXPECT_NE(velkor::testing::ReadFile(logFile).find("\t0x80020060\t" + unread),
                      std::string::npos)
                << velkor::testing::ReadFile(logFile);
        }
        EXPECT_EQ(server->Stop(SIGTERM), 0);
        server.reset();
        EXPECT_EQ(line.Stop(SIGTERM), 0);
    }
}

// Another process of the user changes the block while the client waits for
// a server that does not answer: the client ends at once, naming the block
// and what happened to it; it never blocks on a FIFO and never reads past the
// end of a block cut short (not even when someone then answers in it).
TEST_F(NxxxProgramsTest, ABlockChangedUnderAWaitingClientEndsItSayingWhy) {
    namespace layout = velkor::nxxxserver::layout;
    enum class Change { fifo, shrink, kill };
    struct Case {
        const char* what;
        Change change;
        std::vector<std::string> says;  // one of these
    };
    const Case cases[] = {
        {"a FIFO under the name", Change::fifo, {"replaced"}},
        {"cut to one page, then answered", Change::shrink, {"shrunk"}},
        {"the server killed", Change::kill, {"no longer runs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartServer({"--scripted", "--demo", "1", "--fault", "silent"});
        const int fd = shm_open(Name().c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void* mapped = mmap(nullptr, layout::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        const auto word = [mapped](std::size_t at) {
            return std::atomic_ref<std::int32_t>(
                *reinterpret_cast<std::int32_t*>(static_cast<char*>(mapped) + at));
        };

        ChildProcess client(NXXX_DEVICES, {"--wait", "60", "list"}, env);
        ASSERT_TRUE(client.Started());
        ASSERT_TRUE(velkor::testing::WaitUntil([&] { return word(layout::kRequest).load() == 1; }));
        switch (c.change) {
            case Change::fifo:
                ASSERT_TRUE(devicemanager_test::PutFifo(Name()));
                break;
            case Change::shrink:
                ASSERT_TRUE(devicemanager_test::Shrink(Name(), 4096));
                // The header's page is still there: an answer the client
                // would go on to read the records after.
                word(layout::kAnswerReady).store(1);
                word(layout::kRequest).store(0);
                break;
            case Change::kill:
                server->Stop(SIGKILL);
                break;
        }
        ASSERT_TRUE(EndsWithin(client, std::chrono::seconds(60))) << "the client hangs";
        EXPECT_EQ(client.Wait(), 1);
        EXPECT_NE(client.Output().find("MyDataN000"), std::string::npos) << client.Output();
        EXPECT_TRUE(std::any_of(c.says.begin(), c.says.end(), [&](const std::string& why) {
            return client.Output().find(why) != std::string::npos;
        })) << client.Output();
        munmap(mapped, layout::kSize);
        server.reset();
        shm_unlink(Name().c_str());
        unlink(devicemanager_test::ShmPath(Name()).c_str());
        // A server killed here leaves its one-per-user lock behind.
        shm_unlink((Name() + ".lock").c_str());
    }
}

// A server that restarts while a client waits for its answer is followed:
// the client waits for the new one's block (within --wait) and asks it again,
// as --wait promises, instead of failing on the block the old one removed.
TEST_F(NxxxProgramsTest, AWaitingClientFollowsARestartedServer) {
    StartServer({"--scripted", "--demo", "1", "--fault", "silent"});
    ChildProcess client(NXXX_DEVICES, {"--wait", "60", "list"}, env);
    ASSERT_TRUE(client.Started());
    const int fd = shm_open(Name().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(velkor::testing::WaitUntil([fd] {
        std::int32_t request = 0;
        return pread(fd, &request, sizeof request, velkor::nxxxserver::layout::kRequest) == 4 &&
               request == 1;
    }));
    close(fd);
    ASSERT_EQ(server->Stop(SIGTERM), 0);
    StartServer({"--scripted", "--demo", "3"});
    EXPECT_EQ(client.WaitFor(std::chrono::seconds(60)), 0) << client.Output();
    EXPECT_EQ(client.Output(),
              "0\t0x1001\tKivN128 демо\tenabled\n1\t0x1002\tKivN119 демо\tenabled\n"
              "2\t0x1003\tKivN128 демо\tenabled\n");
    EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// nxxx-server killed and started again on the demo line: while the new one
// searches its line, the killed one's block is no server's, so a client
// started then waits for the new one's and lists its sensors.
TEST_F(NxxxProgramsTest, AClientStartedWhileAKilledServerIsRestartedWaitsForTheNewOne) {
    ChildProcess line(NXXX_LINE_SIM, {"--config", SIM_EXAMPLES_DIR "/demo-line.xml"}, env);
    ASSERT_TRUE(line.ReadUntil("COM21 ->", kStartMs)) << line.Output();
    StartServer({"--com", "21", "--addresses", "1-20"});
    server->Stop(SIGKILL);
    struct stat st {};
    ASSERT_EQ(stat(devicemanager_test::ShmPath(Name()).c_str(), &st), 0) << "the block stays";

    server = std::make_unique<ChildProcess>(
        NXXX_SERVER, std::vector<std::string>{"--com", "21", "--addresses", "1-20"}, env);
    ASSERT_TRUE(server->Started());
    setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
    ASSERT_TRUE(velkor::testing::WaitUntil([&] {
        return velkor::ipc::InstanceLock::HolderPid(velkor::nxxxserver::kLockBase) == server->Pid();
    }));
    unsetenv("VELKOR_SHM_PREFIX");
    ChildProcess client(NXXX_DEVICES, {"--wait", "120", "list"}, env);
    ASSERT_TRUE(client.Started());
    // Started while the new server searches its line: the case at stake.
    ASSERT_EQ(server->Output().find("published"), std::string::npos) << server->Output();
    EXPECT_EQ(client.WaitFor(std::chrono::seconds(180)), 0) << client.Output();
    EXPECT_NE(client.Output().find("\t0x1a2b\tKivN109i\t"), std::string::npos) << client.Output();
    EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
    EXPECT_EQ(line.Stop(SIGTERM), 0);
}

// A killed server leaves its block, but nobody holds its lock: every client
// finds no server at once and says so, and shows none of its sensors.
TEST_F(NxxxProgramsTest, AKilledServersBlockIsNoServer) {
    StartServer({"--scripted", "--demo", "2"});
    std::string out;
    ASSERT_EQ(Client({"list"}, out), 0) << out;
    server->Stop(SIGKILL);
    server.reset();
    struct stat st {};
    ASSERT_EQ(stat(devicemanager_test::ShmPath(Name()).c_str(), &st), 0) << "the block stays";
    const std::string noServer = "nxxx-devices: \"MyDataN000\" (" + Name() +
                                 ") was left by a bus-sensor server that no longer runs: the "
                                 "bus-sensor server nxxx-server must run\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--wait", "60", "list"}, {"--wait", "60", "show", "0"}}) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(Client(args, out), 1);
        EXPECT_EQ(out, noServer);
    }
    // No data server either: only the bus sensors could be there, and none is.
    EXPECT_EQ(Client({"registry"}, out), 1);
    EXPECT_EQ(out, "nxxx-devices: no data server answers: the data server KivServer must run\n");
}

// Holds each apply until released: a server that takes the values but does
// not answer within the client's wait.
class HeldApplies : public velkor::nxxxserver::INxxxBackend {
public:
    explicit HeldApplies(velkor::nxxxserver::ScriptedBackend& inner) : inner_(inner) {}
    std::vector<velkor::nxxxserver::PublishedDevice> Devices() override { return inner_.Devices(); }
    int Apply(const velkor::nxxxserver::PublishedDevice& device, const ConfigurationImage& image,
              std::string& error) override {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, std::chrono::seconds(60), [&] { return free_; });
        return inner_.Apply(device, image, error);
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            free_ = true;
        }
        released_.notify_all();
    }

private:
    velkor::nxxxserver::ScriptedBackend& inner_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool free_ = false;
};

// An apply handed to the server that does not answer in time may be written
// all the same: nxxx-devices says so and how to look, instead of a plain
// failure that would pass for "nothing changed".
TEST_F(NxxxProgramsTest, AnApplyTheServerDidNotConfirmMayHaveBeenWritten) {
    setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
    velkor::nxxxserver::ScriptedBackend inner(
        {velkor::nxxxserver::ScriptedBackend::AllTypesDevice("KivN128 один", 0x1001)});
    HeldApplies held(inner);
    velkor::nxxxserver::NxxxServer inProcess(held);
    std::string error;
    ASSERT_EQ(inProcess.Start(&error), 0) << error;

    std::string out;
    EXPECT_EQ(Client({"--wait", "1", "apply", "0", "int32=5"}, out), 1);
    EXPECT_EQ(out,
              "nxxx-devices: apply request: the bus-sensor server did not answer in time; the "
              "values were handed to the server, so device 0 may hold them: read it again with "
              "show\n");
    held.Release();
    ASSERT_TRUE(velkor::testing::WaitUntil([&] { return inner.Applies() == 1; }));
    ASSERT_EQ(Client({"show", "0"}, out), 0) << out;
    EXPECT_NE(out.find("  int32 = 5\n"), std::string::npos) << out;
    inProcess.Stop();
}

// Names and texts in the block come from another process: control
// characters reach the terminal as escapes, never as themselves.
TEST_F(NxxxProgramsTest, TextsFromTheBlockAreShownWithTheirControlCharactersEscaped) {
    setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
    // ESC starting sequences, BEL, a tab, a backslash, and CP1251's 0x98 (U+0098).
    velkor::nxxxserver::ScriptedBackend backend(
        {velkor::nxxxserver::ScriptedBackend::AllTypesDevice(
            "KivN128 \x1b[2J\x1b]0;x\x07\t\\\xc2\x98 один", 0x1001)});
    velkor::nxxxserver::NxxxServer inProcess(backend);
    std::string error;
    ASSERT_EQ(inProcess.Start(&error), 0) << error;

    std::string out;
    ASSERT_EQ(Client({"list"}, out), 0) << out;
    EXPECT_EQ(out,
              "0\t0x1001\tKivN128 \\x1b[2J\\x1b]0;x\\x07\\x09\\\\\\u0098 один\t"
              "enabled\n");
    // The registry's ids and names are made of the same name, the id with
    // the name's ';' escaped as ids hold it; without a data server it says so
    // after them.
    ASSERT_EQ(Client({"registry"}, out), 1) << out;
    EXPECT_TRUE(
        out.ends_with("nxxx-devices: no data server answers: the data server KivServer must run\n"))
        << out;
    EXPECT_NE(out.find("KIVN128 \\x1b[2J\\x1b]0\\\\;X\\x07\\x09\\\\\\u0098 один 1001\t4\t"
                       "KIVN128 \\x1b[2J\\x1b]0;X\\x07\\x09\\\\\\u0098 один 1001\tpresent\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    ASSERT_EQ(Client({"apply", "0", "Текст=a\x1b[5mb"}, out), 0) << out;
    EXPECT_EQ(out, "Текст = a\\x1b[5mb\n");
    ASSERT_EQ(Client({"show", "0"}, out), 0) << out;
    EXPECT_NE(out.find("  Текст = a\\x1b[5mb\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    inProcess.Stop();
    unsetenv("VELKOR_SHM_PREFIX");
}

}  // namespace
