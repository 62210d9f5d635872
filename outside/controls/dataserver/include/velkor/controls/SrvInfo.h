// SrvInfo: the data server's shared block. The data-server control owns the
// memory (POSIX shared memory, mode 0600, one per user); the data server fills
// it and every client program's control maps the same block. It is a binary
// format shared between processes: every offset is fixed and checked below.
//
// Fields that held window handles (ServerWindow, SrvClient::Window,
// SrvVirtChan::Owner) hold process ids. Fields that held addresses or file
// handles (SrvModule::Ring, File, GpsFile) keep their size and mean something
// only inside the data server's process. UTF-16 texts are char16_t arrays.
//
// Clients write into the block: every reader treats a client-writable field as
// untrusted input (indexes and sizes range-checked, texts bounded by their
// field width whether or not they hold a NUL).
#pragma once

#include <knet/AdcInfo.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The records, their bounds and the hand-over helpers are of the global
// namespace, like the format's own names.
inline constexpr int kSrvMaxModules = 50;
inline constexpr int kSrvMaxChannels = 400;
inline constexpr int kSrvChanParams = 1200;
inline constexpr int kSrvSlots = 800;
inline constexpr int kSrvGenerators = 100;
inline constexpr int kSrvClients = 200;
inline constexpr int kSrvVirtChans = 400;

// 16-byte time record: seconds since 1970 (UTC), milliseconds, bias, daylight flag.
struct SrvTime {
    std::int64_t Seconds;
    std::uint16_t Milliseconds;
    std::int16_t Bias;
    std::int16_t Daylight;
    std::uint8_t reserved14[2];
};
static_assert(sizeof(SrvTime) == 16);

struct SrvModule {
    knet::AdcInfo Info;
    std::int32_t typeADC;
    std::int32_t nDSP;
    std::int32_t SerialNumber;
    char NameDevice[200];
    std::int32_t ModifySeen;
    std::int32_t Ring;  // process-local; the pointer lives in the server's own table
    std::int32_t MarkerScan;
    std::uint8_t MarkerPending;
    std::uint8_t reserved2273[3];
    std::uint32_t MarkerTime;
    std::uint8_t MarkerStatus;
    std::uint8_t reserved2281[3];
    std::int32_t MarkerBit;
    std::int32_t MarkerStart;
    // 1 while the device refuses the settings of its entry in the device
    // list: the module runs on its own settings, and the list's writers keep
    // the entry as it is rather than write those over it.
    std::int32_t ListRefused;
};
static_assert(sizeof(SrvModule) == 2296);

struct SrvChanParam {
    double Sense;
    char16_t Units[200];
    double Amplify;
    std::int32_t Preamplifier;
    std::uint8_t reserved420[4];
    double Reference;
    char Text[100];
    std::uint8_t reserved532[4];
    double Shift;
    char16_t Name[400];
    std::uint8_t Guid[16];
};
static_assert(sizeof(SrvChanParam) == 1360);

struct SrvChannel {
    std::int32_t Param;
    std::int32_t ModuleIndex;
    std::int32_t ChannelIndex;
    std::int32_t Kind;
    double Freq;
    std::int32_t Ratio;
    std::uint8_t reserved28[4];
    double RatioFrac;
    double RatioRest;
    std::int32_t RatioPhase;
    std::uint8_t reserved52[4];
    double Level;
    double FullScale;
    float Offset;
    float Scale;
    std::uint8_t Guid[16];
    std::int32_t MarkerSeen;
    std::uint8_t reserved100[4];
};
static_assert(sizeof(SrvChannel) == 104);

struct SrvPhysChan {
    std::int32_t Base[5];
    std::int32_t PointFile[5];
    std::int32_t SizeBufFile[5];
    std::uint8_t reserved60[4];
    std::int64_t Total;
    std::int64_t TotalAtStart;
    std::int32_t Spare[2];
    std::int64_t StartSample;
    std::int32_t OldPointFile;
    std::int32_t Pending[5];
    std::int32_t ReadPos[5];
    std::int32_t ClientWritten;
    std::int32_t ClientFlag;
    std::uint8_t reserved148[12];
    std::int32_t ChanId;
    std::uint8_t reserved164[4];
};
static_assert(sizeof(SrvPhysChan) == 168);

