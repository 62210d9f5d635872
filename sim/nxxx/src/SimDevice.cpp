#include "sim/nxxx/SimDevice.h"

#include <algorithm>

#include "buscore/config/ConfigurationImage.h"
#include "velkor/platform/text.h"

namespace velkor::sim {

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

std::array<std::uint16_t, 10> VersionRecord::Words() const {
    const auto bytes = MemoryBytes();
    std::array<std::uint16_t, 10> words{};
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return words;
}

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
        return ReadBlock(d.ImageAt(r.address), r);
    };
    handlers_[4] = [](SimDevice& d, const SlaveRequest& r) {
        return ReadBlock(d.inputRegisters, r);
    };
    handlers_[6] = [](SimDevice& d, const SlaveRequest& r) { return ReadBlock(d.descriptors, r); };
    // The version record is the whole answer whatever register and count ask for.
    handlers_[69] = [](SimDevice& d, const SlaveRequest&) {
        const auto words = d.version.Words();
        return HandlerAnswer::WithBody(WordsBody(words.data(), words.size()));
    };
    // The closing command of a search: acknowledged with an empty block.
    handlers_[71] = [](SimDevice&, const SlaveRequest&) {
        return HandlerAnswer::WithBody(Bytes{0});
    };
}

bool SimDevice::AnswersAt(std::uint8_t address) const {
    return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

std::vector<std::uint16_t> SimDevice::ImageAt(std::uint8_t address) const {
    std::vector<std::uint16_t> image = configuration;
    // The bus address is the 32-bit field at word 14 of the identification.
    constexpr std::uint16_t kBusAddressWord = 14;
    std::uint16_t cursor = 0;
    const StructureLocation where = FindStructure(image, StructureTypes::Identification, cursor);
    if (where.Found() && AvailableWords(image, where) >= kBusAddressWord + 2) {
        image[where.offset + kBusAddressWord] = address;
        image[where.offset + kBusAddressWord + 1] = 0;
    }
    return image;
}

void SimDevice::SetHandler(std::uint8_t function, Handler handler) {
    handlers_[function] = std::move(handler);
}

void SimDevice::RemoveHandler(std::uint8_t function) {
    handlers_.erase(function);
}

SimDevice::Handler SimDevice::HandlerOf(std::uint8_t function) const {
    const auto it = handlers_.find(function);
    return it == handlers_.end() ? Handler{} : it->second;
}

HandlerAnswer SimDevice::Handle(const SlaveRequest& request) {
    ++counts_[request.function];
    const auto it = handlers_.find(request.function);
    if (it == handlers_.end())
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalFunction);
    return it->second(*this, request);
}

HandlerAnswer SimDevice::Refuse(const SlaveRequest& request, std::uint8_t code) {
    ++counts_[request.function];
    return HandlerAnswer::Refuse(code);
}

}  // namespace velkor::sim
