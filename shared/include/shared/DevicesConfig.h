// The device list "devices.cfg", as every program of the suite reads and writes
// it: per device the settings it reported when the list was saved, and per
// channel its name, units and calibration. The data server reads entries and
// writes those of devices that have none; the device manager writes the
// entries of the devices it sees. Both go through this one codec, so the lock,
// the element names, the number formats and the rule for a list that does not
// parse are the same for both.
#pragma once

#include <knet/AdcInfo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace velkor::platform {
struct FileStamp;
}

namespace velkor::devlist {

// Where the list's readers and writers report what they could not read.
using ListLog = std::function<void(const std::string& text)>;

// Why a writer wrote nothing, for a caller that words it in its own language
// (the log's lines are English).
// BeingWritten: the list does not parse and kept changing while the writer
// waited for it to stop (another program is writing it); DoesNotParse: it
// does not parse, and had stopped changing (it is damaged) or the writer
// leaves such a list alone.
enum class ListFailure {
    None,
    Locked,
    CannotRead,
    NotAFile,
    CannotKeepAside,
    NotWritten,
    BeingWritten,
    DoesNotParse,
};
struct ListProblem {
    ListFailure what = ListFailure::None;
    std::string detail;  // the system's reason, where it gave one
    std::string parse;   // why the list does not parse
    int error = 0;       // the errno behind `detail`, for a caller's own words
    // Where a copy of a damaged list was kept (DoesNotParse); empty when
    // none could be.
    std::string keptAs{};
};

// The list's largest sane size; a larger file is not read.
constexpr std::int64_t kMaxListBytes = 16 << 20;

// The advisory lock that every program of the suite takes on "devices.cfg"
// (an flock on "devices.cfg.lock" beside it): shared to read the list,
// exclusive to read, change and replace it. Waits at most `limitMs`.
class CListFileLock {
public:
    CListFileLock(const std::string& listPath, bool exclusive, int limitMs = 3000);
    ~CListFileLock();
    CListFileLock(const CListFileLock&) = delete;
    CListFileLock& operator=(const CListFileLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    // Why the lock file could not be opened (its folder is gone, say); 0 when
    // it was, and only another program's lock kept it.
    int OpenError() const { return openError_; }

private:
    int fd_ = -1;
    int openError_ = 0;
};

// Loads the list into `doc`. A file that is there but too large or does not
// parse is Unreadable and left as it is: another program may be writing it.
// Only a writer keeps a copy of such a list aside, once it has stopped
// changing (see UpdateDeviceList). One that is not a regular file is reported through `log`
// and left alone. Log lines start with `program`.
enum class ListLoad { Loaded, Missing, Unreadable, KeptAside, NotAFile };
ListLoad LoadDeviceList(const std::string& path, pugi::xml_document& doc, const ListLog& log,
                        std::string_view program);

// Why the list at `path` does not parse ("… at byte N", or its size when it
// is larger than kMaxListBytes), from what was read of it; empty when it
// parses.
std::string WhyListDoesNotParse(const std::string& bytes, std::int64_t size);

// The name a list that does not parse is kept aside under, beside the file a
// link names: "<list>.unreadable-<UTC time>", "-2" ... when that is taken.
std::string ListAsideSuffix();

// A value of the list as an integer: leading blanks, an optional '-', a "0x"
// prefix for hexadecimal, else decimal; nothing may follow.
bool ParseListInteger(const char* text, std::int64_t* value);
// A Device's `type` or `serial` as the list's readers match them: leading
// blanks, an optional sign, a "0x" prefix for hexadecimal, else decimal;
// whatever follows the digits is not looked at ("26 " is 26). A text
// without a digit, or a number beyond 64 bits, is none.
bool ParseListIdentity(const char* text, std::int64_t* value);
// A double in the list: blanks around it allowed, nothing else.
bool ParseListDouble(const char* text, double* value);
// The shortest text that reads back as the same double; "nan", "inf" with
// '-' when negative.
std::string FormatListDouble(double value);
// A value its writer holds as a float: a double that is a float exactly is
// written as the shortest text of that float, any other as FormatListDouble
// writes it.
std::string FormatListFloat(double value);
// A sampling frequency as a message gives it: up to 9 significant digits
// ("100000", "2500.5").
std::string RateText(double hz);
// Codes joined by "," without blanks.
std::string FormatListCodes(const std::uint16_t* codes, int count);

// The document's first element (the root `Config`), or none.
pugi::xml_node ListRoot(const pugi::xml_document& doc);
// The first Device under `root` whose serial and type read as these integers.
pugi::xml_node FindDeviceEntry(pugi::xml_node root, std::int32_t type, std::int32_t serial);

// What a writer puts into one Device element: the device's settings block as
// the driver library reports it, with the two values that are not in it, and
// how many codes of each list this writer keeps.
struct DeviceEntry {
    std::string Name;
    std::int32_t Type = 0;
    std::int32_t Serial = 0;
    const knet::AdcInfo* Block = nullptr;
    double ExtFreqDac = 0;
    std::int32_t MasterSync = 0;
    int KodAmplifyCount = 32;
    int PrusCount = 32;
    int AttenCount = 4;
};

// The values of a channel's entry, as bits of ChannelEntry::Known.
enum ChannelValue : unsigned {
    kChannelName = 1u << 0,
    kChannelUnits = 1u << 1,
    kChannelSense = 1u << 2,
    kChannelAmplify = 1u << 3,
    kChannelPreamplifier = 1u << 4,
    kChannelReference = 1u << 5,
    kChannelShift = 1u << 6,
    kChannelAfch = 1u << 7,
    kAllChannelValues = (1u << 8) - 1,
};

// How a writer updates an entry that is there already.
enum class EntryUpdate {
    // The data server's: every value element gets its text (an empty one
    // too); a channel's entry is a `Channel` element.
    Set,
    // The device manager's merge: only a value element's first child that is
    // text gets the new text (an empty element, or one whose first child is
    // an element, keeps its content); a channel's entry is any element of
    // `Channels` whose `id` is the channel's.
    Merge,
};

// The data server's channel record holds a name of 400 and a unit of 200
// UTF-16 units, the end mark included.
constexpr std::size_t kChannelNameUnits = 400;
constexpr std::size_t kChannelUnitsUnits = 200;
// `text` as a record field of `units` UTF-16 units holds it: cut to units - 1,
// never inside a surrogate pair.
std::string ChannelTextAsHeld(const std::string& text, std::size_t units);

// A channel's calibration value (kChannelSense, kChannelAmplify,
// kChannelReference or kChannelShift) as the data server takes it from the
// list's text. Its clients get it as a float, so a value that is no finite
// float, or one that a float holds only as 0, is refused, and so is a
// sensitivity or gain of 0. False when refused (the channel keeps its default).
bool ReadChannelValue(ChannelValue which, const char* text, double* value);

// One Channel element.
struct ChannelEntry {
    int Index = 0;
    std::string Name;
    std::string Units;
    bool Enabled = true;
    double Sense = 0;
    double Amplify = 0;
    std::int32_t Preamplifier = 0;
    double Reference = 0;
    double Shift = 0;
    std::string Afch;
    // The writer holds the four numbers as floats (widened): each is written
    // as the float's shortest text.
    bool FloatValues = false;
    // The values the writer has of the channel: an entry that is there keeps
    // the others; a new entry gets the ones above for them.
    unsigned Known = kAllChannelValues;
};

// Sets the text of a value element, creating it when missing: before the
// `Channels` element when there is one, else at the end.
void SetListValue(pugi::xml_node parent, const char* name, const std::string& text,
                  EntryUpdate update = EntryUpdate::Set);

// The 25 value elements of `entry` in the list's order, as texts; for a
// merge, the code lists as they would go into `device` (the entry there, or
// none).
std::vector<std::pair<const char*, std::string>> DeviceEntryValues(pugi::xml_node device,
                                                                   const DeviceEntry& entry,
                                                                   EntryUpdate update);

// Updates the device's entry in place, or appends one: the attributes, the
// 25 value elements in the list's order, and the `Channels` element, which
// is returned. Elements the writer does not know stay as they are. A merge
// that keeps fewer codes of a list than the entry holds keeps the entry's
// further codes as they are; it keeps the text of a value that says what
// the device has ("0x0F" for 15), and a text the list's reader cannot read
// (what the user wrote is theirs). With `only`, an entry that is there gets
// just the named values (what the user changed), each written as it is, and
// no Channels element it did not have (none is returned then); a new entry
// gets everything.
pugi::xml_node WriteDeviceEntry(pugi::xml_node root, const DeviceEntry& entry,
                                EntryUpdate update = EntryUpdate::Set,
                                const std::vector<std::string>* only = nullptr);

// Updates the channel's entry (the first whose id is the index's decimal
// text), or appends a Channel element. A disabled channel that has an entry
// only gets `enabled` "false"; its values stay for when it is enabled again.
void WriteChannelEntry(pugi::xml_node channels, const ChannelEntry& channel,
                       EntryUpdate update = EntryUpdate::Set);

// What a writer does with a list that does not parse.
enum class DamagedList {
    // Waits for it to stop changing (another program may be writing it, see
    // platform/file_settle.h); one that then still does not parse is
    // damaged: it stays where it is (a writer still at it goes on writing
    // that file), a copy of it is kept beside it and named (`keptAs`), and
    // nothing is written over it. One that keeps changing is not written
    // over either.
    KeepAside,
    // Writes nothing and leaves it as it is (the data server's: its own
    // entries are no reason to replace the user's list).
    LeaveAlone,
};

// One read-modify-write of the list under its exclusive lock: loads it (a file
// that does not parse as `damaged` says), starts a new root when the version
// is missing or below 1.2, lets `change` update the root, and writes the list
// in place of the old one in one step (temporary file, flush, rename),
// keeping its permissions; a list that would come out as it was is not
// written again (true). A file that is not a regular file, or whose lock is
// not to be had, is left alone. False when nothing was written; `problem`
// (when given) then says why, and `log` has had a line with the reason. The
// lock is not held while the writer waits for a list to stop changing.
// `stamp`, when given, gets on success the stamp of the list as this update
// left it: the file it put in place, or the one it read when that stays. A
// watcher that keeps it sees another program's write that came right after.
bool UpdateDeviceList(const std::string& path, const std::function<void(pugi::xml_node)>& change,
                      const ListLog& log, std::string_view program, ListProblem* problem = nullptr,
                      DamagedList damaged = DamagedList::KeepAside,
                      platform::FileStamp* stamp = nullptr);

// The list as its writers lay it out: declaration of version 1.0 without an
// encoding, four blanks per level, UTF-8. `sizeHint`: the bytes to expect.
std::string FormatDeviceList(pugi::xml_document& doc, std::size_t sizeHint = 4096);

// How a value of the list was found.
enum class ListValue { Missing, Read, Unreadable };

// A channel's entry as the reader takes it; a value that does not read keeps
// these defaults.
struct ChannelRecord {
    std::string Name;
    std::string Units;
    bool Enabled = false;
    double Sense = 0.001;
    double Amplify = 1.0;
    std::int32_t Preamplifier = 0;
    double Reference = 0.001;
    double Shift = 0.0;
    std::string Afch;
};

// Reads one device's entry. One instance serves one operation on one device.
class CDevicesConfig {
public:
    static constexpr std::int64_t kMaxBytes = kMaxListBytes;

