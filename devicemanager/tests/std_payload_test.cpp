#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <knet/AdcInfo.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ScriptedServer.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

using ::testing::ElementsAre;
using velkor::testing::ScriptedChannel;
using velkor::testing::ScriptedServer;
namespace vstd = velkor::std;

// KADC reads its configuration once per process: one set of simulated
// devices for the whole program (type 10 number 0 has ICP inputs, 14.0 and
// 10.1 blink; nothing else opens).
class KadcDevices : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("dmstd" + ::std::to_string(getpid()) + "-").c_str(), 1);
        velkor::testing::WriteFile(dir_ / "kadc.ini",
                                   "[Type14]\nBackend=none\n[Type19]\nBackend=none\n"
                                   "[Sim10.0]\nChannels=4\nIcp=1\n"
                                   "[Sim14.0]\nChannels=8\nIcp=1\nChannelMask=0xB1\n"
                                   "[Sim10.1]\nChannels=4\nIcp=1\nChannelMask=0x6\n");
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
    }

private:
    velkor::testing::TempDir dir_;
};
const auto* const kKadc = ::testing::AddGlobalTestEnvironment(new KadcDevices);

// A data-server control over a scripted model.
class StdPayloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory_ = ::std::make_unique<velkor::controls::ScopedControlFactory>(
            velkor::controls::kDataServerControlClass,
            [] { return ::std::make_unique<ScriptedServer>(); });
        ASSERT_TRUE(server_.Create(1000));
        fake_ = dynamic_cast<ScriptedServer*>(server_.Control());
        ScriptedChannel ch;
        ch.name = "CH A";
        fake_->channels = {ch};
        dev_.server = &server_;
        dev_.number = 2;
        dev_.type = 10;
        dev_.dsp = 0;
        dev_.serial = 5;
        chan_.server = &server_;
        chan_.device = &dev_;
        chan_.index = 3;
        chan_.server_channel = 0;
    }
    ::std::unique_ptr<velkor::controls::ScopedControlFactory> factory_;
    velkor::server server_;
    ScriptedServer* fake_ = nullptr;
    vstd::device dev_;
    vstd::channel chan_;
};

TEST_F(StdPayloadTest, LazyValuesAreFetchedOnceAndTheMarkerIsAskedAgain) {
    EXPECT_EQ(chan_.name(false), "");
    EXPECT_EQ(chan_.name(true), "CH A");
    EXPECT_EQ(chan_.name(true), "CH A");
    EXPECT_EQ(fake_->Count("9("), 1);
    // A server answering the marker itself leaves it unread: asked on every call.
    fake_->channels[0].sense = 65535.0f;
    chan_.sense(true);
    chan_.sense(true);
    EXPECT_EQ(fake_->Count("70("), 2);
    EXPECT_EQ(chan_.sense(false), 65535.0);
    // A negative reference is shown as 0 and kept.
    fake_->channels[0].reference = -0.5f;
    EXPECT_EQ(chan_.reference(true), 0.0);
    vstd::channel::record r{};
    chan_.fill_record(r);
    EXPECT_EQ(r.reference, -0.5);
}

TEST_F(StdPayloadTest, FrequencyListsStopAtZeroOrAfterAHundred) {
    fake_->frequency_options[2] = {1000.f, 2000.f, 0.f, 5000.f};
    fake_->frequency[2] = 2000.f;
    ::std::vector<float> list{9.f};
    EXPECT_EQ(dev_.adc_frequency_list(list), 2000.f);
    EXPECT_THAT(list, ElementsAre(1000.f, 2000.f));
    // The DAC side is asked as -1 - device number; this one never answers 0
    // (its device, which does not open, may have a DAC).
    dev_.dsp = 9;
    EXPECT_EQ(dev_.dac_frequency_list(list), 0.f);
    EXPECT_EQ(list.size(), 100u);
    // A device whose block names no DAC channel has no DAC rates, whatever
    // the server lists.
    dev_.dsp = 0;
    EXPECT_EQ(dev_.dac_frequency_list(list), 0.f);
    EXPECT_TRUE(list.empty());
    fake_->frequency[2] = -3.f;
    EXPECT_EQ(dev_.adc_frequency(), 0.f);
}