struct SrvGenerator {
    std::int32_t Enable;
    std::int32_t Running;
    std::uint8_t reserved8[4];
    std::int32_t ModuleIndex;
    std::uint8_t reserved16[4];
    std::int32_t ChannelIndex;
    std::int32_t Slot;
    std::uint8_t Guid[16];
};
static_assert(sizeof(SrvGenerator) == 44);

// One entry of a client's notification queue: a Notify pair (kind 1 to 4 and
// its value) or one character of GPS data (kind kSrvEventGps).
struct SrvEvent {
    std::int32_t Kind;
    std::int32_t Value;
};
inline constexpr std::int32_t kSrvEventGps = 100;
inline constexpr int kSrvEventSlots = 64;

struct SrvClient {
    std::int32_t InUse;  // 0 free, 2 being claimed, 1 held
    std::int32_t NoFileSync;
    std::int32_t Window;  // process id of the client, 0 for a client without one
    std::int32_t FileAck;
    char16_t Program[200];
    std::int32_t Connect;
    // The rest of the reserved stretch of the Windows record layout carries the
    // client's liveness (process start time, so a reused process id is not taken
    // for the client) and its notification queue: the server advances EventHead,
    // the client EventTail; both count entries and wrap modulo kSrvEventSlots.
    std::uint32_t StartLo;
    std::uint32_t StartHi;
    std::uint32_t EventHead;
    std::uint32_t EventTail;
    std::uint32_t EventLost;
    SrvEvent Events[kSrvEventSlots];
    // What this client set on the server and holds: 1 while it keeps
    // acquisition paused (PauseRequest), and the number of the playback it
    // entered (PlaybackEpoch when it entered, 0 for none). The server ends
    // what a client holds once that client is gone.
    std::int32_t PauseHeld;
    std::uint32_t PlaybackHeld;
    std::uint8_t reserved960[1064];
    std::int32_t HeartbeatA;
    std::int32_t HeartbeatB;
    std::uint8_t reserved2032[12];
    std::int32_t ReqArg;
    std::int32_t ReqArg2;
    std::int32_t ReqResult;  // int32, or the bits of a float32 for frequency requests
    std::int32_t ReqStatus;
    std::int32_t ReqPending;
    std::int32_t ReqValid;
    std::int32_t ReqCode;
    std::int32_t ReqType;
    std::int32_t ReqDSP;
};
static_assert(sizeof(SrvClient) == 2080);

struct SrvFileChan {
    std::int32_t Open;
    std::uint8_t reserved4[4];
    double Duration;
    std::int32_t File;  // process-local
    float Gain;
    float AbsVolt;
    float Freq;
    float Sense;
    float Ampl;
    float Refer;
    float DC;
    float MaxLevel;
    char16_t Convert[200];
    char Text[200];
    std::int32_t HeaderRecords;
    std::int32_t Format;
    std::uint8_t reserved660[4];
    SrvTime Start;
    std::int32_t TypeAdc;
    std::int32_t Serial;
};
static_assert(sizeof(SrvFileChan) == 688);

struct SrvVirtChan {
    std::int32_t Owner;  // process id of the owning client, 0 = free
    std::int32_t Order;
    std::int32_t Slot;
    char16_t Units[200];
    char16_t Name[400];
    float Freq;
    float Reference;
    float FullScale;
    float Scale;
    std::uint8_t reserved1228[12];
    std::int32_t ChanId;
    std::uint8_t reserved1244[400];
    std::int32_t Kind;
    std::int32_t Group;
};
static_assert(sizeof(SrvVirtChan) == 1652);

struct SrvCorr {
    double Amplitude;
    double Offset;
};