    // `program` starts the lines this reader logs.
    explicit CDevicesConfig(std::string program) : program_(std::move(program)) {}

    // Loads the file and selects the first Device whose serial and type equal
    // the given ones. False when the file does not load or nothing matches.
    // A file that exists but does not parse is left as it is (Loaded() says
    // Unreadable): it may be in the middle of being written.
    bool FindDevice(const std::string& path, std::int32_t type, std::int32_t serial,
                    const ListLog& log = {});
    // The same in a list read before (one that FindDevice loaded, see List()).
    bool FindDeviceIn(std::shared_ptr<const pugi::xml_document> list, std::int32_t type,
                      std::int32_t serial, const ListLog& log = {});
    // Selects `entry`, a Device element of a list the caller keeps while it
    // uses this reader (a writer's list under its lock).
    void SelectEntry(pugi::xml_node entry, const ListLog& log = {});
    // How the last FindDevice found the file, and the list it read (none
    // unless it was Loaded).
    ListLoad Loaded() const { return loaded_; }
    std::shared_ptr<const pugi::xml_document> List() const { return doc_; }

    // The values telling apart a missing element from one whose text does
    // not convert; `value` is set only when it was read.
    ListValue ReadUint32(const char* element, std::uint32_t* value) const;
    ListValue ReadUint16(const char* element, std::uint16_t* value) const;
    ListValue ReadDouble(const char* element, double* value) const;

