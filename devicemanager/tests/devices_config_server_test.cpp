// A device list saved by the device manager, read back and applied by the data
// server's own code: the device's settings reach the device, a channel's new
// name and calibration reach the server's channel parameters.
#include <string>
#include <vector>

#include "AcquisitionFixture.h"
#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/ServerSetup.h"
#include "velkor/devicemanager/devices_config.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {
namespace {

namespace dc = velkor::devices_config;

class DeviceListFromTheManagerTest : public AcquisitionTest {
protected:
    void Open(const std::string& ini) {
        UseDevices(ini);
        info_->KeepChannels = 1;
        OpenDevices(ctx_);
        BuildChannelTable(ctx_, &ctx_.Keep);
        AllocateChannelRings(ctx_, ctx_.Keep);
    }

    // The device as the device manager reads it: under KADC, its block, the
    // DAC's external frequency and its synchronisation role.
    static dc::device_record Read(int type, int number, const std::string& name,
                                  std::int32_t serial) {
        dc::device_record d;
        d.name = name;
        d.type = type;
        d.serial = serial;
        if (KOpen(type, number) == KADC_OK) {
            d.settings_read = KGetData(type, number, &d.settings) == KADC_OK &&
                              KGetExtFreqDAC(type, number, &d.ext_freq_dac) == KADC_OK &&
                              KGetMasterSynchr(type, number, &d.master_sync) == KADC_OK;
            KClose(type, number);
        }
        return d;
    }

    std::string ParamName(int slot) {
        return platform::Utf16FieldToUtf8(info_->ChanParam[slot].Name, 400);
    }
};

TEST_F(DeviceListFromTheManagerTest, TheServerAppliesWhatTheManagerSaved) {
    Open(SimSection(8, 0, "Frequencies=1000\nChannels=3\nGains=1,2,4,8"));
    ASSERT_EQ(info_->QuantityModule, 1);
    const std::int32_t serial = info_->Module[0].SerialNumber;
    SyncDeviceConfig(ctx_);  // the server's own entry for the device, 32 codes per list
    ASSERT_EQ(ParamName(1), "Sig_1_2");

    dc::device_record device = Read(8, 0, "SIM8", serial);
    ASSERT_TRUE(device.settings_read);
    device.settings.KodAmplify[1] = 3;  // the gain the device reports after a change
    device.channels = {
        {0, "Sig_1_1", "mV", true, 0.001, 1.0, 0.001, 0.0, 0},
        // Renamed and calibrated on the channel page.
        {1, "Давление", "кПа", true, 0.25, 10.0, 2.0, -1.5, 1},
        // Switched off: the entry keeps the values the server wrote.
        {2, "ignored", "x", false, 9.0, 9.0, 9.0, 9.0, 0},
    };
    std::vector<std::string> said;
    ASSERT_TRUE(
        dc::save({device}, ctx_.ListPath, [&](const std::string& text) { said.push_back(text); }));
    EXPECT_TRUE(said.empty());
    const std::string text = velkor::testing::ReadFile(ctx_.ListPath);
    EXPECT_NE(text.find("<KodAmplify>0,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0</KodAmplify>"),
              std::string::npos)
        << text;

    // The device starts again with its gains at 0; the list brings the gain back.
    knet::AdcInfo block{};
    ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
    block.KodAmplify[1] = 0;
    ASSERT_EQ(AdcPutInfo(8, 0, &block), KADC_OK);
    EXPECT_EQ(
        ApplyDeviceList(*info_, ctx_.ListPath, [&](const std::string& t) { said.push_back(t); }),
        1);
    ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
    EXPECT_EQ(block.KodAmplify[1], 3);
    EXPECT_EQ(info_->Module[0].Info.KodAmplify[1], 3);

    SyncDeviceConfig(ctx_);
    const SrvChanParam& p = info_->ChanParam[1];
    EXPECT_EQ(ParamName(1), "Давление");
    EXPECT_EQ(platform::Utf16FieldToUtf8(p.Units, 200), "кПа");
    EXPECT_EQ(p.Sense, 0.25);
    EXPECT_EQ(p.Amplify, 10.0);
    EXPECT_EQ(p.Preamplifier, 2);
    EXPECT_EQ(p.Reference, 2.0);
    EXPECT_EQ(p.Shift, -1.5);
    EXPECT_EQ(ParamName(0), "Sig_1_1");
    EXPECT_EQ(ParamName(2), "Sig_1_3");
    EXPECT_EQ(info_->ChanParam[2].Sense, 0.001);
    EXPECT_TRUE(said.empty()) << said.front();
    EXPECT_EQ(Logged("devices.cfg"), 0);
}

}  // namespace
}  // namespace velkor::dataserver
