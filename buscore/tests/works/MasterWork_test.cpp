// A line work on its own: routing to its masters under its lock, the master
// list, its log, and the serial-port work's listing of the port folder.
#include "buscore/works/MasterWork.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "../masters/ComportProbe.h"
#include "WorksTestSupport.h"
#include "buscore/works/ComportWork.h"

namespace works_test {
namespace {

using test::LogTexts;

class MasterWorkTest : public ::testing::Test {
protected:
    // Converters 9, 1, 5 and 3 of type 8, filed as the watchers file them.
    void SetUp() override {
        work.EditMasters([&](CMasterWork::MasterMap& masters) {
            for (std::uint64_t serial : {9, 1, 5, 3})
                masters.emplace(serial, std::make_unique<ConverterMaster>(
                                            hub, DeviceIdentity{8, serial}, Devices{}));
        });
    }

    ConverterHub hub;
    CMasterWork work{8};
};

TEST_F(MasterWorkTest, RoutesByTypeAndSerialUnderItsLock) {
    struct Case {
        DeviceIdentity id;
        int result;
        std::uint64_t reached;
    };
    for (const Case c :
         {Case{{8, 5}, 42, 5}, Case{{8, 4}, -4, 0}, Case{{6, 5}, -4, 0}, Case{{46, 1}, -4, 0}}) {
        std::uint64_t reached = 0;
        EXPECT_EQ(work.WithMaster(c.id,
                                  [&](CModbusMaster& m) {
                                      reached = m.GetIdentity().serial;
                                      return 42;
                                  }),
                  c.result)
            << c.id.type << "/" << c.id.serial;
        EXPECT_EQ(reached, c.reached);
    }
}

TEST_F(MasterWorkTest, ListsAtMostTheGivenNumberInSerialOrder) {
    struct Case {
        std::size_t limit;
        std::vector<std::uint64_t> serials;
    };
    for (const Case& c :
         {Case{0, {}}, Case{2, {1, 3}}, Case{4, {1, 3, 5, 9}}, Case{10, {1, 3, 5, 9}}}) {
        std::vector<DeviceIdentity> out{{1000, 77}};  // appended to, never cleared
        EXPECT_EQ(work.ListMasters(out, c.limit), c.serials.size());
        ASSERT_EQ(out.size(), c.serials.size() + 1) << c.limit;
        for (std::size_t i = 0; i < c.serials.size(); ++i)
            EXPECT_EQ(out[i + 1], (DeviceIdentity{8, c.serials[i]}));
    }
    EXPECT_EQ(work.GetMasterCount(), 4u);
}

TEST_F(MasterWorkTest, AsksForTheOwnerInSerialOrderUntilOneAnswers) {
    std::vector<std::uint64_t> asked;
    auto ownerIs = [&](std::uint64_t owner) {
        asked.clear();
        return work.FindOwner([&](CModbusMaster& m) {
            asked.push_back(m.GetIdentity().serial);
            return m.GetIdentity().serial == owner ? 0 : -11;
        });
    };
    EXPECT_EQ(ownerIs(5), 0);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_EQ(ownerIs(7), -4);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 3, 5, 9}));
}

TEST_F(MasterWorkTest, LogAndProgressOfItsMasters) {
    work.Start();
    const auto log = LogTexts(work);
    // The work's own line first, then each master's in serial order.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "Начало работы с мастерами Kiv N106");
    EXPECT_EQ(log[1], "Мастер Kiv N106 № 0x1: начало работы");
    EXPECT_EQ(log[4], "Мастер Kiv N106 № 0x9: начало работы");
    EXPECT_TRUE(LogTexts(work).empty());

    EXPECT_EQ(work.GetProgress(), 100);  // idle masters

    work.StopAll();
    EXPECT_EQ(work.GetMasterCount(), 0u);
    EXPECT_EQ(LogTexts(work), (std::vector<std::string>{"Окончание работы с мастерами Kiv N106"}));
    EXPECT_EQ(work.GetProgress(), 100);  // no masters
}

TEST(MasterWork, TypeLinesAndTheSlotsOfThePlainWork) {
    struct Case {
        std::int32_t type;
        std::string name;
    };
    for (const Case& c : {Case{1000, "COM"}, Case{25, "Kiv N119"}, Case{4242, ""}}) {
        CMasterWork work(c.type);
        work.Start();
        work.StopAll();  // empty: only the end line
        EXPECT_EQ(LogTexts(work),
                  (std::vector<std::string>{"Начало работы с мастерами " + c.name,
                                            "Окончание работы с мастерами " + c.name}));
        for (int baud : {0, 2400, 230400, -1}) {
            EXPECT_EQ(work.GetHigherBaudRate(baud), 0);
            EXPECT_EQ(work.GetLowerBaudRate(baud), 0);
        }
        EXPECT_EQ(work.RestartConverter({c.type, 1}), 0);
    }
}

// Ports of the folder: links to a character device (no serial port, so
// nothing ever opens). Numbers above the udev blocks keep them apart from the
// machine's own ports.
class ComportWorkTest : public ::testing::Test {
protected:
    void Link(unsigned com) {
        ASSERT_EQ(symlink("/dev/null", (ports.Path() + "/COM" + std::to_string(com)).c_str()), 0);
    }
    void Unlink(unsigned com) {
        std::filesystem::remove(ports.Path() + "/COM" + std::to_string(com));
    }
    std::vector<std::uint64_t> FolderPorts() {
        std::vector<DeviceIdentity> masters;
        work.ListMasters(masters, 1000);
        std::vector<std::uint64_t> serials;
        for (const auto& m : masters) {
            EXPECT_EQ(m.type, 1000);
            if (m.serial > 400)
                serials.push_back(m.serial);
        }
        return serials;
    }

    comport_test::ScopedPortsDir ports;
    CComportWork work;
};

TEST_F(ComportWorkTest, EveryListedPortBecomesAMasterOnceEachListing) {
    Link(602);
    Link(601);
    work.Start();
    EXPECT_EQ(FolderPorts(), (std::vector<std::uint64_t>{601, 602}));
    auto log = LogTexts(work);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Начало работы с мастерами COM");
    EXPECT_TRUE(std::count(log.begin(), log.end(), "Мастер COM601: начало работы") == 1);

    // A port that went away loses its master, a new one gets one, and the
    // master of a port that stayed is the same master.
    Unlink(602);
    Link(603);
    work.Start();
    EXPECT_EQ(FolderPorts(), (std::vector<std::uint64_t>{601, 603}));
    log = LogTexts(work);
    EXPECT_TRUE(std::count(log.begin(), log.end(), "Мастер COM603: начало работы") == 1);
    EXPECT_TRUE(std::count(log.begin(), log.end(), "Мастер COM601: начало работы") == 0);

    std::uint8_t active = 9;
    EXPECT_EQ(work.WithMaster({1000, 601},
                              [&](CModbusMaster& m) {
                                  active = m.IsActive();
                                  return m.Open();  // /dev/null is no serial port
                              }),
              -5);
    EXPECT_EQ(active, 0);
}

}  // namespace
}  // namespace works_test
