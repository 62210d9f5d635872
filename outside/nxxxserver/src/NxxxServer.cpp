/*
 * Publishes bus-sensor devices in a shared-memory block and answers requests that clients write
 * into it. Start takes an instance lock, creates the block, writes one record per device through
 * Publish and then launches a polling thread. Run checks the request word every few milliseconds
 * and passes any non-zero request to Handle. Handle picks a device by record index or device
 * number and does one of three things: fill the descriptor and value areas, republish the records,
 * or apply the client's edited values once RefusedChange has checked them against the descriptors.
 * It then posts the outcome and sets the answer-ready word. The caller's thread and the polling
 * thread share devices_, recordDevice_ and faults_ under mutex_.
 */
#include "velkor/nxxxserver/NxxxServer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <span>

#include "buscore/config/ConfigReport.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/config/ParamDescriptor.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/platform/text.h"

namespace velkor::nxxxserver {

namespace {

// Longest idle wait between two checks of the request word; a stop request ends the wait early.
constexpr auto kPoll = std::chrono::milliseconds(5);

// Writes the first `bytes` bytes of the words low byte first: byte 2k is the low half of words[k]
// and byte 2k+1 its high half. For example, words {0x1234} with bytes 2 give 0x34, 0x12. Callers
// pass AreaBytes of the same vector, so words[i / 2] stays in range.
void PutWords(std::uint8_t* area, const std::vector<std::uint16_t>& words, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::uint16_t w = words[i / 2];
        area[i] = static_cast<std::uint8_t>(i % 2 == 0 ? w : w >> 8);
    }
}

// Byte size of a word image, capped at the area size: a 5-word image gives 10 bytes, and a larger
// image is cut to layout::kAreaBytes rather than overrunning the area.
std::size_t AreaBytes(const std::vector<std::uint16_t>& words) {
    return std::min(words.size() * 2, layout::kAreaBytes);
}

// Unpacks the image through ImageByte into exactly twice as many bytes as it has words.
std::vector<std::uint8_t> ImageBytes(const std::vector<std::uint16_t>& words) {
    std::vector<std::uint8_t> bytes(words.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = ImageByte(words, i);
    return bytes;
}

// Text of a value for a refusal message, chosen by the parameter's type code. Codes not listed
// fall back to the unsigned 32-bit reading of the first bytes, while code 8 reads the same bytes
// as signed, so they print -5 rather than 4294967291.
std::string ValueText(unsigned type, std::span<const std::uint8_t> value) {
    switch (type) {
        case 6:
        case 7:
            return platform::ShortestText(LoadFloat(value, 0));
        case 18:
            return platform::ShortestText(LoadFloat(value, 0)) + " | " +
                   platform::ShortestText(LoadFloat(value, 4));
        case 8:
            return std::to_string(static_cast<std::int32_t>(LoadU32(value, 0)));
        case 9:
            return "\"" + LoadText(value, 0, value.size()) + "\"";
        case 10:
            return "item index " + std::to_string(LoadU32(value, 0));
        default:
            return std::to_string(LoadU32(value, 0));
    }
}

// Finishes a refusal message with the rule that was broken and the offered value. None yields an
// empty string, but RefusedChange only calls this for a real refusal.
std::string RefusalText(ParamRefusal why, unsigned type, std::span<const std::uint8_t> value) {
    switch (why) {
        case ParamRefusal::OffList:
            return "takes only one of its items, not " + ValueText(type, value);
        case ParamRefusal::NotFinite:
            return "takes only a finite number, not " + ValueText(type, value);
        case ParamRefusal::OffBus:
            return "takes only a bus address from " + std::to_string(kFirstBusAddress) + " to " +
                   std::to_string(kLastBusAddress) + ", not " + ValueText(type, value);
        case ParamRefusal::None:
            break;
    }
    return {};
}

}  // namespace

// The structures and their parameters are paired as the device manager pairs
// them (one walk for both); only what the client changes is judged, by the
// rule the client applies before it sends.
std::string RefusedChange(const ConfigurationImage& current, const ConfigurationImage& proposed,
                          const DescriptorImage& descriptors) {
    // All three images are unpacked to bytes so that the structure and parameter walks can slice
    // them with spans.
    const std::vector<std::uint8_t> desc = ImageBytes(descriptors);
    const std::vector<std::uint8_t> was = ImageBytes(current);
    const std::vector<std::uint8_t> now = ImageBytes(proposed);
    // Only the bytes both images have are judged: a proposed image that is longer or shorter than
    // the current one is checked only over their common prefix.
    const std::size_t values = std::min(was.size(), now.size());
    // The sensor's own layout says where its values lie.
    const auto wasArea = std::span(was).first(values);
    const auto nowArea = std::span(now).first(values);
    // The pairing is computed from the current values, and the proposed bytes are read at the same
    // offsets, so both sides of each parameter line up.
    for (const StructurePair& s : PairStructures(desc, wasArea)) {
        const auto dS = std::span(desc).subspan(s.descriptor, s.descriptorBytes);
        const auto wasS = wasArea.subspan(s.value, s.valueBytes);
        const auto nowS = nowArea.subspan(s.value, s.valueBytes);
        for (const ParamPair& p : PairParams(dS, wasS)) {
            const auto entry = dS.subspan(p.entry, p.entryBytes);
            const auto value = nowS.subspan(p.value, p.valueBytes);
            const ParamRefusal why = JudgeParamChange(s.type, p.value, entry,
                                                      wasS.subspan(p.value, p.valueBytes), value);
            // The first refused parameter ends the walk. The message names the parameter and its
            // structure from their descriptor name fields, then the broken rule.
            if (why != ParamRefusal::None)
                return "\"" + LoadText(entry, kParamNameOffset, kParamNameBytes) + "\" of \"" +
                       LoadText(dS, kDescriptorNameOffset, kDescriptorNameBytes) + "\" " +
                       RefusalText(why, ParamTypeCode(LoadU16(entry, 0)), value);
        }
    }
    // Empty means no paired parameter was refused; Handle goes on to the backend only in this
    // case.
    return {};
}

// ---- ScriptedBackend ----

ScriptedBackend::ScriptedBackend(std::vector<PublishedDevice> devices)
    : devices_(std::move(devices)) {}

// Returns the list by value under the lock, so the caller can use it while Apply changes the list
// on the polling thread.
std::vector<PublishedDevice> ScriptedBackend::Devices() {
    std::lock_guard lock(mutex_);
    return devices_;
}

// Stores the image on the listed device with the same id and counts the apply; the passed device
// itself is left as it was. An unknown id sets error and returns kApplyNotWritten, which Handle
// reports as not written.
int ScriptedBackend::Apply(const PublishedDevice& device, const ConfigurationImage& image,
                           std::string& error) {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_) {
        if (d.id == device.id) {
            d.configuration = image;
            ++applies_;
            return 0;
        }
    }
    error = "no such device";
    return kApplyNotWritten;
}

