// The bridge end to end: a simulated line behind a pseudo-terminal, register
// reading through the real facade, and the client program in a second process
// reading the tags as they change, go bad when the device falls silent, and
// come back when it answers again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "masters/ComportProbe.h"
#include "serviceapp/opc/OpcWork.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/opckit/Client.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace bridge_test {
namespace {

using velkor::sim::LiveRegisters;
using velkor::testing::ChildProcess;
using velkor::testing::WaitUntil;
using Kind = LiveRegisters::Kind;

constexpr unsigned kCom = 712;

std::string Tag(const char* name, int reg, int size, int type) {
    std::ostringstream s;
    s << "<tag fullName=\"L.D." << name << "\" name=\"" << name
      << "\" fullParentName=\"L.D\" parentName=\"D\" lifeTime=\"2\" masterType=\"1000\" "
         "masterSerial=\""
      << kCom << "\" address=\"5\" register=\"" << reg << "\" type=\"" << type << "\" size=\""
      << size << "\"/>";
    return s.str();
}

// One leaf as the client program prints it: value, type, quality, time.
struct Seen {
    std::string value, type, quality, time;
};

class OpcBridge : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELKOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
        velkor::sim::DeviceDescription d;
        d.addresses = {5};
        d.type = 11;
        d.serial = 0x10;
        std::string error;
        auto device = velkor::sim::BuildDevice(d, velkor::sim::LineSettings{}, error);
        ASSERT_TRUE(device.has_value()) << error;
        device->live = {{100, Kind::Counter, 2, 200, 0},
                        {104, Kind::Counter, 4, 200, 0},
                        {110, Kind::Sine, 1, 4000, 1000},
                        {120, Kind::UnixTime, 2, 0, 0}};
        ASSERT_EQ(line.AddDevice(std::move(*device)), 0);
        ASSERT_EQ(server.Start(kCom, ports.Path()), 0) << server.Error();
        velkor::testing::WriteFile(
            dir / "tags.kopc",
            "<Config><node fullName=\"L\" name=\"L\"><node fullName=\"L.D\" name=\"D\" "
            "fullParentName=\"L\">" +
                Tag("count", 100, 2, 5) + Tag("wide", 104, 4, 13) + Tag("sine", 110, 1, 2) +
                Tag("time", 120, 2, 11) + Tag("never", 100, 2, 15) + "</node></node></Config>");
        ASSERT_EQ(facade.Start(), 0);
        ASSERT_EQ(facade.AddWork(1000), 0);
        ASSERT_EQ(facade.OpenMaster(master), 0);
    }
    void TearDown() override {
        bridge.reset();
        facade.Stop();
        server.Stop();
        unsetenv("VELKOR_RUNTIME_DIR");
    }

    // The leaves below "L.D" as another process reads them.
    std::map<std::string, Seen> ReadAll() { return Read("L.D"); }
    // The leaves below a branch, by their last element.
    std::map<std::string, Seen> Read(const std::string& branch) {
        ChildProcess client(OPC_CLIENT_PROGRAM, {"read", branch});
        std::map<std::string, Seen> leaves;
        if (client.Wait() != 0)
            return leaves;
        std::istringstream lines(client.Output());
        for (std::string l; std::getline(lines, l);) {
            std::vector<std::string> f;
            std::istringstream fields(l);
            for (std::string x; std::getline(fields, x, '\t');)
                f.push_back(x);
            if (f.size() == 5) {
                const std::string key = f[0].size() > branch.size()
                                            ? f[0].substr(branch.size() + 1)
                                            : f[0].substr(f[0].rfind('.') + 1);
                leaves[key] = {f[1], f[2], f[3], f[4]};
            }
        }
        return leaves;
    }
    // A search of addresses 1 to 7, as the window's search finds the device.
    void Search() {
        ASSERT_EQ(facade.StartSlaveSearch(master), 0);
        for (int a = 8; a <= 63; ++a)
            ASSERT_EQ(facade.SelectAddress(master, a, false), 0);
        ASSERT_TRUE(WaitUntil([&] { return State() == 1; }, std::chrono::seconds(60)));
    }
    std::uint8_t State() {
        std::uint8_t state = 0;
        facade.GetProcessState(master, state);
        return state;
    }
    // A tag file of one node "E" holding these tags.
    std::string TagFile(const std::string& name, const std::vector<std::string>& tags) {
        std::string text = "<Config><node fullName=\"E\" name=\"E\">";
        for (const std::string& t : tags)
            text += t;
        velkor::testing::WriteFile(dir / name, text + "</node></Config>");
        return dir / name;
    }
    static std::string ETag(const std::string& name, int reg, int size, int type,
                            const std::string& more = {}) {
        std::ostringstream s;
        s << "<tag fullName=\"E." << name << "\" name=\"" << name
          << "\" fullParentName=\"E\" parentName=\"E\" lifeTime=\"2\" masterType=\"1000\" "
             "masterSerial=\""
          << kCom << "\" register=\"" << reg << "\" type=\"" << type << "\" size=\"" << size
          << "\" " << more << "/>";
        return s.str();
    }
    // Reads until `ok` holds for what was read; a type 15 tag is never good.
    bool ReadUntil(const std::function<bool(std::map<std::string, Seen>&)>& ok,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        return WaitUntil(
            [&] {
                auto leaves = ReadAll();
                EXPECT_NE(leaves["never"].quality, "GOOD");
                return leaves.size() == 5 && ok(leaves);
            },
            limit);
    }

    velkor::testing::TempDir dir;
    comport_test::ScopedPortsDir ports;
    velkor::sim::SimLine line;
    velkor::sim::PtyLineServer server{line};
    CModbusWork facade;
    const DeviceIdentity master{1000, kCom};
    std::unique_ptr<COpcWork> bridge;
};

