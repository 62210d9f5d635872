// What the device pages read and write, through the standard device payload:
// a real KivServer on KADC's simulated devices answers the data-server calls
// (rates, digital port), KADC the device's own settings (Ethernet, PTP, GPS,
// synchronisation role). Every write is read back; a device that refuses is
// reported as refusing, and its settings stay as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include <knet/AdcInfo.h>

#include "velkor/devicemanager/crawler.h"
#include "velkor/kadc/kadc.h"
// Last: it opens velkor::std.
#include "ServedDevices.h"

namespace {

using devicemanager_test::ServedDevices;

// One device with every setting, the same refusing every write, and one that
// has none of the network settings. KADC reads this once per process.
constexpr const char* kDevices =
    "[Type14]\nBackend=none\n"
    "[Sim14.0]\nName=NETA\nSerial=1401\nChannels=2\nFrequencies=1000,2000,5000\n"
    "Frequency=2000\nDacChannels=1\nDacFrequencies=1000,10000\nDacFrequency=1000\n"
    "DigitalLines=8\nDigitalInput=0x5\nEthernet=1\nIp=10.1.2.3\nIpPort=6001\n"
    "Mac=02-11-22-33-44-55\nIpTimeout=120\nPtp=1\nPtpDomain=2\nGps=1\nGpsSatellites=6\n"
    "[Sim14.1]\nName=DENY\nSerial=1402\nChannels=2\nFrequencies=1000,2000,5000\n"
    "Frequency=2000\nDigitalLines=8\nEthernet=1\nPtp=1\n"
    "Refuse=Ethernet,Ptp,Frequency,Digital,Sync\n"
    "[Sim9.0]\nName=BARE\nSerial=901\nChannels=2\n";

class StdSettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        served_ = std::make_unique<ServedDevices>(kDevices, "dmset");
        served_->Start(KIVSERVER);
        served_->CrawlUntil([] { return served_->Has({"NETA", "DENY", "BARE"}); });
    }
    static void TearDownTestSuite() { served_.reset(); }
    static velkor::std::device* Find(const char* name) {
        return velkor::std::device_of(served_->Registry().find(name));
    }
    void SetUp() override {
        ASSERT_TRUE(served_->Started());
        neta_ = Find("NETA");
        deny_ = Find("DENY");
        bare_ = Find("BARE");
        ASSERT_TRUE(neta_ && deny_ && bare_) << "the server did not open the devices";
    }

    inline static std::unique_ptr<ServedDevices> served_;
    velkor::std::device* neta_ = nullptr;
    velkor::std::device* deny_ = nullptr;
    velkor::std::device* bare_ = nullptr;
};

struct Ethernet {
    std::uint8_t ip[4] = {}, mask[4] = {}, gateway[4] = {}, mac[6] = {};
    std::uint16_t port = 0, timeout = 0;
    bool full_duplex = false, speed100 = false;
    bool read(velkor::std::device& d) {
        return d.read_ethernet(ip, mask, gateway, port, mac, timeout, full_duplex, speed100);
    }
    auto key() const {
        return std::tuple(std::vector<int>(ip, ip + 4), std::vector<int>(mask, mask + 4),
                          std::vector<int>(gateway, gateway + 4), std::vector<int>(mac, mac + 6),
                          port, timeout, full_duplex, speed100);
    }
};

TEST_F(StdSettingsTest, EthernetIsWrittenKeepingPortAndMacAndReadsBack) {
    Ethernet before;
    ASSERT_TRUE(before.read(*neta_));
    EXPECT_TRUE(neta_->has_ethernet());
    EXPECT_EQ(before.port, 6001);
    EXPECT_EQ(std::vector<int>(before.mac, before.mac + 6),
              (std::vector<int>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));

    const std::uint8_t ip[4] = {172, 16, 0, 9}, mask[4] = {255, 255, 0, 0},
                       gate[4] = {172, 16, 0, 1};
    const bool half = before.full_duplex;  // flip both link flags
    const bool slow = before.speed100;
    ASSERT_EQ(neta_->save_ethernet(ip, mask, gate, 1092 * 60, !half, !slow), 0);
    Ethernet after;
    ASSERT_TRUE(after.read(*neta_));
    EXPECT_EQ(std::vector<int>(after.ip, after.ip + 4), (std::vector<int>{172, 16, 0, 9}));
    EXPECT_EQ(std::vector<int>(after.mask, after.mask + 4), (std::vector<int>{255, 255, 0, 0}));
    EXPECT_EQ(std::vector<int>(after.gateway, after.gateway + 4),
              (std::vector<int>{172, 16, 0, 1}));
    EXPECT_EQ(after.timeout, 65520);
    EXPECT_EQ(after.full_duplex, !half);
    EXPECT_EQ(after.speed100, !slow);
    EXPECT_EQ(after.port, before.port);
    EXPECT_EQ(std::vector<int>(after.mac, after.mac + 6),
              std::vector<int>(before.mac, before.mac + 6));
}

