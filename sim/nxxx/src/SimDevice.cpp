/*
 * A simulated bus device that answers requests by function code through a table of handlers filled
 * in the constructor and changeable later. Handle counts every request by function, then runs the
 * handler or refuses with IllegalFunction. Register reads go through ReadBlock. Function 3 reads a
 * fresh copy of the configuration image with this address written into its identification
 * structure and the live blocks overlaid. Takes and AnswersAt decide whether a request is for this
 * device, including an address a pending configuration write moves it to.
 */
#include "sim/nxxx/SimDevice.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "buscore/config/ConfigurationImage.h"
#include "sim/nxxx/FlashProgramming.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace velkor::sim {

// Layout: major and minor as little-endian 16-bit values, then the board name converted to CP1251,
// cut to 16 bytes and zero padded.
std::array<std::uint8_t, 20> VersionRecord::MemoryBytes() const {
    std::array<std::uint8_t, 20> out{};
    out[0] = static_cast<std::uint8_t>(major & 0xFF);
    out[1] = static_cast<std::uint8_t>(major >> 8);
    out[2] = static_cast<std::uint8_t>(minor & 0xFF);
    out[3] = static_cast<std::uint8_t>(minor >> 8);
    const std::string name = platform::Utf8ToCp1251(board);
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), out.begin() + 4);
    return out;
}

// Pairs bytes low first, so words[0] equals major and words[1] equals minor.
std::array<std::uint16_t, 10> VersionRecord::Words() const {
    const auto bytes = MemoryBytes();
    std::array<std::uint16_t, 10> words{};
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return words;
}

std::vector<std::uint16_t> LiveRegisters::Value(double nowMs, std::int64_t unixSeconds) const {
    switch (kind) {
        case Kind::Counter: {
            // E.g. nowMs 250000, periodMs 1000 gives steps 250. With words = 2 that yields {250,
            // 0}, the low word first. Negative times count as zero.
            const auto steps = static_cast<std::uint64_t>(std::max(0.0, nowMs) / periodMs);
            std::vector<std::uint16_t> out(std::clamp<std::uint16_t>(words, 1, 4));
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = static_cast<std::uint16_t>(steps >> (16 * i));
            return out;
        }
        case Kind::Sine: {
            constexpr double kTwoPi = 6.283185307179586;
            // Rounded, clamped to the int16 range and stored as two's complement. E.g. amplitude
            // 100 at three quarters of a period gives -100, stored as 0xFF9C.
            const double v = std::round(amplitude * std::sin(kTwoPi * nowMs / periodMs));
            return {static_cast<std::uint16_t>(
                static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)))};
        }
        case Kind::UnixTime: {
            // Truncated to 32 bits, low word first.
            const auto s = static_cast<std::uint32_t>(unixSeconds);
            return {static_cast<std::uint16_t>(s & 0xFFFF), static_cast<std::uint16_t>(s >> 16)};
        }
        case Kind::FloatSine: {
            constexpr double kTwoPi = 6.283185307179586;
            // The float's IEEE bits, low word first.
            const auto bits = std::bit_cast<std::uint32_t>(
                static_cast<float>(amplitude * std::sin(kTwoPi * nowMs / periodMs)));
            return {static_cast<std::uint16_t>(bits & 0xFFFF),
                    static_cast<std::uint16_t>(bits >> 16)};
        }
    }
    return {};
}

// A count over 125 is refused. A start past the end, or a range running past it, is clipped
// instead, so the answer may hold fewer words, even none. E.g. 10 words, reg 8, count 5 answers
// words 8 and 9.
HandlerAnswer ReadBlock(const std::vector<std::uint16_t>& words, const SlaveRequest& request) {
    constexpr std::uint16_t kMaxRegisters = 125;
    if (request.count > kMaxRegisters)
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalValue);
    const std::size_t from = std::min<std::size_t>(request.reg, words.size());
    const std::size_t n = std::min<std::size_t>(request.count, words.size() - from);
    return HandlerAnswer::WithBody(WordsBody(words.data() + from, n));
}