TEST_F(StdPayloadTest, CategoriesByType) {
    const ::std::pair<int, const char*> cases[] = {
        {0, "Анализатор"},      {15, "Анализатор"},        {4, "Модуль АЦП/ЦАП"},
        {17, "Модуль АЦП/ЦАП"}, {12, "Виброметр/шумомер"}, {13, "Осциллограф"},
        {19, "Сейсмостанция"},  {18, "Не определен"},      {-1, "Не определен"},
        {20, "Не определен"},
    };
    for (const auto& [type, text] : cases) {
        dev_.type = type;
        EXPECT_EQ(dev_.category(), text) << type;
    }
}

TEST_F(StdPayloadTest, ADeviceThatNoLongerOpensReportsByItsSerial) {
    dev_.dsp = 5;
    dev_.serial = 0;
    EXPECT_EQ(dev_.connection_type(), 10);
    dev_.serial = 7;
    EXPECT_EQ(dev_.connection_type(), 0);
    EXPECT_EQ(dev_.version(), "");
    EXPECT_FALSE(dev_.has_hcp());
}

TEST_F(StdPayloadTest, DifferentialAndToggleRules) {
    dev_.dsp = 5;  // no KADC device: only the differential rule decides
    fake_->differential[{2, 3}] = 2;
    EXPECT_EQ(chan_.differential(), 0);  // only 0 or 1 count
    fake_->differential[{2, 3}] = 1;
    fake_->differential[{2, 4}] = 1;
    EXPECT_EQ(chan_.differential(), 1);
    EXPECT_FALSE(chan_.can_toggle());  // odd index in differential mode
    chan_.index = 4;
    EXPECT_TRUE(chan_.can_toggle());
    dev_.type = 14;  // no differential inputs: never asked
    fake_->ClearCalls();
    EXPECT_EQ(chan_.differential(), 0);
    chan_.set_differential(true);
    EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(StdPayloadTest, TheLastEnabledInputCannotBeSwitchedOff) {
    ASSERT_EQ(KOpen(10, 0), 0);  // held, so the settings stay between the calls
    chan_.init_enabled(true);
    ASSERT_EQ(KSetChannelADC(10, 0, 0x3), 0);
    EXPECT_TRUE(chan_.can_toggle());
    ASSERT_EQ(KSetChannelADC(10, 0, 0x8), 0);
    EXPECT_FALSE(chan_.can_toggle());
    chan_.init_enabled(false);  // a disabled input may always be switched on
    EXPECT_TRUE(chan_.can_toggle());
    KSetChannelADC(10, 0, 0xF);
    KClose(10, 0);
}

TEST_F(StdPayloadTest, SetEnabledSendsOnlyAChange) {
    chan_.set_enabled(false);
    EXPECT_TRUE(fake_->Calls().empty());
    chan_.set_enabled(true);
    EXPECT_THAT(fake_->Calls(), ElementsAre("89(2,3,1)"));
}

TEST_F(StdPayloadTest, RangeKeepsTwoDigitsTruncating) {
    chan_.sense(true);
    chan_.amplify(true);
    const ::std::pair<float, double> cases[] = {
        {4.56f, 4.5},
        {0.456f, 0.45},
        {123.f, 120.f},
        {0.f, 0.0},
        {-4.56f, 4.55}};  // a negative range takes the x < 1 rule
    for (const auto& [r, want] : cases) {
        fake_->channels[0].range = r;
        EXPECT_NEAR(chan_.range(), want, 1e-6) << r;
    }
}

TEST_F(StdPayloadTest, RangeBeforeTheCacheIsReadIsTheServersOwn) {
    fake_->channels[0].range = 4.56f;
    EXPECT_NEAR(chan_.range(), 4.5, 1e-6);
}

// A placeholder has no data-server channel: the server's answers for channel
// -1 are result codes, so nothing is asked and nothing gets cached.
TEST_F(StdPayloadTest, APlaceholderAsksTheServerNothing) {
    fake_->absent_value = -4.f;  // what the data-server control answers there
    chan_.server_channel = -1;
    EXPECT_TRUE(chan_.placeholder());
    EXPECT_EQ(chan_.name(true), "");
    EXPECT_EQ(chan_.unit(true), "");
    EXPECT_EQ(chan_.sense(true), vstd::channel::unread);
    EXPECT_EQ(chan_.reference(true), vstd::channel::unread);
    EXPECT_EQ(chan_.shift(true), vstd::channel::unread);
    EXPECT_EQ(chan_.amplify(true), vstd::channel::unread);
    EXPECT_EQ(chan_.range(), 0.0);
    EXPECT_TRUE(fake_->Calls().empty()) << ::testing::PrintToString(fake_->Calls());
    // Once the server lists it, it is asked.
    chan_.server_channel = 0;
    EXPECT_FALSE(chan_.placeholder());
    EXPECT_EQ(chan_.name(true), "CH A");
}

// The server's result codes are no range: a channel it no longer lists (or a
// control without a window) shows 0, never the code's digits.
TEST_F(StdPayloadTest, ARangeAnsweredWithAResultCodeIsNoRange) {
    chan_.sense(true);
    chan_.amplify(true);
    for (const float code : {-1.f, -2.f, -4.f, -101.f}) {
        fake_->channels[0].range = code;
        EXPECT_EQ(chan_.range(), 0.0) << code;
        fake_->channels[0].range = 10.f;
        fake_->channels[0].sense = code;
        EXPECT_EQ(chan_.range(), 0.0) << code;
        fake_->channels[0].sense = 1.f;
        fake_->channels[0].amplify = code;
        EXPECT_EQ(chan_.range(), 0.0) << code;
        fake_->channels[0].amplify = 1.f;
    }
    EXPECT_NEAR(chan_.range(), 10.0, 1e-6);
}

TEST_F(StdPayloadTest, SyncRolesAndWrittenFrequencies) {
    dev_.type = 14;
    for (int item : {-1, -2})
        fake_->sync_state[{2, item}] = fake_->sync_state[{-3, item}] = 1;
    bool master = true, slave = false;
    dev_.sync_roles(master, slave);
    EXPECT_FALSE(master);
    EXPECT_TRUE(slave);
    fake_->sync_state[{2, -4}] = 1;
    dev_.sync_roles(master, slave);
    EXPECT_TRUE(master);
    EXPECT_FALSE(slave);

    fake_->ClearCalls();
    const bool m = false, s = true;
    dev_.write_sync(&m, &s);
    EXPECT_THAT(
        fake_->Calls(),
        ElementsAre("93(2,1,1,500000)", "93(2,2,1,500000)", "93(2,3,1,500000)", "93(2,4,0,500000)",
                    "93(-3,1,1,100000)", "93(-3,2,1,100000)", "93(-3,3,1,100000)"));
    // A type without known frequencies writes nothing.
    dev_.type = 10;
    fake_->ClearCalls();
    dev_.write_sync(&m, &s);
    EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(StdPayloadTest, ChannelRecordRoundTripsAndKeepsMarkers) {
    chan_.name(true);
    chan_.set_unit("мВ");
    chan_.set_shift(0.25);
    chan_.set_amplify(0.0);
    auto rec = chan_.copy();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->sense, 65535.0);  // never read
    EXPECT_EQ(rec->shift, 0.25);
    EXPECT_EQ(rec->name[0], u'C');
    EXPECT_EQ(rec->unit[0], u'м');

    vstd::channel other;
    other.server = &server_;
    other.device = &dev_;
    other.index = 3;
    fake_->ClearCalls();
    other.paste(*rec);
    EXPECT_EQ(other.name(false), "CH A");
    EXPECT_EQ(other.unit(false), "мВ");
    EXPECT_EQ(other.sense(false), 65535.0);
    EXPECT_EQ(other.amplify(false), 1.0);  // 0 becomes 1
    // Same enabled flag: only the differential and ICP calls go out, always.
    EXPECT_THAT(fake_->Calls(), ElementsAre("90(2,3,0)", "99(2,3,0)"));
    rec->amplify = -2.0;
    other.paste(*rec);
    EXPECT_EQ(other.amplify(false), -2.0);
}

TEST_F(StdPayloadTest, LongTextsAreCutAndShortOrForeignBytesRefused) {
    chan_.set_name(::std::string(80, 'x'));
    auto rec = chan_.copy();
    EXPECT_EQ(rec->name[63], u'x');
    EXPECT_EQ(rec->name[64], u'\0');
    unsigned char bytes[vstd::channel::record_bytes];
    ::std::memcpy(bytes, rec.get(), sizeof bytes);
    EXPECT_EQ(vstd::channel::from_bytes(bytes, sizeof bytes - 1), nullptr);
    EXPECT_EQ(vstd::channel::from_bytes(nullptr, sizeof bytes), nullptr);
    auto back = vstd::channel::from_bytes(bytes, sizeof bytes + 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(::std::memcmp(back.get(), rec.get(), sizeof bytes), 0);
}

TEST_F(StdPayloadTest, DeviceRecordCarriesThePortWidthAndPastesFourteenBits) {
    fake_->port_width = 4;
    fake_->outputs = 0b1111'0101;  // bits above the width are not carried
    fake_->enables = 0b0011;
    fake_->frequency[2] = 5000.f;
    fake_->frequency[-3] = 100.f;
    auto rec = dev_.copy();
    EXPECT_EQ(rec->adc_frequency, 5000.f);
    EXPECT_EQ(rec->dac_frequency, 100.f);
    EXPECT_TRUE(rec->output_states[0] && rec->output_states[2]);
    EXPECT_FALSE(rec->output_states[1] || rec->output_states[4] || rec->output_states[13]);
    fake_->ClearCalls();
    dev_.paste(*rec);
    EXPECT_THAT(fake_->Calls(), ElementsAre("87(2,5000)", "87(-3,100)", "48(2,5)", "44(2,3)"));
}

// The writes among the calls the server saw: rates (87), outputs (48) and
// output enables (44).
::std::vector<::std::string> Writes(const ::std::vector<::std::string>& calls) {
    ::std::vector<::std::string> out;
    for (const auto& c : calls)
        if (c.rfind("87(", 0) == 0 || c.rfind("48(", 0) == 0 || c.rfind("44(", 0) == 0)
            out.push_back(c);
    return out;
}

// Each write may restart the device's stream for every program reading it:
// a memento puts back only what differs from the device now.
TEST_F(StdPayloadTest, ADeviceMementoSendsBackOnlyWhatChanged) {
    struct Case {
        const char* what;
        float adc, dac;
        int outputs, enables;
        ::std::vector<::std::string> sent;
    };
    // Taken at 5000 and 100 Hz, outputs 0101 and enables 0011 on a 4-line port.
    const Case cases[] = {
        {"nothing changed", 5000.f, 100.f, 0b0101, 0b0011, {}},
        {"the ADC rate", 2000.f, 100.f, 0b0101, 0b0011, {"87(2,5000)"}},
        {"the DAC rate", 5000.f, 200.f, 0b0101, 0b0011, {"87(-3,100)"}},
        {"one output", 5000.f, 100.f, 0b0111, 0b0011, {"48(2,5)"}},
        {"one enable", 5000.f, 100.f, 0b0101, 0b0001, {"44(2,3)"}},
        {"lines beyond the port", 5000.f, 100.f, 0b1'0000'0101, 0b0011, {}},
        {"everything",
         1000.f,
         300.f,
         0,
         0b1111,
         {"87(2,5000)", "87(-3,100)", "48(2,5)", "44(2,3)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->port_width = 4;
        fake_->frequency[2] = 5000.f;
        fake_->frequency[-3] = 100.f;
        fake_->outputs = 0b0101;
        fake_->enables = 0b0011;
        velkor::memento<vstd::device> saved(&dev_);
        // What the pages changed live since.
        fake_->frequency[2] = c.adc;
        fake_->frequency[-3] = c.dac;
        fake_->outputs = c.outputs;
        fake_->enables = c.enables;
        fake_->ClearCalls();
        saved.revert();
        EXPECT_EQ(Writes(fake_->Calls()), c.sent);
    }
}

// What a memento could not put back is named: a setting the server or the
// device refused, and, when the server does not answer, each setting sent
// through the payload since the memento was taken (one that was not sent is
// not named: nothing says it differs).
TEST_F(StdPayloadTest, WhatAMementoCouldNotPutBackIsNamed) {
    using S = vstd::device::setting;
    using W = vstd::device::unrestored::why;
    struct Named {
        S what;
        W reason;
        int code;
        float kept;
    };
    struct Case {
        const char* what;
        bool silent;
        float kept_rate;
        int port_refusal;
        ::std::vector<Named> named;
    };
    const Case cases[] = {
        {"all taken", false, 0.f, 0, {}},
        {"no answer",
         true,
         0.f,
         0,
         {{S::adc_frequency, W::no_answer, 0, 0.f}, {S::digital_outputs, W::no_answer, 0, 0.f}}},
        {"another rate kept", false, 1000.f, 0, {{S::adc_frequency, W::other_rate, 0, 1000.f}}},
        {"the port refused", false, 0.f, 13, {{S::digital_outputs, W::refused, 13, 0.f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->silent = false;
        fake_->kept_rate = 0.f;
        fake_->port_refusal = 0;
        fake_->port_width = 4;
        fake_->frequency[2] = 5000.f;
        fake_->frequency[-3] = 100.f;
        fake_->outputs = 0b0101;
        fake_->enables = 0b0011;
        velkor::memento<vstd::device> saved(&dev_);
        // The page's changes, through the payload; the scripted server holds them.
        const float hz = 2000.f;
        dev_.set_adc_frequency(&hz);
        fake_->frequency[2] = hz;
        const int line = 1;
        dev_.set_digital_output(&line, true);
        fake_->outputs = 0b0111;
        fake_->silent = c.silent;
        fake_->kept_rate = c.kept_rate;
        fake_->port_refusal = c.port_refusal;
        fake_->ClearCalls();
        const auto result = saved.revert();
        ASSERT_EQ(result.size(), c.named.size());
        for (::std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].what, c.named[i].what) << i;
            EXPECT_EQ(result[i].reason, c.named[i].reason) << i;
            EXPECT_EQ(result[i].code, c.named[i].code) << i;
            EXPECT_EQ(result[i].kept, c.named[i].kept) << i;
        }
        if (c.silent) {
            EXPECT_EQ(fake_->Calls().size(), 1u) << "asked once, then nothing more";
        }
    }
}

// A device the data server no longer has (its module went away: the server
// answers -4, no such device, for its rates and port): a memento sends
// nothing to it, names only what was sent through the payload since, and a
// memento taken then holds nothing to put back later.
TEST_F(StdPayloadTest, ADeviceTheServerNoLongerHasIsSentNothingBack) {
    using S = vstd::device::setting;
    const auto gone = [&] {
        fake_->frequency[2] = -4.f;
        fake_->frequency[-3] = -4.f;
        fake_->port_width = -4;
    };
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the ADC rate sent since" : "nothing sent since");
        fake_->port_width = 4;
        fake_->frequency[2] = 5000.f;
        fake_->frequency[-3] = 100.f;
        fake_->outputs = 0b0101;
        velkor::memento<vstd::device> saved(&dev_);
        if (changed) {
            const float hz = 2000.f;
            dev_.set_adc_frequency(&hz);
        }
        gone();
        fake_->ClearCalls();
        const auto named = saved.revert();
        EXPECT_EQ(Writes(fake_->Calls()), ::std::vector<::std::string>{});
        if (!changed) {
            EXPECT_TRUE(named.empty());
            continue;
        }
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0].what, S::adc_frequency);
        EXPECT_EQ(named[0].reason, vstd::device::unrestored::why::gone);
    }
    // Taken while it was gone, and the device back: nothing to put back.
    gone();
    velkor::memento<vstd::device> saved(&dev_);
    fake_->port_width = 4;
    fake_->frequency[2] = 5000.f;
    fake_->frequency[-3] = 100.f;
    fake_->ClearCalls();
    EXPECT_TRUE(saved.revert().empty());
    EXPECT_EQ(Writes(fake_->Calls()), ::std::vector<::std::string>{});
}

// The data server's number of a device moves when a device before it goes:
// every request, switch and Cancel reaches the device by its type and serial
// as the server knows it at that moment, and a device the server no longer
// has is sent nothing (and a change refused so is no change to put back).
TEST_F(StdPayloadTest, RequestsReachTheDeviceByItsIdentityWhereverItsNumberMoved) {
    using S = vstd::device::setting;
    fake_->port_width = 4;
    fake_->frequency[1] = 5000.f;
    fake_->frequency[2] = 1000.f;  // another device's, now at the number it had
    // Crawled as number 2 (type 10, serial 5); the device before it went.
    fake_->SetNumbersNow({{{10, 5}, 1}, {{10, 6}, 2}});
    velkor::memento<vstd::device> saved(&dev_);
    fake_->ClearCalls();
    const float hz = 2000.f;
    EXPECT_EQ(dev_.set_adc_frequency(&hz), 2000.f);
    fake_->frequency[1] = 2000.f;
    const int line = 0;
    EXPECT_EQ(dev_.set_digital_output(&line, true), 0);
    fake_->outputs = 0b1;
    EXPECT_TRUE(chan_.set_enabled(true));
    EXPECT_EQ(fake_->Count("89(1,3,1)"), 1);
    EXPECT_THAT(Writes(fake_->Calls()), ElementsAre("87(1,2000)", "48(1,1)"));
    fake_->ClearCalls();
    EXPECT_TRUE(saved.revert().empty());
    EXPECT_THAT(Writes(fake_->Calls()), ElementsAre("87(1,5000)", "48(1,0)"));

    // Gone: nothing is sent, to it or to the device with its number; a
    // refused change is not named by Cancel, one sent before it went is.
    velkor::memento<vstd::device> before(&dev_);
    EXPECT_EQ(dev_.set_adc_frequency(&hz), 2000.f);
    fake_->SetNumbersNow({{{10, 6}, 1}});
    fake_->ClearCalls();
    EXPECT_EQ(dev_.set_digital_output(&line, false), vstd::device::gone);
    EXPECT_FALSE(chan_.set_enabled(false));
    EXPECT_EQ(dev_.adc_frequency(), 0.f);
    EXPECT_TRUE(Writes(fake_->Calls()).empty());
    EXPECT_EQ(fake_->Count("89("), 0);
    const auto named = before.revert();
    EXPECT_TRUE(Writes(fake_->Calls()).empty());
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].what, S::adc_frequency);
    EXPECT_EQ(named[0].reason, vstd::device::unrestored::why::gone);
}

