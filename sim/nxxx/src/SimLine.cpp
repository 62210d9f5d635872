/*
 * Simulates the shared wire behind a port. Transact takes one request frame and returns the answer
 * chunks devices would send, each with a start in ms after the request ends, and Collide merges
 * chunks that overlap. A frame goes first to an installed raw handler, then to the 12-byte
 * address-assignment frames of HiddenLocked. Only after that is it parsed, logged and offered to
 * every present, non-restarting device that takes it, with line and device faults merged and
 * counted down per request. Public methods take mutex_, and the Locked helpers expect it to be
 * held already.
 */
#include "sim/nxxx/SimLine.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "velkor/platform/clock.h"

namespace velkor::sim {

namespace {

// At 9600 baud a character takes 11 × 1000 / 9600 ≈ 1.146 ms.
constexpr double kBitsPerChar = 11.0;

// Device faults win over line faults where both say something; flags add up.
DeviceFaults Merge(const DeviceFaults& device, const DeviceFaults& line) {
    // Split size and gap come from the same source, so a gap never pairs with the other side's
    // chunk size. lateMs adds up, for example 5 + 3 = 8 ms. try_emplace keeps the device's code
    // for a function both sides refuse.
    DeviceFaults f = device;
    f.silent = device.silent || line.silent;
    f.corruptCrc = device.corruptCrc || line.corruptCrc;
    if (f.splitChunk == 0) {
        f.splitChunk = line.splitChunk;
        f.splitGapMs = line.splitGapMs;
    }
    f.trailingBytes = std::max(device.trailingBytes, line.trailingBytes);
    if (f.garbageBytes == 0)
        f.garbageBytes = line.garbageBytes;
    f.lateMs = device.lateMs + line.lateMs;
    for (const auto& [function, code] : line.exceptions)
        f.exceptions.try_emplace(function, code);
    return f;
}

// The faults that apply to this request, and the request counted against them.
DeviceFaults Take(DeviceFaults& f) {
    // With after = 2 the first two requests get no faults, and only the third gets them. With
    // remaining = N the faults last N requests and then reset to none; remaining = 0 keeps them
    // until they are replaced.
    if (f.after > 0) {
        --f.after;
        return {};
    }
    DeviceFaults now = f;
    if (f.remaining > 0 && --f.remaining == 0)
        f = DeviceFaults{};
    return now;
}

constexpr std::size_t kHiddenFrame = 12;
constexpr std::uint8_t kHiddenRequest = 0xEB;
constexpr std::uint8_t kHiddenAnswer = 0xED;
constexpr std::uint8_t kDiscovery[9] = {0xAA, 0xFE, 0xEF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Devices answer a discovery within the master's 20 s window.
constexpr double kWindowMs = 19000;
constexpr double kFirstAnswerMs = 20;

// Advances state on each call and returns a well-mixed 64-bit value, so one serial always yields
// the same sequence.
std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Three moments in the window, the same for a serial every time.
std::vector<double> DefaultDiscoveryMoments(std::uint64_t serial) {
    std::uint64_t state = serial;
    std::vector<double> moments;
    for (int i = 0; i < 3; ++i) {
        // The top 53 bits divided by 2^53 give a unit in [0, 1). For example, unit 0.5 gives 20 +
        // 0.5 × 18980 = 9510 ms.
        const double unit = static_cast<double>(SplitMix(state) >> 11) / 9007199254740992.0;
        moments.push_back(kFirstAnswerMs + unit * (kWindowMs - kFirstAnswerMs));
    }
    std::sort(moments.begin(), moments.end());
    return moments;
}

}  // namespace

// Chunks are taken in start order. A chunk that overlaps the current group is ANDed into it bit by
// bit on the group's character grid. Bytes beyond the group's end start as 0xFF, so the later
// sender's bytes show through unchanged.
std::vector<AnswerChunk> SimLine::Collide(std::vector<AnswerChunk> transmissions, double charMs) {
    std::stable_sort(
        transmissions.begin(), transmissions.end(),
        [](const AnswerChunk& a, const AnswerChunk& b) { return a.startMs < b.startMs; });
    std::vector<AnswerChunk> out;
    double groupEnd = 0;
    for (auto& t : transmissions) {
        if (t.bytes.empty())
            continue;
        const double end = t.startMs + static_cast<double>(t.bytes.size()) * charMs;
        // Back to back (a split answer) is no overlap, whatever the rounding.
        if (out.empty() || t.startMs >= groupEnd - charMs / 2) {
            out.push_back(std::move(t));
            groupEnd = end;
            continue;
        }
        // Overlaps the group: characters meet on the group's grid.
        AnswerChunk& group = out.back();
        const auto first =
            static_cast<std::size_t>(std::lround((t.startMs - group.startMs) / charMs));
        if (group.bytes.size() < first + t.bytes.size())
            group.bytes.resize(first + t.bytes.size(), 0xFF);
        for (std::size_t i = 0; i < t.bytes.size(); ++i)
            group.bytes[first + i] &= t.bytes[i];
        groupEnd = std::max(groupEnd, end);
    }
    return out;
}

SimLine::SimLine(LineSettings settings) : settings_(settings) {}

int SimLine::AddDevice(SimDevice device) {
    return Add(std::move(device), false);
}

int SimLine::AddDeviceSharingAddress(SimDevice device) {
    return Add(std::move(device), true);
}

// Every address must be in 1..247 and, unless mayShare, free on the line. All addresses are
// checked before capacity, so a full line still reports a bad or taken address first.
int SimLine::Add(SimDevice device, bool mayShare) {
    std::lock_guard lock(mutex_);
    if (device.Addresses().empty())
        return kBadAddress;
    for (std::uint8_t a : device.Addresses()) {
        if (a == 0 || a > 247)
            return kBadAddress;
        if (!mayShare && FindLocked(a) != nullptr)
            return kAddressTaken;
    }
    if (devices_.size() >= kMaxDevices)
        return kLineFull;
    devices_.push_back(std::move(device));
    return 0;
}

std::size_t SimLine::DeviceCount() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

LineSettings SimLine::Settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void SimLine::SetSettings(LineSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

double SimLine::CharMs() const {
    std::lock_guard lock(mutex_);
    // A baud rate of 0 is treated as 1, which avoids dividing by zero. At 19200 baud a character
    // takes ≈ 0.573 ms.
    return kBitsPerChar * 1000.0 / std::max<std::uint32_t>(settings_.baud, 1);
}

double SimLine::FrameGapMs() const {
    // At 9600 baud this is ≈ 4.01 ms; at 115200 the 3.5 characters come to ≈ 0.33 ms, so the 2 ms
    // floor applies.
    return std::max(3.5 * CharMs(), 2.0);
}

// Returns the earliest-added device that answers at the address, so on a shared address the Modify
// methods reach only that device.
SimDevice* SimLine::FindLocked(std::uint8_t address) {
    for (auto& d : devices_)
        if (d.AnswersAt(address))
            return &d;
    return nullptr;
}

// noise_ persists between calls, so successive fault bytes differ. Each byte is bits 24..31 of the
// stepped state.
Bytes SimLine::Noise(std::size_t n) {
    Bytes out(n);
    for (auto& b : out) {
        noise_ ^= noise_ << 13;
        noise_ ^= noise_ >> 17;
        noise_ ^= noise_ << 5;
        b = static_cast<std::uint8_t>(noise_ >> 24);
    }
    return out;
}

// A raw handler that returns nothing lets the frame fall through to the normal path. Hidden frames
// are neither parsed, logged nor counted as bad.
std::vector<AnswerChunk> SimLine::Transact(const std::uint8_t* frame, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (raw_) {
        if (auto answer = raw_(Bytes(frame, frame + n)))
            return std::move(*answer);
    }
    if (auto hidden = HiddenLocked(frame, n))
        return std::move(*hidden);
    const auto request = ParseRequest(frame, n);
    if (!request) {
        ++badFrames_;
        return {};
    }
    // Trimmed in bulk: dropping the oldest one at a time moves the whole log
    // on every request of a long run.
    if (log_.size() >= 2 * kMaxLog)
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(kMaxLog));
    // The log can hold up to 2 × kMaxLog entries. TakeRequestLog hands back only the newest
    // kMaxLog.
    log_.push_back({*request, false});
    // Address 0 is logged, but no device acts on it and it gets no answer.
    if (request->address == 0)
        return {};

    // Computed here rather than by CharMs, which would take mutex_ again while this call holds it.
    const double charMs = kBitsPerChar * 1000.0 / std::max<std::uint32_t>(settings_.baud, 1);
    // Every device at the address acts on the request; their answers share the wire.
    std::vector<AnswerChunk> transmissions;
    std::optional<DeviceFaults> line;  // counted once per request that reaches a device
    const double now = platform::SteadyMilliseconds();
    for (auto& device : devices_) {
        if (!device.Takes(*request) || !device.present || device.IsRestarting(now))
            continue;
        if (!line)
            line = Take(lineFaults_);
        // Faults are counted down even when the device then stays silent, so remaining = N ends
        // after N requests the device took.
        DeviceFaults f = Merge(Take(device.faults), *line);
        Bytes answer = AnswerLocked(device, *request, f);
        if (answer.empty())
            continue;
        log_.back().answered = true;
        // Example: a 9-byte answer with splitChunk = 4, splitGapMs = 10 and charMs = 1 goes out as
        // chunks at 0, 14 and 28 ms, of 4, 4 and 1 bytes.
        double start = device.answerDelayMs + f.lateMs;
        const std::size_t step = f.splitChunk > 0 ? f.splitChunk : answer.size();
        for (std::size_t at = 0; at < answer.size(); at += step) {
            const std::size_t len = std::min(step, answer.size() - at);
            transmissions.push_back(
                {start, Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                              answer.begin() + static_cast<std::ptrdiff_t>(at + len))});
            start += static_cast<double>(len) * charMs + f.splitGapMs;
        }
    }
    return Collide(std::move(transmissions), charMs);
}

Bytes SimLine::AnswerLocked(SimDevice& device, const SlaveRequest& request,
                            const DeviceFaults& faults) {
    // The device takes every request in, even one it will not answer; one it
    // refuses is not acted on.
    const auto refusal = faults.exceptions.find(request.function);
    const HandlerAnswer reaction = refusal != faults.exceptions.end()
                                       ? device.Refuse(request, refusal->second)
                                       : device.Handle(request);
    if (faults.silent || reaction.kind == HandlerAnswer::Kind::None)
        return {};

    Bytes answer = reaction.kind == HandlerAnswer::Kind::Exception
                       ? EncodeException(request.address, request.function, reaction.exceptionCode)
                       : EncodeAnswer(request.address, request.function, reaction.body);
    if (faults.corruptCrc)
        answer.back() ^= 0xFF;
    // Garbage replaces the whole answer, so a corrupted CRC is lost under it. Trailing noise is
    // appended in either case: garbage = 5 with trailing = 2 sends 7 noise bytes.
    if (faults.garbageBytes > 0)
        answer = Noise(faults.garbageBytes);
    if (faults.trailingBytes > 0) {
        const Bytes tail = Noise(faults.trailingBytes);
        answer.insert(answer.end(), tail.begin(), tail.end());
    }
    return answer;
}

std::optional<std::vector<AnswerChunk>> SimLine::HiddenLocked(const std::uint8_t* frame,
                                                              std::size_t n) {
    // Returns nothing for frames that are not hidden, so Transact parses them normally.
    if (n != kHiddenFrame || frame[0] != kHiddenRequest || !CrcMatches(frame, n))
        return std::nullopt;
    if (std::equal(std::begin(kDiscovery), std::end(kDiscovery), frame + 1)) {
        std::vector<AnswerChunk> transmissions;
        const double now = platform::SteadyMilliseconds();
        for (const auto& device : devices_) {
            // A silent fault counts only once it is active (after is 0). Discovery does not count
            // requests against any device's faults.
            const bool silent = device.faults.silent && device.faults.after == 0;
            if (!device.present || silent || device.IsRestarting(now))
                continue;
            // The answer is the answer marker, the device's first address, its serial with the low
            // byte first, and a CRC. It is sent at every moment, so devices answering near the
            // same time collide.
            Bytes answer{kHiddenAnswer, device.Addresses().front()};
            for (int b = 0; b < 8; ++b)
                answer.push_back(static_cast<std::uint8_t>(device.Serial() >> (8 * b)));
            AppendCrc(answer);
            const auto moments = device.discoveryAnswersMs.empty()
                                     ? DefaultDiscoveryMoments(device.Serial())
                                     : device.discoveryAnswersMs;
            for (const double at : moments)
                transmissions.push_back({at, answer});
        }
        const double charMs = kBitsPerChar * 1000.0 / std::max<std::uint32_t>(settings_.baud, 1);
        return Collide(std::move(transmissions), charMs);
    }
    std::uint64_t serial = 0;
    // Reads the serial low byte first from bytes 1..8; byte 9 is the new address.
    for (int b = 7; b >= 0; --b)
        serial = serial << 8 | frame[1 + b];
    const std::uint8_t address = frame[9];
    // Every assignment is recorded. Only addresses 1..247 are applied, replacing the first address
    // of each device with that serial.
    assignments_.emplace_back(serial, address);
    if (address >= 1 && address <= 247) {
        for (auto& device : devices_) {
            if (device.Serial() != serial)
                continue;
            auto addresses = device.Addresses();
            addresses.front() = address;
            device.SetAddresses(std::move(addresses));
        }
    }
    // An empty answer list tells Transact the frame was handled and gets no reply.
    return std::vector<AnswerChunk>{};
}

bool SimLine::SetDevicePresent(std::uint8_t address, bool present) {
    return ModifyDevice(address, [present](SimDevice& d) { d.present = present; });
}

bool SimLine::SetDeviceFaults(std::uint8_t address, DeviceFaults faults) {
    // The by-value faults are moved into the device while the line's lock is held.
    return ModifyDevice(address, [&faults](SimDevice& d) { d.faults = std::move(faults); });
}

// Returns false when no device answers at the address. Otherwise the change applies to the first
// one found, under the lock.
bool SimLine::ModifyDevice(std::uint8_t address, const std::function<void(SimDevice&)>& change) {
    std::lock_guard lock(mutex_);
    SimDevice* d = FindLocked(address);
    if (d == nullptr)
        return false;
    change(*d);
    return true;
}

bool SimLine::ModifyDeviceBySerial(std::uint64_t serial,
                                   const std::function<void(SimDevice&)>& change) {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_) {
        if (d.Serial() == serial) {
            change(d);
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::uint64_t, std::uint8_t>> SimLine::TakeAssignments() {
    std::lock_guard lock(mutex_);
    return std::exchange(assignments_, {});
}

bool SimLine::PowerCycle(std::uint8_t address) {
    return ModifyDevice(address, [](SimDevice& d) { d.PowerCycle(); });
}

void SimLine::SetLineFaults(DeviceFaults faults) {
    std::lock_guard lock(mutex_);
    lineFaults_ = std::move(faults);
}

void SimLine::SetRawHandler(RawHandler handler) {
    std::lock_guard lock(mutex_);
    raw_ = std::move(handler);
}

std::vector<SeenRequest> SimLine::TakeRequestLog() {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out = std::exchange(log_, {});
    // Keeps only the newest kMaxLog entries, then leaves the log empty.
    if (out.size() > kMaxLog)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxLog));
    return out;
}

std::uint64_t SimLine::BadFrames() const {
    std::lock_guard lock(mutex_);
    return badFrames_;
}

}  // namespace velkor::sim
