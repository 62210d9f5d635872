#include "velkor/dataserver/ChannelTable.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "AcquisitionFixture.h"
#include "velkor/dataserver/AcquisitionControl.h"
#include "velkor/dataserver/SampleConversion.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {
namespace {

using namespace std::chrono_literals;

std::string Sim(int type, int number, const std::string& settings = "") {
    return SimSection(type, number, settings);
}

class ChannelTableTest : public AcquisitionTest {
protected:
    void Open(const std::string& ini) {
        UseDevices(ini);
        OpenDevices(ctx_);
    }

    void Build() {
        BuildChannelTable(ctx_, &ctx_.Keep);
        AllocateChannelRings(ctx_, ctx_.Keep);
    }

    // (type, number) of each ADC module, in order.
    std::vector<std::pair<int, int>> Modules() const {
        std::vector<std::pair<int, int>> found;
        for (int m = 0; m < info_->QuantityModule; ++m)
            found.emplace_back(info_->Module[m].typeADC, info_->Module[m].nDSP);
        return found;
    }

    std::string Name(int param) const {
        return platform::Utf16FieldToUtf8(info_->ChanParam[param].Name, 400);
    }
};

TEST_F(ChannelTableTest, ScanFollowsEachTypesNumberingAndClosingClosesEverything) {
    Open(Sim(8, 0) + Sim(8, 2) + Sim(9, 0, "Channels=0\nDacChannels=1") + Sim(10, 0) + Sim(10, 16) +
         Sim(10, 18) + Sim(14, 0) + Sim(14, 67));
    // 8.2 after a gap, 10.18 after a failure above 16: not found.
    EXPECT_EQ(Modules(),
              (std::vector<std::pair<int, int>>{{8, 0}, {10, 0}, {10, 16}, {14, 0}, {14, 67}}));
    ASSERT_EQ(info_->QuantityModuleDAC, 1);
    EXPECT_EQ(info_->ModuleDAC[0].typeADC, 9);
    EXPECT_EQ(info_->Module[0].SerialNumber, 2600);
    EXPECT_STREQ(info_->Module[0].NameDevice, "SIM");
    EXPECT_EQ(info_->Demo, 0);
    EXPECT_EQ(Logged("KivServer: Open ADC typeADC 14, nDSP 67, Serial 3867, verDSP SIM DSP 1.0"),
              1);
    EXPECT_EQ(Logged("Computer Time 14.11.2023 22:13:20, Device Time 14.11.2023 22:13:20"), 6);

    // Every device this process opened goes, the DAC-only one too.
    CloseDevices(ctx_);
    char dsp[64], drv[64], lib[64];
    for (const auto& [type, number] : {std::pair{8, 0}, {9, 0}, {14, 67}})
        EXPECT_NE(AdcGetVersion(type, number, dsp, drv, lib), KADC_OK) << type << "." << number;
    EXPECT_EQ(ctx_.Adc[0].Ring, nullptr);
}

TEST_F(ChannelTableTest, DisabledChannelsKeepTheirSlotsWhileChannelsAreKept) {
    Open(Sim(8, 0, "Channels=8\nChannelMask=0x05"));
    Build();
    ASSERT_EQ(info_->QuantityChannel, 2);
    EXPECT_EQ(info_->Chan[0].ChannelIndex, 0);
    EXPECT_EQ(info_->Chan[1].ChannelIndex, 2);
    EXPECT_EQ(ctx_.Keep, 0);

    // With every channel once in the table, disabling keeps their slots.
    info_->KeepChannels = 1;
    auto setMask = [&](std::uint32_t mask) {
        ASSERT_EQ(KSetChannelADC(8, 0, mask), KADC_OK);
        ASSERT_EQ(KGetDataExt(8, 0, &info_->Module[0].Info), KADC_OK);
        Build();
    };
    setMask(0xFF);
    ASSERT_EQ(info_->QuantityChannel, 8);
    EXPECT_EQ(info_->Chan[1].ChannelIndex, 2);  // channel 2 kept its slot
    int slotOf[8];
    for (int s = 0; s < 8; ++s)
        slotOf[info_->Chan[s].ChannelIndex] = s;
    setMask(0x05);
    ASSERT_EQ(info_->QuantityChannel, 8);
    EXPECT_EQ(ctx_.Keep, 1);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(info_->Chan[slotOf[c]].ChannelIndex, c);
        EXPECT_EQ(info_->Chan[slotOf[c]].Kind, c == 0 || c == 2 ? 0 : 4) << c;
    }