// Cancel's steps of several pages run on the device's worker: once the data
// server has not answered, none of them asks it again, so Cancel waits for
// one request's time limit, not one per setting.
TEST_F(StdPayloadTest, ARunOfRestoreStepsAsksASilentServerOnce) {
    fake_->port_width = 4;
    fake_->frequency[2] = 5000.f;
    velkor::memento<vstd::device> rates(&dev_), port(&dev_);
    const float hz = 2000.f;
    dev_.set_adc_frequency(&hz);
    fake_->silent = true;
    fake_->ClearCalls();
    vstd::device::restore_result first, second;
    dev_.request_restore({[&] { first = rates.revert(); }, [&] { second = port.revert(); }}, {});
    dev_.wait_worker();
    EXPECT_EQ(fake_->Calls().size(), 1u);
    for (const auto* r : {&first, &second}) {
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().what, vstd::device::setting::adc_frequency);
        EXPECT_EQ(r->front().reason, vstd::device::unrestored::why::no_answer);
    }
}

// A data server that holds its shared memory but answers no request (stopped,
// hung): a batch of requests (a dialog filling its pages) asks once and waits
// one time limit, then the others fail at once; the next batch asks again. A
// frequency list ends at the failure.
TEST_F(StdPayloadTest, ABatchOfRequestsAsksASilentServerOnce) {
    fake_->port_width = 4;
    fake_->frequency[2] = 5000.f;
    fake_->frequency_options[2] = {1000.f, 5000.f, 0.f};
    const auto fill = [&] {
        velkor::server::batch requests;
        ::std::vector<float> rates{9.f};
        ::std::vector<bool> bits;
        dev_.adc_frequency();
        dev_.adc_frequency_list(rates);
        dev_.dac_frequency();
        dev_.digital_outputs(bits);
        dev_.digital_output_enables(bits);
        const float hz = 1000.f;
        dev_.set_adc_frequency(&hz);
        const int line = 1;
        dev_.set_digital_output(&line, true);
        chan_.differential();
        return rates;
    };
    fake_->silent = true;
    EXPECT_TRUE(fill().empty());
    EXPECT_EQ(fake_->Calls(), (::std::vector<::std::string>{"86(2)"}));
    EXPECT_TRUE(velkor::server::AnyUnanswered());
    fill();
    EXPECT_EQ(fake_->Calls().size(), 2u);
    // Outside a batch every request is asked.
    fake_->ClearCalls();
    dev_.adc_frequency();
    dev_.adc_frequency();
    EXPECT_EQ(fake_->Count("86("), 2);
    // Answering again, the next batch asks as before.
    fake_->silent = false;
    fake_->ClearCalls();
    EXPECT_EQ(fill(), (::std::vector<float>{1000.f, 5000.f}));
    EXPECT_EQ(fake_->Count("86("), 3);
    EXPECT_EQ(fake_->Count("88"), 3);
}