TEST_F(OpcBridge, PolledValuesReachAnotherProcessGoBadAndComeBack) {
    bridge = std::make_unique<COpcWork>(&facade);
    bridge->SetTagFile(dir / "tags.kopc");
    bridge->LoadTags();
    ASSERT_EQ(facade.StartRegisterReading(master), 0);
    ASSERT_EQ(bridge->SetupPolling(), 0);

    std::map<std::string, Seen> first;
    ASSERT_TRUE(ReadUntil([&](auto& leaves) {
        first = leaves;
        return leaves["count"].quality == "GOOD" && leaves["wide"].quality == "GOOD" &&
               leaves["sine"].quality == "GOOD" && leaves["time"].quality == "GOOD";
    }));
    EXPECT_EQ(first["count"].type, "VT_UI4");
    EXPECT_EQ(first["wide"].type, "VT_I8");
    EXPECT_EQ(first["sine"].type, "VT_I2");
    EXPECT_EQ(first["time"].type, "VT_DATE");
    EXPECT_EQ(first["time"].value.substr(0, 2), "20");
    EXPECT_GE(std::stoi(first["sine"].value), -1000);
    EXPECT_LE(std::stoi(first["sine"].value), 1000);
    // The counter moves and its time stamp with it, about once a second.
    ASSERT_TRUE(ReadUntil([&](auto& leaves) {
        return leaves["count"].quality == "GOOD" && leaves["count"].value != first["count"].value &&
               leaves["count"].time != first["count"].time;
    }));

    // The device falls silent: bad at once, not connected after its 2 s.
    line.SetDevicePresent(5, false);
    std::string frozen;
    ASSERT_TRUE(ReadUntil([&](auto& leaves) {
        frozen = leaves["count"].value;
        return leaves["count"].quality == "BAD";
    }));
    ASSERT_TRUE(ReadUntil([&](auto& leaves) {
        return leaves["count"].quality == "NOT CONNECTED" && leaves["time"].quality != "GOOD";
    }));
    EXPECT_EQ(ReadAll()["count"].value, frozen) << "the last good value stays";

    line.SetDevicePresent(5, true);
    ASSERT_TRUE(ReadUntil([&](auto& leaves) { return leaves["count"].quality == "GOOD"; }));

    // The mode ends: the leaves keep their last value, quality and time.
    bridge->StopPublishing();
    bridge->SaveTags(dir / "saved.kopc");
    const auto stopped = ReadAll();
    usleep(1'500'000);
    const auto later = ReadAll();
    EXPECT_EQ(later.at("count").value, stopped.at("count").value);
    EXPECT_EQ(later.at("count").time, stopped.at("count").time);
    EXPECT_EQ(later.at("count").quality, "GOOD");

    std::vector<OpcTagInfo> saved;
    ASSERT_EQ(LoadTagFile(dir / "saved.kopc", saved), TagFileResult::Loaded);
    EXPECT_EQ(saved.size(), 7u);
    bridge.reset();
    EXPECT_EQ(velkor::opckit::FindServerSocket(kOpcProgId), "")
        << "the server ends with the bridge";
}

