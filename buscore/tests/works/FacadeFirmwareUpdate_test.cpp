// Firmware updates end to end through the facade: devices on a simulated line
// are found, their files chosen from an update folder the test fills, their
// flash erased, written and read back; a read-back that differs, a device that
// vanishes, and the results of devices without a usable file.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "SimLineWorks.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/modules/FirmwareUpdater.h"
#include "sim/nxxx/DeviceFlash.h"
#include "sim/nxxx/FirmwareImage.h"
#include "sim/nxxx/FlashProgramming.h"
#include "velkor/testing/TempDir.h"

namespace simworks {
namespace {

using velkor::sim::Bytes;
using velkor::sim::FirmwareImageSpec;
using velkor::sim::SimDevice;
using velkor::sim::SlaveRequest;
using Flaw = FirmwareImageSpec::Flaw;

constexpr std::uint32_t kBase = velkor::sim::FlashLayout::kProgramFirst;
constexpr std::uint32_t kSize = velkor::sim::FlashLayout::kProgramSize;

SimDevice BoardSensor(std::uint64_t serial, std::uint8_t address, const char* board,
                      std::uint16_t major = 1) {
    SimDevice d = SimSensor(serial, address);
    d.version.board = board;
    d.version.major = major;
    return d;
}

FirmwareImageSpec Spec(const char* board, std::uint16_t major = 1, Flaw flaw = Flaw::None) {
    FirmwareImageSpec s;
    s.board = board;
    s.major = major;
    s.flaw = flaw;
    return s;
}

class FacadeFirmware : public SimFacadeTest {
protected:
    std::vector<DeviceIdentity> Search() {
        EXPECT_EQ(facade.StartSlaveSearch(master), 0);
        EXPECT_TRUE(WaitIdle());
        std::vector<DeviceIdentity> slaves;
        facade.GetSlaves(master, slaves);
        return slaves;
    }
    // The update's result of each device, from the master's own records.
    std::map<std::uint64_t, int> Results() {
        std::map<std::uint64_t, int> results;
        for (const auto& [id, slave] : converter->CopySlaves())
            results[id.serial] = slave.GetFirmwareUpdateResult();
        return results;
    }
    Bytes Flash(std::uint64_t serial) {
        Bytes bytes;
        line.ModifyDeviceBySerial(serial, [&](SimDevice& d) { d.flash.Read(kBase, kSize, bytes); });
        return bytes;
    }
    // Flash requests a device took in since the last call, by function.
    std::map<std::uint8_t, std::uint32_t> FlashRequests(std::uint64_t serial) {
        std::map<std::uint8_t, std::uint32_t> counts;
        line.ModifyDeviceBySerial(serial, [&](SimDevice& d) {
            for (const auto& [function, n] : d.RequestCounts())
                if (function >= 66 && function <= 68 && n > counted_[serial][function])
                    counts[function] = n - counted_[serial][function];
            for (const auto& [function, n] : d.RequestCounts())
                counted_[serial][function] = n;
        });
        return counts;
    }
    // Runs an update of `devices` from the test's folder to its end.
    void Update(const std::vector<DeviceIdentity>& devices, const std::string& folder) {
        ASSERT_EQ(facade.StartFirmwareUpdate(OnLine(devices), folder), 0);
        ASSERT_TRUE(WaitIdle());
    }
    // The lines of the log taken since that name a device's end (its result,
    // then whether the update can be repeated).
    std::vector<std::string> Finished(bool all = false) {
        std::vector<std::string> lines;
        for (const auto& l : Log())
            if (l.find("обновление ПО завершено") != std::string::npos ||
                (all && l.find("обновление ПО можно повторить") != std::string::npos))
                lines.push_back(l.substr(l.find("устройство")));
        return lines;
    }