struct SrvInfo {
    std::int32_t Alive;
    std::int32_t Demo;
    std::int32_t FileMode;
    std::int32_t FileCommand;
    std::int32_t FilePause;
    std::int32_t FileRealTime;
    std::int32_t KeepChannels;
    char FileFolder[404];
    double FilePosition;
    double FileTarget;
    std::int32_t FileBusy;
    std::int32_t ServerWindow;  // process id of the data server
    std::int32_t QuantityModule;
    std::uint8_t reserved460[4];
    SrvModule Module[kSrvMaxModules];
    std::int32_t QuantityModuleDAC;
    std::uint8_t reserved115268[4];
    SrvModule ModuleDAC[kSrvMaxModules];
    std::int32_t QuantityChannel;
    std::int32_t QuantityChannelPhys;
    std::int32_t QuantityChannelGen;
    std::int32_t QuantityChannelVirt;
    std::int32_t QuantityChannelFile;
    std::uint8_t reserved230092[4];
    SrvChanParam ChanParam[kSrvChanParams];
    SrvCorr CorrADC[kSrvMaxChannels];
    std::uint8_t reserved1868496[6400];  // the gap after CorrADC stays unused
    double CorrPRUS[kSrvMaxChannels];
    SrvChannel Chan[kSrvSlots];
    SrvPhysChan PhysChan[kSrvSlots];
    std::int32_t DacActive;
    std::int32_t GeneratorChanged;
    std::int32_t QuantityGenerator;
    SrvGenerator Generator[kSrvGenerators];
    SrvClient Client[kSrvClients];
    std::int32_t FileSteps[kSrvMaxChannels];
    std::int32_t FilePositioned[kSrvMaxChannels];
    std::uint8_t reserved2519308[4];
    SrvFileChan FileChan[kSrvMaxChannels];
    double Load;
    SrvVirtChan VirtChan[kSrvVirtChans];
    std::int32_t VirtChanged;
    std::int32_t ModuleWordA[400];
    std::int32_t ModuleWordB[kSrvMaxModules];
    std::int32_t ModuleWordC[kSrvMaxModules];
    std::int32_t ModuleWordD[kSrvMaxModules];
    // Reserved stretch of the Windows record layout: the block's identity and the
    // server's liveness.
    std::uint32_t Magic;
    std::uint32_t LayoutVersion;
    std::uint32_t ServerStartLo;
    std::uint32_t ServerStartHi;
    // The channel rings ("MySharedData") this server made: the object's file
    // system and inode, with RingsMade set last. A client maps only that
    // object, never one that a server before it left under the name.
    std::uint32_t RingsMade;
    std::uint32_t RingsDeviceLo;
    std::uint32_t RingsDeviceHi;
    std::uint32_t RingsInodeLo;
    std::uint32_t RingsInodeHi;
    // The playbacks: each EnterPlayback counts it up, so the latest one's
    // client holds its number (SrvClient::PlaybackHeld). The server writes the
    // file channels its last open found (-1 until one after entering), and 1
    // once the recording has given its last sample (0 again on open, seek
    // and continue).
    std::uint32_t PlaybackEpoch;
    std::int32_t PlaybackOpened;
    std::int32_t PlaybackEnded;
    // Counted up by the server's reader at every pass (and every look while
    // acquisition is paused): a client tells a server that runs from one that
    // is stopped or hung.
    std::uint32_t ReaderPasses;
    // Odd while the server changes its channel table or switches between the
    // devices and a playback, counted up once as it starts and once as it
    // is done: a client that read the same even value before and after a
    // reading read one state.
    std::uint32_t TableVersion;
    // 1 while the channel table serves a playback's files: the server's own
    // state, where FileMode is what clients ask for.
    std::int32_t PlaybackServed;
    std::uint8_t reserved3457584[360];
    SrvTime StartTimeFirst;
    SrvTime StartTime;
    std::int32_t GpsFile;  // process-local
    std::int32_t GpsPos;
    std::int32_t GpsLength;
    std::int32_t SyncMode;
    std::int32_t SyncDelay;
    std::int32_t SyncEnabled;
    std::int64_t SyncStartRequest;
    std::uint8_t reserved3458008[4];
    std::int32_t PauseRequest;
};

