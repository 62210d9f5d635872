/*
 * Reads the header of a recorded channel file and turns it into a RecordedHeader. ReadHeaderText
 * loads at most kMaxHeaderBytes of the file and folds CR LF into LF; ParseRecordedHeader then
 * takes the name from the first line and every other value by key through HeaderValue. Scale
 * factors get replacement values for zero, while the rate and sample format decide Usable and the
 * first Refusal. DATE and START become a local SrvTime, ParseGuidText turns ID into bytes, and
 * CheckPlaybackFolder separately checks a folder name taken from a fixed-width field.
 */
#include "velkor/dataserver/RecordedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

// HeaderValue returns at most this many bytes of a value, counted after trimming.
constexpr std::size_t kMaxValue = 99;
// The channel name is cut at this many bytes of the first line before conversion.
constexpr std::size_t kMaxNameBytes = 299;

// A key matches only if the character after it is none of these, so "FRQ" does not match a line
// "FRQX 5".
bool IsKeyCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Only spaces are trimmed; HeaderValue has already cut the value at its first tab.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// One "%g": blanks skipped, an optional '+', a finite number.
bool ScanNumber(std::string_view text, double* value) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
        text.remove_prefix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double v = 0;
    // from_chars neither skips blanks nor takes a '+', hence the steps above; it does read "inf"
    // and "nan", which the isfinite check refuses, and it ignores trailing text, so "10000 Hz"
    // gives 10000.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr == text.data() || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// Up to `count` integers separated by `separators` (one character each, in
// order), as "%d-%d-%d" reads them. Returns how many were read.
int ScanIntegers(std::string_view text, std::string_view separators, int* out, int count) {
    int read = 0;
    for (; read < count; ++read) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
            text.remove_prefix(1);
        if (!text.empty() && text.front() == '+')
            text.remove_prefix(1);
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out[read]);
        if (ec != std::errc())
            break;
        text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
        if (read + 1 < count) {
            // "12/05/2021" with "--" returns 1 here; "10:30" with "::." parses 30, finds no ':'
            // and returns 2, leaving the later slots untouched.
            if (text.empty() || text.front() != separators[static_cast<std::size_t>(read)])
                return read + 1;
            text.remove_prefix(1);
        }
    }
    return read;
}

void ReadFloat(std::string_view text, std::string_view key, float* field) {
    double v = 0;
    // A value outside float range, or one that cannot be read, leaves the field as it was.
    if (ScanNumber(HeaderValue(text, key), &v) && std::fabs(v) <= 3.4e38)
        *field = static_cast<float>(v);
}

// A key whose 0 has a replacement: cleared before it is read.
void ReadNonZero(std::string_view text, std::string_view key, float* field, float zero) {
    *field = 0;
    ReadFloat(text, key, field);
    // "GAIN 0", an absent GAIN or "GAIN x" all end as 1.0.
    if (*field == 0)
        *field = zero;
}

// DATE and START as local time, with daylight saving as the system decides.
SrvTime ReadStart(std::string_view text) {
    SrvTime start{};
    int date[3] = {0, 0, 0};
    int time[4] = {0, 0, 0, 0};
    // Without a full day-month-year date the start stays all zero.
    if (ScanIntegers(HeaderValue(text, "DATE"), "--", date, 3) != 3)
        return start;
    // A missing or partial START keeps zeros in the unread parts, so "10:30" means 10:30:00.000.
    ScanIntegers(HeaderValue(text, "START"), "::.", time, 4);
    // The day is not checked against its month; mktime normalizes it, so 31-02-2021 becomes 3
    // March 2021.
    if (date[0] < 1 || date[0] > 31 || date[1] < 1 || date[1] > 12 || date[2] < 1601 ||
        date[2] > 30827 || time[0] < 0 || time[0] > 23 || time[1] < 0 || time[1] > 59 ||
        time[2] < 0 || time[2] > 59 || time[3] < 0 || time[3] > 999)
        return start;
    std::tm tm{};
    tm.tm_mday = date[0];
    tm.tm_mon = date[1] - 1;
    tm.tm_year = date[2] - 1900;
    tm.tm_hour = time[0];
    tm.tm_min = time[1];
    tm.tm_sec = time[2];
    tm.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&tm);
    if (seconds == static_cast<std::time_t>(-1))
        return start;
    start.Seconds = seconds;
    start.Milliseconds = static_cast<std::uint16_t>(time[3]);
    // tm_gmtoff is seconds east of UTC: at UTC+3 it is 10800, giving Bias -180 minutes.
    start.Bias = static_cast<std::int16_t>(-tm.tm_gmtoff / 60);
    start.Daylight = static_cast<std::int16_t>(tm.tm_isdst > 0 ? 1 : 0);
    return start;
}

}  // namespace