// A memento taken while the server did not answer holds no settings: once the
// server answers again, its revert sends nothing (the zeros it holds would
// stop the port's outputs), and names what was sent through the payload since.
TEST_F(StdPayloadTest, AMementoTakenFromASilentServerPutsNothingBack) {
    fake_->port_width = 4;
    fake_->frequency[2] = 5000.f;
    fake_->outputs = 0b0101;
    fake_->enables = 0b0011;
    fake_->silent = true;
    velkor::memento<vstd::device> saved(&dev_);
    fake_->silent = false;
    fake_->ClearCalls();
    EXPECT_TRUE(saved.revert().empty());
    EXPECT_EQ(fake_->Calls(), ::std::vector<::std::string>{});
    const float hz = 2000.f;
    dev_.set_adc_frequency(&hz);
    fake_->frequency[2] = hz;
    fake_->ClearCalls();
    const auto named = saved.revert();
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].what, vstd::device::setting::adc_frequency);
    EXPECT_EQ(named[0].reason, vstd::device::unrestored::why::no_answer);
    EXPECT_EQ(fake_->Calls(), ::std::vector<::std::string>{});
}

TEST_F(StdPayloadTest, RestoreStepsRunInOrderOnTheDevicesWorkerThenDone) {
    ::std::mutex m;
    ::std::vector<::std::string> ran;
    ::std::vector<::std::thread::id> threads;
    const auto step = [&](const char* name) {
        return [&, name] {
            const ::std::lock_guard<::std::mutex> l(m);
            ran.push_back(name);
            threads.push_back(::std::this_thread::get_id());
        };
    };
    dev_.request_restore({step("rates"), {}, step("port")}, step("done"));
    // A second run waits for the first.
    dev_.request_restore({step("again")}, {});
    dev_.wait_worker();
    EXPECT_THAT(ran, ElementsAre("rates", "port", "done", "again"));
    for (const auto& id : threads)
        EXPECT_NE(id, ::std::this_thread::get_id());
}

