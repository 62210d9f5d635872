// What the data server's acquisition works on: the shared block, the float
// rings of "MySharedData", the run flag and device-change counter its threads
// share, the process-local part of each module record, and the ways out of the
// acquisition (log lines, client notifications, closing the program) that the
// program supplies.
//
// Every field of the shared block can be written by a client process, so
// nothing read back from it is used as an index, position or size before it is
// checked (RingOf and the bounded counts below).
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velkor/controls/SrvInfo.h"
#include "velkor/dataserver/ModuleCalls.h"
#include "velkor/platform/file_settle.h"

namespace pugi {
class xml_document;
}

namespace velkor::dataserver {

class CWatchdogHook;

inline constexpr int kLevels = 5;
inline constexpr std::array<std::int32_t, kLevels> kLevelLength{200'000, 30'000, 10'000, 5'000,
                                                                5'000};
inline constexpr std::array<std::int32_t, kLevels> kLevelOffset{0, 200'000, 230'000, 240'000,
                                                                245'000};
inline constexpr std::int32_t kSlotFloats = 250'000;
inline constexpr int kRingSlots = kSrvMaxChannels;
inline constexpr std::size_t kSharedDataFloats = std::size_t{kSlotFloats} * kRingSlots;

// Log categories and codes of the data server.
inline constexpr int kCategoryInfo = 0;
inline constexpr int kCategoryFault = 1;
inline constexpr int kCategoryLimit = 3;
inline constexpr int kCategoryClock = 4;
inline constexpr std::uint32_t kCodeInfo = 0x000200D8;
inline constexpr std::uint32_t kCodeFault = 0xC002001C;
inline constexpr std::uint32_t kCodeTooManyChannels = 0x80020050;
inline constexpr std::uint32_t kCodeOverrun = 0x80020052;
inline constexpr std::uint32_t kCodeNoTimeReading = 0x80020058;

// What the acquisition asks of the program around it. Every member may be
// empty; the acquisition then does without.
struct ServerHooks {
    // A log line; called from any thread, the program relays it.
    std::function<void(int category, std::uint32_t code, const std::string& text)> Log;
    // The data-server control's Notify(kind, value) to every client.
    std::function<void(std::int32_t kind, std::int32_t value)> Notify;
    // Asks the program to close (posted, never waited for).
    std::function<void()> Close;
    // The same when no client program has been connected for the last
    // `idleSeconds`; where it is empty, Close is asked.
    std::function<void(double idleSeconds)> CloseWithoutClients;
    // A value of the path control.
    std::function<std::string(const std::string& key)> PathValue;
    // The data-server control's server time, seconds since 1970.
    std::function<double()> ServerTime;
    // The data-server control's PutGpsData(text, count) to every client.
    std::function<void(const std::string& text, std::int32_t count)> PutGpsData;
    // One client's posted request (see AttachServerParts).
    std::function<void(int client)> ServeClientRequest;
    // One step of recorded-file playback; nonzero asks the reader to rebuild
    // and restart acquisition.
    std::function<int()> PlaybackStep;
    // Opens the recorded files of FileFolder; returns the file channels.
    std::function<int()> OpenFileChannels;
    // The time-marker codec of a module of types 14 and 19: the samples of
    // its channels just written to level 0 of slots [firstSlot, endSlot),
    // `count` per channel, ending at each slot's new write position.
    std::function<void(int module, int firstSlot, int endSlot, int count)> Markers;
};

// A level ring of a slot, checked: the canonical place of that level inside
// one of the 400 slot areas, and its fixed length.
struct RingRef {
    float* Data = nullptr;
    std::int32_t Size = 0;
    int Area = -1;  // 0..399, the slot area the ring lies in
    explicit operator bool() const { return Data != nullptr; }
};

// The ring of `level` of PhysChan record `phys` inside `data` (`floats`
// long), checked against the only places the data server ever gives it.
RingRef CheckedRing(const SrvPhysChan& phys, int level, float* data, std::size_t floats);

// What was last read of a recorder's sensor (a device of type 12): the
// channel's parameters its settings name for the active group.
struct RecorderSensorKept {
    bool Read = false;  // the fields below hold a reading
    std::string Name;
    std::string Units;
    double Sense = 0;
    double Reference = 0;
    std::int32_t Preamplifier = 0;
    // Said once while another program holds the recorder's commands.
    bool HeldSaid = false;
};

// A device that this process opened, with the serial number it had.
struct OpenedDevice {
    std::int32_t Serial = 0;
    int Opens = 0;
};

// No device's channel: a slot, record or generator that the serial arrays of
// ServerContext name no device for.
inline constexpr std::int64_t kNoSerial = INT64_MIN;
inline constexpr int kKeptParams = 400;  // parameter records 400..799

struct ServerContext {
    ServerContext() {
        SlotSerial.fill(kNoSerial);
        KeptSerial.fill(kNoSerial);
        GeneratorSerial.fill(kNoSerial);
        ReserveWork(0);
    }

    SrvInfo* Info = nullptr;
    float* Data = nullptr;  // "MySharedData" as floats
    std::size_t DataFloats = 0;

    std::atomic<int> Run{0};            // cleared to stop every worker thread
    std::atomic<int> DeviceChanges{0};  // counted by the watchers, taken by the reader
    // Counts up when the reader starts to close and open the devices again and
    // when it is done (odd meanwhile): what the watchers see then is the
    // server's own doing, not a device coming or going.
    std::atomic<std::uint64_t> Reopens{0};
    std::int32_t Keep = 0;  // the keep-positions flag
    // Whether the channel table serves a playback's files rather than the
    // devices: the reader's own state, set as it enters and leaves a
    // playback. FileMode is the clients' request, which a client may change
    // at any moment, also while a playback is being left.
    bool FilesServed = false;
    std::string ListPath;  // "devices.cfg"
    std::string GeneratorText = "Generator";
    std::string MilliVoltText = "mV";
    ServerHooks Hooks;
    CWatchdogHook* Watchdog = nullptr;

    // The process-local half of each module record: its 16-bit ring as the
    // driver library mapped it for this process.
    struct ModuleLocal {
        std::int16_t* Ring = nullptr;
        std::int32_t RingWords = 0;
    };
    std::array<ModuleLocal, kSrvMaxModules> Adc{};
    std::array<ModuleLocal, kSrvMaxModules> Dac{};

    // Every (type, number) this process opened, however often; closing the
    // devices closes all of them. Shared with the USB finder.
    std::mutex OpenedMutex;
    std::map<std::pair<int, int>, OpenedDevice> Opened;

    // The whole serial of the device whose channel each slot holds, of the
    // channel each record of an absent channel's parameters (400..799) was
    // kept for, and of the DAC channel each generator is bound to (kNoSerial:
    // none). A channel's identity word holds only the low 16 bits of its
    // serial, which another device's serial may share (4465 and 70001 =
    // 65536 + 4465): slots, records and generators are matched by the word
    // and this serial together, never by the word alone. The server's own,
    // so no client can change it.
    std::array<std::int64_t, kSrvMaxChannels> SlotSerial{};
    std::array<std::int64_t, kKeptParams> KeptSerial{};
    std::array<std::int64_t, kSrvGenerators> GeneratorSerial{};

    // Slot areas known to hold zeros only (fresh memory, or zeroed and not
    // given to a channel since): zeroing them again is skipped.
    std::array<bool, kRingSlots> AreaClean{};

    // Devices that answered and are not served, by (type, number), with why
    // (said once each): one with the type and serial of a device served
    // already.
    std::map<std::pair<int, int>, std::string> NotServed;

    // "devices.cfg" as last looked at.
    struct FileWatch {
        bool Exists = false;  // a regular file
        std::int64_t ModifiedNs = 0;
        bool NotAFile = false;  // something else stands at the path
        platform::FileStamp Stamp;
    } ListWatch;
    // The last reading of "devices.cfg" that parsed: while the list does not
    // parse (being written, or damaged) the channels keep what it gave them.
    std::shared_ptr<const pugi::xml_document> ListGood;
    // The list did not parse when last read; it is called damaged once it
    // has stopped changing (JudgeDeviceList).
    bool ListUnparsed = false;
    platform::FileSettle ListSettle;
    platform::FileStamp ListJudged;  // the damaged list last said

    // What was said of "devices.cfg" while it stayed as it is (see ListLog).
    struct ListNotes {
        std::mutex Mutex;
        // The object at the path when the lines were said: kind, device,
        // inode, and for a regular file its size and write time; all zero
        // while there is none.
        std::array<std::int64_t, 6> Seen{};
        std::vector<std::string> Said;
    } ListNotesKept;

    // Calls that may wait on a module run aside (see ModuleCalls.h); the
    // client requests taken and not answered yet, one per client record.
    CModuleCalls ModuleCalls;
    std::array<RequestUnderWay, kSrvClients> Requests{};
    // What each recorder's sensor gave when last read, by type and serial.
    std::map<std::pair<int, std::int32_t>, RecorderSensorKept> RecorderSensors;

    // Runs `work`, which may wait on modules (their stop or start, settings
    // put to them, their closing and opening), so that the reader goes on
    // answering its clients meanwhile; the reader sets it while it runs.
    // Without it the work runs here.
    std::function<void(const std::function<void()>& work)> RunAside;
    void Aside(const std::function<void()>& work) {
        if (RunAside)
            RunAside(work);
        else
            work();
    }

    // Reader work memory, sized once for the largest ring.
    std::vector<std::int16_t> WorkWords;
    std::vector<float> WorkFloats;
    std::vector<std::int16_t> Channel16;
    std::vector<std::int32_t> Channel32;
    std::vector<float> ChannelFloats;

    // State kept across passes and runs of the reader.
    int Type12Polls = 0;
    bool TooManyLogged = false;
    float DemoPhaseA = 0;
    float DemoPhaseB = 0;
    int IdleCounter = 0;
    std::atomic<int> UsbPending{0};
    std::int64_t OverrunLoggedNs = -1;
    std::int64_t OverrunsUnlogged = 0;
    // Level-0 samples each slot received in the current pass.
    std::array<std::int64_t, kRingSlots> WrittenThisPass{};

    void Log(int category, std::uint32_t code, const std::string& text) const {
        if (Hooks.Log)
            Hooks.Log(category, code, text);
    }
    // A sink for the correction files' fault lines.
    std::function<void(const std::string&)> FaultLog() const {
        return [this](const std::string& text) { Log(kCategoryFault, kCodeFault, text); };
    }
    // A sink for the device list's fault lines. The list is read again at
    // every rebuild, so each line is said once for the file as it is, and
    // again only once the file has changed (written, replaced or removed): a
    // list that stays unusable does not fill the log.
    std::function<void(const std::string&)> ListLog();

    // The checked ring of `level` of PhysChan record `phys`; empty when its
    // base or length is not one the data server gives.
    RingRef RingOf(const SrvPhysChan& phys, int level) const;
    // Zeroes a ring unless its area is known to be clean.
    void ZeroRing(const RingRef& ring);
    // Marks the areas of slots 0 .. count-1 as written to from now on.
    void MarkAreasInUse(int count);
    // The channel table (or the switch between the devices and a playback)
    // is being changed: TableVersion odd until TableSettled, so that a
    // client reading meanwhile reads again.
    void TableChanging();
    void TableSettled();
    void NoteOpened(int type, int number, std::int32_t serial);
    void NoteClosed(int type, int number);
    bool IsOpened(int type, int number, std::int32_t* serial = nullptr);
    // Makes sure the work memory holds `words` raw words per module.
    void ReserveWork(std::size_t words);
};

// Bounded counts and positions of the shared block.
int Quantity(const std::int32_t& count, int max);
// `value` wrapped into [0, size).
std::int32_t Wrap(std::int64_t value, std::int32_t size);

}  // namespace velkor::dataserver