    velkor::testing::TempDir folder;
    std::map<std::uint64_t, std::map<std::uint8_t, std::uint32_t>> counted_;
};

TEST_F(FacadeFirmware, AFullUpdateWritesTheImageWithProgressToTheEnd) {
    ASSERT_EQ(line.AddDevice(BoardSensor(0x77, 5, "KivN109")), 0);
    const auto slaves = Search();
    ASSERT_EQ(slaves.size(), 1u);
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(folder / "KivN109i_2.upd", Spec("KivN109i")));
    Log();

    // The progress the user interface would see as each block is written.
    std::vector<std::int32_t> seen;
    line.ModifyDeviceBySerial(0x77, [&](SimDevice& d) {
        d.SetHandler(67, [&](SimDevice& device, const SlaveRequest& r) {
            std::int32_t percent = -1;
            facade.GetDeviceProgress(OnLine(slaves[0]), percent);
            seen.push_back(percent);
            return velkor::sim::ProgramFlashBlock(device.flash, r);
        });
    });
    Update(slaves, folder.Path());
    ASSERT_EQ(seen.size(), 2560u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen[1280], 50);
    EXPECT_EQ(seen.back(), 99);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    std::uint32_t overall = 0;
    EXPECT_EQ(facade.GetProgress(overall), 0);
    EXPECT_EQ(overall, 100u);

    EXPECT_EQ(Flash(0x77), velkor::sim::BuildFirmwareImage(Spec("KivN109i")));
    EXPECT_EQ(FlashRequests(0x77),
              (std::map<std::uint8_t, std::uint32_t>{{66, 1}, {67, 2560}, {68, 2560}}));
    EXPECT_EQ(Results(), (std::map<std::uint64_t, int>{{0x77, 0}}));
    const std::string m = "Мастер " + MasterName() + ": ";
    const auto log = Log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), m + "начало обновления ПО");
    EXPECT_EQ(log[log.size() - 3], m + "устройство Kiv N109i № 0x77 (5): обновление ПО");
    EXPECT_EQ(
        log[log.size() - 2],
        m + "устройство Kiv N109i № 0x77 (5): обновление ПО завершено : ПО успешно обновлено");
    EXPECT_EQ(log.back(), m + "окончание обновления ПО");
}

TEST_F(FacadeFirmware, DevicesWithoutAUsableFileAreLeftAloneWithTheirResult) {
    ASSERT_EQ(line.AddDevice(BoardSensor(0x1, 1, "KivN115")), 0);  // goes last
    ASSERT_EQ(line.AddDevice(BoardSensor(0x2, 2, "KivN110")), 0);
    ASSERT_EQ(line.AddDevice(BoardSensor(0x3, 3, "KivN111")), 0);
    ASSERT_EQ(line.AddDevice(BoardSensor(0x4, 4, "KivN112")), 0);
    ASSERT_EQ(line.AddDevice(BoardSensor(0x6, 6, "KivN113")), 0);
    const auto slaves = Search();
    ASSERT_EQ(slaves.size(), 5u);
    ASSERT_TRUE(
        velkor::sim::WriteFirmwareFile(folder / "KivN115.upd", Spec("KivN115", 1, Flaw::Long)));
    ASSERT_TRUE(
        velkor::sim::WriteFirmwareFile(folder / "KivN111.upd", Spec("KivN111", 1, Flaw::CodeCrc)));
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(folder / "KivN112.upd", Spec("KivN112", 2)));
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(folder / "KivN113.upd", Spec("KivN113X")));
    for (const auto& id : slaves)
        FlashRequests(id.serial);
    Log();

    Update(slaves, folder.Path());
    EXPECT_EQ(Finished(), (std::vector<std::string>{
                              "устройство Kiv N109i № 0x2 (2): обновление ПО завершено : "
                              "файл обновления не найден",
                              "устройство Kiv N109i № 0x3 (3): обновление ПО завершено : "
                              "файл обновления поврежден",
                              "устройство Kiv N109i № 0x4 (4): обновление ПО завершено : "
                              "обновление для другой версии платы",
                              "устройство Kiv N109i № 0x6 (6): обновление ПО завершено : "
                              "файл обновления не найден",
                              "устройство Kiv N109i № 0x1 (1): обновление ПО завершено : "
                              "файл обновления поврежден",
                          }));
    EXPECT_EQ(Results(), (std::map<std::uint64_t, int>{{1, 4}, {2, 3}, {3, 4}, {4, 5}, {6, 3}}));
    for (const auto& id : slaves)
        EXPECT_TRUE(FlashRequests(id.serial).empty()) << id.serial;

    Update(slaves, folder / "absent");
    EXPECT_EQ(Results(), (std::map<std::uint64_t, int>{{1, 2}, {2, 2}, {3, 2}, {4, 2}, {6, 2}}));
    // A device this line does not hold: it starts nothing.
    EXPECT_EQ(facade.StartFirmwareUpdate({OnLine({11, 0x99})}, folder.Path()), 0);
    std::uint8_t state = 0;
    EXPECT_EQ(facade.GetProcessState(master, state), 0);
    EXPECT_EQ(state, ProcessState::Idle);
}