// The device keeps seconds in 16 bits: a time that does not fit is refused
// rather than cut (1093 minutes would become 44 seconds).
TEST_F(StdSettingsTest, ATimeoutThatDoesNotFitSixteenBitSecondsIsRefused) {
    const std::uint8_t ip[4] = {10, 9, 9, 9}, mask[4] = {255, 0, 0, 0}, gate[4] = {10, 0, 0, 1};
    Ethernet kept;
    ASSERT_TRUE(kept.read(*neta_));
    for (const std::int64_t seconds :
         {std::int64_t{1093} * 60, std::int64_t{65536}, std::int64_t{-60}}) {
        EXPECT_EQ(neta_->save_ethernet(ip, mask, gate, seconds, true, true), KADC_E_RANGE)
            << seconds;
        Ethernet now;
        ASSERT_TRUE(now.read(*neta_));
        EXPECT_EQ(now.key(), kept.key()) << seconds << ": nothing was written";
    }
    ASSERT_EQ(neta_->save_ethernet(ip, mask, gate, 65535, true, true), 0);
    Ethernet now;
    ASSERT_TRUE(now.read(*neta_));
    EXPECT_EQ(now.timeout, 65535);
}

TEST_F(StdSettingsTest, EthernetThatCannotBeReadOrIsRefusedIsNotReportedSaved) {
    const std::uint8_t ip[4] = {1, 2, 3, 4}, mask[4] = {255, 255, 255, 0}, gate[4] = {1, 2, 3, 1};
    // No settings to keep port and MAC from: nothing is written.
    EXPECT_FALSE(bare_->has_ethernet());
    EXPECT_EQ(bare_->save_ethernet(ip, mask, gate, 60, true, true), KADC_E_UNSUPPORTED);
    Ethernet kept;
    ASSERT_TRUE(kept.read(*deny_));
    EXPECT_EQ(deny_->save_ethernet(ip, mask, gate, 60, !kept.full_duplex, true), KADC_E_DEVICE);
    Ethernet now;
    ASSERT_TRUE(now.read(*deny_));
    EXPECT_EQ(now.key(), kept.key());
}

TEST_F(StdSettingsTest, PtpIsWrittenOnlyFromWhatWasReadAndReadsBack) {
    auto ptp = neta_->read_ptp_settings();
    ASSERT_TRUE(ptp.has_value());
    ptp->master = !ptp->master;
    ptp->slave = true;
    ptp->domain = static_cast<std::uint8_t>(ptp->domain + 1);
    ptp->priority1 = 7;
    ptp->priority2 = 250;
    ASSERT_EQ(neta_->save_ptp(*ptp), 0);
    const auto back = neta_->read_ptp_settings();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::tuple(back->master, back->slave, back->domain, back->priority1, back->priority2),
              std::tuple(ptp->master, true, ptp->domain, std::uint8_t{7}, std::uint8_t{250}));
    bool m = false, s = false;
    std::uint8_t d = 0, p1 = 0, p2 = 0;
    ASSERT_TRUE(neta_->read_ptp(m, s, &d, &p1, &p2));
    EXPECT_EQ(d, ptp->domain);

    // A device without PTP gives nothing that could be written back.
    EXPECT_FALSE(bare_->read_ptp_settings().has_value());
    EXPECT_FALSE(bare_->read_ptp(m, s, &d, &p1, &p2));

    // A refused write is reported, and the device keeps its settings.
    auto kept = deny_->read_ptp_settings();
    ASSERT_TRUE(kept.has_value());
    auto changed = *kept;
    changed.domain = static_cast<std::uint8_t>(kept->domain + 1);
    EXPECT_EQ(deny_->save_ptp(changed), KADC_E_DEVICE);
    EXPECT_EQ(deny_->read_ptp_settings()->domain, kept->domain);
}