inline constexpr std::uint32_t kSrvMagic = 0x56535256;  // "VRSV"
inline constexpr std::uint32_t kSrvLayoutVersion = 1;

static_assert(sizeof(SrvInfo) == 3'458'016);
#define VELKOR_SRV_AT(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "::" #field)
VELKOR_SRV_AT(SrvInfo, KeepChannels, 24);
VELKOR_SRV_AT(SrvInfo, FileFolder, 28);
VELKOR_SRV_AT(SrvInfo, FilePosition, 432);
VELKOR_SRV_AT(SrvInfo, FileTarget, 440);
VELKOR_SRV_AT(SrvInfo, FileBusy, 448);
VELKOR_SRV_AT(SrvInfo, ServerWindow, 452);
VELKOR_SRV_AT(SrvInfo, QuantityModule, 456);
VELKOR_SRV_AT(SrvInfo, Module, 464);
VELKOR_SRV_AT(SrvInfo, QuantityModuleDAC, 115264);
VELKOR_SRV_AT(SrvInfo, ModuleDAC, 115272);
VELKOR_SRV_AT(SrvInfo, QuantityChannel, 230072);
VELKOR_SRV_AT(SrvInfo, QuantityChannelFile, 230088);
VELKOR_SRV_AT(SrvInfo, ChanParam, 230096);
VELKOR_SRV_AT(SrvInfo, CorrADC, 1862096);
VELKOR_SRV_AT(SrvInfo, CorrPRUS, 1874896);
VELKOR_SRV_AT(SrvInfo, Chan, 1878096);
VELKOR_SRV_AT(SrvInfo, PhysChan, 1961296);
VELKOR_SRV_AT(SrvInfo, DacActive, 2095696);
VELKOR_SRV_AT(SrvInfo, GeneratorChanged, 2095700);
VELKOR_SRV_AT(SrvInfo, QuantityGenerator, 2095704);
VELKOR_SRV_AT(SrvInfo, Generator, 2095708);
VELKOR_SRV_AT(SrvInfo, Client, 2100108);
VELKOR_SRV_AT(SrvInfo, FileSteps, 2516108);
VELKOR_SRV_AT(SrvInfo, FilePositioned, 2517708);
VELKOR_SRV_AT(SrvInfo, FileChan, 2519312);
VELKOR_SRV_AT(SrvInfo, Load, 2794512);
VELKOR_SRV_AT(SrvInfo, VirtChan, 2794520);
VELKOR_SRV_AT(SrvInfo, VirtChanged, 3455320);
VELKOR_SRV_AT(SrvInfo, ModuleWordA, 3455324);
VELKOR_SRV_AT(SrvInfo, ModuleWordB, 3456924);
VELKOR_SRV_AT(SrvInfo, ModuleWordC, 3457124);
VELKOR_SRV_AT(SrvInfo, ModuleWordD, 3457324);
VELKOR_SRV_AT(SrvInfo, Magic, 3457524);
VELKOR_SRV_AT(SrvInfo, RingsMade, 3457540);
VELKOR_SRV_AT(SrvInfo, PlaybackEpoch, 3457560);
VELKOR_SRV_AT(SrvInfo, PlaybackOpened, 3457564);
VELKOR_SRV_AT(SrvInfo, PlaybackEnded, 3457568);
VELKOR_SRV_AT(SrvInfo, ReaderPasses, 3457572);
VELKOR_SRV_AT(SrvInfo, TableVersion, 3457576);
VELKOR_SRV_AT(SrvInfo, PlaybackServed, 3457580);
VELKOR_SRV_AT(SrvInfo, StartTimeFirst, 3457944);
VELKOR_SRV_AT(SrvInfo, StartTime, 3457960);
VELKOR_SRV_AT(SrvInfo, GpsFile, 3457976);
VELKOR_SRV_AT(SrvInfo, GpsPos, 3457980);
VELKOR_SRV_AT(SrvInfo, GpsLength, 3457984);
VELKOR_SRV_AT(SrvInfo, SyncMode, 3457988);
VELKOR_SRV_AT(SrvInfo, SyncDelay, 3457992);
VELKOR_SRV_AT(SrvInfo, SyncEnabled, 3457996);
VELKOR_SRV_AT(SrvInfo, SyncStartRequest, 3458000);
VELKOR_SRV_AT(SrvInfo, PauseRequest, 3458012);

