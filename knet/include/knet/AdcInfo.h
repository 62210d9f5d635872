// AdcInfo: the 2048-byte device information block that the module drivers,
// KADC and the data server pass to one another (also inside pipe frames and
// shared memory). It is a binary format: little-endian, every offset fixed,
// unlisted bytes reserved and copied unchanged.
//
// Addresses on x86-64: the three 32-bit address fields BufferADC (768),
// BufferDAC (772) and Command (892) cannot hold a 64-bit pointer. They stay 0;
// the addresses live in the reserved tail instead, as 64-bit fields
// BufferADC64 (1520), BufferDAC64 (1528) and Command64 (1536). Every reader
// and writer of the block (drivers, KADC, data server) uses the tail fields.
// An address is meaningful only in the process that stored it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace knet {

// Mirrors the block byte for byte: members follow the block's order, and each reservedNNN array is
// named after the offset where it starts. Each one fills its gap so that every following field
// lands on its fixed offset under natural alignment. The static_asserts below pin the total size
// and the listed offsets, so a misplaced member breaks the build rather than the format. Family
// code fills the struct in Build and ApplyReply and reads it in MakeConfig. The E611 exports use
// Error, SizeCommand, the Param fields and Command64 as their request and reply area.
struct AdcInfo {
    std::uint16_t reserved0;
    std::uint16_t typeADC;  // 0 ADC, nonzero DAC (call)
    std::uint16_t EnableADC;
    std::uint16_t EnableDAC;
    std::uint16_t Features;
    std::uint16_t StartADC;
    // Bit n selects ADC channel n; TakeSettings refuses masks with bits at or above
    // QuantityChannelADC.
    std::uint32_t Channel;
    std::uint32_t HCPChannel;
    std::uint32_t ChannelAux;
    std::uint16_t QuantityChannelADCWork;
    std::uint16_t QuantityChannelDACWork;
    // Per-channel gain codes; the E611 quartz time call reuses entries 0 to 5 for its reply words.
    std::uint16_t KodAmplify[32];
    std::uint16_t TypeConnection;
    // Pads so the double array Amplify starts at 96, a multiple of 8.
    std::uint8_t reserved94[2];
    double Amplify[32];
    std::uint16_t PRUS[32];
    double AmplifyPRUS[32];
    std::uint16_t Atten[4];
    double AttenFactor[4];
    std::uint16_t EnaExtStart;
    std::uint16_t EnaExtFreq;
    std::uint16_t ModeAux1;
    std::uint16_t ModeAux2;
    // Its low byte is the mode written into configuration blocks; TakeSettings and MergeData treat
    // the high and low bytes separately.
    std::uint16_t ModaADC;
    std::uint16_t EnaExtStartDAC;
    std::uint16_t EnaExtFreqDAC;
    // Pads so FreqADC sits at 728.
    std::uint8_t reserved726[2];
    double FreqADC;
    double FreqADC2;
    double ExtOporFreq;
    // Held as 32 bits, but only the low 16 bits reach a configuration block.
    std::uint32_t Rate;
    // SamplesPerBlockADC × BlocksADC as the families compute it; e.g. 504 × 64 = 32256, the E622
    // default.
    std::uint32_t sizeInterrupt;
    std::uint32_t reserved760[2];
    std::uint32_t BufferADC;  // always 0 here: see BufferADC64
    std::uint32_t BufferDAC;  // always 0 here: see BufferDAC64
    std::uint32_t SizeBufferADC;
    std::uint32_t SizeBufferDAC;
    std::uint32_t Pointer;
    std::uint32_t PointerDAC;
    std::uint32_t reserved792;
    std::uint16_t BitsADC;
    std::uint16_t BitsDAC;
    std::uint16_t WordsADC;
    std::uint16_t WordsDAC;
    std::uint16_t ModeBits;
    std::uint8_t reserved806[2];
    double DigitalResolution;
    double DigitalResolutionDAC;
    double FreqADC3;
    std::uint16_t QuantityChannelADC;
    std::uint16_t QuantityChannelDAC;
    std::uint8_t reserved836[4];
    std::uint64_t Flag;
    // With the next three fields, filled by the E611 quartz time call: monotonic nanoseconds
    // before and after the exchange, their difference, and the rate 1000000000.
    std::uint64_t CurrentCounter;
    std::uint64_t CurrentCounter2;
    std::uint64_t CounterDelta;
    std::uint64_t CounterFrequency;
    // The E611 pass-through calls set this to 0 once info is known to be non-null.
    std::uint32_t Error;
    std::uint16_t Modify;
    std::uint8_t reserved886[2];
    std::uint32_t reserved888;
    std::uint32_t Command;  // always 0 here: see Command64
    // Works in and out: on entry it is the buffer capacity or request length, and on return it is
    // the reply's byte count (at most 504 for the E611 pass-through calls).
    std::uint32_t SizeCommand;
    std::uint32_t reserved900;
    // Selectors and arguments of the E611 pass-through calls; ApplyReply also fills Param1 to
    // Param3 from a reply.
    std::uint16_t Param1;
    std::uint16_t Param2;
    std::uint16_t Param3;
    std::uint16_t Param4;
    // E622 MakeConfig and TakeSettings branch on this value.
    std::uint16_t TypeDevice;
    std::uint16_t SyncWord;
    std::uint8_t Ident[24];
    std::uint32_t IdentExt;
    std::uint16_t IdentExt2;
    std::uint8_t IdentExt3;
    std::uint8_t reserved947;
    // E611 Build compares characters 3 to 5 of this to pick ModeBits.
    char Name[16];
    std::uint8_t reserved964[16];
    char VersionDriver[64];
    std::uint32_t sizeInterruptDAC;
    std::uint32_t StartDAC;
    std::uint32_t MaxSizeInterruptADC;
    std::uint32_t MaxSizeInterruptDAC;
    // Bit n selects DAC channel n; masks at or above 1 << QuantityChannelDAC are refused.
    std::uint32_t ChannelDAC;
    std::uint32_t ModeAux3;
    std::uint32_t ModeAux4;
    double FreqDAC;
    double FreqDAC2;
    double FreqDAC3;
    std::uint32_t RateDAC;
    std::uint32_t DigitalInput;
    std::uint32_t DigitalOutput;
    std::uint8_t reserved1108[4];
    std::uint32_t VersionInterface;
    std::uint32_t ChannelDiff;
    std::uint32_t DigitalOutEnable;
    // E611 clamps these to 2–504 for ADC and 2–512 for DAC.
    std::uint16_t SamplesPerBlockADC;
    std::uint16_t SamplesPerBlockDAC;
    std::uint16_t MaxSamplesPerBlockADC;
    std::uint16_t MaxSamplesPerBlockDAC;
    std::uint16_t BlocksADC;
    std::uint16_t BlocksDAC;
    std::uint16_t MaxBlocksADC;
    std::uint16_t MaxBlocksDAC;
    std::uint8_t reserved1140[16];
    std::uint16_t DescriptorVersion;
    std::uint8_t reserved1158[14];
    // Volts per count for each channel; entries at or beyond the channel count are 0.
    float ResolutionChannel[32];
    float ResolutionChannelDAC[4];
    // Clamped by TakeSettings: E611 to 128 up to MaxDeviceParam, and E622 types above 2 to 1024 up
    // to 0x80000.
    std::uint32_t DeviceParam;
    std::uint32_t MaxDeviceParam;
    std::uint8_t reserved1324[4];
    double FreqDAC4;
    std::uint8_t reserved1336[144];
    // A nonzero value in either word sets flag 0x20 in configuration blocks, and StartValue[0] is
    // also written there itself.
    std::uint32_t StartValue[2];
    // E622 replies store a signed 64-bit product here, with the low half in SyncState[2] and the
    // high half in SyncState[3].
    std::uint32_t SyncState[6];
    std::uint8_t SyncFlags[4];
    std::uint8_t reserved1516[4];
    std::uint64_t BufferADC64;  // address of the ADC ring in the calling process
    std::uint64_t BufferDAC64;  // address of the DAC ring in the calling process
    std::uint64_t Command64;    // address of the caller's command buffer
    // Brings the size to 1544 + 504 = 2048.
    std::uint8_t reserved1544[504];
};