    // Enabled again, a channel runs in step with its module's first channel.
    info_->PhysChan[0].Total = 777;
    info_->PhysChan[0].PointFile[0] = 77;
    info_->PhysChan[0].StartSample = -5;
    setMask(0x07);
    const SrvPhysChan& again = info_->PhysChan[slotOf[1]];
    EXPECT_EQ(info_->Chan[slotOf[1]].Kind, 0);
    EXPECT_EQ(again.Total, 777);
    EXPECT_EQ(again.PointFile[0], 77);
    EXPECT_EQ(again.StartSample, -5);
    // The module's work channels 0, 1, 2 are its channels 0, 1 and 2.
    SlotMap map;
    MapModuleSlots(ctx_, &map);
    EXPECT_EQ(map.Slot[0][0], slotOf[0]);
    EXPECT_EQ(map.Slot[0][1], slotOf[1]);
    EXPECT_EQ(map.Slot[0][2], slotOf[2]);
    EXPECT_EQ(map.Slot[0][3], -1);
}

TEST_F(ChannelTableTest, WithoutChannelsTheDemoChannelsAreServed) {
    UseDevices("");
    EXPECT_EQ(OpenDevices(ctx_), 1);  // no devices configured
    info_->KeepChannels = 1;
    Build();
    EXPECT_EQ(info_->Demo, 1);
    ASSERT_EQ(info_->QuantityChannel, 2);
    EXPECT_EQ(Name(info_->Chan[0].Param), "Demo 1");
    EXPECT_EQ(Name(info_->Chan[1].Param), "Demo 2");
    EXPECT_EQ(SlotRate(*info_, 1), 100.0);
    // A rebuild without any channel keeps them.
    Build();
    EXPECT_EQ(info_->Demo, 1);
    EXPECT_EQ(info_->QuantityChannel, 2);

    // A client's channel replaces them.
    info_->Client[5].InUse = 1;
    info_->Client[5].Window = 4242;
    info_->VirtChan[0].Owner = 4242;
    info_->VirtChan[0].Kind = 2;
    info_->VirtChan[0].ChanId = 77;
    info_->VirtChan[0].Freq = 250;
    Build();
    EXPECT_EQ(info_->Demo, 0);
    ASSERT_EQ(info_->QuantityChannel, 1);
    EXPECT_EQ(info_->Chan[0].Kind, 2);
    EXPECT_EQ(info_->VirtChan[0].Slot, 0);
    EXPECT_EQ(SlotRate(*info_, 0), 250.0);
}

TEST_F(ChannelTableTest, MoreThan400ChannelsAreCutAndSaidOnce) {
    std::string ini;
    for (int n = 0; n < 13; ++n)
        ini += Sim(8, n, "Channels=32\nFrequencies=1000");
    Open(ini);
    ASSERT_EQ(info_->QuantityModule, 13);
    Build();
    EXPECT_EQ(info_->QuantityChannel, 400);
    Build();
    EXPECT_EQ(Logged("Слишком большое количество каналов"), 1);
    // Every slot has a ring of its own.
    std::set<std::int32_t> bases;
    for (int s = 0; s < kRingSlots; ++s)
        bases.insert(info_->PhysChan[s].Base[0]);
    EXPECT_EQ(bases.size(), 400u);
}

// While channels are kept for connected clients, a device that does not
// answer keeps its slots, absent; a device that comes meanwhile (late, or new)
// takes slots nobody holds, and the one that returns gets its own back.
TEST_F(ChannelTableTest, ADeviceThatComesWhileAnotherIsAbsentLeavesTheAbsentOnesSlots) {
    info_->KeepChannels = 1;
    const std::string a = Sim(8, 0, "Channels=2"), b = Sim(9, 0, "Channels=2"),
                      late = Sim(10, 0, "Channels=2");
    auto reopen = [&](const std::string& ini) {
        // As the reader reopens: every device channel absent until its device
        // answers again.
        for (int s = 0; s < info_->QuantityChannelPhys; ++s)
            info_->Chan[s].Kind = 5;
        CloseDevices(ctx_);
        Open(ini);
        Build();
    };
    auto slotsOf = [&](int type) {
        std::vector<int> slots;
        for (int s = 0; s < info_->QuantityChannel; ++s) {
            const int m = info_->Chan[s].ModuleIndex;
            if (info_->Chan[s].Kind == 0 && m >= 0 && info_->Module[m].typeADC == type)
                slots.push_back(s);
        }
        return slots;
    };
    Open(a + b);
    Build();
    ASSERT_EQ(slotsOf(9), (std::vector<int>{2, 3}));

    reopen(a);  // 9.0 does not answer
    EXPECT_EQ(slotsOf(8), (std::vector<int>{0, 1}));
    EXPECT_EQ(info_->Chan[2].Kind, 5);
    EXPECT_EQ(info_->Chan[3].Kind, 5);

    reopen(a + late);  // 10.0 comes up while 9.0 is still away
    EXPECT_EQ(slotsOf(10), (std::vector<int>{4, 5}));
    EXPECT_EQ(info_->Chan[2].Kind, 5);
    EXPECT_EQ(info_->Chan[3].Kind, 5);

    reopen(a + b + late);  // 9.0 is back, in its own slots
    EXPECT_EQ(slotsOf(8), (std::vector<int>{0, 1}));
    EXPECT_EQ(slotsOf(9), (std::vector<int>{2, 3}));
    EXPECT_EQ(slotsOf(10), (std::vector<int>{4, 5}));
}