VELKOR_SRV_AT(SrvModule, typeADC, 2048);
VELKOR_SRV_AT(SrvModule, NameDevice, 2060);
VELKOR_SRV_AT(SrvModule, ModifySeen, 2260);
VELKOR_SRV_AT(SrvModule, Ring, 2264);
VELKOR_SRV_AT(SrvModule, MarkerScan, 2268);
VELKOR_SRV_AT(SrvModule, MarkerPending, 2272);
VELKOR_SRV_AT(SrvModule, MarkerTime, 2276);
VELKOR_SRV_AT(SrvModule, MarkerStatus, 2280);
VELKOR_SRV_AT(SrvModule, MarkerBit, 2284);
VELKOR_SRV_AT(SrvModule, MarkerStart, 2288);
VELKOR_SRV_AT(SrvModule, ListRefused, 2292);

VELKOR_SRV_AT(SrvChanParam, Units, 8);
VELKOR_SRV_AT(SrvChanParam, Amplify, 408);
VELKOR_SRV_AT(SrvChanParam, Preamplifier, 416);
VELKOR_SRV_AT(SrvChanParam, Reference, 424);
VELKOR_SRV_AT(SrvChanParam, Text, 432);
VELKOR_SRV_AT(SrvChanParam, Shift, 536);
VELKOR_SRV_AT(SrvChanParam, Name, 544);
VELKOR_SRV_AT(SrvChanParam, Guid, 1344);

VELKOR_SRV_AT(SrvChannel, Freq, 16);
VELKOR_SRV_AT(SrvChannel, Ratio, 24);
VELKOR_SRV_AT(SrvChannel, RatioFrac, 32);
VELKOR_SRV_AT(SrvChannel, RatioRest, 40);
VELKOR_SRV_AT(SrvChannel, RatioPhase, 48);
VELKOR_SRV_AT(SrvChannel, Level, 56);
VELKOR_SRV_AT(SrvChannel, FullScale, 64);
VELKOR_SRV_AT(SrvChannel, Offset, 72);
VELKOR_SRV_AT(SrvChannel, Scale, 76);
VELKOR_SRV_AT(SrvChannel, Guid, 80);
VELKOR_SRV_AT(SrvChannel, MarkerSeen, 96);

VELKOR_SRV_AT(SrvPhysChan, PointFile, 20);
VELKOR_SRV_AT(SrvPhysChan, SizeBufFile, 40);
VELKOR_SRV_AT(SrvPhysChan, Total, 64);
VELKOR_SRV_AT(SrvPhysChan, TotalAtStart, 72);
VELKOR_SRV_AT(SrvPhysChan, Spare, 80);
VELKOR_SRV_AT(SrvPhysChan, StartSample, 88);
VELKOR_SRV_AT(SrvPhysChan, OldPointFile, 96);
VELKOR_SRV_AT(SrvPhysChan, Pending, 100);
VELKOR_SRV_AT(SrvPhysChan, ReadPos, 120);
VELKOR_SRV_AT(SrvPhysChan, ClientWritten, 140);
VELKOR_SRV_AT(SrvPhysChan, ClientFlag, 144);
VELKOR_SRV_AT(SrvPhysChan, ChanId, 160);

VELKOR_SRV_AT(SrvGenerator, ModuleIndex, 12);
VELKOR_SRV_AT(SrvGenerator, ChannelIndex, 20);
VELKOR_SRV_AT(SrvGenerator, Slot, 24);
VELKOR_SRV_AT(SrvGenerator, Guid, 28);

