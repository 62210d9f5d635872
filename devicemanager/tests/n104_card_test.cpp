// The sector layer and the N104 payload over the simulated FTDI libraries: a
// memory card whose image file dosfstools made and mtools reads back. Time is
// a virtual clock, so waits of the card protocol pass at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "buscore/ftdi/FtdiLibraries.h"
#include "n104_support.h"
#include "sim/ftdi/FtdiSimHost.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/n104/card.h"
#include "velkor/devicemanager/n104/device_n104.h"
#include "velkor/devicemanager/n104/volumes.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

namespace {

namespace n104 = velkor::n104;
namespace simftdi = velkor::sim::ftdi;
using n104test::Mtools;
using n104test::RunTool;
using velkor::nxxx::device_n104;
using velkor::testing::TempDir;

const std::string kSerial = "N104CARD";
// Bound passed to every wait_for_write call in this file.
constexpr auto kLimit = std::chrono::seconds(60);

class N104Card : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when a needed tool is missing, since every test judges the image
        // with those tools.
        if (const std::string missing = n104test::MissingTools(); !missing.empty())
            GTEST_SKIP() << "needs dosfstools and mtools; missing: " << missing;
        // The simulated libraries must load before any VelkorFtdiSim call; on failure the
        // assertion prints FtdiLoadProblem's reason.
        ASSERT_TRUE(LoadFtdiLibraries(FtdiLibraryConfig{VELKOR_FTDI_SIM_DIR})) << FtdiLoadProblem();
        // Reset drops cards and faults that an earlier test left behind, before this test's clock
        // setting is made.
        VelkorFtdiSim_Reset();
        simftdi::UseHostClock();
        image_ = dir_ / "card.img";
        // mkfs.fat -C creates the file at 16384 KiB, and -F 16 gives FAT16; AttachCard serves this
        // file as the card.
        ASSERT_EQ(RunTool({"mkfs.fat", "-F", "16", "-C", image_, "16384"}), 0);
    }
    void TearDown() override {
        // Closes every drive number, so a channel left open by a test or by an object that
        // outlived it is shut before the simulation is reset and the libraries freed.
        for (int d = 0; d < n104::kCardDrives; ++d)
            n104::card_close(d);
        VelkorFtdiSim_Reset();
        VelkorFtdiSim_SetClock(nullptr);
        FreeFtdiLibraries();
    }
    // simftdi::AttachCard returns an empty string on success and the refusal reason otherwise.
    void AttachCard() { ASSERT_EQ(simftdi::AttachCard(kSerial, "N104 card", image_), ""); }
    // Reads a root file back through mtype. On failure it returns a marker that no expected
    // content equals, so the comparison fails with a readable value.
    std::string Mtype(const std::string& name) {
        std::string out;
        return Mtools("mtype", image_, {"::" + name}, &out) == 0 ? out : "<mtype failed>";
    }

    // clock_ is declared before scoped_, so it is built first and exists when scoped_ takes it;
    // both live as long as the fixture.
    velkor::platform::VirtualClock clock_;
    velkor::platform::ScopedClock scoped_{clock_};
    TempDir dir_;
    std::string image_;
};