// Two devices of one type whose serials share their low 16 bits (4465 and
// 70001 = 65536 + 4465) have channels of alike identity words: the table
// keeps them apart by the whole serial. Each keeps its slots, rings and
// generator as the table is built again; while the first does not answer the
// second stays on its own slots and the first's absent slots keep its names;
// and each comes back to its own.
TEST_F(ChannelTableTest, TwinsWhoseSerialsShareTheirLow16BitsKeepTheirOwnSlots) {
    info_->KeepChannels = 1;
    const auto twin = [](int number, int serial) {
        return "[Sim8." + std::to_string(number) + "]\nSerial=" + std::to_string(serial) +
               "\nRingWords=256\nChannels=2\nDacChannels=1\n";
    };
    const std::string high = twin(0, 70001), low = twin(1, 4465);
    // As the reader reopens: every device channel absent, its parameters
    // kept, until its device answers again.
    auto reopen = [&](const std::string& ini) {
        for (int s = 0; s < info_->QuantityChannelPhys; ++s) {
            info_->Chan[s].Kind = 5;
            KeepParam(ctx_, s, info_->Chan[s]);
        }
        CloseDevices(ctx_);
        Open(ini);
        Build();
    };
    // Each slot: the serial of the module it reads (or "absent"), the
    // channel and the channel's name.
    auto table = [&] {
        std::string text;
        for (int s = 0; s < info_->QuantityChannel; ++s) {
            const SrvChannel& c = info_->Chan[s];
            text += (c.Kind == 5 ? std::string("absent")
                                 : std::to_string(info_->Module[c.ModuleIndex].SerialNumber)) +
                    "/" + std::to_string(c.ChannelIndex) + " " + Name(c.Param) + "; ";
        }
        return text;
    };
    Open(high + low);
    Build();
    ASSERT_EQ(info_->QuantityChannel, 4);
    ASSERT_EQ(std::memcmp(info_->Chan[0].Guid, info_->Chan[2].Guid, 16), 0)
        << "the identity words are alike";
    for (int s = 0; s < 4; ++s) {
        platform::Utf8ToUtf16Field("ch" + std::to_string(s),
                                   info_->ChanParam[info_->Chan[s].Param].Name, 400);
        Ring(s, 0)[3] = static_cast<float>(s + 1);
    }
    const std::string atStart = "70001/0 ch0; 70001/1 ch1; 4465/0 ch2; 4465/1 ch3; ";
    ASSERT_EQ(table(), atStart);
    EXPECT_EQ(info_->QuantityGenerator, 2);

    // Built again (a change of the table): every slot keeps its ring, and
    // each DAC its own generator.
    Build();
    Build();
    EXPECT_EQ(table(), atStart);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(Ring(s, 0)[3], static_cast<float>(s + 1)) << "slot " << s;
    EXPECT_EQ(info_->Generator[0].ModuleIndex, 0);
    EXPECT_EQ(info_->Generator[1].ModuleIndex, 1);

    reopen(high);  // the second does not answer
    EXPECT_EQ(table(), "70001/0 ch0; 70001/1 ch1; absent/0 ch2; absent/1 ch3; ");
    EXPECT_EQ(Ring(0, 0)[3], 1.0f);

    reopen(high + low);  // back on its own slots
    EXPECT_EQ(table(), atStart);
    EXPECT_EQ(Ring(0, 0)[3], 1.0f);
    EXPECT_EQ(Ring(2, 0)[3], 3.0f);
    EXPECT_EQ(info_->Generator[0].ModuleIndex, 0);
    EXPECT_EQ(info_->Generator[1].ModuleIndex, 1);
}