    double Version() const { return version_; }

    // Values of the selected Device's child elements; 0 (an empty text) when
    // there is none or its text does not convert completely.
    std::uint32_t GetUint32(const char* element) const;
    std::uint16_t GetUint16(const char* element) const;
    double GetDouble(const char* element) const;
    std::string GetText(const char* element) const;

    // What the selected entry asks of its device: `block` (the settings the
    // device has) with the entry's values put in, as the data server puts an
    // entry on its device. A missing value element clears its field, except
    // the sampling frequencies and the code lists, which keep the device's; a
    // value that is there but does not read keeps the device's and is
    // reported through the log given to FindDevice.
    void PutEntryInto(knet::AdcInfo& block) const;

    // The selected Device's channels in document order; returns how many.
    // A calibration value that does not read keeps the channel's default and
    // is reported through the log given to FindDevice.
    int ReadChannels(std::vector<ChannelRecord>& channels) const;

protected:
    const std::string& Program() const { return program_; }

private:
    std::string program_;
    std::shared_ptr<const pugi::xml_document> doc_;
    ListLoad loaded_ = ListLoad::Missing;
    pugi::xml_node device_;
    double version_ = 0;
    ListLog log_;
    std::string where_;  // the device, for log lines
};

// What a device tells of its own limits, for the reasons it refuses an entry.
struct DeviceLimits {
    // The driver library says the device has no ICP inputs.
    bool NoIcpInputs = false;
    // Its gain codes run from 0 to GainRanges - 1; 0 when it did not say.
    int GainRanges = 0;
    // The sampling frequencies its ADC and DAC run at, in Hz (as floats, as
    // the driver library lists them); empty when it did not say.
    std::vector<float> AdcRates{};
    std::vector<float> DacRates{};
};

// One reason a device refuses the settings of its entry.
struct RefusedValue {
    enum class Why {
        NoSuchChannels,  // Element's mask Value names channels beyond Limit
        NoIcpInputs,     // HCPChannel Value asks for ICP inputs it lacks
        GainCode,        // KodAmplify code Value for Channel, beyond Limit
        Differs,         // Element asks for another setting than it has
        Rate,            // Element's sampling frequency Hz is none of Rates
    };
    Why Reason = Why::Differs;
    std::string Element;
    std::uint32_t Value = 0;
    int Channel = 0;
    int Limit = 0;  // the channels it has, or its highest gain code
    double Hz = 0;
    std::vector<float> Rates{};  // the device's rates, for Rate
};

// Why a device that has the settings `now` refuses an entry asking for
// `wanted` (PutEntryInto), as far as its limits tell: masks naming channels it
// does not have, ICP inputs it lacks, gain codes beyond its ranges, a sampling
// frequency that is none of its rates (it runs at another one instead). Where
// none of those explains it, the elements in which the entry asks for
// something else (none when it asks for what the device has).
std::vector<RefusedValue> RefusedValues(const knet::AdcInfo& now, const knet::AdcInfo& wanted,
                                        const DeviceLimits& limits);
// The reasons in English, as the data server logs them.
std::string RefusedValuesText(const std::vector<RefusedValue>& values);

}  // namespace velkor::devlist