TEST_F(N104Card, SettingsOfAKindSixObjectReachTheCardImage) {
    AttachCard();
    velkor::factory registry;
    // The test fixes image_index 1 for kind_n104, and a null n104_device for kind_std_device, the
    // case checked next.
    velkor::object* obj = registry.add("N104 1", velkor::object::kind_n104, nullptr);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->image_index(), 1);
    device_n104* card = obj->n104_device();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(registry.add("DEV", velkor::object::kind_std_device, nullptr)->n104_device(),
              nullptr);

    // Never written: no keys, and no exception.
    bool cyclic = true, autostart = true;
    // The outputs start at non-default values, so the checks below show that read_settings clears
    // them to false, 0 and false when nothing was written.
    std::uint16_t size = 7;
    EXPECT_EQ(card->read_settings(cyclic, size, autostart), velkor::nxxx::n104_no_settings);
    EXPECT_FALSE(cyclic);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(autostart);

    // settings_text matches before any wait, so the text is built at the call. wait_for_write then
    // returns the result of the card write.
    card->write_settings(true, 100, false);
    ASSERT_EQ(card->read_settings(cyclic, size, autostart), velkor::nxxx::n104_ok);
    EXPECT_TRUE(cyclic);
    EXPECT_EQ(size, 100);
    EXPECT_FALSE(autostart);
    // The INI text puts each flag as 1 or 0 and the size in decimal, under [rec_param] and
    // [auto_start].
    const std::string text = "[rec_param]\ncycle_rec=1\nfile_size=100\n[auto_start]\nall=0\n";
    EXPECT_EQ(card->settings_text(), text);
    ASSERT_EQ(card->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    EXPECT_EQ(Mtype("config.ini"), text);

    // 65535, the largest uint16_t, must reach the text unchanged, and a second write must replace
    // the first file whole.
    card->write_settings(false, 65535, true);
    ASSERT_EQ(card->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    EXPECT_EQ(Mtype("config.ini"),
              "[rec_param]\ncycle_rec=0\nfile_size=65535\n[auto_start]\nall=1\n");
    std::string report;
    // fsck.fat -n only checks; exit 0 means the image is consistent after two rewrites of
    // config.ini.
    EXPECT_EQ(RunTool({"fsck.fat", "-n", image_}, &report), 0) << report;

    // The object's end closes the card's channel.
    EXPECT_TRUE(n104::card_is_open(0));
    // Marking the root absent and purging destroys the object, whose end closes drive 0, so the
    // sim then counts no open handle.
    registry.root()->set_present(false);
    registry.purge();
    EXPECT_FALSE(n104::card_is_open(0));
    EXPECT_EQ(simftdi::State(kSerial).open, 0);
}

TEST_F(N104Card, NineSectorsGoOutAsBlocksOfFourFourAndOne) {
    AttachCard();
    // card_open must pulse a reset once after the channel opens, and it sets the clock rate and
    // configuration options that the sim records.
    ASSERT_EQ(n104::card_open(0), n104::card_ok);
    const VelkorFtdiSimState before = simftdi::State(kSerial);
    EXPECT_EQ(before.resets, 1u) << "a pulse after the channel opened";
    EXPECT_EQ(before.clockRate, 30'000'000u);
    EXPECT_EQ(before.configOptions, 0x22u);
    // After Reset the frame counter starts at 0, and each frame sent adds one.
    const std::uint32_t counter = n104::card_frame_counter();
    EXPECT_EQ(counter, 0u);
    std::vector<std::uint8_t> data(9 * 512);
    // Byte i holds i*7 cut to eight bits, so a sector placed at the wrong offset shows up as a
    // mismatch.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    // Nine sectors from 1000 go out as frames of 4, 4 and 1 sectors. The last frame therefore
    // carries counter+2, 512 bytes of payload and start sector 1008, and the counter ends three
    // higher.
    ASSERT_EQ(n104::card_write(0, data.data(), 1000, 9), n104::card_ok);
    const VelkorFtdiSimState after = simftdi::State(kSerial);
    EXPECT_EQ(after.blocksWritten - before.blocksWritten, 3u);
    EXPECT_EQ(after.lastCounter, counter + 2);
    EXPECT_EQ(after.lastPayloadLength, 512u);
    EXPECT_EQ(after.lastSector, 1008u);
    EXPECT_EQ(after.lastCommand, 3);
    EXPECT_EQ(n104::card_frame_counter(), counter + 3);

    std::vector<std::uint8_t> back(9 * 512);
    ASSERT_EQ(n104::card_read(0, back.data(), 1000, 9), n104::card_ok);
    EXPECT_EQ(back, data);
    // The image is read directly at byte 1000*512, so the sectors are shown to land at the same
    // sector numbers on the file.
    const int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> onImage(9 * 512);
    ASSERT_EQ(pread(fd, onImage.data(), onImage.size(), 1000 * 512),
              static_cast<ssize_t>(onImage.size()));
    close(fd);
    EXPECT_EQ(onImage, data);
}

TEST_F(N104Card, FailedTransfersAreReportedAndAnswerTheCardWithAPulse) {
    AttachCard();
    ASSERT_EQ(n104::card_open(0), n104::card_ok);
    // Each case sets one sim fault, names it for the failure message, and gives the status
    // card_read must return for it.
    struct Case {
        const char* what;
        std::uint32_t faults;
        int expected;
    };
    const Case cases[] = {
        {"wrong check value", VELKOR_FTDI_SIM_BAD_CRC, n104::card_bad_answer},
        {"wrong magic", VELKOR_FTDI_SIM_MARKER, n104::card_bad_answer},
        {"length 2049", VELKOR_FTDI_SIM_LENGTH, n104::card_bad_answer},
        {"never ready", VELKOR_FTDI_SIM_NEVER_READY, n104::card_timeout},
        {"transfers fail", VELKOR_FTDI_SIM_IO, n104::card_spi_error},
        {"an answer longer than the sectors asked for", VELKOR_FTDI_SIM_OVERSIZE,
         n104::card_bad_answer},
    };
    for (const auto& c : cases) {
        VelkorFtdiSim_SetFaults(kSerial.c_str(), c.faults);
        // The reset count is sampled per case, so each answer that is refused can be shown to add
        // exactly one pulse.
        const std::uint32_t resets = simftdi::State(kSerial).resets;
        // A guard behind the caller's sector shows that nothing is written past it.
        std::vector<std::uint8_t> buffer(512 + 64, 0xC3);
        EXPECT_EQ(n104::card_read(0, buffer.data(), 0, 1), c.expected) << c.what;
        for (std::size_t i = 512; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xC3) << c.what;
        }
        // A failed transfer is not answered with a pulse, so the reset count is checked only for
        // the other faults.
        if (c.faults != VELKOR_FTDI_SIM_IO) {
            EXPECT_EQ(simftdi::State(kSerial).resets, resets + 1) << c.what;
        }
    }
    // Data in the answer to a write is not copied anywhere.
    std::vector<std::uint8_t> written(512 + 64, 0x3C);
    // The 64 guard bytes after the sector must stay 0x3C, because nothing from the write's answer
    // is copied back into the caller's buffer.
    EXPECT_EQ(n104::card_write(0, written.data(), 2000, 1), n104::card_ok);
    EXPECT_EQ(written, std::vector<std::uint8_t>(512 + 64, 0x3C));
    // Sectors outside the image: the card answers without data.
    VelkorFtdiSim_SetFaults(kSerial.c_str(), 0);
    std::uint8_t sector[512];
    // Sector 40,000,000 lies far past the 16 MiB image. The card answers without data, so the read
    // reports card_bad_answer, and the read of sector 0 that follows shows the channel still
    // works.
    EXPECT_EQ(n104::card_read(0, sector, 40'000'000, 1), n104::card_bad_answer);
    EXPECT_EQ(n104::card_read(0, sector, 0, 1), n104::card_ok);
    // 0x55 0xAA at the end of sector 0 is the boot-sector signature that mkfs.fat wrote.
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    // Drive 100 is out of range, while drive 1 is a valid number that has no open channel.
    EXPECT_EQ(n104::card_read(100, sector, 0, 1), n104::card_bad_drive);
    EXPECT_EQ(n104::card_read(1, sector, 0, 1), n104::card_no_channel);
}

