/*
 * Simulates a device's flash memory as a set of non-overlapping address regions backed by sparse
 * pages. A page never stored reads as erased 0xFF, a write can only clear bits, and an erase sets
 * bytes back to 0xFF. Contains decides whether a range lies in the regions, and Read, Write and
 * Erase each check it before touching any page. ReadFlashBlock serves function 68 through Read,
 * and ErrorRecordBytes with WriteErrorRecords build error-log records and program them one after
 * another.
 */
#include "sim/nxxx/DeviceFlash.h"

#include <algorithm>
#include <cstring>

#include "buscore/records/ErrorLogRecord.h"
#include "sim/nxxx/SimDevice.h"
#include "velkor/platform/text.h"

namespace velkor::sim {

namespace {

// Four bytes, least significant first: 01 02 03 04 gives 0x04030201.
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The most data one answer frame carries: address, function, byte count and
// CRC leave 251 of the 256 bytes; memory goes in whole words.
constexpr std::uint32_t kMaxReadBytes = 250;

}  // namespace

// A fresh device has its two error-log regions mapped and no page stored, so both read as all
// 0xFF.
DeviceFlash::DeviceFlash() {
    AddRegion(FlashLayout::kErrorLogFirst, FlashLayout::kErrorLogRegionSize);
    AddRegion(FlashLayout::kErrorLogSecond, FlashLayout::kErrorLogRegionSize);
}

bool DeviceFlash::AddRegion(std::uint32_t start, std::uint32_t size) {
    const std::uint64_t end = static_cast<std::uint64_t>(start) + size;
    // The end is computed in 64 bits, so a region reaching exactly the top of the 32-bit space is
    // accepted while one wrapping past it is refused.
    if (size == 0 || end > 0x1'0000'0000ull)
        return false;
    // Regions are half-open, so one may start where another ends; any shared byte refuses the new
    // region and leaves the list unchanged.
    for (const Region& r : regions_) {
        if (start < static_cast<std::uint64_t>(r.start) + r.size && r.start < end)
            return false;
    }
    regions_.push_back({start, size});
    return true;
}

bool DeviceFlash::Contains(std::uint32_t address, std::uint32_t length) const {
    // Regions that touch make one stretch of memory.
    const std::uint64_t end = static_cast<std::uint64_t>(address) + length;
    std::uint64_t at = address;
    // Each step finds the region holding `at` and jumps to its end. With regions [0x100,0x200) and
    // [0x200,0x300), a range of 0x20 bytes at 0x1F0 visits 0x1F0, then 0x200, then stops at 0x300.
    while (at < end) {
        const auto r = std::find_if(regions_.begin(), regions_.end(), [&](const Region& reg) {
            return at >= reg.start && at < static_cast<std::uint64_t>(reg.start) + reg.size;
        });
        if (r == regions_.end())
            return false;
        at = static_cast<std::uint64_t>(r->start) + r->size;
    }
    // For a zero length the loop does nothing, so the start address must still lie inside some
    // region.
    return length > 0 || std::any_of(regions_.begin(), regions_.end(), [&](const Region& reg) {
               return address >= reg.start &&
                      address < static_cast<std::uint64_t>(reg.start) + reg.size;
           });
}

bool DeviceFlash::Read(std::uint32_t address, std::uint32_t length, Bytes& out) const {
    if (!Contains(address, length))
        return false;
    // Bytes of pages never written stay 0xFF, the erased state, so only stored pages are copied
    // over them.
    out.assign(length, 0xFF);
    for (std::uint32_t i = 0; i < length;) {
        const std::uint32_t at = address + i;
        const std::uint32_t inPage = at % kPageSize;
        // Each step stays within one page: at page offset inPage it takes at most kPageSize -
        // inPage bytes.
        const std::uint32_t n = std::min(length - i, kPageSize - inPage);
        if (const auto page = pages_.find(at / kPageSize); page != pages_.end())
            std::memcpy(out.data() + i, page->second.data() + inPage, n);
        i += n;
    }
    return true;
}

bool DeviceFlash::Write(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    // The size check keeps the cast below from cutting n; a range outside the regions writes
    // nothing at all.
    if (n > 0xFFFF'FFFFu || !Contains(address, static_cast<std::uint32_t>(n)))
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i);
        auto [page, made] = pages_.try_emplace(at / kPageSize);
        if (made)
            page->second.fill(0xFF);
        // An AND, as flash programming works: a write only clears bits, so writing over data that
        // was not erased mixes both; a new page starts at 0xFF.
        page->second[at % kPageSize] &= data[i];
    }
    return true;
}