TEST_F(StdPayloadTest, DigitalOutputSetsOneBitWithinThePort) {
    fake_->port_width = 40;  // wider than a mask: bits beyond 32 are never shifted in
    fake_->outputs = 0b1;
    const int bit = 3, outside = 35;
    dev_.set_digital_output(&bit, true);
    dev_.set_digital_output(&outside, true);
    const auto calls = fake_->Calls();
    EXPECT_EQ(::std::count(calls.begin(), calls.end(), "48(2,9)"), 1);
    EXPECT_EQ(::std::count(calls.begin(), calls.end(), "48(2,1)"), 1);
}

TEST_F(StdPayloadTest, WithoutServerNothingIsCalled) {
    vstd::device lone;
    vstd::channel c;
    c.device = &lone;
    ::std::vector<float> list{1.f};
    EXPECT_EQ(lone.adc_frequency_list(list), 0.f);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(c.name(true), "");
    EXPECT_EQ(c.range(), 0.0);
    c.set_enabled(true);
    EXPECT_TRUE(c.enabled());
    lone.start_blinking();
    EXPECT_FALSE(lone.blinking());
}

TEST_F(StdPayloadTest, IcpModeGoesToTheServerOnlyForDevicesWithIcpInputs) {
    fake_->mode_answer = -2;
    EXPECT_TRUE(dev_.has_hcp());
    EXPECT_EQ(chan_.mode(), 0);  // negative answers give 0
    const int on = 1;
    fake_->ClearCalls();
    chan_.set_mode(&on);
    EXPECT_THAT(fake_->Calls(), ElementsAre("99(2,3,1)"));
    dev_.type = 12;  // a vibrometer keeps its mode (whatever its inputs)
    fake_->ClearCalls();
    chan_.set_mode(&on);
    EXPECT_TRUE(fake_->Calls().empty());
    EXPECT_TRUE(chan_.on_vibrometer());
}