TEST_F(N104Card, AFailedCardWriteIsReportedAndTheNextOneWorks) {
    auto card = std::make_unique<device_n104>();
    // No card attached: the channel cannot be opened.
    card->write_settings(true, 1, true);
    // With no card attached, wait_for_write reports fat::status::not_ready, cast to int because it
    // returns int.
    EXPECT_EQ(card->wait_for_write(kLimit), static_cast<int>(velkor::fat::status::not_ready));

    AttachCard();
    // A check-value fault on every answer makes the card write fail as disk_error, while
    // read_settings still returns the values held in the object.
    VelkorFtdiSim_SetFaults(kSerial.c_str(), VELKOR_FTDI_SIM_BAD_CRC);
    card->write_settings(true, 2, true);
    EXPECT_EQ(card->wait_for_write(kLimit), static_cast<int>(velkor::fat::status::disk_error));
    bool cyclic = false, autostart = false;
    std::uint16_t size = 0;
    ASSERT_EQ(card->read_settings(cyclic, size, autostart), velkor::nxxx::n104_ok);
    EXPECT_EQ(size, 2) << "the text stays in the object";

    // With the faults cleared, the next write succeeds, so a failed write leaves nothing behind
    // that blocks later ones.
    VelkorFtdiSim_SetFaults(kSerial.c_str(), 0);
    card->write_settings(true, 3, true);
    EXPECT_EQ(card->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    EXPECT_EQ(Mtype("config.ini"), "[rec_param]\ncycle_rec=1\nfile_size=3\n[auto_start]\nall=1\n");
}

TEST_F(N104Card, BadCardPathsGiveErrors) {
    AttachCard();
    device_n104 card;  // registers volume 0
    namespace fat = velkor::fat;
    struct Case {
        std::string path;
        fat::status expected;
    };
    // Volume 250 is beyond the table and 7 is in range with no volume registered. The remaining
    // cases fail at the name or path checks before any write.
    const Case cases[] = {
        {"250:config.ini", fat::status::invalid_drive},
        {"7:config.ini", fat::status::not_enabled},
        {"", fat::status::invalid_name},
        {"\xc3(config.ini", fat::status::invalid_name},
        {"con<fig>.ini", fat::status::invalid_name},
        {"no folder/config.ini", fat::status::no_path},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device_n104::write_card_file(c.path, "x"), static_cast<int>(c.expected))
            << c.path;
    // The explicit 0: prefix reaches the same volume that a bare name does.
    EXPECT_EQ(device_n104::write_card_file("0:config.ini", "ok\n"), 0);
    EXPECT_EQ(Mtype("config.ini"), "ok\n");

    // A card whose image cannot be used is refused at attach, with the reason.
    EXPECT_NE(simftdi::AttachCard("BAD", "", dir_ / "missing.img"), "");
    EXPECT_NE(simftdi::AttachCard("BAD", "", dir_.Path()), "");
    EXPECT_NE(simftdi::AttachCard("BAD", "", ""), "");
}

TEST_F(N104Card, TheEndOfOneObjectLeavesTheCardToAnother) {
    AttachCard();
    auto first = std::make_unique<device_n104>();
    auto second = std::make_unique<device_n104>();
    // second writes first; destroying it must keep drive 0 open while first still lives.
    second->write_settings(true, 2, false);
    ASSERT_EQ(second->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    second.reset();
    EXPECT_TRUE(n104::card_is_open(0));
    first->write_settings(true, 1, false);
    ASSERT_EQ(first->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    EXPECT_EQ(Mtype("config.ini"), first->settings_text());
    // Destroying the last object closes drive 0 and removes volume 0, so a bare path then gets
    // not_enabled.
    first.reset();
    EXPECT_FALSE(n104::card_is_open(0));
    EXPECT_EQ(device_n104::write_card_file("config.ini", "x"),
              static_cast<int>(velkor::fat::status::not_enabled));
}

TEST_F(N104Card, ConcurrentWritersAreSerialisedAndTheLastSettingsWin) {
    AttachCard();
    auto first = std::make_unique<device_n104>();
    auto second = std::make_unique<device_n104>();
    std::vector<std::thread> threads;
    // Three threads write file0.txt to file2.txt three times each, at 1500, 2200 and 2900 bytes.
    // Meanwhile the main thread issues eleven settings writes through two objects, all on volume 0
    // at once.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t] {
            const std::string text(1500 + 700 * t, static_cast<char>('a' + t));
            for (int round = 0; round < 3; ++round)
                device_n104::write_card_file("file" + std::to_string(t) + ".txt", text);
        });
    }
    // Ten writes through first with sizes 1 to 10, cyclic on even i.
    for (std::uint16_t i = 1; i <= 10; ++i)
        first->write_settings(i % 2 == 0, i, false);
    second->write_settings(false, 500, true);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(first->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    EXPECT_EQ(second->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    // Both objects write "config.ini" on volume 0: the one that wrote last is there.
    const std::string config = Mtype("config.ini");
    // Which object's write lands last is not fixed, so either object's text is accepted.
    EXPECT_TRUE(config == first->settings_text() || config == second->settings_text()) << config;
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ(Mtype("file" + std::to_string(t) + ".txt"),
                  std::string(1500 + 700 * t, static_cast<char>('a' + t)));
    std::string report;
    EXPECT_EQ(RunTool({"fsck.fat", "-n", image_}, &report), 0) << report;

    // Rapid writes of one object: the last settings reach the card.
    for (std::uint16_t i = 1; i <= 10; ++i)
        second->write_settings(true, static_cast<std::uint16_t>(1000 + i), true);
    EXPECT_EQ(second->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    EXPECT_EQ(Mtype("config.ini"), second->settings_text());
    EXPECT_NE(second->settings_text().find("file_size=1010"), std::string::npos);
    first.reset();
    second.reset();
}

}  // namespace

namespace {

// The recorder's settings write on a card where "config.ini" shares its
// clusters with BIG.BIN is refused with the card unchanged; on a card where
// only its own chain is damaged it replaces the file.
TEST_F(N104Card, TheSettingsWriteNeverLandsInAnotherFile) {
    // 20000 bytes whose letter pattern shifts every 300 bytes, so any overwrite of BIG.BIN shows
    // up in the comparison.
    std::string big(20000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + (i * 7 + i / 300) % 26);
    velkor::testing::WriteFile(dir_ / "big.bin", big);
    // 5000 bytes of 'c' give CONFIG.INI a chain of more than one cluster, which the configChain[1]
    // patch below needs.
    velkor::testing::WriteFile(dir_ / "config.ini", std::string(5000, 'c'));
    ASSERT_EQ(Mtools("mcopy", image_, {dir_ / "big.bin", "::BIG.BIN"}), 0);
    ASSERT_EQ(Mtools("mcopy", image_, {dir_ / "config.ini", "::CONFIG.INI"}), 0);
    // Each of the two passes starts again from this undamaged copy.
    const std::string pristine = dir_ / "pristine.img";
    ASSERT_EQ(RunTool({"cp", image_, pristine}), 0);
    // The md5 of the whole image: a refused write must leave every byte as it was.
    const auto md5 = [this] {
        std::string out;
        return RunTool({"md5sum", image_}, &out) == 0 ? out.substr(0, 32) : "<md5sum failed>";
    };
    // shared links the last cluster of CONFIG.INI's chain into BIG.BIN's third cluster. Otherwise
    // CONFIG.INI's second cluster is marked free, which damages only its own chain.
    for (const bool shared : {true, false}) {
        ASSERT_EQ(RunTool({"cp", pristine, image_}), 0);
        {
            // RawImage is scoped, so it is gone before the card is attached and the image is read.
            n104test::RawImage raw(image_);
            ASSERT_TRUE(raw.Ok());
            const std::vector<std::uint64_t> root = raw.FolderEntries(0);
            const int bigAt = raw.FindShort(root, "BIG     BIN");
            const int configAt = raw.FindShort(root, "CONFIG  INI");
            ASSERT_TRUE(bigAt >= 0 && configAt >= 0);
            const auto startOf = [&](int at) {
                const auto e = raw.EntryAt(root[static_cast<std::size_t>(at)]);
                // Bytes 26-27 of a directory entry hold the low word of the first cluster, the
                // whole number on FAT16.
                return static_cast<std::uint32_t>(n104test::RawImage::Get16(e.data() + 26));
            };
            const std::vector<std::uint32_t> bigChain = raw.Chain(startOf(bigAt));
            const std::vector<std::uint32_t> configChain = raw.Chain(startOf(configAt));
            if (shared) {
                // The settings file's last cluster runs on into BIG.BIN.
                raw.SetFat(configChain.back(), bigChain[2]);
            } else {
                raw.SetFat(configChain[1], 0);
            }
        }
        const std::string before = md5();
        AttachCard();
        {
            device_n104 card;
            card.write_settings(true, 7, false);
            EXPECT_EQ(
                card.wait_for_write(kLimit),
                shared ? static_cast<int>(velkor::fat::status::corrupt) : velkor::nxxx::n104_ok)
                << (shared ? "shared" : "own chain");
        }
        // The sim is reset before md5sum and mtools read the image back.
        VelkorFtdiSim_Reset();
        if (shared) {
            EXPECT_EQ(md5(), before);
        } else {
            EXPECT_EQ(Mtype("config.ini"),
                      "[rec_param]\ncycle_rec=1\nfile_size=7\n[auto_start]\nall=0\n");
        }
        // BIG.BIN must read back whole in both passes.
        EXPECT_TRUE(Mtype("BIG.BIN") == big) << "BIG.BIN changed";
    }
}

}  // namespace