// A read-back that differs starts the device over from the erase; one that
// never compares equal gives up after a bounded number of restarts.
TEST_F(FacadeFirmware, AReadBackThatDiffersStartsOverButNotForEver) {
    ASSERT_EQ(line.AddDevice(BoardSensor(0x77, 5, "KivN109")), 0);
    const auto slaves = Search();
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(folder / "KivN109i.upd", Spec("KivN109i")));
    FlashRequests(0x77);

    // The third block reads back wrong once, then the first block always.
    int spoil = 1;
    std::uint32_t spoiledAt = kBase + 2 * 128;
    line.ModifyDeviceBySerial(0x77, [&](SimDevice& d) {
        d.SetHandler(68, [&](SimDevice& device, const SlaveRequest& r) {
            auto answer = velkor::sim::ReadFlashBlock(device.flash, r);
            const std::uint32_t at = r.data[0] | r.data[1] << 8 | r.data[2] << 16 |
                                     static_cast<std::uint32_t>(r.data[3]) << 24;
            if (at == spoiledAt && spoil != 0) {
                answer.body[5] ^= 0x10;
                spoil = std::max(spoil - 1, -1);
            }
            return answer;
        });
    });
    Update(slaves, folder.Path());
    EXPECT_EQ(Results(), (std::map<std::uint64_t, int>{{0x77, 0}}));
    EXPECT_EQ(FlashRequests(0x77),
              (std::map<std::uint8_t, std::uint32_t>{{66, 2}, {67, 2563}, {68, 2563}}));
    EXPECT_EQ(Flash(0x77), velkor::sim::BuildFirmwareImage(Spec("KivN109i")));

    spoil = -1;
    spoiledAt = kBase;
    Update(slaves, folder.Path());
    EXPECT_EQ(Results(), (std::map<std::uint64_t, int>{{0x77, 9}}));
    const std::uint32_t tries = CFirmwareUpdater::kMaxRestarts + 1;
    EXPECT_EQ(FlashRequests(0x77),
              (std::map<std::uint8_t, std::uint32_t>{{66, tries}, {67, tries}, {68, tries}}));
    EXPECT_EQ(Finished().back(),
              "устройство Kiv N109i № 0x77 (5): обновление ПО завершено : "
              "ошибка обновления при сравнении данных на flash");
}

// A device that falls silent in the middle: the update ends with the exchange
// failure and its log line, and the next search finds the devices still there.
TEST_F(FacadeFirmware, ADeviceThatVanishesMidUpdateEndsIt) {
    ASSERT_EQ(line.AddDevice(BoardSensor(0x77, 5, "KivN109")), 0);
    ASSERT_EQ(line.AddDevice(BoardSensor(0x88, 8, "KivN110")), 0);
    const auto slaves = Search();
    ASSERT_EQ(slaves.size(), 2u);
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(folder / "KivN109i.upd", Spec("KivN109i")));
    velkor::sim::DeviceFaults gone;
    gone.silent = true;
    gone.after = 101;  // the erase and 50 blocks
    line.SetDeviceFaults(5, gone);
    Log();

    Update({slaves[0]}, folder.Path());
    EXPECT_EQ(Results().at(0x77), 6);
    EXPECT_EQ(Finished(true),
              (std::vector<std::string>{
                  "устройство Kiv N109i № 0x77 (5): обновление ПО завершено : "
                  "ошибка обновления при обмене данными с устройством",
                  "устройство Kiv N109i № 0x77 (5): обновление ПО можно повторить"}));
    EXPECT_EQ(Search(), (std::vector<DeviceIdentity>{{11, 0x88}}));
}