// The blinker on the manual virtual clock: the test moves time 10 ms at a
// time and watches the device's input mask, so no step can be missed.
class BlinkerTest : public StdPayloadTest {
protected:
    struct State {
        ::std::uint32_t inputs = 0, icp = 0;
        bool running = false;
    };
    static State Read(int type, int dsp) {
        auto block = ::std::make_unique<knet::AdcInfo>();
        ::std::memset(block.get(), 0, sizeof *block);
        State s;
        if (KOpen(type, dsp) == 0) {
            KGetData(type, dsp, block.get());
            s.inputs = block->Channel;
            s.icp = block->HCPChannel;
            s.running = block->StartADC != 0;
            KClose(type, dsp);
        }
        return s;
    }
    bool AdvanceUntil(const ::std::function<bool()>& ready) {
        return velkor::testing::WaitUntil([&] {
            if (ready())
                return true;
            clock_.Advance(::std::chrono::milliseconds(10));
            return false;
        });
    }
    // The test keeps the device open, so its settings outlive the blinker's
    // own open and close.
    void SetIcp(int type, int dsp, ::std::uint32_t mask, int count) {
        ASSERT_EQ(KOpen(type, dsp), 0);
        held_.emplace_back(type, dsp);
        for (int i = 0; i < count; ++i)
            KSetHCPADC(type, dsp, i, (mask >> i) & 1u);
    }
    void TearDown() override {
        for (const auto& [type, dsp] : held_)
            KClose(type, dsp);
    }