TEST_F(StdSettingsTest, GpsStateComesFromDevicesThatReportIt) {
    std::uint64_t time = 0;
    bool synced = false;
    std::uint8_t pps = 9, satellites = 0;
    ASSERT_TRUE(neta_->read_sync_info(time, synced, pps, satellites));
    EXPECT_TRUE(neta_->has_sync_info());
    EXPECT_GT(time, 1'500'000'000u);  // the device's clock, seconds since 1970
    EXPECT_TRUE(synced);
    EXPECT_EQ(satellites, 6);
    EXPECT_LE(pps, 1);
    EXPECT_FALSE(bare_->has_sync_info());
    EXPECT_FALSE(deny_->has_sync_info());
}

TEST_F(StdSettingsTest, RatesComeFromTheListAndAChosenOneReadsBack) {
    std::vector<float> adc, dac;
    const float now = neta_->adc_frequency_list(adc);
    EXPECT_EQ(adc, (std::vector<float>{1000.f, 2000.f, 5000.f}));
    EXPECT_NE(std::find(adc.begin(), adc.end(), now), adc.end());
    neta_->dac_frequency_list(dac);
    EXPECT_EQ(dac, (std::vector<float>{1000.f, 10000.f}));

    const float other = now == 5000.f ? 1000.f : 5000.f;
    EXPECT_EQ(neta_->set_adc_frequency(&other), other);
    EXPECT_EQ(neta_->adc_frequency(), other);
    const float dacRate = neta_->dac_frequency() == 10000.f ? 1000.f : 10000.f;
    EXPECT_EQ(neta_->set_dac_frequency(&dacRate), dacRate);
    EXPECT_EQ(neta_->dac_frequency(), dacRate);

    // A refused rate is not the one asked for, and the device keeps its own.
    const float kept = deny_->adc_frequency();
    const float wanted = kept == 5000.f ? 1000.f : 5000.f;
    EXPECT_NE(deny_->set_adc_frequency(&wanted), wanted);
    EXPECT_EQ(deny_->adc_frequency(), kept);
}

TEST_F(StdSettingsTest, DigitalOutputsAndEnablesReadBackAndRefusalsAreReported) {
    EXPECT_EQ(neta_->digital_port_width(), 8);
    EXPECT_EQ(bare_->digital_port_width(), 0);
    std::vector<bool> bits;
    // Clear the port, then drive line 1 high: an enabled output reads back
    // on its input, the other lines show the outside's 0x5.
    for (int bit = 0; bit < 8; ++bit) {
        ASSERT_EQ(neta_->set_digital_output_enable(&bit, false), 0);
        ASSERT_EQ(neta_->set_digital_output(&bit, false), 0);
    }
    const int line = 1;
    ASSERT_EQ(neta_->set_digital_output(&line, true), 0);
    ASSERT_EQ(neta_->set_digital_output_enable(&line, true), 0);
    ASSERT_EQ(neta_->digital_outputs(bits), 8);
    EXPECT_EQ(bits, (std::vector<bool>{0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(neta_->digital_output_enables(bits), 8);
    EXPECT_EQ(bits, (std::vector<bool>{0, 1, 0, 0, 0, 0, 0, 0}));
    // The settings a save writes hold the port as it reads now, not as the
    // block last held it.
    auto block = std::make_unique<knet::AdcInfo>();
    double ext = 0;
    std::int32_t role = 0;
    ASSERT_TRUE(neta_->read_data(block.get(), &ext, &role));
    EXPECT_EQ(block->DigitalInput, 0x7u);
    ASSERT_EQ(neta_->digital_inputs(bits), 8);
    EXPECT_EQ(bits, (std::vector<bool>{1, 1, 1, 0, 0, 0, 0, 0}));

    EXPECT_NE(deny_->set_digital_output(&line, true), 0);
    EXPECT_NE(deny_->set_digital_output_enable(&line, true), 0);
    deny_->digital_outputs(bits);
    EXPECT_EQ(bits, std::vector<bool>(8, false));
    deny_->digital_output_enables(bits);
    EXPECT_EQ(bits, std::vector<bool>(8, false));
}

TEST_F(StdSettingsTest, SynchronisationRolesReadBackAndARefusalIsReported) {
    struct Case {
        bool master, slave;
        bool readMaster, readSlave;
    };
    const Case cases[] = {
        {false, true, false, true},
        {true, false, true, false},
        {true, true, true, false},  // a master is never a slave as well
        {false, false, false, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(neta_->write_sync(&c.master, &c.slave), 0) << c.master << c.slave;
        bool m = !c.readMaster, s = !c.readSlave;
        neta_->sync_roles(m, s);
        EXPECT_EQ(std::pair(m, s), std::pair(c.readMaster, c.readSlave)) << c.master << c.slave;
    }
    const bool yes = true, no = false;
    EXPECT_NE(deny_->write_sync(&yes, &no), 0);
    bool m = true, s = true;
    deny_->sync_roles(m, s);
    EXPECT_FALSE(m);
    EXPECT_FALSE(s);
    // Type 9 has no defined rates for the roles: nothing is written.
    EXPECT_EQ(bare_->write_sync(&yes, &no), KADC_E_UNSUPPORTED);
}

}  // namespace