bool DeviceFlash::Erase(std::uint32_t address, std::uint32_t length) {
    if (!Contains(address, length))
        return false;
    for (std::uint32_t i = 0; i < length;) {
        const std::uint32_t at = address + i;
        const std::uint32_t inPage = at % kPageSize;
        const std::uint32_t n = std::min(length - i, kPageSize - inPage);
        if (const auto page = pages_.find(at / kPageSize); page != pages_.end()) {
            // A span covering a whole page (inPage is then 0) drops the page, which reads as 0xFF
            // again; a partial span fills just its bytes.
            if (n == kPageSize) {
                pages_.erase(page);
            } else {
                std::fill_n(page->second.begin() + inPage, n, 0xFF);
            }
        }
        i += n;
    }
    return true;
}

HandlerAnswer ReadFlashBlock(const DeviceFlash& flash, const SlaveRequest& request) {
    // The data must be exactly the two 32-bit fields, address then length.
    if (request.data.size() != 8)
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalValue);
    const std::uint32_t address = Le32(request.data.data());
    const std::uint32_t length = Le32(request.data.data() + 4);
    // An even length fits whole words, and at most 250 bytes keeps the byte count within one byte.
    if (length % 2 != 0 || length > kMaxReadBytes)
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalValue);
    Bytes memory;
    if (!flash.Read(address, length, memory))
        return HandlerAnswer::Refuse(ExceptionCodes::IllegalAddress);
    Bytes body;
    body.reserve(1 + memory.size());
    // The byte count is the memory's length; a zero length at an address inside flash answers with
    // only this 0.
    body.push_back(static_cast<std::uint8_t>(memory.size()));
    // Memory words are little-endian and leave high byte first: the bytes 0x34 0x12 are sent as
    // 0x12 0x34.
    for (std::size_t k = 0; k < memory.size(); k += 2) {
        body.push_back(memory[k + 1]);
        body.push_back(memory[k]);
    }
    return HandlerAnswer::WithBody(std::move(body));
}

std::array<std::uint8_t, FlashLayout::kErrorRecordSize> ErrorRecordBytes(std::uint32_t entry,
                                                                         std::uint32_t code,
                                                                         std::string_view text,
                                                                         std::uint32_t unixTime) {
    ErrorLogRecord r{};
    r.entryNumber = entry;
    r.errorCode = code;
    // The text is converted to CP1251 and cut to the text field's size; shorter text leaves the
    // rest zero from r{}.
    const std::string ansi = platform::Utf8ToCp1251(std::string(text));
    std::memcpy(r.text, ansi.data(), std::min(ansi.size(), sizeof r.text));
    r.time = unixTime;
    // The check is computed last, once entry, code, text and time are in place, and is stored high
    // byte first.
    const std::uint16_t check = ErrorLogRecordComputeCheck(r);
    r.check[0] = static_cast<std::uint8_t>(check >> 8);
    r.check[1] = static_cast<std::uint8_t>(check & 0xFF);
    std::array<std::uint8_t, FlashLayout::kErrorRecordSize> bytes{};
    ErrorLogRecordToBytes(r, bytes.data());
    return bytes;
}

bool WriteErrorRecords(
    DeviceFlash& flash, std::uint32_t address,
    const std::vector<std::array<std::uint8_t, FlashLayout::kErrorRecordSize>>& records) {
    // Records go at consecutive kErrorRecordSize strides; the first failed write stops the loop,
    // with the earlier records already programmed.
    for (const auto& record : records) {
        if (!flash.Write(address, record.data(), record.size()))
            return false;
        address += FlashLayout::kErrorRecordSize;
    }
    return true;
}

}  // namespace velkor::sim