// A pass that cannot read a line opens it again only when the user keeps it
// connected: a line the user disconnected stays closed.
TEST_F(OpcBridge, APassOpensAgainOnlyALineTheUserKeepsConnected) {
    bridge = std::make_unique<COpcWork>(&facade);
    bridge->SetTagFile(dir / "tags.kopc");
    bridge->LoadTags();
    // The passes are the test's own from here.
    bridge->StopPublishing();
    const auto active = [&] {
        std::uint8_t on = 0;
        facade.IsMasterActive(master, on);
        return on != 0;
    };
    const struct {
        const char* name;
        std::vector<DeviceIdentity> connected;
        bool opened;
    } cases[] = {
        {"disconnected by the user", {}, false},
        {"another line kept connected", {{1000, kCom + 1}}, false},
        {"kept connected, gone down by itself", {master}, true},
    };
    for (const auto& c : cases) {
        facade.CloseMaster(master);
        ASSERT_FALSE(active()) << c.name;
        bridge->SetConnectedLines(c.connected);
        bridge->RunTagPass();
        EXPECT_EQ(active(), c.opened) << c.name;
    }
}

// Tags of one register with different sizes: one block is read, of the
// widest size, and each tag takes its own words of it. A tag shorter than its
// type reads nothing, as it did alone.
TEST_F(OpcBridge, TagsOfOneRegisterKeepTheirOwnValuesAndQualities) {
    const std::string file = TagFile(
        "shared.kopc",
        {ETag("low", 100, 1, 4, "address=\"5\""), ETag("count", 100, 2, 5, "address=\"5\""),
         ETag("short", 100, 1, 5, "address=\"5\""), ETag("text", 100, 1, 1, "address=\"5\"")});
    bridge = std::make_unique<COpcWork>(&facade);
    bridge->SetTagFile(file);
    bridge->LoadTags();
    ASSERT_EQ(facade.StartRegisterReading(master), 0);
    ASSERT_EQ(bridge->SetupPolling(), 0);
    // Six reads in a row: every one has both tags good and of one value.
    int good = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto leaves = Read("E");
            EXPECT_NE(leaves["short"].quality, "GOOD");
            if (leaves["low"].quality != "GOOD" || leaves["count"].quality != "GOOD" ||
                leaves["text"].quality != "GOOD") {
                EXPECT_EQ(good, 0) << "good once, good for as long as the device answers";
                return false;
            }
            // Written in one pass from one reading (a read between the two
            // writes sees two passes).
            if (leaves["low"].time == leaves["count"].time) {
                EXPECT_EQ(std::stoul(leaves["low"].value),
                          std::stoul(leaves["count"].value) & 0xFFFF);
            }
            OpcTagInfo text;
            bridge->FindTag("E.text", &text);
            velkor::opckit::Variant value;
            bridge->ReadTagValue(text, &value);
            const auto characters = std::count_if(
                value.bstrVal.begin(), value.bstrVal.end(),
                [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
            EXPECT_LE(characters, 2) << "the two bytes of its one register";
            return ++good == 6;
        },
        std::chrono::seconds(60)));
}

