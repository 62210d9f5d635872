// The bridge end to end: a simulated line behind a pseudo-terminal, register
// reading through the real facade, and the client program in a second process
// reading the tags as they change, go bad when the device falls silent, and
// come back when it answers again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
    std::map<std::string, Seen> ReadAll() {
        ChildProcess client(OPC_CLIENT_PROGRAM, {"read", "L.D"});
        std::map<std::string, Seen> leaves;
        if (client.Wait() != 0)
            return leaves;
        std::istringstream lines(client.Output());
        for (std::string l; std::getline(lines, l);) {
            std::vector<std::string> f;
            std::istringstream fields(l);
            for (std::string x; std::getline(fields, x, '\t');)
                f.push_back(x);
            if (f.size() == 5)
                leaves[f[0].substr(4)] = {f[1], f[2], f[3], f[4]};
        }
        return leaves;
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

}  // namespace
}  // namespace bridge_test
