// The recorder's keys as the transports' configurations spell them.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "velkor/sim/standalone_recorder.h"

namespace sim::recorder {

namespace {

// Parses the whole string as a decimal number in 0..max and leaves out untouched on failure. A
// leading sign is refused up front because strtoull would accept "-1" and wrap it. errno catches
// values beyond unsigned long long, and end must reach the terminator, so "" and "12x" both fail.
bool Unsigned(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

// Only these six exact, case-sensitive spellings are accepted; anything else, such as "True" or
// "on", returns false and leaves out as it was.
bool Flag(const std::string& text, bool& out) {
    if (text == "1" || text == "true" || text == "yes")
        out = true;
    else if (text == "0" || text == "false" || text == "no")
        out = false;
    else
        return false;
    return true;
}

}  // namespace

// Sets the one field named by key from value and returns whether value was acceptable. An unknown
// key returns false without touching error, so only a known key with a bad value gets a message.
// Example: "Sectors" with "128" parses, but fails n > 128, giving "Sectors=128: expected
// 129..4294967295".
bool ApplyRecorderKey(RecorderConfig& config, const std::string& key, const std::string& value,
                      std::string* error) {
    RecorderFaults& f = config.Faults;
    std::uint64_t n = 0;
    bool ok = true;
    std::string expected;
    if (key == "Recorder") {
        ok = Flag(value, config.Recorder);
        expected = "0 or 1";
    } else if (key == "Card") {
        config.Card = value;
        ok = !value.empty();
        expected = "a folder";
    } else if (key == "Sectors") {
        // More than 128 is required because Usable takes 128 reserved sectors off; 128 or fewer
        // would leave no room for files.
        ok = Unsigned(value, 0xFFFFFFFFu, n) && n > 128;
        config.Sectors = n;
        expected = "129..4294967295";
    } else if (key == "FormatPolls") {
        ok = Unsigned(value, 100000, n);
        config.FormatPolls = static_cast<int>(n);
        expected = "0..100000";
    } else if (key == "StatusFor") {
        // code:status pairs, comma-separated
        std::map<std::uint16_t, std::uint16_t> map;
        std::size_t at = 0;
        // Splits on commas. The test at <= size lets an empty value or a trailing comma produce an
        // empty item, which fails the colon test, so "" and "1:2," are refused. A repeated code
        // keeps its last status, and f.Status is replaced only when every pair parses.
        while (ok && at <= value.size()) {
            const std::size_t comma = std::min(value.find(',', at), value.size());
            const std::string item = value.substr(at, comma - at);
            const std::size_t colon = item.find(':');
            std::uint64_t code = 0, status = 0;
            // Status 0 is refused because Request treats a zero status as no injected fault.
            ok = colon != std::string::npos && Unsigned(item.substr(0, colon), 0xFFFF, code) &&
                 Unsigned(item.substr(colon + 1), 0xFFFF, status) && status != 0;
            if (ok)
                map[static_cast<std::uint16_t>(code)] = static_cast<std::uint16_t>(status);
            at = comma + 1;
        }
        if (ok)
            f.Status = map;
        expected = "CODE:STATUS[,CODE:STATUS...] with STATUS 1..65535";
    } else if (key == "DirectoryStatus") {
        ok = Unsigned(value, 2, n);
        f.DirectoryStatus = static_cast<std::uint16_t>(n);
        expected = "0, 1 or 2";
    } else if (key == "ChunkLength") {
        ok = Unsigned(value, 0xFFFFFFFFu, n);
        f.ChunkLength = static_cast<std::uint32_t>(n);
        expected = "bytes, 0..4294967295";
    } else if (key == "ListingLength") {
        ok = Unsigned(value, 0x7FFFFFFF, n);
        f.ListingLength = static_cast<std::int64_t>(n);
        expected = "bytes, 0..2147483647";
    } else if (key == "BadEntry") {
        // Any other word still maps to None below, but ok is false, so the key is reported as bad.
        ok = value == "dotdot" || value == "nonul" || value == "none";
        f.BadEntry = value == "dotdot"  ? RecorderFaults::Entry::DotDot
                     : value == "nonul" ? RecorderFaults::Entry::NoNul
                                        : RecorderFaults::Entry::None;
        expected = "dotdot, nonul or none";
    } else if (key == "EndlessDownload") {
        ok = Flag(value, f.EndlessDownload);
        expected = "0 or 1";
    } else if (key == "DropRequest") {
        ok = Unsigned(value, 0xFFFFFFFFu, n);
        f.DropRequest = n;
        expected = "a request number, 0 for none";
    } else if (key == "LateRequest") {
        ok = Unsigned(value, 0xFFFFFFFFu, n);
        f.LateRequest = n;
        expected = "a request number, 0 for every request";
    } else if (key == "LateMs") {
        ok = Unsigned(value, 600000, n);
        f.LateBy = std::chrono::milliseconds(n);
        expected = "0..600000";
    } else if (key == "RefuseChunk") {
        ok = Unsigned(value, 0xFFFFFFFFu, n);
        f.RefuseChunk = static_cast<std::uint32_t>(n);
        expected = "a chunk number, 0 for none";
    } else if (key == "FormatNeverEnds") {
        ok = Flag(value, f.FormatNeverEnds);
        expected = "0 or 1";
    } else {
        return false;
    }
    // On failure, error is written only when the caller passed one.
    if (!ok && error != nullptr)
        *error = key + "=" + value + ": expected " + expected;
    return ok;
}

}  // namespace sim::recorder
