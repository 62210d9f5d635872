// A device list saved by the device manager, read back and applied by the data
// server's own code: the device's settings reach the device, a channel's new
// name and calibration reach the server's channel parameters.
#include <algorithm>
#include <cmath>
#include <limits>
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
    device.settings.KodAmplify[1] = 3;   // the gain the device reports after a change
    device.settings.KodAmplify[20] = 2;  // beyond the manager's 16: the device's all the same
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
    // The manager's 16 codes, then the server's further 16 as they were.
    EXPECT_NE(text.find("<KodAmplify>0,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,"
                        "0,0,0</KodAmplify>"),
              std::string::npos)
        << text;

    // The device starts again with its gains at 0; the list brings the gain back.
    knet::AdcInfo block{};
    ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
    block.KodAmplify[1] = 0;
    block.KodAmplify[20] = 0;
    ASSERT_EQ(AdcPutInfo(8, 0, &block), KADC_OK);
    EXPECT_EQ(
        ApplyDeviceList(*info_, ctx_.ListPath, [&](const std::string& t) { said.push_back(t); }),
        1);
    ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
    EXPECT_EQ(block.KodAmplify[1], 3);
    EXPECT_EQ(block.KodAmplify[20], 2);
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

// The list with channel 0's `element` given `text`, as another program (or
// the sensor database) may have left it.
void SetChannelValue(const std::string& path, const char* element, const std::string& text) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str()));
    pugi::xml_node entry = doc.child("Config").child("Device").child("Channels").first_child();
    ASSERT_TRUE(entry.child(element)) << element;
    entry.child(element).text().set(text.c_str());
    velkor::testing::WriteFile(path, devlist::FormatDeviceList(doc));
}

// A save of a channel nobody touched: the manager has the values from the
// data server's control, as floats; the list keeps the value and the text it
// held. A value the server cannot hand out as a float is refused when it
// reads the list, with a line naming device, channel and element, and the
// save leaves that text too.
TEST_F(DeviceListFromTheManagerTest, AnUntouchedChannelKeepsTheValuesAndTextsOfTheList) {
    Open(SimSection(8, 0, "Frequencies=1000\nChannels=3\nGains=1,2,4,8"));
    ASSERT_EQ(info_->QuantityModule, 1);
    const std::int32_t serial = info_->Module[0].SerialNumber;
    SyncDeviceConfig(ctx_);  // the server's own entry: 32 gain and preamplifier codes, 4 attenuator
    ASSERT_NE(velkor::testing::ReadFile(ctx_.ListPath).find("<Atten>0,0,0,0</Atten>"),
              std::string::npos);

    struct Case {
        const char* element;
        const char* text;
        double held;  // what the server holds; NaN: refused, the default instead
    };
    const double refused = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"Sense", "0.010197162129779282", 0.010197162129779282},
        {"Sense", "123456789.123", 123456789.123},
        {"Sense", "0.0001", 0.0001},
        {"Amplify", "100000000", 1e8},
        {"Reference", "0.0001", 0.0001},
        {"Reference", "-1", -1.0},  // no reference: the manager shows and keeps it as 0
        {"Shift", "123456789.123", 123456789.123},
        {"Shift", "1e-40", 1e-40},  // a subnormal float still
        {"Sense", "1e40", refused},
        {"Sense", "1e-50", refused},
        {"Sense", "0", refused},
        {"Amplify", "-1e39", refused},
        {"Amplify", "inf", refused},
        {"Reference", "1e40", refused},
        {"Shift", "-1e-50", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.text);
        SetChannelValue(ctx_.ListPath, c.element, c.text);
        const std::string before = velkor::testing::ReadFile(ctx_.ListPath);
        log_.clear();
        SyncDeviceConfig(ctx_);
        const SrvChanParam& p = info_->ChanParam[0];
        const std::string element = c.element;
        const double held = element == "Sense"       ? p.Sense
                            : element == "Amplify"   ? p.Amplify
                            : element == "Reference" ? p.Reference
                                                     : p.Shift;
        const std::string line = "device type 8 serial " + std::to_string(serial) +
                                 ", channel 0: <" + element + "> \"" + c.text + "\"";
        if (std::isnan(c.held)) {
            const devlist::ChannelRecord defaults;
            EXPECT_EQ(held, element == "Sense"       ? defaults.Sense
                            : element == "Amplify"   ? defaults.Amplify
                            : element == "Reference" ? defaults.Reference
                                                     : defaults.Shift);
            EXPECT_EQ(Logged(line), 1) << ::testing::PrintToString(LogTexts());
        } else {
            EXPECT_EQ(held, c.held);
            EXPECT_EQ(Logged("devices.cfg"), 0) << ::testing::PrintToString(LogTexts());
        }

        // The manager's records, as its crawl reads them from the control.
        dc::device_record device = Read(8, 0, "SIM", serial);  // the server's name for it
        ASSERT_TRUE(device.settings_read);
        for (int i = 0; i < 3; ++i) {
            const SrvChanParam& q = info_->ChanParam[i];
            dc::channel_record r;
            r.index = i;
            r.name = ParamName(i);
            r.units = platform::Utf16FieldToUtf8(q.Units, 200);
            r.enabled = true;
            r.sense = static_cast<float>(q.Sense);
            r.amplify = static_cast<float>(q.Amplify);
            r.reference = std::max(0.0f, static_cast<float>(q.Reference));
            r.shift = static_cast<float>(q.Shift);
            device.channels.push_back(r);
        }
        ASSERT_TRUE(dc::save({device}, ctx_.ListPath));
        EXPECT_EQ(velkor::testing::ReadFile(ctx_.ListPath), before);
    }
}