// The first channel of device 0 of type 0 has the identity word 0 (below
// type 8 a device's serial is its number). While its device is absent it keeps
// its name like any other channel: when another device takes the records it
// had, and when a channel of another device absent later is kept beside it.
TEST_F(ChannelTableTest, AnAbsentChannelWhoseIdentityWordIs0KeepsItsName) {
    info_->KeepChannels = 1;
    const std::string zero = Sim(0, 0, "Channels=2"), other = Sim(8, 0, "Channels=2");
    // Each slot: the type and serial of the module it reads (or "absent"),
    // the channel and the channel's name.
    auto table = [&] {
        std::string text;
        for (int s = 0; s < info_->QuantityChannel; ++s) {
            const SrvChannel& c = info_->Chan[s];
            const SrvModule& m = info_->Module[c.ModuleIndex];
            text +=
                (c.Kind == 5 ? std::string("absent")
                             : std::to_string(m.typeADC) + ":" + std::to_string(m.SerialNumber)) +
                "/" + std::to_string(c.ChannelIndex) + " " + Name(c.Param) + "; ";
        }
        return text;
    };
    Open(zero + other);
    SyncDeviceConfig(ctx_);  // the list names them: Sig_1_* and Sig_2_*
    Build();
    ASSERT_EQ(GuidLastWord(info_->Chan[0].Guid), 0) << table();
    const std::string all = "0:0/0 Sig_1_1; 0:0/1 Sig_1_2; 8:2600/0 Sig_2_1; 8:2600/1 Sig_2_2; ";
    ASSERT_EQ(table(), all);

    const struct {
        const char* what;
        std::string ini;
        std::string table;
    } steps[] = {
        {"type 0 absent, its records taken by the other", other,
         "absent/0 Sig_1_1; absent/1 Sig_1_2; 8:2600/0 Sig_2_1; 8:2600/1 Sig_2_2; "},
        {"both absent, the other's channels kept beside", "",
         "absent/0 Sig_1_1; absent/1 Sig_1_2; absent/0 Sig_2_1; absent/1 Sig_2_2; "},
        {"both back", zero + other, all},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // As the reader reopens: every device channel absent, its parameters
        // kept, until its device answers again; the channels of the devices
        // that answer named from the list.
        for (int s = 0; s < info_->QuantityChannelPhys; ++s) {
            info_->Chan[s].Kind = 5;
            KeepParam(ctx_, s, info_->Chan[s]);
        }
        CloseDevices(ctx_);
        Open(step.ini);
        SyncDeviceConfig(ctx_);
        Build();
        EXPECT_EQ(table(), step.table);
    }
}

TEST_F(ChannelTableTest, RingsFollowTheirChannelsWhenTheTableChanges) {
    Open(Sim(8, 0, "Channels=2") + Sim(9, 0, "Channels=2"));
    Build();
    ASSERT_EQ(info_->QuantityChannel, 4);
    Ring(2, 0)[5] = 42.0f;  // module 9.0's first channel
    const std::int32_t area = info_->PhysChan[2].Base[0];

    // Module 8.0 goes away: 9.0's channels move up and take their rings along.
    CloseDevices(ctx_);
    Open(Sim(9, 0, "Channels=2"));
    Build();
    ASSERT_EQ(info_->QuantityChannel, 2);
    EXPECT_EQ(info_->PhysChan[0].Base[0], area);
    EXPECT_EQ(Ring(0, 0)[5], 42.0f);
    std::set<std::int32_t> bases;
    for (int s = 0; s < kRingSlots; ++s)
        bases.insert(info_->PhysChan[s].Base[0]);
    EXPECT_EQ(bases.size(), 400u);

    // Two client channels with one identity never share a ring.
    info_->Client[3].InUse = 1;
    info_->Client[3].Window = 99;
    for (int v = 0; v < 2; ++v) {
        info_->VirtChan[v].Owner = 99;
        info_->VirtChan[v].Kind = 2;
        info_->VirtChan[v].ChanId = 5;
    }
    Build();
    Build();  // now both were in the table under one identity
    ASSERT_EQ(info_->QuantityChannel, 4);
    EXPECT_NE(info_->PhysChan[2].Base[0], info_->PhysChan[3].Base[0]);
}