std::string ReadHeaderText(const std::string& path) {
    // Only a regular file, opened without waiting.
    const platform::OpenedFile file = platform::OpenRegularFile(path);
    if (!file)
        return {};
    const int fd = file.fd;
    // Anything past kMaxHeaderBytes is never read, so keys beyond it are not found.
    std::string bytes(kMaxHeaderBytes, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        // An interrupted read is retried; an error or end of file ends the loop, keeping what was
        // read so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    // Text mode: CR LF reads as one line feed.
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            text += bytes[i];
    return text;
}

std::string HeaderValue(std::string_view text, std::string_view key) {
    if (key.empty())
        return {};
    // Line 1 is the channel's name: a name never gives a key its value.
    std::size_t at = text.find('\n');
    while (at != std::string_view::npos) {
        const std::size_t begin = at + 1;
        std::size_t end = text.find('\n', begin);
        std::string_view line = text.substr(
            begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Keys are case-sensitive and the first matching line wins: with "FRQ 10000\tHz" the key
        // FRQ gives "10000".
        if (line.substr(0, key.size()) == key &&
            (line.size() == key.size() || !IsKeyCharacter(line[key.size()]))) {
            std::string_view value = line.substr(key.size());
            value = value.substr(0, value.find('\t'));
            value = TrimBlanks(value);
            return std::string(value.substr(0, kMaxValue));
        }
        at = end;
    }
    return {};
}

RecordedHeader ParseRecordedHeader(std::string_view text) {
    RecordedHeader h;
    // With no line feed, find gives npos and min keeps the whole text up to kMaxNameBytes.
    std::string_view first = text.substr(0, std::min(text.find('\n'), kMaxNameBytes));
    for (int i = 0; i < 2 && !first.empty() && (first.back() == '\r' || first.back() == '\n'); ++i)
        first.remove_suffix(1);
    h.Name = platform::Cp1251ToUtf8(first);
    // For empty text, Usable is not set to true here.
    if (text.empty())
        return h;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Any control byte other than tab, LF or CR, or DEL, refuses the file and stops before any
        // key is read.
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) {
            char why[80];
            std::snprintf(why, sizeof why, "its header is not text (byte 0x%02x at offset %zu)",
                          byte, i);
            h.Refusal = why;
            return h;
        }
    }
    h.Usable = true;
    ReadNonZero(text, "GAIN", &h.Gain, 1.0f);
    ReadNonZero(text, "ABSVOLT", &h.AbsVolt, 1.0f);
    ReadNonZero(text, "SENSE", &h.Sense, 1.0f);
    ReadNonZero(text, "AMPL", &h.Ampl, 1.0f);
    ReadNonZero(text, "REFER", &h.Refer, 0.001f);
    ReadNonZero(text, "MAXLEVEL", &h.MaxLevel, 1.0f);
    ReadFloat(text, "FRQ", &h.Freq);
    ReadFloat(text, "DC", &h.DC);
    // This catches zero, a negative value and a missing FRQ that left Freq at a value that is not
    // positive.
    if (!(h.Freq > 0)) {
        h.Freq = 10000;
        h.Usable = false;
    } else if (h.Freq > kMaxRecordedRate) {
        h.Usable = false;
        h.Refusal = "its rate FRQ " + HeaderValue(text, "FRQ") + " Hz is above the " +
                    std::to_string(static_cast<long>(kMaxRecordedRate)) +
                    " Hz that the playback can keep";
    }
    // A format the playback does not know is refused: read as 16-bit its
    // samples would be noise and its duration wrong.
    const std::string format = HeaderValue(text, "FORMAT");
    if (format.empty() || format == "i1") {
        h.Format = kFormatInt16;
    } else if (format == "i2") {
        h.Format = kFormatInt32;
    } else if (format == "f2") {
        h.Format = kFormatFloat;
    } else if (h.Usable) {
        h.Usable = false;
        h.Refusal = "its sample format FORMAT " +
                    platform::Printable(platform::Cp1251ToUtf8(format)) +
                    " is none that the playback plays (i1 or none: 16-bit integers, i2: 32-bit "
                    "integers, f2: 32-bit floats)";
        return h;
    }
    const std::string units = HeaderValue(text, "CONVERT");
    if (!units.empty())
        h.Convert = platform::Cp1251ToUtf8(units);
    h.Start = ReadStart(text);
    int number = 0;
    // An empty separator string is never indexed, because with count 1 no separator is looked for.
    if (ScanIntegers(HeaderValue(text, "TypeAdc"), "", &number, 1) == 1)
        h.TypeAdc = number;
    if (ScanIntegers(HeaderValue(text, "Serial"), "", &number, 1) == 1)
        h.Serial = number;
    // ParseGuidText writes Id only after all 16 bytes have parsed.
    h.HasId = ParseGuidText(HeaderValue(text, "ID"), h.Id);
    return h;
}