SimDevice::SimDevice(std::int32_t type, std::uint64_t serial, std::vector<std::uint8_t> addresses)
    : type_(type), serial_(serial), addresses_(std::move(addresses)) {
    handlers_[3] = [](SimDevice& d, const SlaveRequest& r) {
        std::vector<std::uint16_t> image = d.ImageAt(r.address);
        if (!d.live.empty()) {
            const double now = platform::SteadyMilliseconds();
            const std::int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(
                                          platform::Clock().WallNow().time_since_epoch())
                                          .count();
            for (const auto& block : d.live) {
                const auto value = block.Value(now, unix);
                // A live block past the image's end grows it with zero words first.
                if (image.size() < block.reg + value.size())
                    image.resize(block.reg + value.size());
                std::copy(value.begin(), value.end(), image.begin() + block.reg);
            }
        }
        return ReadBlock(image, r);
    };
    handlers_[4] = [](SimDevice& d, const SlaveRequest& r) {
        return ReadBlock(d.inputRegisters, r);
    };
    handlers_[6] = [](SimDevice& d, const SlaveRequest& r) { return ReadBlock(d.descriptors, r); };
    handlers_[68] = [](SimDevice& d, const SlaveRequest& r) { return ReadFlashBlock(d.flash, r); };
    flash.AddRegion(FlashLayout::kProgramFirst, FlashLayout::kProgramSize);
    handlers_[66] = [](SimDevice& d, const SlaveRequest& r) { return EraseFlashBlock(d.flash, r); };
    handlers_[67] = [](SimDevice& d, const SlaveRequest& r) {
        return ProgramFlashBlock(d.flash, r);
    };
    // The version record is the whole answer whatever register and count ask for.
    handlers_[69] = [](SimDevice& d, const SlaveRequest&) {
        const auto words = d.version.Words();
        return HandlerAnswer::WithBody(WordsBody(words.data(), words.size()));
    };
    // The closing command of a search: acknowledged with an empty block.
    handlers_[71] = [](SimDevice&, const SlaveRequest&) {
        return HandlerAnswer::WithBody(Bytes{0});
    };
    handlers_[16] = [](SimDevice& d, const SlaveRequest& r) { return d.WriteRegisters(r); };
    handlers_[32] = [](SimDevice& d, const SlaveRequest& r) {
        // A nonzero register sets the marker and zero clears it.
        d.marked = r.reg != 0;
        return HandlerAnswer::WithBody(Bytes{0});
    };
    handlers_[70] = [](SimDevice& d, const SlaveRequest&) {
        d.Restart(platform::SteadyMilliseconds());
        return HandlerAnswer::WithBody(Bytes{0});
    };
}

// A registerAddress of zero disables the extra address; at that address only reads with functions
// 3 and 4 are taken.
bool SimDevice::Takes(const SlaveRequest& request) const {
    if (AnswersAt(request.address))
        return true;
    return registerAddress != 0 && request.address == registerAddress &&
           (request.function == 3 || request.function == 4);
}

// The target of a pending address move is answered at before the move is committed.
bool SimDevice::AnswersAt(std::uint8_t address) const {
    return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end() ||
           movingTo_ == address;
}

std::vector<std::uint16_t> SimDevice::ImageAt(std::uint8_t address) const {
    std::vector<std::uint16_t> image = configuration;
    // The bus address is the 32-bit field at word 14 of the identification.
    constexpr std::uint16_t kBusAddressWord = 14;
    std::uint16_t cursor = 0;
    const StructureLocation where = FindStructure(image, StructureTypes::Identification, cursor);
    if (where.Found() && AvailableWords(image, where) >= kBusAddressWord + 2) {
        // The 32-bit field is stored low word first, and only when the structure is long enough to
        // hold both words.
        image[where.offset + kBusAddressWord] = address;
        image[where.offset + kBusAddressWord + 1] = 0;
    }
    return image;
}

void SimDevice::SetHandler(std::uint8_t function, Handler handler) {
    // Replaces any handler of that function, including a default one.
    handlers_[function] = std::move(handler);
}

void SimDevice::RemoveHandler(std::uint8_t function) {
    handlers_.erase(function);
}

SimDevice::Handler SimDevice::HandlerOf(std::uint8_t function) const {
    const auto it = handlers_.find(function);
    // An empty Handler means none is set.
    return it == handlers_.end() ? Handler{} : it->second;
}

HandlerAnswer SimDevice::Handle(const SlaveRequest& request) {
    // Counted even when the function has no handler.
    ++counts_[request.function];
    const auto it = handlers_.find(request.function);
    if (it == handlers_.end())
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalFunction);
    return it->second(*this, request);
}

// Counts refusals decided outside the handlers the same way Handle counts handled requests.
HandlerAnswer SimDevice::Refuse(const SlaveRequest& request, std::uint8_t code) {
    ++counts_[request.function];
    return HandlerAnswer::Refuse(code);
}

}  // namespace velkor::sim
