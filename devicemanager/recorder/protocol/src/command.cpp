/*
 * Encodes and decodes the recorder's command blocks and card directory entries, converts between
 * its packed FAT-style dates and calendar times, and checks card file names. DecodeDirectoryHeader
 * reads a listing's header, and DecodeListing then splits the received bytes into fixed-size
 * entries. It drops entries whose names fail IsSafeCardName and turns each kept entry's date into
 * local time by device type. Names travel the other way through CardNameFromUtf8. Clock requests
 * and replies are packed by EncodeClockRequest and unpacked by DecodeClockReply.
 */
#include "velkor/devicemanager/recorder/command.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "velkor/platform/text.h"

namespace velkor::recorder {

// The header's length is trusted only up to the payload size, so the span never reaches past the
// block; a length of zero gives an empty span.
std::optional<std::span<const std::uint8_t>> SR_COMMAND_BLOCK::Data() const {
    const std::uint32_t length = Length();
    if (length > kCommandPayloadSize)
        return std::nullopt;
    return std::span<const std::uint8_t>(bytes.data() + kCommandHeaderSize, length);
}

// At least one zero byte must follow the name, so the longest accepted name is one byte short of
// the payload, and an embedded zero is refused because it would end the name early.
bool SR_COMMAND_BLOCK::SetName(std::string_view ansi) {
    if (ansi.size() >= kCommandPayloadSize || ansi.find('\0') != std::string_view::npos)
        return false;
    auto payload = Payload();
    // Clearing the whole payload first leaves no bytes of earlier contents after the name.
    std::fill(payload.begin(), payload.end(), std::uint8_t{0});
    std::memcpy(payload.data(), ansi.data(), ansi.size());
    return true;
}

// Entry layout: the name field from offset zero, then a little-endian 32-bit size at 16, FAT time
// at 20 and FAT date at 22.
SR_DIRECTORY_ENTRY SR_DIRECTORY_ENTRY::Decode(
    std::span<const std::uint8_t, kDirectoryEntrySize> in) {
    SR_DIRECTORY_ENTRY e;
    std::copy_n(in.begin(), kCardNameFieldSize, e.name.begin());
    e.size = le::Load32(in.data() + 16);
    e.time = le::Load16(in.data() + 20);
    e.date = le::Load16(in.data() + 22);
    return e;
}

// Mirrors Decode byte for byte; bytes of `out` at other offsets are left as they were.
void SR_DIRECTORY_ENTRY::Encode(std::span<std::uint8_t, kDirectoryEntrySize> out) const {
    std::copy(name.begin(), name.end(), out.begin());
    le::Store32(out.data() + 16, size);
    le::Store16(out.data() + 20, time);
    le::Store16(out.data() + 22, date);
}

// The name ends at the first zero; a field with no zero yields all of its bytes.
std::string SR_DIRECTORY_ENTRY::Name() const {
    const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
    return std::string(name.begin(), end);
}

// --- Times ---------------------------------------------------------------------

namespace {

// std::tm counts years from 1900 and months from 0.
recorder_time FromTm(const std::tm& tm) {
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table directly.
int DaysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

recorder_time LocalTimeOf(wall_time t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return FromTm(tm);
}

recorder_time UtcTimeOf(wall_time t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return FromTm(tm);
}

// The month is range-checked before DaysIn is called, and && stops early, so DaysIn never sees a
// bad month; second 60 is refused.
bool IsValidTime(const recorder_time& t) {
    return t.year >= 1970 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= DaysIn(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
           t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// timegm reads the fields as UTC and localtime_r renders that instant in the local time zone.
std::optional<recorder_time> UtcToLocal(const recorder_time& utc) {
    if (!IsValidTime(utc))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = utc.year - 1900;
    tm.tm_mon = utc.month - 1;
    tm.tm_mday = utc.day;
    tm.tm_hour = utc.hour;
    tm.tm_min = utc.minute;
    tm.tm_sec = utc.second;
    const std::time_t tt = timegm(&tm);
    std::tm local{};
    localtime_r(&tt, &local);
    return FromTm(local);
}

// FAT packing: the date holds year-1980 in bits 15-9, month in 8-5 and day in 4-0; the time holds
// hour, minute and seconds/2. Date 0x5A21 gives 45+1980 = 2025, month 1, day 1. Nothing is
// validated here.
recorder_time UnpackFatDateTime(std::uint16_t time, std::uint16_t date) {
    return {(date >> 9) + 1980, (date >> 5) & 15, date & 31,
            time >> 11,         (time >> 5) & 63, (time & 31) * 2};
}

// Local-clock and undecoded-clock types already store local time and are only checked; other types
// store UTC and are converted. An invalid time gives a default recorder_time.
recorder_time CardFileTime(std::uint16_t time, std::uint16_t date, int device_type, wall_time now) {
    if (!FatDateHasYear(date))
        return LocalTimeOf(now);
    const recorder_time t = UnpackFatDateTime(time, date);
    if (device_type == kTypeLocalClock || device_type == kTypeUndecodedClock)
        return IsValidTime(t) ? t : recorder_time{};
    return UtcToLocal(t).value_or(recorder_time{});
}

// Undecoded-clock types use the PC's local time without reading the reply. Otherwise the reply
// carries a FAT time at 8, day at 12, month at 14 and year-1980 in the low byte at 16.
recorder_time DecodeClockReply(const SR_COMMAND_BLOCK& reply, int device_type, wall_time now) {
    if (device_type == kTypeUndecodedClock)
        return LocalTimeOf(now);
    const std::uint16_t time = reply.U16(8);
    const recorder_time t{(reply.U16(16) & 255) + 1980,
                          reply.U16(14) & 15,
                          reply.U16(12) & 63,
                          (time >> 11) & 31,
                          (time >> 5) & 63,
                          (time & 31) * 2};
    if (device_type == kTypeLocalClock)
        return IsValidTime(t) ? t : recorder_time{};
    return UtcToLocal(t).value_or(recorder_time{});
}

// The request's time is not FAT-packed: hour<<12 | minute<<6 | second keeps whole seconds, so
// 13:45:30 gives 53248+2880+30 = 56158. Only local-clock types get local time; all others,
// undecoded ones included, get UTC.
void EncodeClockRequest(SR_COMMAND_BLOCK& request, int device_type, wall_time now) {
    const recorder_time t = device_type == kTypeLocalClock ? LocalTimeOf(now) : UtcTimeOf(now);
    request.SetU32(8, static_cast<std::uint32_t>(t.hour << 12 | t.minute << 6 | t.second));
    request.SetU16(12, static_cast<std::uint16_t>(t.day));
    request.SetU16(14, static_cast<std::uint16_t>(t.month));
    request.SetU16(16, static_cast<std::uint16_t>(t.year - 1980));
}

// --- Names ---------------------------------------------------------------------

namespace {

// Only ASCII A-Z are folded; CP1251 letters above 0x7F must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

}  // namespace

bool IsProtectedCardName(std::string_view name) {
    return EqualsNoCase(name, "info.adc") || EqualsNoCase(name, "config.par") ||
           EqualsNoCase(name, "calibr.cfg");
}

// Accepts 8.3 short names only. "DATA.BIN" passes; "LONGNAME1.TXT" (base of 9), "A.B.C" (two dots)
// and " X" (leading space) fail.
bool IsSafeCardName(std::string_view ansi) {
    if (ansi.empty() || ansi.size() > kShortNameMax)
        return false;
    for (const char ch : ansi) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (std::string_view("/\\<>:\"|?*").find(ch) != std::string_view::npos)
            return false;
    }
    if (ansi.front() == ' ' || ansi.back() == ' ')
        return false;
    const auto dot = ansi.find('.');
    if (dot == std::string_view::npos)
        return ansi.size() <= 8;
    // One dot between a 1-8 character base and a 1-3 character extension; this
    // also refuses "." and "..".
    const std::size_t ext = ansi.size() - dot - 1;
    return dot >= 1 && dot <= 8 && ext >= 1 && ext <= 3 &&
           ansi.find('.', dot + 1) == std::string_view::npos;
}

// Characters outside CP1251 become '?', which IsSafeCardName refuses anyway; the round trip also
// rejects any other conversion that would not give back the same UTF-8.
std::optional<std::string> CardNameFromUtf8(std::string_view utf8) {
    std::string ansi = platform::Utf8ToCp1251(utf8, '?');
    if (!IsSafeCardName(ansi) || platform::Cp1251ToUtf8(ansi) != utf8)
        return std::nullopt;
    return ansi;
}

// --- Directory -----------------------------------------------------------------

directory_header DecodeDirectoryHeader(const SR_COMMAND_BLOCK& header) {
    directory_header h;
    h.length = static_cast<std::int32_t>(header.Length());
    // The sector count is read as signed 32-bit, so 0xFFFFFFFF becomes -1; usable is then -129,
    // and capacity is left unset.
    const auto sectors = static_cast<std::int64_t>(static_cast<std::int32_t>(header.U32(8)));
    const std::int64_t usable = sectors - 128;
    if (h.length >= 1 && usable >= 10 && usable <= 130'000'000)
        h.capacity = usable;
    // Compares the header's length, as a signed value, against the listing buffer's limit.
    h.fits = h.length <= static_cast<std::int64_t>(kMaxListingBytes);
    return h;
}

std::vector<card_file> DecodeListing(std::span<const std::uint8_t> listing, std::int32_t length,
                                     int device_type, wall_time now) {
    std::vector<card_file> files;
    if (length <= 0)
        return files;
    // The smaller of the stated length and the received bytes counts, and a trailing partial entry
    // is dropped by the integer division.
    const std::size_t count =
        std::min(static_cast<std::size_t>(length), listing.size()) / kDirectoryEntrySize;
    for (std::size_t i = 0; i < count; ++i) {
        const auto e = SR_DIRECTORY_ENTRY::Decode(
            listing.subspan(i * kDirectoryEntrySize).first<kDirectoryEntrySize>());
        const std::string ansi = e.Name();
        // Entries with unsafe names, including zeroed padding with an empty name, are skipped and
        // leave no gap in the result.
        if (!IsSafeCardName(ansi))
            continue;
        files.push_back(
            {platform::Cp1251ToUtf8(ansi), e.size, CardFileTime(e.time, e.date, device_type, now)});
    }
    return files;
}

}  // namespace velkor::recorder