VELKOR_SRV_AT(SrvClient, Window, 8);
VELKOR_SRV_AT(SrvClient, FileAck, 12);
VELKOR_SRV_AT(SrvClient, Program, 16);
VELKOR_SRV_AT(SrvClient, Connect, 416);
VELKOR_SRV_AT(SrvClient, StartLo, 420);
VELKOR_SRV_AT(SrvClient, PauseHeld, 952);
VELKOR_SRV_AT(SrvClient, PlaybackHeld, 956);
VELKOR_SRV_AT(SrvClient, HeartbeatA, 2024);
VELKOR_SRV_AT(SrvClient, HeartbeatB, 2028);
VELKOR_SRV_AT(SrvClient, ReqArg, 2044);
VELKOR_SRV_AT(SrvClient, ReqArg2, 2048);
VELKOR_SRV_AT(SrvClient, ReqResult, 2052);
VELKOR_SRV_AT(SrvClient, ReqStatus, 2056);
VELKOR_SRV_AT(SrvClient, ReqPending, 2060);
VELKOR_SRV_AT(SrvClient, ReqValid, 2064);
VELKOR_SRV_AT(SrvClient, ReqCode, 2068);
VELKOR_SRV_AT(SrvClient, ReqType, 2072);
VELKOR_SRV_AT(SrvClient, ReqDSP, 2076);

VELKOR_SRV_AT(SrvFileChan, Duration, 8);
VELKOR_SRV_AT(SrvFileChan, File, 16);
VELKOR_SRV_AT(SrvFileChan, Gain, 20);
VELKOR_SRV_AT(SrvFileChan, Freq, 28);
VELKOR_SRV_AT(SrvFileChan, MaxLevel, 48);
VELKOR_SRV_AT(SrvFileChan, Convert, 52);
VELKOR_SRV_AT(SrvFileChan, Text, 452);
VELKOR_SRV_AT(SrvFileChan, HeaderRecords, 652);
VELKOR_SRV_AT(SrvFileChan, Format, 656);
VELKOR_SRV_AT(SrvFileChan, Start, 664);
VELKOR_SRV_AT(SrvFileChan, TypeAdc, 680);
VELKOR_SRV_AT(SrvFileChan, Serial, 684);

VELKOR_SRV_AT(SrvVirtChan, Slot, 8);
VELKOR_SRV_AT(SrvVirtChan, Units, 12);
VELKOR_SRV_AT(SrvVirtChan, Name, 412);
VELKOR_SRV_AT(SrvVirtChan, Freq, 1212);
VELKOR_SRV_AT(SrvVirtChan, Scale, 1224);
VELKOR_SRV_AT(SrvVirtChan, ChanId, 1240);
VELKOR_SRV_AT(SrvVirtChan, Kind, 1644);
VELKOR_SRV_AT(SrvVirtChan, Group, 1648);
#undef VELKOR_SRV_AT

// Words that the server and the clients hand over are read and written through
// these, never as plain fields: the other side runs in another process.
inline std::int32_t SrvLoad(const std::int32_t& word,
                            std::memory_order order = std::memory_order_acquire) {
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(word)).load(order);
}
inline void SrvStore(std::int32_t& word, std::int32_t value,
                     std::memory_order order = std::memory_order_release) {
    std::atomic_ref<std::int32_t>(word).store(value, order);
}
inline std::uint32_t SrvLoad(const std::uint32_t& word,
                             std::memory_order order = std::memory_order_acquire) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(order);
}
inline void SrvStore(std::uint32_t& word, std::uint32_t value,
                     std::memory_order order = std::memory_order_release) {
    std::atomic_ref<std::uint32_t>(word).store(value, order);
}

// Orders the plain fields of a table change against the version word that
// brackets it, the way a sequence lock does across processes. GCC refuses
// std::atomic_thread_fence under ThreadSanitizer, which does not model fences;
// the builtin still orders the hardware there.
inline void SrvFence(std::memory_order order) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wtsan"
    __atomic_thread_fence(static_cast<int>(order));
#pragma GCC diagnostic pop
}