TEST_F(ChannelTableTest, ClientChannelsAreOrderedByProgram) {
    struct Client {
        int record;
        const char* program;
    };
    const Client clients[] = {{1, "tolvik"}, {2, "zeta"}, {3, "modbusvelkor"}, {4, "alpha"}};
    for (const Client& c : clients) {
        info_->Client[c.record].InUse = 1;
        info_->Client[c.record].Window = 100 + c.record;
        platform::Utf8ToUtf16Field(c.program, info_->Client[c.record].Program, 200);
    }
    struct Channel {
        int owner;
        int group;
        int order;
        int id;
    };
    const Channel channels[] = {{1, 0, 2, 10}, {1, 0, 1, 11}, {2, 1, 1, 20}, {2, 0, 5, 21},
                                {3, 0, 9, 30}, {3, 0, 3, 31}, {4, 0, 1, 40}, {7, 0, 1, 70}};
    for (std::size_t v = 0; v < std::size(channels); ++v) {
        SrvVirtChan& rec = info_->VirtChan[v];
        rec.Owner = 100 + channels[v].owner;
        rec.Group = channels[v].group;
        rec.Order = channels[v].order;
        rec.ChanId = channels[v].id;
        rec.Kind = 2;
    }
    Open("");
    Build();
    // Bus programs first, then the rest by name, group and order, viewers last;
    // the channel of a program that is not connected leaves.
    const std::vector<int> expected = {31, 30, 40, 21, 20, 11, 10};
    ASSERT_EQ(info_->QuantityChannelVirt, static_cast<int>(expected.size()));
    ASSERT_EQ(info_->QuantityChannel, static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(GuidLastWord(info_->Chan[i].Guid), expected[i]) << i;
        EXPECT_EQ(info_->VirtChan[i].ChanId, expected[i]);
        EXPECT_EQ(info_->VirtChan[i].Slot, static_cast<int>(i));
    }
    EXPECT_EQ(info_->VirtChan[expected.size()].Owner, 0);
}

TEST_F(ChannelTableTest, GeneratorMonitorTakesWhatWasPlayedAndSilencesOnlyThat) {
    Open(Sim(9, 0,
             "Channels=2\nFrequencies=1000\nDacChannels=1\nDacFrequencies=1000\n"
             "DacFrequency=1000\nDacResolution=0.001\nDacRingWords=256"));
    info_->KeepChannels = 1;
    info_->Generator[0].Enable = 1;
    info_->QuantityGenerator = 1;
    Build();
    ASSERT_EQ(info_->DacActive, 1);
    ASSERT_EQ(info_->QuantityChannel, 3);
    SrvChannel& gen = info_->Chan[2];
    ASSERT_EQ(gen.Kind, 1);
    EXPECT_EQ(gen.Ratio, 1);
    EXPECT_EQ(info_->Generator[0].Slot, 2);
    EXPECT_EQ(Name(gen.Param), ServerString(102) + " 3");
    ComputeChannelScales(ctx_);
    EXPECT_FLOAT_EQ(gen.Scale, 1.0f);  // 0.001 V per count over 0.001 V per unit

    StartAcquisition(ctx_, 0);
    std::int16_t* ring = ctx_.Dac[0].Ring;
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(ctx_.Dac[0].RingWords, 256);
    int changes = 0;
    std::int32_t written = 0;
    // Each serve: the monitor's position, what it took, and the ring after it.
    auto serve = [&](std::chrono::milliseconds wait) {
        for (int i = 0; i < 256; ++i)
            ring[i] = static_cast<std::int16_t>(1000 + i);
        const std::uint32_t from = info_->ModuleDAC[0].Info.PointerDAC;
        clock_.Advance(wait);
        ServeDacModule(ctx_, 0, &changes);
        ASSERT_EQ(changes, 0);
        const std::uint32_t to = info_->ModuleDAC[0].Info.PointerDAC;
        const int played = static_cast<int>((to + 256 - from) % 256);
        ASSERT_GT(played, 0);
        for (int i = 0; i < played; ++i)
            ASSERT_EQ(Ring(2, 0)[written + i], static_cast<float>(1000 + (from + i) % 256)) << i;
        written += played;
        EXPECT_EQ(info_->PhysChan[2].PointFile[0], written);
        // Played words are silenced; those not yet played are left alone.
        for (int i = 0; i < 256; ++i) {
            const bool wasPlayed = static_cast<int>((i + 256 - from) % 256) < played;
            ASSERT_EQ(ring[i], wasPlayed ? 0 : 1000 + i) << i << " from " << from << " to " << to;
        }
    };
    serve(50ms);
    serve(100ms);
    serve(100ms);  // across the ring's end
}

}  // namespace
}  // namespace velkor::dataserver