int ScriptedBackend::Applies() const {
    std::lock_guard lock(mutex_);
    return applies_;
}

// Builds a demo device whose two structures cover many parameter types, followed by a channel and
// a status block. The builder's words become the configuration image, its descriptors the
// descriptor image, and the given id appears both in the identification and in the
// PublishedDevice.
PublishedDevice ScriptedBackend::AllTypesDevice(std::string name, std::uint64_t id) {
    using B = ImageBuilder;
    ImageBuilder b;
    b.Identification(19, id, 1'700'000'000, 1);
    b.Structure(600, "Все типы", "Параметры всех типов")
        .Param(ParamType::Text, 16, true, "Текст", B::Text("Датчик", 16))
        .Param(ParamType::Int16, 1, true, "int16", B::Bytes(std::int16_t(-12)))
        .Param(ParamType::Int32, 1, true, "int32", B::Bytes(std::int32_t(-100000)))
        .Param(ParamType::UInt16, 1, true, "uint16", B::Bytes(std::uint16_t(65000)))
        .Param(ParamType::UInt32, 1, true, "uint32", B::Bytes(std::uint32_t(4000000000u)))
        .Param(ParamType::Float, 1, true, "float", B::Bytes(1.5f))
        .Param(ParamType::FloatList, 1, true, "float из списка", B::Bytes(2.5f),
               B::List::Floats({0.5f, 2.5f, 10.0f}))
        .Param(ParamType::Int32List, 1, true, "int из списка", B::Bytes(std::int32_t(9600)),
               B::List::Integers({4800, 9600, 19200}))
        .Param(ParamType::TextList, 16, true, "текст из списка", B::Text("медленно", 16),
               B::List::Names({"быстро", "медленно"}))
        .Param(ParamType::NameIndex, 1, true, "режим", B::Bytes(std::uint32_t(1)),
               B::List::Names({"выкл", "вкл", "авто"}));
    b.Structure(601, "Время", "Время и слова")
        .Param(ParamType::Time, 1, true, "время", B::Bytes(std::int32_t(0)))
        .Param(ParamType::Hex32, 1, true, "слово", B::Bytes(std::uint32_t(0xBEEF)))
        .Param(ParamType::Int64, 1, true, "int64", B::Bytes(std::int64_t(-5'000'000'000)))
        .Param(ParamType::Hex64, 1, true, "слово64", B::Bytes(std::uint64_t(0x0123456789ABCDEFull)))
        .Param(ParamType::Ipv4, 1, true, "адрес", B::Bytes(std::uint32_t(0x7F000001)))
        .Param(ParamType::Mac, 1, true, "MAC", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})
        .Param(ParamType::DeviceType, 1, true, "тип", B::Bytes(std::int32_t(19)))
        .Param(ParamType::FloatPair, 1, true, "точка", B::Bytes(1.0f, 2.0f));
    b.Separator();
    b.Channel("Канал 1", 3.0f, 1.0f, 0.0f, 1000);
    b.Separator();
    b.Status({50.0f, 50.0f, 1, 1, 1, 0, 25.0f});
    PublishedDevice d;
    d.name = std::move(name);
    d.id = id;
    d.configuration = b.Configuration();
    d.descriptors = b.Descriptors();
    return d;
}

// ---- NxxxServer ----

NxxxServer::NxxxServer(INxxxBackend& backend, ServerFaults faults)
    : backend_(backend), faults_(std::move(faults)) {}

// Stopping here joins the polling thread before the members it uses are destroyed, then removes
// the block and releases the lock.
NxxxServer::~NxxxServer() {
    Stop();
}

// The name carries whatever prefix SharedMemoryName applies; Start refuses to run when it comes
// back empty.
std::string NxxxServer::Name() const {
    return ipc::SharedMemoryName("MyDataN000");
}

// Null until Start has created the block and again after Stop has dropped it; Word, SetWord,
// Publish and FillAreas write through it without checking.
std::uint8_t* NxxxServer::Block() const {
    return memory_ ? static_cast<std::uint8_t*>(memory_->Data()) : nullptr;
}

// Counts records that hold a device, so hole records and records beyond the device list are not
// counted.
std::size_t NxxxServer::Published() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (int d : recordDevice_)
        n += d >= 0;
    return n;
}

void NxxxServer::SetFaults(const ServerFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

// Reads the 32-bit word at byte offset `at` with acquire order, so bytes a client wrote before
// setting that word are visible once the word is seen.
std::int32_t NxxxServer::Word(std::size_t at) const {
    auto* word = reinterpret_cast<std::int32_t*>(Block() + at);
    return std::atomic_ref<std::int32_t>(*word).load(std::memory_order_acquire);
}

// The release store keeps the areas written before it ahead of the word, so a client that sees
// answer-ready set also sees the answer.
void NxxxServer::SetWord(std::size_t at, std::int32_t value) {
    auto* word = reinterpret_cast<std::int32_t*>(Block() + at);
    std::atomic_ref<std::int32_t>(*word).store(value, std::memory_order_release);
}

// Hands an already taken lock to the server; Start then skips taking its own.
void NxxxServer::KeepLock(ipc::InstanceLock lock) {
    lock_ = std::move(lock);
}

// Publishes the records before the polling thread starts, so the thread never answers from a block
// without records. Returns 0 on success and -1 with error filled when the caller gave one.
int NxxxServer::Start(std::string* error) {
    const std::string name = Name();
    if (name.empty()) {
        if (error != nullptr)
            *error = "no valid shared memory name (VELKOR_SHM_PREFIX?)";
        return -1;
    }
    // Clients take a block for a live server's only while its lock is held.
    if (!lock_.Held()) {
        // A held lock is reported with the holder's process id when one can be read, and "?"
        // otherwise; any other result is reported as a lock that cannot be taken.
        const auto taken = lock_.Take(kLockBase, "nxxx-server");
        if (taken != ipc::InstanceLock::Result::kTaken) {
            if (error != nullptr) {
                const std::int32_t holder = ipc::InstanceLock::HolderPid(kLockBase);
                *error = taken == ipc::InstanceLock::Result::kHeld
                             ? "another bus-sensor server runs (process " +
                                   (holder > 0 ? std::to_string(holder) : std::string("?")) + ")"
                             : "the server's lock " + ipc::SharedMemoryName(kLockBase) +
                                   " cannot be taken";
            }
            return -1;
        }
    }
    // If creation fails the lock stays held; Stop, or the destructor through it, releases it.
    memory_ = ipc::SharedMemory::Create(name, layout::kSize, error);
    if (!memory_)
        return -1;
    Publish(backend_.Devices(), true);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return 0;
}

// Does nothing when no thread is joinable, so Stop after Abandon, or a second Stop, only skips
// this step.
void NxxxServer::Halt() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

// Joins the thread, unlinks the block's name and drops the mapping, in that order.
void NxxxServer::Stop() {
    Halt();
    if (memory_) {
        ipc::SharedMemory::Unlink(memory_->Name());
        memory_.reset();
    }
    // Only once the block is gone: nobody meets it without a holder.
    lock_.Release();
}

// Stops answering but leaves the block in place and hands the lock to the caller, so the block is
// never left without a holder.
ipc::InstanceLock NxxxServer::Abandon() {
    Halt();
    return std::move(lock_);
}

// Removes only the name; the mapping, the thread and the lock stay as they are.
void NxxxServer::Unlink() {
    if (memory_)
        ipc::SharedMemory::Unlink(memory_->Name());
}

// Devices go in order into records that are not holes. With a hole at record 1 and three devices,
// records 0, 2 and 3 get devices 0, 1 and 2. recordDevice_ maps each record to its device index,
// or -1 when the record is empty.
void NxxxServer::Publish(const std::vector<PublishedDevice>& devices, bool initial) {
    std::lock_guard lock(mutex_);
    devices_ = devices;
    recordDevice_.assign(layout::kRecordCount, -1);
    std::size_t next = 0;
    for (int r = 0; r < layout::kRecordCount; ++r) {
        std::uint8_t* rec = Block() + layout::kRecords + layout::kRecordBytes * r;
        const bool hole = faults_.holes.count(r) != 0;
        if (hole || next >= devices_.size()) {
            // Hole records and records past the last device are zeroed whole, flag bytes included.
            std::memset(rec, 0, layout::kRecordBytes);
            continue;
        }
        const PublishedDevice& d = devices_[next];
        recordDevice_[r] = static_cast<int>(next++);
        std::string cp = platform::Utf8ToCp1251(d.name);
        std::memset(rec, 0, layout::kRecordId);
        // The fault fills all 64 bytes with no terminating zero. Otherwise at most 63 bytes are
        // copied after zeroing, so a 70-byte name in code page 1251 is cut to 63 and stays
        // terminated.
        if (faults_.unterminatedNames) {
            cp.resize(64, 'X');
            std::memcpy(rec, cp.data(), 64);
        } else {
            std::memcpy(rec, cp.data(), std::min<std::size_t>(cp.size(), 63));
        }
        // The id is stored little-endian in eight bytes: id 0x1001 gives 01 10 00 00 00 00 00 00.
        for (int i = 0; i < 8; ++i)
            rec[layout::kRecordId + i] = static_cast<std::uint8_t>(d.id >> (8 * i));
        // The flags belong to the clients once published.
        if (initial) {
            rec[layout::kRecordEnabled] = d.enabled ? 1 : 0;
            rec[layout::kRecordEnabled + 1] = 0;
            rec[layout::kRecordActive] = d.active ? 1 : 0;
            rec[layout::kRecordActive + 1] = 0;
        }
    }
}

// Answers a configuration request by copying the descriptors and values into their areas and
// writing their byte counts; a fault may replace either count. A null device, or one without
// descriptors, gets counts of zero and leaves both areas untouched.
void NxxxServer::FillAreas(const PublishedDevice* d, const ServerFaults& faults) {
    std::size_t dBytes = 0;
    std::size_t vBytes = 0;
    // Without descriptors the values are no pages: a device whose description
    // could not be read is answered with empty areas, never with values that
    // only some structures would describe.
    if (d != nullptr && !d->descriptors.empty()) {
        dBytes = AreaBytes(d->descriptors);
        vBytes = AreaBytes(d->configuration);
        PutWords(Block() + layout::kDescriptors, d->descriptors, dBytes);
        PutWords(Block() + layout::kValues, d->configuration, vBytes);
    }
    SetWord(layout::kDescriptorCount,
            faults.descriptorCount.value_or(static_cast<std::int32_t>(dBytes)));
    SetWord(layout::kValueCount, faults.valueCount.value_or(static_cast<std::int32_t>(vBytes)));
}

// For a non-zero outcome, the reason is converted to code page 1251, cut to kReasonBytes and
// placed in the descriptor area, with its length in the descriptor count. A zero outcome writes
// only the outcome word.
void NxxxServer::TellOutcome(std::int32_t outcome, const std::string& reason) {
    if (outcome != 0) {
        std::string text = platform::Utf8ToCp1251(reason);
        if (text.size() > layout::kReasonBytes)
            text.resize(layout::kReasonBytes);
        std::memcpy(Block() + layout::kDescriptors, text.data(), text.size());
        SetWord(layout::kDescriptorCount, static_cast<std::int32_t>(text.size()));
    }
    SetWord(layout::kApplyOutcome, outcome);
}

// A request stays pending when the fault says silent, or says keep-request while an answer is
// still marked ready; the loop then waits and checks again.
void NxxxServer::Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const std::int32_t request = Word(layout::kRequest);
        bool answered = false;
        if (request != 0) {
            // Copied under the lock because SetFaults may replace faults_ from another thread.
            ServerFaults faults;
            {
                std::lock_guard lock(mutex_);
                faults = faults_;
            }
            if (!faults.silent && !(faults.keepRequest && Word(layout::kAnswerReady) != 0)) {
                Handle(request, stop);
                answered = true;
            }
        }
        if (!answered) {
            std::unique_lock lock(waitMutex_);
            // The predicate never holds, so this sleeps kPoll unless a stop is requested.
            wake_.wait_for(lock, stop, kPoll, [] { return false; });
        }
    }
}

// Reads the device number and record index the client wrote and resolves the device. Request -1
// applies values, and request 1 fills the areas or republishes. Every path that does not stop
// early then posts the outcome, sets answer-ready and clears the request unless keep-request is
// set.
void NxxxServer::Handle(std::int32_t request, std::stop_token& stop) {
    ServerFaults faults;
    {
        std::lock_guard lock(mutex_);
        faults = faults_;
    }
    // A late fault delays the answer; a stop during the delay returns with nothing answered and
    // the request word left as it was.
    if (faults.lateMs > 0) {
        std::unique_lock lock(waitMutex_);
        wake_.wait_for(lock, stop, std::chrono::milliseconds(faults.lateMs), [] { return false; });
        if (stop.stop_requested())
            return;
    }
    const std::int32_t number = Word(layout::kDeviceNumber);
    const std::int32_t record = Word(layout::kRecordIndex);
    // A record names the device; a data-server channel number counts devices.
    std::optional<PublishedDevice> device;
    {
        std::lock_guard lock(mutex_);
        int index = -1;
        // A valid record index wins. Only record -1 falls back to the device number as a position
        // in devices_, so record -1 with number 2 selects the third device. Any other value leaves
        // no device.
        if (record >= 0 && record < layout::kRecordCount)
            index = recordDevice_[record];
        else if (record == -1 && number >= 0 && static_cast<std::size_t>(number) < devices_.size())
            index = number;
        if (index >= 0)
            device = devices_[index];
    }
    std::int32_t outcome = 0;  // none: not an apply
    std::string reason;
    if (request == -1 && device) {
        // The client's edited values replace the leading bytes of the image.
        ConfigurationImage image = device->configuration;
        // A negative or zero count writes nothing, and the count is capped at the image's byte
        // size: raw 9 on a 4-word image writes 8 bytes.
        const std::int32_t raw = Word(layout::kValueCount);
        const std::size_t count =
            std::min<std::size_t>(raw > 0 ? static_cast<std::size_t>(raw) : 0, AreaBytes(image));
        const std::uint8_t* values = Block() + layout::kValues;
        for (std::size_t i = 0; i < count; ++i) {
            // Byte i goes into the low half of word i / 2 when i is even and into its high half
            // when odd, the reverse of PutWords.
            std::uint16_t& w = image[i / 2];
            w = i % 2 == 0 ? static_cast<std::uint16_t>((w & 0xFF00) | values[i])
                           : static_cast<std::uint16_t>((w & 0x00FF) | (values[i] << 8));
        }
        // Named by what identifies it: several sensors of a model may be published.
        char serial[24];
        // Twenty-four bytes hold "0x", up to 16 hex digits of a 64-bit id and the terminator.
        std::snprintf(serial, sizeof serial, "0x%llx", static_cast<unsigned long long>(device->id));
        const std::string who = device->name + " " + serial;
        // Stays "written" unless a branch below says otherwise; keep-values leaves it so while
        // applying nothing.
        outcome = layout::kOutcomeWritten;
        // Anyone may write the block: a value the sensor's description does
        // not allow is not written to it, nor anything else of this apply.
        if (faults.keepValues) {
            // A sensor that did not take the values: nothing changes.
        } else if (std::string refused =
                       RefusedChange(device->configuration, image, device->descriptors);
                   !refused.empty()) {
            outcome = layout::kOutcomeRefused;
            reason = std::move(refused);
        } else if (std::string error; const int r = backend_.Apply(*device, image, error)) {
            outcome = r == INxxxBackend::kApplyRefused      ? layout::kOutcomeRefused
                      : r == INxxxBackend::kApplyNotWritten ? layout::kOutcomeNotWritten
                                                            : layout::kOutcomeUnconfirmed;
            reason = std::move(error);
        }
        if (outcome != layout::kOutcomeWritten)
            std::fprintf(stderr, "nxxx-server: apply to %s %s: %s\n", who.c_str(),
                         outcome == layout::kOutcomeRefused      ? "refused, nothing written"
                         : outcome == layout::kOutcomeNotWritten ? "failed, nothing written"
                                                                 : "not confirmed, the sensor may "
                                                                   "hold the values",
                         reason.c_str());
        // Republished without initial, so flags set by clients stay, while the stored images come
        // fresh from the backend.
        Publish(backend_.Devices(), false);
    } else if (request == -1) {
        // An apply that names no device is answered as not written, with a reason naming the
        // record or the channel number asked for.
        outcome = layout::kOutcomeNotWritten;
        reason = record >= 0 ? "record " + std::to_string(record) + " holds no sensor"
                             : "no sensor is published for data-server bus-sensor channel " +
                                   std::to_string(number);
    } else if (request == 1 && record == -1 && number == -1) {
        Publish(backend_.Devices(), false);
    } else if (request == 1) {
        FillAreas(device ? &*device : nullptr, faults);
    }
    // The outcome is written before answer-ready, and the request is cleared last, so a client
    // that sees the answer finds its outcome in place. Request codes other than -1 and 1 get
    // outcome 0.
    TellOutcome(outcome, reason);
    SetWord(layout::kAnswerReady, 1);
    if (!faults.keepRequest)
        SetWord(layout::kRequest, 0);
    ++handled_;
}

}  // namespace velkor::nxxxserver