// Any new field must take its bytes from a reserved array, or this check fails.
static_assert(sizeof(AdcInfo) == 2048);
// Each use compares one member's offset with the fixed one and names that member in the error.
#define KNET_ADCINFO_AT(field, offset) static_assert(offsetof(AdcInfo, field) == (offset), #field)
KNET_ADCINFO_AT(typeADC, 2);
KNET_ADCINFO_AT(EnableADC, 4);
KNET_ADCINFO_AT(Features, 8);
KNET_ADCINFO_AT(StartADC, 10);
KNET_ADCINFO_AT(Channel, 12);
KNET_ADCINFO_AT(HCPChannel, 16);
KNET_ADCINFO_AT(ChannelAux, 20);
KNET_ADCINFO_AT(QuantityChannelADCWork, 24);
KNET_ADCINFO_AT(QuantityChannelDACWork, 26);
KNET_ADCINFO_AT(KodAmplify, 28);
KNET_ADCINFO_AT(TypeConnection, 92);
KNET_ADCINFO_AT(Amplify, 96);
KNET_ADCINFO_AT(PRUS, 352);
KNET_ADCINFO_AT(AmplifyPRUS, 416);
KNET_ADCINFO_AT(Atten, 672);
KNET_ADCINFO_AT(AttenFactor, 680);
KNET_ADCINFO_AT(EnaExtStart, 712);
KNET_ADCINFO_AT(EnaExtFreq, 714);
KNET_ADCINFO_AT(ModeAux1, 716);
KNET_ADCINFO_AT(ModeAux2, 718);
KNET_ADCINFO_AT(ModaADC, 720);
KNET_ADCINFO_AT(EnaExtStartDAC, 722);
KNET_ADCINFO_AT(EnaExtFreqDAC, 724);
KNET_ADCINFO_AT(FreqADC, 728);
KNET_ADCINFO_AT(FreqADC2, 736);
KNET_ADCINFO_AT(ExtOporFreq, 744);
KNET_ADCINFO_AT(Rate, 752);
KNET_ADCINFO_AT(sizeInterrupt, 756);
KNET_ADCINFO_AT(reserved760, 760);
KNET_ADCINFO_AT(BufferADC, 768);
KNET_ADCINFO_AT(BufferDAC, 772);
KNET_ADCINFO_AT(SizeBufferADC, 776);
KNET_ADCINFO_AT(SizeBufferDAC, 780);
KNET_ADCINFO_AT(Pointer, 784);
KNET_ADCINFO_AT(PointerDAC, 788);
KNET_ADCINFO_AT(reserved792, 792);
KNET_ADCINFO_AT(BitsADC, 796);
KNET_ADCINFO_AT(BitsDAC, 798);
KNET_ADCINFO_AT(WordsADC, 800);
KNET_ADCINFO_AT(WordsDAC, 802);
KNET_ADCINFO_AT(ModeBits, 804);
KNET_ADCINFO_AT(DigitalResolution, 808);
KNET_ADCINFO_AT(DigitalResolutionDAC, 816);
KNET_ADCINFO_AT(FreqADC3, 824);
KNET_ADCINFO_AT(QuantityChannelADC, 832);
KNET_ADCINFO_AT(QuantityChannelDAC, 834);
KNET_ADCINFO_AT(Flag, 840);
KNET_ADCINFO_AT(CurrentCounter, 848);
KNET_ADCINFO_AT(CurrentCounter2, 856);
KNET_ADCINFO_AT(CounterDelta, 864);
KNET_ADCINFO_AT(CounterFrequency, 872);
KNET_ADCINFO_AT(Error, 880);
KNET_ADCINFO_AT(Modify, 884);
KNET_ADCINFO_AT(reserved888, 888);
KNET_ADCINFO_AT(Command, 892);
KNET_ADCINFO_AT(SizeCommand, 896);
KNET_ADCINFO_AT(reserved900, 900);
KNET_ADCINFO_AT(Param1, 904);
KNET_ADCINFO_AT(Param4, 910);
KNET_ADCINFO_AT(TypeDevice, 912);
KNET_ADCINFO_AT(SyncWord, 914);
KNET_ADCINFO_AT(Ident, 916);
KNET_ADCINFO_AT(IdentExt, 940);
KNET_ADCINFO_AT(IdentExt2, 944);
KNET_ADCINFO_AT(IdentExt3, 946);
KNET_ADCINFO_AT(reserved947, 947);
KNET_ADCINFO_AT(Name, 948);
KNET_ADCINFO_AT(VersionDriver, 980);
KNET_ADCINFO_AT(sizeInterruptDAC, 1044);
KNET_ADCINFO_AT(StartDAC, 1048);
KNET_ADCINFO_AT(MaxSizeInterruptADC, 1052);
KNET_ADCINFO_AT(MaxSizeInterruptDAC, 1056);
KNET_ADCINFO_AT(ChannelDAC, 1060);
KNET_ADCINFO_AT(ModeAux3, 1064);
KNET_ADCINFO_AT(ModeAux4, 1068);
KNET_ADCINFO_AT(FreqDAC, 1072);
KNET_ADCINFO_AT(FreqDAC2, 1080);
KNET_ADCINFO_AT(FreqDAC3, 1088);
KNET_ADCINFO_AT(RateDAC, 1096);
KNET_ADCINFO_AT(DigitalInput, 1100);
KNET_ADCINFO_AT(DigitalOutput, 1104);
KNET_ADCINFO_AT(VersionInterface, 1112);
KNET_ADCINFO_AT(ChannelDiff, 1116);
KNET_ADCINFO_AT(DigitalOutEnable, 1120);
KNET_ADCINFO_AT(SamplesPerBlockADC, 1124);
KNET_ADCINFO_AT(SamplesPerBlockDAC, 1126);
KNET_ADCINFO_AT(MaxSamplesPerBlockADC, 1128);
KNET_ADCINFO_AT(MaxSamplesPerBlockDAC, 1130);
KNET_ADCINFO_AT(BlocksADC, 1132);
KNET_ADCINFO_AT(BlocksDAC, 1134);
KNET_ADCINFO_AT(MaxBlocksADC, 1136);
KNET_ADCINFO_AT(MaxBlocksDAC, 1138);
KNET_ADCINFO_AT(DescriptorVersion, 1156);
KNET_ADCINFO_AT(ResolutionChannel, 1172);
KNET_ADCINFO_AT(ResolutionChannelDAC, 1300);
KNET_ADCINFO_AT(DeviceParam, 1316);
KNET_ADCINFO_AT(MaxDeviceParam, 1320);
KNET_ADCINFO_AT(FreqDAC4, 1328);
KNET_ADCINFO_AT(StartValue, 1480);
KNET_ADCINFO_AT(SyncState, 1488);
KNET_ADCINFO_AT(SyncFlags, 1512);
KNET_ADCINFO_AT(BufferADC64, 1520);
KNET_ADCINFO_AT(BufferDAC64, 1528);
KNET_ADCINFO_AT(Command64, 1536);
#undef KNET_ADCINFO_AT

// Connection kind of the Ethernet modules in TypeConnection.
inline constexpr std::uint16_t kTypeConnectionEthernet = 3;

}  // namespace knet