    ::std::vector<::std::pair<int, int>> held_;
    velkor::platform::VirtualClock clock_{velkor::platform::VirtualClock::Mode::Manual};
    velkor::platform::ScopedClock use_{clock_};
};

TEST_F(BlinkerTest, AnAnalyserRunsItsLightUpAndDownAndIsRestored) {
    dev_.type = 14;
    SetIcp(14, 0, 0x81, 8);
    fake_->ClearCalls();
    dev_.start_blinking();
    EXPECT_TRUE(vstd::device::any_blinking());
    // 1, 2, 4, ..., 128, 64, ..., 1, 2: a period of 14 steps.
    for (int step = 0; step < 16; ++step) {
        const ::std::uint32_t want = vstd::device::blinker::lit_mask(8, step);
        ASSERT_TRUE(AdvanceUntil([&] { return Read(14, 0).inputs == want; })) << step;
        EXPECT_EQ(Read(14, 0).icp, 0u);  // supplies off while blinking
        EXPECT_TRUE(Read(14, 0).running);
    }
    EXPECT_EQ(vstd::device::blinker::lit_mask(8, 14), vstd::device::blinker::lit_mask(8, 0));
    dev_.stop_blinking();
    const State after = Read(14, 0);
    EXPECT_EQ(after.inputs, 0xB1u);
    EXPECT_EQ(after.icp, 0x81u);
    EXPECT_FALSE(after.running);
    EXPECT_FALSE(vstd::device::any_blinking());
    EXPECT_THAT(fake_->Calls(), ElementsAre("98", "97"));
}