// An update the user interrupts ends every device with its line: the one
// being written is told to be updated again, the ones not reached were not.
TEST_F(FacadeFirmware, AnInterruptedUpdateEndsEachDeviceWithItsResult) {
    ASSERT_EQ(line.AddDevice(BoardSensor(0x77, 5, "KivN109")), 0);
    ASSERT_EQ(line.AddDevice(BoardSensor(0x88, 8, "KivN109")), 0);
    ASSERT_EQ(line.AddDevice(BoardSensor(0x11, 1, "KivN109")), 0);  // goes last
    const auto slaves = Search();
    ASSERT_EQ(slaves.size(), 3u);
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(folder / "KivN109i.upd", Spec("KivN109i")));
    // The user's abort comes while the first device takes its 50th block.
    std::thread user;
    int blocks = 0;
    line.ModifyDeviceBySerial(0x77, [&](SimDevice& d) {
        d.SetHandler(67, [&](SimDevice& device, const SlaveRequest& r) {
            if (++blocks == 50)
                user = std::thread([&] { facade.InterruptProcess(master); });
            return velkor::sim::ProgramFlashBlock(device.flash, r);
        });
    });
    Log();
    ASSERT_EQ(facade.StartFirmwareUpdate(OnLine(slaves), folder.Path()), 0);
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(user.joinable());
    user.join();

    const std::string m = "Мастер " + MasterName() + ": ";
    std::vector<std::string> ends;
    for (const auto& l : Log())
        if (l.find("прер") != std::string::npos || l.find("завершено") != std::string::npos)
            ends.push_back(l);
    EXPECT_EQ(ends, (std::vector<std::string>{
                        m + "устройство Kiv N109i № 0x77 (5): обновление ПО прервано, "
                            "программа устройства записана не полностью, обновление ПО "
                            "нужно повторить",
                        m + "устройство Kiv N109i № 0x88 (8): обновление ПО прервано : ПО не "
                            "обновлялось",
                        m + "устройство Kiv N109i № 0x11 (1): обновление ПО прервано : ПО не "
                            "обновлялось",
                        m + "прерывание обновления ПО"}));
    EXPECT_EQ(Results(), (std::map<std::uint64_t, int>{{0x11, 1}, {0x77, 1}, {0x88, 1}}));
}

// Answers that reach the master well after the line's silence, as a loaded
// host's port may hand them over: the update waits for them and ends whole,
// and a device that is updated says nothing of a new try.
TEST_F(FacadeFirmware, LateAnswersOfALoadedHostDoNotFailTheUpdate) {
    ASSERT_EQ(line.AddDevice(BoardSensor(0x77, 5, "KivN109")), 0);
    const auto slaves = Search();
    ASSERT_TRUE(velkor::sim::WriteFirmwareFile(folder / "KivN109i.upd", Spec("KivN109i")));
    line.ModifyDeviceBySerial(0x77, [](SimDevice& d) { d.answerDelayMs = 400; });
    Log();
    Update(slaves, folder.Path());
    EXPECT_EQ(Results(), (std::map<std::uint64_t, int>{{0x77, 0}}));
    EXPECT_EQ(Flash(0x77), velkor::sim::BuildFirmwareImage(Spec("KivN109i")));
    EXPECT_EQ(Finished(true), (std::vector<std::string>{"устройство Kiv N109i № 0x77 (5): "
                                                        "обновление ПО завершено : ПО успешно "
                                                        "обновлено"}));
}

}  // namespace
}  // namespace simworks
