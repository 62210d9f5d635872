// The device operations of a simulated sensor: marker, restart and the
// configuration write with its check word.
#include <algorithm>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/records/Crc.h"
#include "sim/nxxx/SimDevice.h"

namespace velkor::sim {

namespace {

// A structure's control register is its word 2: writing 1 there opens the structure for writing,
// and writing 3 followed by a check word commits it.
constexpr std::uint16_t kOpen = 1;
constexpr std::uint16_t kCommit = 3;
constexpr std::uint16_t kControlWord = 2;
constexpr std::uint16_t kBusAddressWord = 14;

// A write's answer repeats its register and count, high byte first.
Bytes Echo(const SlaveRequest& r) {
    return {static_cast<std::uint8_t>(r.reg >> 8), static_cast<std::uint8_t>(r.reg),
            static_cast<std::uint8_t>(r.count >> 8), static_cast<std::uint8_t>(r.count)};
}

// The device's own reckoning of a commit's check word.
std::uint16_t CommitCheck(std::uint64_t serial, const std::vector<std::uint16_t>& structure) {
    // CRC over the serial as 8 bytes low first, then words 0 and 1, kCommit in place of word 2,
    // then words 4 onward, each low byte first. Word 3, where the check itself goes, is left out.
    Bytes covered;
    for (int i = 0; i < 8; ++i)
        covered.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
    const auto put = [&covered](std::uint16_t w) {
        covered.push_back(static_cast<std::uint8_t>(w));
        covered.push_back(static_cast<std::uint8_t>(w >> 8));
    };
    put(structure[0]);
    put(structure[1]);
    put(kCommit);
    for (std::size_t i = 4; i < structure.size(); ++i)
        put(structure[i]);
    return Crc16Modbus(0xFFFF, covered.data(), covered.size());
}

// The structure of the chain that starts at `offset`, whole in the image.
std::optional<StructureLocation> StructureAt(const std::vector<std::uint16_t>& image,
                                             std::uint16_t offset) {
    // Walks the chain from word 0 by each header's length, stopping at an end marker, a zero
    // length or a step past offset. E.g. lengths 20 and 30 put structures at 0, 20 and 50: offset
    // 20 is found and 25 is not.
    std::uint16_t index = 0;
    for (;;) {
        const StructureHeader h = ReadStructureHeader(image, index);
        if (h.type == 0xFFFF || h.length == 0 || index > offset)
            return std::nullopt;
        if (index == offset) {
            if (static_cast<std::size_t>(index) + h.length > image.size())
                return std::nullopt;
            return StructureLocation{index, h.length};
        }
        const unsigned next = static_cast<unsigned>(index) + h.length;
        if (next > 0xFFFF)
            return std::nullopt;
        index = static_cast<std::uint16_t>(next);
    }
}

}  // namespace

// Silent until a power cycle when one is required, otherwise until the silent time ends.
bool SimDevice::IsRestarting(double nowMs) const {
    return awaitingPowerCycle_ || nowMs < restartEndsMs_;
}

// Drops the marker, any open write and any pending address move, as a real restart would.
void SimDevice::Restart(double nowMs) {
    marked = false;
    open_.reset();
    movingTo_.reset();
    awaitingPowerCycle_ = restart.needsPowerCycle;
    restartEndsMs_ = nowMs + restart.silentMs;
}

void SimDevice::PowerCycle() {
    marked = false;
    open_.reset();
    movingTo_.reset();
    awaitingPowerCycle_ = false;
    restartEndsMs_ = 0;
}

std::optional<std::uint16_t> SimDevice::OpenStructure() const {
    if (!open_)
        return std::nullopt;
    return open_->offset;
}

HandlerAnswer SimDevice::WriteRegisters(const SlaveRequest& r) {
    // Exactly two data bytes per register.
    if (r.count == 0 || r.data.size() != 2u * r.count)
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalValue);
    std::vector<std::uint16_t> values(r.count);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<std::uint16_t>((r.data[2 * i] << 8) | r.data[2 * i + 1]);

    const bool atControl = open_ && r.reg == open_->offset + kControlWord;
    // An open needs only a single 1 written to some structure's control register. It copies that
    // structure into a staging buffer, replacing any earlier open one. The configuration itself
    // stays unchanged until a commit.
    if (r.count == 1 && values[0] == kOpen) {
        if (r.reg < kControlWord)
            return HandlerAnswer::Refuse(ExceptionCodes::IllegalAddress);
        const auto where =
            StructureAt(configuration, static_cast<std::uint16_t>(r.reg - kControlWord));
        if (!where)
            return HandlerAnswer::Refuse(ExceptionCodes::IllegalAddress);
        open_ = OpenWrite{
            where->offset,
            std::vector<std::uint16_t>(configuration.begin() + where->offset,
                                       configuration.begin() + where->offset + where->length)};
        open_->words[kControlWord] = kOpen;
        movingTo_.reset();
        return HandlerAnswer::WithBody(Echo(r));
    }
    // A commit is two words written at the open structure's control register: 3 and the check word
    // computed over the staged words.
    if (atControl && r.count == 2 && values[0] == kCommit) {
        if (values[1] != CommitCheck(serial_, open_->words))
            return HandlerAnswer::Refuse(ExceptionCodes::IllegalValue);
        open_->words[kControlWord] = kCommit;
        open_->words[kControlWord + 1] = values[1];
        std::copy(open_->words.begin(), open_->words.end(), configuration.begin() + open_->offset);
        // The pending move takes effect only now, on the first address.
        if (movingTo_ && !addresses_.empty())
            addresses_.front() = *movingTo_;
        open_.reset();
        movingTo_.reset();
        return HandlerAnswer::WithBody(Echo(r));
    }
    // Other writes must lie inside the open structure from word 4 on. E.g. offset 20 and length 30
    // allow registers 24 to 49, so the header and control words cannot be written directly.
    if (!open_ || r.reg < open_->offset + 4 ||
        static_cast<std::size_t>(r.reg) + r.count > open_->offset + open_->words.size())
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalAddress);
    std::copy(values.begin(), values.end(), open_->words.begin() + (r.reg - open_->offset));
    const StructureHeader h = ReadStructureHeader(open_->words, 0);
    // After each write to an identification structure, the low byte of word 14 decides the pending
    // move; zero or the current address cancels it.
    if (h.type == StructureTypes::Identification && open_->words.size() > kBusAddressWord) {
        const auto address = static_cast<std::uint8_t>(open_->words[kBusAddressWord] & 0xFF);
        const bool moves = address != 0 && !addresses_.empty() && address != addresses_.front();
        movingTo_ = moves ? std::optional<std::uint8_t>(address) : std::nullopt;
    }
    return HandlerAnswer::WithBody(Echo(r));
}

}  // namespace velkor::sim