// A name or unit longer than the server's record: the server says so once and
// shows it cut; the manager, which reads the cut text, keeps the list's.
TEST_F(DeviceListFromTheManagerTest, ANameLongerThanTheRecordIsSaidOnceAndKeptWhole) {
    Open(SimSection(8, 0, "Frequencies=1000\nChannels=3\nGains=1,2,4,8"));
    ASSERT_EQ(info_->QuantityModule, 1);
    const std::int32_t serial = info_->Module[0].SerialNumber;
    SyncDeviceConfig(ctx_);
    // 450 characters of two UTF-8 bytes and one beyond the 16 bits (a pair of
    // UTF-16 units) right where the record ends; 250 for the unit.
    std::string name;
    for (int i = 0; i < 398; ++i)
        name += "Д";
    name += "\U0001D11E";
    for (int i = 0; i < 51; ++i)
        name += "ж";
    const std::string unit = std::string(250, 'u');
    {
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(ctx_.ListPath.c_str()));
        pugi::xml_node entry = doc.child("Config").child("Device").child("Channels").first_child();
        entry = entry.next_sibling();
        entry.attribute("name").set_value(name.c_str());
        entry.attribute("units").set_value(unit.c_str());
        velkor::testing::WriteFile(ctx_.ListPath, devlist::FormatDeviceList(doc));
    }
    const std::string before = velkor::testing::ReadFile(ctx_.ListPath);
    SyncDeviceConfig(ctx_);
    SyncDeviceConfig(ctx_);  // read again, the list as it was: nothing more is said
    const std::string held = ParamName(1);
    EXPECT_EQ(platform::Utf8Length(held), 398u);  // the pair does not fit the 399th unit
    EXPECT_EQ(name.compare(0, held.size(), held), 0);
    EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[1].Units, 200), std::string(199, 'u'));
    EXPECT_EQ(Logged("device type 8 serial " + std::to_string(serial) + ", channel 1: its name \"" +
                     name + "\" (450 characters"),
              1)
        << ::testing::PrintToString(LogTexts());
    EXPECT_EQ(Logged("and its unit \"" + unit + "\" (250 characters"), 1);
    EXPECT_EQ(Logged("devices.cfg"), 1);

    dc::device_record device = Read(8, 0, "SIM", serial);
    ASSERT_TRUE(device.settings_read);
    for (int i = 0; i < 3; ++i) {
        const SrvChanParam& q = info_->ChanParam[i];
        device.channels.push_back({i, ParamName(i), platform::Utf16FieldToUtf8(q.Units, 200), true,
                                   static_cast<float>(q.Sense), static_cast<float>(q.Amplify),
                                   static_cast<float>(q.Reference), static_cast<float>(q.Shift),
                                   0});
    }
    ASSERT_TRUE(dc::save({device}, ctx_.ListPath));
    EXPECT_EQ(velkor::testing::ReadFile(ctx_.ListPath), before);

    // A name the user gave is written, whatever it was.
    device.channels[1].name = "Новое";
    ASSERT_TRUE(dc::save({device}, ctx_.ListPath));
    EXPECT_NE(velkor::testing::ReadFile(ctx_.ListPath).find("name=\"Новое\""), std::string::npos);
}