bool ParseGuidText(std::string_view text, std::uint8_t (&bytes)[16]) {
    // {00112233-4455-6677-8899-aabbccddeeff}: the first three groups are
    // little-endian numbers, the last eight bytes stand in order.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    std::uint8_t raw[16];
    std::size_t at = 1;
    for (int i = 0; i < 16; ++i) {
        // With the opening brace at 0, the groups of 8, 4, 4, 4 and 12 hex digits leave dashes at
        // these offsets.
        if (at == 9 || at == 14 || at == 19 || at == 24) {
            if (text[at] != '-')
                return false;
            ++at;
        }
        const char* digits = text.data() + at;
        // Each byte needs exactly two hex digits; a sign or a single digit is refused.
        const auto [end, ec] = std::from_chars(digits, digits + 2, raw[i], 16);
        if (ec != std::errc() || end != digits + 2)
            return false;
        at += 2;
    }
    // The example in the comment above becomes 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        bytes[i] = raw[order[i]];
    return true;
}

std::string CheckPlaybackFolder(const char* field, std::size_t width, std::string* why) {
    std::size_t n = 0;
    // The field need not be NUL-terminated; its length stops at the first NUL or at width.
    while (n < width && field[n] != 0)
        ++n;
    const std::string_view bytes(field, n);
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes are refused before conversion, so none can reach the messages or the path.
        if (u < 0x20 || u == 0x7F) {
            *why = "the folder's name holds a control character";
            return {};
        }
    }
    std::string folder = platform::Cp1251ToUtf8(bytes);
    if (folder.empty() || folder.front() != '/') {
        *why = "the folder \"" + folder + "\" is not an absolute path";
        return {};
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "there is no folder \"" + folder + "\"";
        return {};
    }
    // access checks the process's real IDs: the folder must be readable and searchable.
    if (access(folder.c_str(), R_OK | X_OK) != 0) {
        *why = "the folder \"" + folder + "\" cannot be read";
        return {};
    }
    // The returned folder always ends in '/', so a file name can be appended directly.
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

}  // namespace velkor::dataserver
