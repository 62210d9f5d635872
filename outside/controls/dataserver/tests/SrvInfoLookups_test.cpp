/*
 * Checks the lookups over a zeroed SrvInfo: the identity word built for a module channel, the
 * searches for a stored identity, and the rate and count readers, each also with out-of-range
 * input.
 */
#include "velkor/controls/SrvInfoLookups.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace velkor {
namespace {

std::unique_ptr<SrvInfo> Block() {
    return std::make_unique<SrvInfo>();  // value-initialised: all zero
}

TEST(SrvInfoLookupsTest, IdentitiesCarrySerialTypeAndChannel) {
    auto info = Block();
    info->Module[2].SerialNumber = 4660;
    info->Module[2].typeADC = 14;
    info->ModuleDAC[1].SerialNumber = 4660;
    info->ModuleDAC[1].typeADC = 14;
    struct Case {
        int module, channel;
        bool dac;
        std::int32_t word;
    };
    // The word packs serial, type and channel: 4660 * 65536 + 14 * 256 + 5 = 305401349; a DAC
    // output puts 100 in the channel byte, and a module of -1 or 50 gives the word -1.
    for (const Case& c : std::vector<Case>{{2, 5, false, 4660 * 65536 + 14 * 256 + 5},
                                           {1, 0, true, 4660 * 65536 + 14 * 256 + 100},
                                           {-1, 0, false, -1},
                                           {50, 0, false, -1}}) {
        const SrvGuid g = ChannelIdentity(*info, c.module, c.channel, c.dac);
        EXPECT_EQ(GuidLastWord(g.Bytes), c.word) << c.module;
        // Only the last word carries the identity; the first 12 bytes stay zero.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(g.Bytes[i], 0);
    }
}

TEST(SrvInfoLookupsTest, AnIdentityOfMinusOneMatchesNothingEvenWhereItIsStored) {
    auto info = Block();
    const SrvGuid minusOne = MakeGuid(-1);
    std::memcpy(info->Chan[3].Guid, minusOne.Bytes, 16);
    std::memcpy(info->Generator[4].Guid, minusOne.Bytes, 16);
    EXPECT_EQ(SlotOfIdentity(*info, minusOne), -1);
    EXPECT_EQ(GeneratorOfIdentity(*info, minusOne), -1);

    const SrvGuid g = MakeGuid(777);
    std::memcpy(info->Chan[7].Guid, g.Bytes, 16);
    std::memcpy(info->Chan[9].Guid, g.Bytes, 16);
    std::memcpy(info->Generator[5].Guid, g.Bytes, 16);
    EXPECT_EQ(SlotOfIdentity(*info, g), 7);  // the first
    EXPECT_EQ(GeneratorOfIdentity(*info, g), 5);
    EXPECT_EQ(SlotOfIdentity(*info, MakeGuid(778)), -1);
}

TEST(SrvInfoLookupsTest, SlotRatesComeFromFileModuleOrSlot) {
    auto info = Block();
    info->Module[1].Info.FreqADC = 5000;
    info->Chan[0].ModuleIndex = 1;  // kind 0: the module's rate
    info->Chan[1].Kind = 1;
    info->Chan[1].Freq = 300;          // other kinds: their own
    info->Chan[2].Kind = 4;            // own rate of 0 reads 20000
    info->Chan[3].ModuleIndex = 9999;  // spoiled index: no module
    info->FileChan[0].Freq = 44;
    EXPECT_EQ(SlotRate(*info, 0), 5000);
    EXPECT_EQ(SlotRate(*info, 1), 300);
    EXPECT_EQ(SlotRate(*info, 2), 20000);
    EXPECT_EQ(SlotRate(*info, 3), 20000);
    // Slots -1 and 400 lie outside the channels and read the 20000 default.
    EXPECT_EQ(SlotRate(*info, -1), 20000);
    EXPECT_EQ(SlotRate(*info, 400), 20000);
    // With FileMode 2 the rate comes from FileChan instead: slot 0 reads 44, and slot 1 ignores
    // its own 300 because FileChan[1] is zero, so it reads 20000.
    info->FileMode = 2;
    EXPECT_EQ(SlotRate(*info, 0), 44);
    EXPECT_EQ(SlotRate(*info, 1), 20000);

    // Counts are clamped: 100000 channels read as 400 and -3 modules as 0.
    info->QuantityChannel = 100000;
    info->QuantityModule = -3;
    EXPECT_EQ(ChannelCount(*info), 400);
    EXPECT_EQ(ModuleCount(*info), 0);
}

}  // namespace
}  // namespace velkor
