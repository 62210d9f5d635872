#include "sim/nxxx/SimLine.h"

#include <algorithm>
#include <utility>

namespace velkor::sim {

namespace {

constexpr double kBitsPerChar = 11.0;

// Device faults win over line faults where both say something; flags add up.
DeviceFaults Merge(const DeviceFaults& device, const DeviceFaults& line) {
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
    if (f.after > 0) {
        --f.after;
        return {};
    }
    DeviceFaults now = f;
    if (f.remaining > 0 && --f.remaining == 0)
        f = DeviceFaults{};
    return now;
}

}  // namespace

SimLine::SimLine(LineSettings settings) : settings_(settings) {}

int SimLine::AddDevice(SimDevice device) {
    std::lock_guard lock(mutex_);
    if (device.Addresses().empty())
        return kBadAddress;
    for (std::uint8_t a : device.Addresses()) {
        if (a == 0 || a > 247)
            return kBadAddress;
        if (FindLocked(a) != nullptr)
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
    return kBitsPerChar * 1000.0 / std::max<std::uint32_t>(settings_.baud, 1);
}

double SimLine::FrameGapMs() const {
    return std::max(3.5 * CharMs(), 2.0);
}

SimDevice* SimLine::FindLocked(std::uint8_t address) {
    for (auto& d : devices_)
        if (d.AnswersAt(address))
            return &d;
    return nullptr;
}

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

std::vector<AnswerChunk> SimLine::Transact(const std::uint8_t* frame, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (raw_) {
        if (auto answer = raw_(Bytes(frame, frame + n)))
            return std::move(*answer);
    }
    const auto request = ParseRequest(frame, n);
    if (!request) {
        ++badFrames_;
        return {};
    }
    // Trimmed in bulk: dropping the oldest one at a time moves the whole log
    // on every request of a long run.
    if (log_.size() >= 2 * kMaxLog)
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(kMaxLog));
    log_.push_back({*request, false});

    SimDevice* device = request->address == 0 ? nullptr : FindLocked(request->address);
    if (device == nullptr || !device->present)
        return {};

    const DeviceFaults faults = Merge(Take(device->faults), Take(lineFaults_));

    // The device takes every request in, even one it will not answer; one it
    // refuses is not acted on.
    const auto refusal = faults.exceptions.find(request->function);
    const HandlerAnswer reaction = refusal != faults.exceptions.end()
                                       ? device->Refuse(*request, refusal->second)
                                       : device->Handle(*request);
    if (faults.silent || reaction.kind == HandlerAnswer::Kind::None)
        return {};

    Bytes answer =
        reaction.kind == HandlerAnswer::Kind::Exception
            ? EncodeException(request->address, request->function, reaction.exceptionCode)
            : EncodeAnswer(request->address, request->function, reaction.body);
    if (faults.corruptCrc)
        answer.back() ^= 0xFF;
    if (faults.garbageBytes > 0)
        answer = Noise(faults.garbageBytes);
    if (faults.trailingBytes > 0) {
        const Bytes tail = Noise(faults.trailingBytes);
        answer.insert(answer.end(), tail.begin(), tail.end());
    }
    log_.back().answered = true;

    const double charMs = kBitsPerChar * 1000.0 / std::max<std::uint32_t>(settings_.baud, 1);
    std::vector<AnswerChunk> chunks;
    double start = device->answerDelayMs + faults.lateMs;
    const std::size_t step = faults.splitChunk > 0 ? faults.splitChunk : answer.size();
    for (std::size_t at = 0; at < answer.size(); at += step) {
        const std::size_t len = std::min(step, answer.size() - at);
        chunks.push_back({start, Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                                       answer.begin() + static_cast<std::ptrdiff_t>(at + len))});
        start += static_cast<double>(len) * charMs + faults.splitGapMs;
    }
    return chunks;
}

bool SimLine::SetDevicePresent(std::uint8_t address, bool present) {
    return ModifyDevice(address, [present](SimDevice& d) { d.present = present; });
}

bool SimLine::SetDeviceFaults(std::uint8_t address, DeviceFaults faults) {
    return ModifyDevice(address, [&faults](SimDevice& d) { d.faults = std::move(faults); });
}

bool SimLine::ModifyDevice(std::uint8_t address, const std::function<void(SimDevice&)>& change) {
    std::lock_guard lock(mutex_);
    SimDevice* d = FindLocked(address);
    if (d == nullptr)
        return false;
    change(*d);
    return true;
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
    if (out.size() > kMaxLog)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxLog));
    return out;
}

std::uint64_t SimLine::BadFrames() const {
    std::lock_guard lock(mutex_);
    return badFrames_;
}

}  // namespace velkor::sim