// The sampling frequency the user chose goes into the list with the device's
// settings, and a start of the server brings it back; a frequency that is no
// frequency is refused with a word and the device keeps its own.
TEST_F(DeviceListFromTheManagerTest, TheChosenSamplingFrequencyIsWhatTheNextStartRuns) {
    Open(SimSection(8, 0,
                    "Frequencies=1000,500,250\nFrequency=1000\nChannels=2\nDacChannels=1\n"
                    "DacFrequencies=1000,2000\nDacFrequency=1000"));
    ASSERT_EQ(info_->QuantityModule, 1);
    const std::int32_t serial = info_->Module[0].SerialNumber;
    SyncDeviceConfig(ctx_);
    double set = 0;
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    ASSERT_EQ(KSetFreqADC(8, 0, 250.0, &set), KADC_OK);
    ASSERT_EQ(KSetFreqDAC(8, 0, 2000.0, &set), KADC_OK);
    KClose(8, 0);
    dc::device_record device = Read(8, 0, "SIM", serial);
    ASSERT_TRUE(device.settings_read);
    ASSERT_TRUE(dc::save({device}, ctx_.ListPath));
    const std::string text = velkor::testing::ReadFile(ctx_.ListPath);
    EXPECT_NE(text.find("<FreqADC>250</FreqADC>"), std::string::npos) << text;
    EXPECT_NE(text.find("<FreqDAC>2000</FreqDAC>"), std::string::npos) << text;

    // The device starts again at its own frequencies; the list brings the chosen ones back.
    ASSERT_EQ(KOpen(8, 0), KADC_OK);
    ASSERT_EQ(KSetFreqADC(8, 0, 1000.0, &set), KADC_OK);
    ASSERT_EQ(KSetFreqDAC(8, 0, 1000.0, &set), KADC_OK);
    KClose(8, 0);
    std::vector<std::string> said;
    const auto sink = [&](const std::string& t) { said.push_back(t); };
    EXPECT_EQ(ApplyDeviceList(*info_, ctx_.ListPath, sink), 1);
    knet::AdcInfo block{};
    ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
    EXPECT_EQ(block.FreqADC, 250.0);
    EXPECT_EQ(block.FreqDAC, 2000.0);
    EXPECT_EQ(info_->Module[0].Info.FreqADC, 250.0);
    EXPECT_TRUE(said.empty()) << said.front();

    // No frequency: refused, said, the device keeps its own.
    for (const char* bad : {"-250", "fast", "nan"}) {
        SCOPED_TRACE(bad);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(ctx_.ListPath.c_str()));
        doc.child("Config").child("Device").child("FreqADC").text().set(bad);
        velkor::testing::WriteFile(ctx_.ListPath, devlist::FormatDeviceList(doc));
        said.clear();
        ApplyDeviceList(*info_, ctx_.ListPath, sink);
        ASSERT_EQ(KGetDataExt(8, 0, &block), KADC_OK);
        EXPECT_EQ(block.FreqADC, 250.0);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("<FreqADC> \"" + std::string(bad) +
                               "\" is not a usable frequency; the device keeps its setting"),
                  std::string::npos)
            << said[0];
    }
}

}  // namespace
}  // namespace velkor::dataserver