// A tag reads its device where the last search found it: a tag of an earlier
// file (no device) belongs to the device at its address, one whose address
// is stale follows its device, and one whose device is not on the line is
// bad and never read; each is said once.
TEST_F(OpcBridge, TagsFollowTheirDeviceOrAreBadWithALineSayingWhy) {
    const std::string file =
        TagFile("placed.kopc",
                {ETag("old", 100, 2, 5, "address=\"5\""),
                 ETag("moved", 104, 4, 13, "address=\"9\" deviceType=\"11\" deviceSerial=\"16\""),
                 ETag("gone", 100, 2, 5, "address=\"5\" deviceType=\"11\" deviceSerial=\"153\"")});
    Search();
    bridge = std::make_unique<COpcWork>(&facade);
    bridge->SetTagFile(file);
    bridge->LoadTags();
    ASSERT_EQ(facade.StartRegisterReading(master), 0);
    ASSERT_EQ(bridge->SetupPolling(), 0);
    const std::string line = "COM" + std::to_string(kCom);
    std::string model;
    ASSERT_EQ(facade.GetDeviceName({master, {11, 0x10}}, model), 0);
    EXPECT_EQ(
        bridge->TakeLog(),
        (std::vector<std::string>{
            "Теги OPC без устройства в файле тегов, адрес 5 линии " + line +
                ", отнесены к устройству " + model +
                " № 10, которое там отвечает; дальше они читаются у него, где бы оно ни "
                "отвечало",
            "Теги OPC устройства " + model +
                " № 10 читаются там, где оно теперь отвечает: по адресу 5 линии " + line +
                " (в списке тегов был адрес 9)",
            "Теги OPC устройства " + model + " № 99 не читаются (качество BAD): на линии " + line +
                " последний поиск его не нашёл; запустите OPC-сервер снова после поиска, "
                "когда устройство будет на линии",
        }));
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto leaves = Read("E");
            EXPECT_NE(leaves["gone"].quality, "GOOD") << "never another device's value";
            return leaves["old"].quality == "GOOD" && leaves["moved"].quality == "GOOD" &&
                   (leaves["gone"].quality == "BAD" || leaves["gone"].quality == "NOT CONNECTED");
        },
        std::chrono::seconds(60)));
    bridge->StopPublishing();
    bridge->SaveTags(file);
    std::vector<OpcTagInfo> saved;
    ASSERT_EQ(LoadTagFile(file, saved), TagFileResult::Loaded);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[1].device, (DeviceIdentity{11, 0x10})) << "the save names the device";
    EXPECT_EQ(saved[2].address, 5) << "and where it answers";
    EXPECT_EQ(saved[3].device, (DeviceIdentity{11, 0x99})) << "a device not found stays named";
}

// The stop of the OPC server mode, as the window does it: the bridge's stop,
// then each line's process interrupted. A pass under way (forty thousand tags
// take a while) must not start a line's reading again.
TEST_F(OpcBridge, AStopEndsEveryStartOfALineByAPassUnderWay) {
    std::vector<std::string> tags;
    for (int i = 0; i < 40000; ++i)
        tags.push_back(ETag("t" + std::to_string(i), 100, 2, 5, "address=\"5\""));
    const std::string file = TagFile("many.kopc", tags);
    bridge = std::make_unique<COpcWork>(&facade);
    bridge->SetTagFile(file);
    for (int round = 0; round < 3; ++round) {
        const std::string before = Read("E.t39999")["t39999"].time;
        bridge->LoadTags();
        ASSERT_EQ(facade.StartRegisterReading(master), 0);
        ASSERT_EQ(bridge->SetupPolling(), 0);
        // Passes of this round run: the last tag was written by one.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const Seen last = Read("E.t39999")["t39999"];
                return last.quality == "GOOD" && last.time != before;
            },
            std::chrono::seconds(120)));
        bridge->StopPublishing();
        ASSERT_EQ(facade.InterruptProcess(master), 0);
        // A pass under way has ended here, and no other begins.
        bridge->Tags();
        ASSERT_TRUE(WaitUntil([&] { return State() != 3; }, std::chrono::seconds(60)));
        EXPECT_EQ(State(), 1) << "round " << round << ": the line reads registers again";
    }
}

}  // namespace
}  // namespace bridge_test
