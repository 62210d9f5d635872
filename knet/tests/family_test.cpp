// The family profiles: building AdcInfo from a module descriptor, replies,
// configuration requests, PutInfo and PutData.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "knet/core/family.h"
#include "knet/core/wire.h"

namespace knet {
namespace {

// A zero-filled 1024-byte module descriptor with 16-bit fields at fixed offsets: 14 carries the
// channel count, 304 the device type and 504 the descriptor version, which the later tests read
// back as TypeDevice and DescriptorVersion. The name is copied without a terminator and capped at
// 32 bytes, so a shorter name ends in the buffer's zeros. The tests also write features at offset
// 12.
struct Descriptor {
    std::uint8_t b[1024] = {};
    Descriptor(std::uint16_t type, std::uint16_t channels, const char* name = "MOD-X",
               std::uint16_t version = 2) {
        Put16(b, 8, 1);
        Put16(b, 10, 1);
        Put16(b, 14, channels);
        Put16(b, 16, 1);
        Put16(b, 304, type);
        Put16(b, 504, version);
        Put16(b, 192, 480);
        Put16(b, 194, 500);
        std::memcpy(b + 268, name, std::min<std::size_t>(std::strlen(name), 32));
    }
};

// Applies the descriptor as a reply before building from it, matching the order a module's first
// answer takes. `start` is a copy, so each call begins fresh; a non-zero build result only records
// a failure and still returns the block.
AdcInfo Built(const Family& f, const Descriptor& d, AdcInfo start = {}) {
    f.applyReply(start, d.b);
    EXPECT_EQ(f.buildFromDescriptor(start, d.b), 0);
    return start;
}

// Device type 19 is used for E611 and 3 for E622, since those pass the type check. E611 caps the
// count at 32 and treats 0 as 32, while E622 caps it at 8. The mask is one bit per counted
// channel; for example, 5 channels give 0x1F.
TEST(Profile, ChannelCountsAndMasks) {
    const struct {
        const Family* f;
        std::uint16_t channels;
        std::uint16_t quantity;
        std::uint32_t mask;
    } cases[] = {
        {&kFamilyE611, 40, 32, 0xFFFFFFFF}, {&kFamilyE611, 5, 5, 0x1F},
        {&kFamilyE611, 0, 32, 0xFFFFFFFF},  {&kFamilyE622, 8, 8, 0xFF},
        {&kFamilyE622, 9, 8, 0xFF},         {&kFamilyE622, 4, 4, 0xF},
    };
    for (const auto& c : cases) {
        const AdcInfo i = Built(*c.f, Descriptor(c.f == &kFamilyE611 ? 19 : 3, c.channels));
        EXPECT_EQ(i.QuantityChannelADC, c.quantity) << c.f->code << " " << c.channels;
        EXPECT_EQ(i.Channel, c.mask);
        EXPECT_EQ(i.QuantityChannelADCWork, c.quantity);
        EXPECT_EQ(i.TypeConnection, 3);
        EXPECT_EQ(i.Error, 0u);
        EXPECT_STREQ(i.VersionDriver, c.f->versionText);
    }
}

// E611 accepts type 19 and returns 14 for types 7 and 3. E622 accepts types 0 and 4 and returns 14
// for 5, but for 20 and 19 it returns the type itself.
TEST(Profile, ForeignDeviceTypes) {
    const struct {
        const Family* f;
        std::uint16_t type;
        int result;
    } cases[] = {
        {&kFamilyE611, 19, 0},  {&kFamilyE611, 7, 14},  {&kFamilyE611, 3, 14},
        {&kFamilyE622, 0, 0},   {&kFamilyE622, 4, 0},   {&kFamilyE622, 5, 14},
        {&kFamilyE622, 20, 20}, {&kFamilyE622, 19, 19},
    };
    for (const auto& c : cases) {
        AdcInfo i{};
        EXPECT_EQ(c.f->buildFromDescriptor(i, Descriptor(c.type, 8).b), c.result)
            << c.f->code << " " << c.type;
    }
}

// E611 takes the descriptor name only when the version is at least 2 and the name is 2 to 15
// characters long; otherwise it uses the default. E622 with an empty name builds a default from
// ModaADC, Features and the channel count. ModeBits becomes 14 instead of 8 only for the name
// "KivM45-1".
TEST(Profile, NamesFromTheDescriptorOrTheDefault) {
    const struct {
        const Family* f;
        const char* name;
        std::uint16_t version;
        std::uint16_t channels;
        std::uint16_t modeBefore;
        std::uint16_t features;
        const char* expected;
        std::uint16_t modeBits;
    } cases[] = {
        {&kFamilyE611, "ABC", 2, 8, 0, 0, "ABC", 8},
        {&kFamilyE611, "KivM45-1", 2, 8, 0, 0, "KivM45-1", 14},
        {&kFamilyE611, "ABC", 1, 8, 0, 0, "KivM26", 8},
        {&kFamilyE611, "A", 2, 8, 0, 0, "KivM26", 8},
        {&kFamilyE611, "0123456789ABCDEF", 2, 8, 0, 0, "KivM26", 8},
        {&kFamilyE611, "0123456789ABCDE", 2, 8, 0, 0, "0123456789ABCDE", 8},
        {&kFamilyE622, "", 2, 8, 0, 0, "Q29U8", 8},
        {&kFamilyE622, "", 2, 8, 2, 2, "Q22U8", 8},
        {&kFamilyE622, "", 2, 8, 2, 0, "Q22T8", 8},
        {&kFamilyE622, "", 2, 4, 2, 0, "Q22T4", 8},
        {&kFamilyE622, "", 2, 4, 0, 0, "Q29U4", 8},
    };
    for (const auto& c : cases) {
        Descriptor d(c.f == &kFamilyE611 ? 19 : 3, c.channels, c.name, c.version);
        // Features go both into the descriptor and into the block passed in, so both places agree
        // for the E622 default name.
        Put16(d.b, 12, c.features);
        AdcInfo before{};
        before.QuantityChannelADC = c.channels;
        before.ModaADC = c.modeBefore;
        before.Features = c.features;
        ASSERT_EQ(c.f->buildFromDescriptor(before, d.b), 0);
        EXPECT_STREQ(before.Name, c.expected) << c.f->code << " '" << c.name << "'";
        // Even a 16-character descriptor name must leave Name terminated at index 15.
        EXPECT_EQ(before.Name[15], '\0');
        EXPECT_EQ(before.ModeBits, c.modeBits) << c.name;
    }
}

// On the wire, channel i maps to bit 2i+1. Mask 0x5 (channels 0 and 2) goes out as 0x22 (bits 1
// and 5). Reply bits 0x82 (bits 1 and 7) read back as channels 0 and 3, which is mask 0x9 with two
// working channels.
TEST(Profile, FourChannelE622MasksOnTheWire) {
    AdcInfo i = Built(kFamilyE622, Descriptor(3, 4));
    i.Channel = 0x5;
    std::uint8_t req[1024];
    kFamilyE622.makeConfig(i, 1, 0, req);
    EXPECT_EQ(Get32(req, 20), 0x22u);
    EXPECT_EQ(Get16(req, 0), 18);
    EXPECT_EQ(Get16(req, 4), 1);
    Descriptor reply(3, 4);
    Put32(reply.b, 20, 0x82);
    kFamilyE622.applyReply(i, reply.b);
    EXPECT_EQ(i.Channel, 0x9u);
    EXPECT_EQ(i.QuantityChannelADCWork, 2);
}

// The three set fields and the StartValue must combine into the flag word 0x39 at offset 184, and
// StartValue[0] must land at offset 72.
TEST(Profile, E611RequestFlags) {
    AdcInfo i = Built(kFamilyE611, Descriptor(19, 8));
    i.EnaExtStart = 1;
    i.EnaExtFreqDAC = 1;
    i.ModeAux4 = 0;
    i.StartValue[0] = 7;
    std::uint8_t req[1024];
    kFamilyE611.makeConfig(i, 0, 0, req);
    EXPECT_EQ(Get16(req, 184), 0x1 | 0x8 | 0x10 | 0x20);
    EXPECT_EQ(Get32(req, 72), 7u);
}

// A refused call (result 3 for ADC channels or ICP beyond the module, 4 for a DAC channel beyond
// it) must leave the device block byte-for-byte unchanged. Accepted values are clamped instead:
// for example, E611 caps DAC blocks 5 to 2 and raises DeviceParam 5 to 128.
TEST(Profile, PutInfoChecksAndClamps) {
    const struct {
        const char* what;
        const Family* f;
        std::uint16_t type;
        void (*edit)(AdcInfo&);
        int result;
        bool (*check)(const AdcInfo&);
    } cases[] = {
        {"E611 DAC blocks capped", &kFamilyE611, 19, [](AdcInfo& c) { c.BlocksDAC = 5; }, 0,
         [](const AdcInfo& d) { return d.BlocksDAC == 2; }},
        {"E611 zero blocks", &kFamilyE611, 19, [](AdcInfo& c) { c.BlocksADC = 0; }, 0,
         [](const AdcInfo& d) { return d.BlocksADC == 1; }},
        {"E611 device param floor", &kFamilyE611, 19, [](AdcInfo& c) { c.DeviceParam = 5; }, 0,
         [](const AdcInfo& d) { return d.DeviceParam == 128; }},
        {"E622 device param floor", &kFamilyE622, 3, [](AdcInfo& c) { c.DeviceParam = 500; }, 0,
         [](const AdcInfo& d) { return d.DeviceParam == 1024; }},
        {"E622 type 1 keeps device param", &kFamilyE622, 1, [](AdcInfo& c) { c.DeviceParam = 500; },
         0, [](const AdcInfo& d) { return d.DeviceParam == 0x4000; }},
        {"E611 channel beyond the module", &kFamilyE611, 19, [](AdcInfo& c) { c.Channel = 0x100; },
         3, nullptr},
        {"E622 HCP beyond the module", &kFamilyE622, 3, [](AdcInfo& c) { c.HCPChannel = 0x100; }, 3,
         nullptr},
        {"DAC channel beyond the module", &kFamilyE611, 19, [](AdcInfo& c) { c.ChannelDAC = 2; }, 4,
         nullptr},
        {"E611 spb clamped", &kFamilyE611, 19, [](AdcInfo& c) { c.SamplesPerBlockADC = 9999; }, 0,
         [](const AdcInfo& d) { return d.SamplesPerBlockADC == 504; }},
    };
    for (const auto& c : cases) {
        AdcInfo dev = Built(*c.f, Descriptor(c.type, 8));
        // The caller starts as a copy of the device with fixed samples per block, so each case
        // differs from the device only by its own edit.
        AdcInfo caller = dev;
        caller.SamplesPerBlockADC = 480;
        caller.SamplesPerBlockDAC = 500;
        c.edit(caller);
        const AdcInfo before = dev;
        EXPECT_EQ(c.f->takeSettings(dev, caller), c.result) << c.what;
        if (c.check != nullptr)
            EXPECT_TRUE(c.check(dev)) << c.what;
        else
            EXPECT_EQ(std::memcmp(&dev, &before, sizeof dev), 0) << c.what << ": nothing taken";
    }
}

// The 0x5A fill sets every caller field to a non-zero value. This shows which fields mergeData
// keeps from the module (counts, connection type, ring size, version text), which it zeroes
// (addresses, Error), and which it takes from the caller, such as Rate.
TEST(Profile, PutDataKeepsTheModuleRowsAndDropsAddresses) {
    for (const Family* f : {&kFamilyE611, &kFamilyE622}) {
        AdcInfo dev = Built(*f, Descriptor(f == &kFamilyE611 ? 19 : 3, 8));
        AdcInfo caller{};
        std::memset(&caller, 0x5A, sizeof caller);
        caller.BufferADC64 = 0x7FFF12345678;
        caller.Command64 = 0x7FFF00000000;
        f->mergeData(dev, caller);
        EXPECT_EQ(dev.QuantityChannelADC, 8) << f->code;
        EXPECT_EQ(dev.TypeConnection, 3);
        EXPECT_EQ(dev.MaxBlocksADC, 64);
        EXPECT_EQ(dev.BufferADC64, 0u);
        EXPECT_EQ(dev.Command64, 0u);
        EXPECT_EQ(dev.Error, 0u);
        EXPECT_EQ(dev.SizeBufferADC, f->adcRing);
        EXPECT_STREQ(dev.VersionDriver, f->versionText);
        EXPECT_EQ(dev.Rate, 0x5A5A5A5Au);  // a setting: taken
    }
}

// A PutData block is checked against the module before anything of it is
// taken: the ADC rows give 3, the DAC rows 4; a block read from the device
// passes as it is, and so does one with its settings changed consistently.
TEST(Profile, PutDataBlocksTheModuleCannotTakeAreRefused) {
    for (const Family* f : {&kFamilyE611, &kFamilyE622}) {
        const AdcInfo dev = Built(*f, Descriptor(f == &kFamilyE611 ? 19 : 3, 8));
        struct Case {
            const char* what;
            void (*change)(AdcInfo&);
            int result;
        };
        const Case cases[] = {
            {"as read", [](AdcInfo&) {}, 0},
            {"two channels",
             [](AdcInfo& b) {
                 b.Channel = 0x81;
                 // The working count must equal the number of bits in the mask: 0x81 has two.
                 b.QuantityChannelADCWork = 2;
             },
             0},
            {"zeroed", [](AdcInfo& b) { b = AdcInfo{}; }, 3},
            {"no channel",
             [](AdcInfo& b) {
                 b.Channel = 0;
                 b.QuantityChannelADCWork = 0;
             },
             3},
            {"a ninth channel",
             [](AdcInfo& b) {
                 b.Channel = 0x100;
                 b.QuantityChannelADCWork = 1;
             },
             3},
            {"ICP on a ninth channel", [](AdcInfo& b) { b.HCPChannel = 0x100; }, 3},
            {"count beside the mask", [](AdcInfo& b) { b.QuantityChannelADCWork = 3; }, 3},
            {"no ADC blocks", [](AdcInfo& b) { b.BlocksADC = 0; }, 3},
            {"65 ADC blocks", [](AdcInfo& b) { b.BlocksADC = 65; }, 3},
            {"mode locked", [](AdcInfo& b) { b.ModaADC |= 0x100; }, 3},
            {"a second DAC channel",
             [](AdcInfo& b) {
                 b.ChannelDAC = 2;
                 b.QuantityChannelDACWork = 1;
             },
             4},
            {"DAC count beside the mask", [](AdcInfo& b) { b.QuantityChannelDACWork = 0; }, 4},
            {"no DAC blocks", [](AdcInfo& b) { b.BlocksDAC = 0; }, 4},
            {"more DAC blocks than the family takes",
             [](AdcInfo& b) { b.BlocksDAC = static_cast<std::uint16_t>(b.BlocksDAC + 64); }, 4},
        };
        for (const Case& c : cases) {
            AdcInfo block = dev;
            // The family's DAC block count is set first so the unchanged block ("as read") passes,
            // and each case differs from a valid block by its change alone.
            block.BlocksDAC = f->dacBlocks;
            c.change(block);
            const BlockCheck check = CheckDataBlock(dev, block, *f);
            EXPECT_EQ(check.result, c.result) << f->code << ": " << c.what;
            // A reason text must come with every refusal and be empty on success.
            EXPECT_EQ(std::string(check.why).empty(), c.result == 0) << c.what;
        }
    }
}

// The factor is Atten/65536 when feature value 4 is set: version 3 gives 0xFFFF, or 0.99998474,
// and version 2 gives 0xFF00, or 0.99609375. Without that feature the factor is exactly 1.0 even
// though Atten is 0xFFFF.
TEST(Profile, E622AttenuatorDefaults) {
    const struct {
        std::uint16_t features, version;
        std::uint16_t atten;
        double factor;
    } cases[] = {
        {0, 2, 0xFFFF, 1.0},
        {4, 3, 0xFFFF, 0.9999847412109375},
        {4, 2, 0xFF00, 0.99609375},
    };
    for (const auto& c : cases) {
        Descriptor d(3, 8, "Q", c.version);
        Put16(d.b, 12, c.features);
        AdcInfo i{};
        ASSERT_EQ(kFamilyE622.buildFromDescriptor(i, d.b), 0);
        EXPECT_EQ(i.Atten[0], c.atten);
        EXPECT_EQ(i.AttenFactor[0], c.factor);
    }
}

TEST(Profile, LaterRepliesRefreshTheIdentityAndResolutions) {
    for (const Family* f : {&kFamilyE611, &kFamilyE622}) {
        const std::uint16_t type = f == &kFamilyE611 ? 19 : 3;
        AdcInfo i = Built(*f, Descriptor(type, 8, "MOD-X", 2));
        // A keep-alive reply of a module that was updated meanwhile.
        Descriptor later(type, 8, "MOD-X", 5);
        std::memcpy(later.b + 236, "IDENT-LATER", 11);
        Put32(later.b, 260, 0x11223344);
        Put16(later.b, 264, 0x5566);
        later.b[266] = 0x77;
        Put16(later.b, 300, 0x0402);
        PutF32(later.b, 320, 0.5f);
        PutF32(later.b, 328, 0.25f);
        PutF32(later.b, 336 + 4, 0.5f);  // channel 1
        f->applyReply(i, later.b);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(i.Ident), 11), "IDENT-LATER")
            << f->code;
        EXPECT_EQ(i.IdentExt, 0x11223344u) << f->code;
        EXPECT_EQ(i.IdentExt2, 0x5566u) << f->code;
        EXPECT_EQ(i.IdentExt3, 0x77u) << f->code;
        EXPECT_EQ(i.Param4, 0x0402u) << f->code;
        EXPECT_EQ(i.TypeDevice, type) << f->code;
        EXPECT_EQ(i.DescriptorVersion, 5u) << f->code;
        EXPECT_EQ(i.DigitalResolution, 0.5) << f->code;
        EXPECT_EQ(i.DigitalResolutionDAC, 0.25) << f->code;
        EXPECT_EQ(i.ResolutionChannel[1], 0.5f) << f->code;
    }
}

// Types 1 and 2 set DeviceParam equal to their maximum. Types 3 and 4 use 100000 with maximum
// 0x80000. Type 0 uses 100000 and leaves the preset maximum unchanged.
TEST(Profile, E622DeviceParamByType) {
    const struct {
        std::uint16_t type;
        std::uint32_t param, max;
    } cases[] = {
        {0, 100000, 0x1234},  // no maximum named for type 0: the block's stays
        {1, 0x4000, 0x4000}, {2, 0x40000, 0x40000}, {3, 100000, 0x80000}, {4, 100000, 0x80000},
    };
    for (const auto& c : cases) {
        AdcInfo i{};
        i.MaxDeviceParam = 0x1234;
        ASSERT_EQ(kFamilyE622.buildFromDescriptor(i, Descriptor(c.type, 8).b), 0);
        EXPECT_EQ(i.DeviceParam, c.param) << c.type;
        EXPECT_EQ(i.MaxDeviceParam, c.max) << c.type;
    }
}

}  // namespace
}  // namespace knet