TEST_F(BlinkerTest, OtherTypesKeepTheirMaskAndGetItWrittenBack) {
    dev_.type = 10;
    dev_.dsp = 1;
    SetIcp(10, 1, 0x4, 4);
    dev_.start_blinking();
    // The blinker starts the device before it takes the ICP inputs off.
    ASSERT_TRUE(AdvanceUntil([&] {
        const State s = Read(10, 1);
        return s.running && s.icp == 0u;
    }));
    for (int i = 0; i < 10; ++i) {
        clock_.Advance(::std::chrono::milliseconds(50));
        EXPECT_EQ(Read(10, 1).inputs, 0x6u);
    }
    EXPECT_EQ(Read(10, 1).icp, 0u);
    dev_.stop_blinking();
    EXPECT_EQ(Read(10, 1).inputs, 0x6u);
    EXPECT_EQ(Read(10, 1).icp, 0x4u);
}

TEST_F(BlinkerTest, AStopBeforeTheInputsWereSavedChangesNothing) {
    dev_.type = 14;
    SetIcp(14, 0, 0x3, 8);
    dev_.start_blinking();
    dev_.stop_blinking();  // no time has passed: still in the first 100 ms
    const State after = Read(14, 0);
    EXPECT_EQ(after.inputs, 0xB1u);
    EXPECT_EQ(after.icp, 0x3u);
    EXPECT_FALSE(after.running);
}

TEST_F(BlinkerTest, ADeviceThatDoesNotOpenStillResumesTheServer) {
    dev_.type = 14;
    dev_.dsp = 9;
    fake_->ClearCalls();
    dev_.start_blinking();
    EXPECT_TRUE(dev_.blinking());  // kept until stopped
    dev_.stop_blinking();
    EXPECT_FALSE(dev_.blinking());
    EXPECT_THAT(fake_->Calls(), ElementsAre("98", "97"));
}

TEST(BlinkerMasks, TheLightNeverShiftsPastBitThirtyOne) {
    EXPECT_EQ(vstd::device::blinker::lit_mask(0, 5), 0u);
    EXPECT_EQ(vstd::device::blinker::lit_mask(1, 7), 1u);
    EXPECT_EQ(vstd::device::blinker::lit_mask(4, 3), 8u);
    EXPECT_EQ(vstd::device::blinker::lit_mask(4, 4), 4u);
    EXPECT_EQ(vstd::device::blinker::lit_mask(40, 31), 1u << 31);
    EXPECT_EQ(vstd::device::blinker::lit_mask(40, 32), 1u << 30);
}

}  // namespace
