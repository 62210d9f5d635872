/*
 * Formats the recorder card list's lines and reads their names and sizes back. It also derives the
 * size gauge and both transfer bars from a card listing, makes short card names and unique names
 * for an upload, and builds the calibration text and the empty settings record. The free functions
 * keep no state; they share the ASCII-only case-insensitive comparison and the UTF-8 character
 * offsets of the anonymous namespace. card_line writes the exact layout that name_of_line and
 * size_of_line parse, so the three must change together. private_folder owns a mkdtemp directory:
 * make_file creates files in it, write_file fills them, and the destructor removes the whole tree.
 */
#include "velkor/devicemanager/recorder/page_model.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/platform/runtime_dir.h"
#include "velkor/platform/text.h"

namespace velkor::recorder {

namespace {

// Pads to at least two digits, so 7 becomes "07"; wider values are kept whole.
std::string two(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Pads the year the same way to four digits.
std::string four(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", v);
    return buf;
}

// Lowers ASCII letters only, so the bytes of multibyte UTF-8 characters pass unchanged and
// Cyrillic names compare case-sensitively.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lengths are compared in bytes first, so texts of different byte length never match.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// Tries every byte offset; an empty word matches any text, even an empty one, because the loop
// still runs once at offset 0.
bool contains_nocase(std::string_view text, std::string_view word) {
    if (word.size() > text.size())
        return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (equal_nocase(text.substr(i, word.size()), word))
            return true;
    return false;
}

// Characters of a UTF-8 text: the byte offset of each.
std::vector<std::size_t> char_starts(std::string_view text) {
    // UTF-8 continuation bytes have 10 as their top bits, so every other byte starts a character;
    // a two-byte letter followed by "a" gives {0, 2}.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    return starts;
}

// The first `n` characters of `text` + "~" when it has more than `limit`.
std::string cut(std::string_view text, std::size_t limit, std::size_t n) {
    // For example, "recording" has 9 characters, which is more than 8, so with n = 7 it becomes
    // "recordi~". n indexes starts, which stays in range while n is below limit.
    const auto starts = char_starts(text);
    if (starts.size() <= limit)
        return std::string(text);
    return std::string(text.substr(0, starts[n])) + "~";
}

// Clamps a per-mille value to the bar's 0..1000 range and truncates it toward zero.
int position_of(double value) {
    return static_cast<int>(std::clamp(value, 0.0, 1000.0));
}

}  // namespace

// std::to_chars ignores the locale, so the decimal separator is always a point; 12636 / 1024 =
// 12.3398 gives "12.34".
std::string fixed2(double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

// Layout "DD.MM.YYYY ( HH:MM:SS ) NAME ( KB unit )": the size is in KB with two decimals, so a
// 1023-byte file shows as "1.00".
std::string card_line(const card_file& file, std::string_view unit) {
    const recorder_time& t = file.time;
    std::string line = two(t.day) + "." + two(t.month) + "." + four(t.year) + " ( " + two(t.hour) +
                       ":" + two(t.minute) + ":" + two(t.second) + " ) ";
    line += file.name;
    line += " ( " + fixed2(static_cast<double>(file.size) / 1024.0) + " ";
    line += unit;
    line += " )";
    return line;
}

// Takes the text between the first ") ", which ends the time group, and the next " ("; returns
// empty when either marker is missing.
std::string name_of_line(std::string_view line) {
    const auto open = line.find(") ");
    if (open == std::string_view::npos)
        return {};
    const auto from = open + 2;
    const auto close = line.find(" (", from);
    if (close == std::string_view::npos)
        return {};
    return std::string(line.substr(from, close - from));
}

// Searches from the last '(' so that brackets inside the name do not matter. The KB figure is
// turned back into bytes, truncated. A zero, negative, non-finite or unparsable number gives 0, so
// a "0.00" line reads as 0.
std::uint64_t size_of_line(std::string_view line) {
    const auto open = line.rfind('(');
    if (open == std::string_view::npos)
        return 0;
    std::string_view rest = line.substr(open + 1);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    double kb = 0;
    const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    if (r.ec != std::errc() || !(kb > 0) || !std::isfinite(kb))
        return 0;
    // The unit word framed by blanks closes the line: " Kb )".
    const std::string_view unit(r.ptr, static_cast<std::size_t>(rest.data() + rest.size() - r.ptr));
    // What follows the number must be a blank, a word of at least one character without blanks,
    // and then " )": " Kb )" passes, while " Kb" and " K b )" give 0.
    if (unit.size() < 4 || unit.front() != ' ' || unit.substr(unit.size() - 2) != " )" ||
        unit.substr(1, unit.size() - 3).find(' ') != std::string_view::npos)
        return 0;
    // For example, 12.34 × 1024 = 12636.16 gives 12636, and "1.00" gives 1024 for a file that had
    // 1023 bytes.
    return static_cast<std::uint64_t>(kb * 1024.0);
}

gauge gauge_of(const card_directory& directory) {
    // Each file is floored to whole KB before summing, so each file's remainder under 1 KB is
    // dropped.
    std::uint64_t used_kb = 0;
    for (const card_file& f : directory.files)
        used_kb += f.size / 1024;
    gauge g;
    // To the nearest megabyte: the recorder keeps a few sectors of the card
    // for itself, which would show a 2048 MB card as 2047.
    g.total_mb = static_cast<int>(std::min<std::uint64_t>(
        (directory.capacity_sectors + 1024) / 2048, std::uint64_t{gauge_max_mb}));
    g.used_mb =
        static_cast<int>(std::min<std::uint64_t>(used_kb / 1024, std::uint64_t{gauge_max_mb}));
    // Becomes negative when the listed files exceed the card's size, or when the size is unknown
    // (0).
    g.free_mb = g.total_mb - g.used_mb;
    // What the other dialogs get stays whole megabytes of the card's size.
    g.free_whole = static_cast<int>(std::min<std::uint64_t>(directory.capacity_sectors / 2048,
                                                            std::uint64_t{gauge_max_mb})) -
                   g.used_mb;
    // The bar in per mille of the total, e.g. 5 MB used of 100 gives 50; a total of 0 leaves it at
    // 0 rather than dividing.
    g.position = g.total_mb == 0
                     ? 0
                     : static_cast<int>(static_cast<std::int64_t>(g.used_mb) * 1000 / g.total_mb);
    return g;
}

std::string gauge_text(const gauge& g, const gauge_words& words) {
    // The labels are pasted as given, so a label "Size " yields "Size : 100".
    return words.size + ": " + std::to_string(g.total_mb) + ", " + words.used + ": " +
           std::to_string(g.used_mb) + ", " + words.empty + ": " + std::to_string(g.free_mb) +
           " (" + words.mb + ")";
}

std::string widest_gauge_text(const gauge_words& words) {
    // Every number at its longest: a free space below zero is the files' sum
    // beyond an unknown size.
    gauge widest;
    widest.total_mb = gauge_max_mb;
    widest.used_mb = gauge_max_mb;
    widest.free_mb = -gauge_max_mb;
    return gauge_text(widest, words);
}

// bytes counts progress within the current file, and done counts the bytes of the files finished
// before it. Example: 504 of 1008 with 2016 in all gives 500 and 250.
progress_view progress_step(const std::string& name, std::uint64_t bytes,
                            std::uint64_t current_size, std::uint64_t done,
                            std::uint64_t total_size) {
    progress_view v;
    // A file of 0 bytes has nothing to show: its bar stays at 0 %.
    const double current =
        current_size == 0
            ? 0.0
            : std::min(1.0, static_cast<double>(bytes) / static_cast<double>(current_size));
    // A total size of 0 counts as 1, so any transferred byte fills the overall bar instead of
    // dividing by zero.
    const double total =
        std::min(1.0, static_cast<double>(done + bytes) /
                          static_cast<double>(std::max<std::uint64_t>(total_size, 1)));
    v.current_position = position_of(current * 1000.0);
    v.current_text = name + "  ---  " + fixed2(current * 100.0) + " %";
    v.total_position = position_of(total * 1000.0);
    v.total_text = fixed2(total * 100.0) + " %";
    return v;
}

std::string short_card_name(std::string_view file_name) {
    // The extension starts at the last dot; a leading dot is no extension.
    auto dot = file_name.rfind('.');
    if (dot == 0)
        dot = std::string_view::npos;
    // The base is kept to 8 characters (7 plus "~" when longer). The extension, dot included, is
    // kept to 4, so ".data" becomes ".da~" and ".hidden" stays whole as a base.
    const std::string_view base = file_name.substr(0, dot);
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : file_name.substr(dot);
    return cut(base, 8, 7) + cut(ext, 4, 3);
}

bool same_card_name(std::string_view a, std::string_view b) {
    return equal_nocase(a, b);
}

// Shortens every name first, then picks names in input order, so the result's index matches
// file_names. A short name already chosen by an earlier file is replaced by a numbered one. A
// numbered candidate must differ from the names chosen so far, from every file's plain short name
// (so a later file still gets its own), and from every card file. A file's own plain name found on
// the card does not move it, because that card file is replaced.
std::vector<std::string> upload_card_names(const std::vector<std::string>& file_names,
                                           const card_directory& card) {
    std::vector<std::string> plain;
    plain.reserve(file_names.size());
    for (const std::string& f : file_names)
        plain.push_back(short_card_name(f));
    std::vector<std::string> names;
    names.reserve(file_names.size());
    const auto taken_by = [](const std::vector<std::string>& list, std::string_view name) {
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& n) { return equal_nocase(n, name); });
    };
    const auto on_card = [&](std::string_view name) {
        return std::any_of(card.files.begin(), card.files.end(),
                           [&](const card_file& f) { return equal_nocase(f.name, name); });
    };
    for (const std::string& own : plain) {
        if (!taken_by(names, own)) {
            names.push_back(own);
            continue;
        }
        // A numbered name in the short name's form: the base (its cut's "~"
        // aside) shortened to leave room for "~N", the extension kept.
        auto dot = own.rfind('.');
        if (dot == 0)
            dot = std::string::npos;
        std::string stem = own.substr(0, dot);
        const std::string ext = dot == std::string::npos ? std::string() : own.substr(dot);
        // Drops the "~" that cut added, so that the numbered tail takes its place.
        if (!stem.empty() && stem.back() == '~')
            stem.pop_back();
        const auto starts = char_starts(stem);
        std::string chosen = own;
        // Tries ~1, ~2 and so on, keeping 8 − tail length characters of the base: "~1" keeps 6
        // ("record~1.da~"), "~10" keeps 5 ("measu~10.txt").
        for (int n = 1; n < 10'000'000; ++n) {
            const std::string tail = "~" + std::to_string(n);
            const std::size_t keep = 8 - tail.size();
            const std::string candidate =
                (starts.size() <= keep ? stem : stem.substr(0, starts[keep])) + tail + ext;
            if (!taken_by(names, candidate) && !taken_by(plain, candidate) && !on_card(candidate)) {
                chosen = candidate;
                break;
            }
        }
        names.push_back(chosen);
    }
    return names;
}

std::vector<bool> copy_selection(const std::vector<std::string>& names,
                                 const std::vector<bool>& selected, int device_type) {
    // Starts from the user's selection, padded with false where it is shorter than names.
    std::vector<bool> out(names.size(), false);
    for (std::size_t i = 0; i < names.size(); ++i) {
        out[i] = i < selected.size() && selected[i];
        // Device type 12 returns the selection unchanged. Any other type also marks every name
        // containing a kSettingsFiles entry as a case-insensitive substring.
        if (device_type == 12 || out[i])
            continue;
        for (std::string_view settings : kSettingsFiles)
            if (contains_nocase(names[i], settings))
                out[i] = true;
    }
    return out;
}

bool has_placeholder(const std::vector<calibration_channel>& channels) {
    // Uses exact float equality against kNoServerValue on any of the three numbers of any channel.
    for (const auto& c : channels)
        for (float v : {c.sensitivity, c.shift, c.reference})
            if (v == kNoServerValue)
                return true;
    return false;
}

// Writes five CRLF-ended lines per channel: name and unit converted from UTF-8 to CP1251, then
// sensitivity, shift and reference. "%g" keeps six significant digits, giving "1e-06", "1000" and
// "9.80665".
std::string calibration_text(const std::vector<calibration_channel>& channels) {
    auto number = [](float v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
        // "%g" follows the C library's locale; the file always has a point.
        for (char* p = buf; *p != '\0'; ++p)
            if (*p == ',')
                *p = '.';
        return std::string(buf);
    };
    std::string text;
    for (const auto& c : channels) {
        for (const std::string& line :
             {velkor::platform::Utf8ToCp1251(c.name), velkor::platform::Utf8ToCp1251(c.unit),
              number(c.sensitivity), number(c.shift), number(c.reference)}) {
            text += line;
            text += "\r\n";
        }
    }
    return text;
}

std::string empty_config() {
    // kConfigRecordSize zero bytes; the tests expect 80.
    return std::string(kConfigRecordSize, '\0');
}

bool is_generator_file(std::string_view card_name) {
    // Compares the whole name ignoring case, so "DAC.DAT2" does not match.
    return equal_nocase(card_name, "dac.dat");
}

std::optional<std::uint64_t> free_bytes(const card_directory& directory) {
    // Returns no value unless the listing is complete and gives a size, so an empty card with a
    // known size also gets none.
    if (directory.status != directory_status::ok || directory.capacity_sectors == 0)
        return std::nullopt;
    // Example: 4 sectors are 2048 bytes; files of 1000 and 24 bytes leave 1024, and files beyond
    // the size clamp to 0.
    const std::uint64_t size = directory.capacity_sectors * 512;
    std::uint64_t used = 0;
    for (const card_file& f : directory.files)
        used += f.size;
    return used >= size ? 0 : size - used;
}

std::uint64_t replaced_bytes(const card_directory& directory, std::string_view card_name) {
    // Gives the size of the first file whose name matches ignoring case, or 0 when none does.
    for (const card_file& f : directory.files)
        if (equal_nocase(f.name, card_name))
            return f.size;
    return 0;
}

std::string megabytes(std::uint64_t bytes) {
    // Divides by 1024², so 73400320 bytes give "70.00".
    return fixed2(static_cast<double>(bytes) / (1024.0 * 1024.0));
}

bool lacks_settings_file(const card_directory& directory) {
    // An empty card lacks it for sure; any other status but ok cannot tell, so the answer is
    // false.
    if (directory.status == directory_status::empty_card)
        return true;
    if (directory.status != directory_status::ok)
        return false;  // a listing cut short may lack it only here
    return std::none_of(directory.files.begin(), directory.files.end(),
                        [](const card_file& f) { return equal_nocase(f.name, "config.par"); });
}

// Uses the runtime directory, falling back to the system temporary path and then "/tmp". If
// mkdtemp fails, error_ is set and path_ stays empty, which make_file and the destructor treat as
// having no folder.
private_folder::private_folder() {
    std::string error;
    std::string base = velkor::platform::RuntimeDirectory(&error);
    if (base.empty()) {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec).string();
        if (base.empty())
            base = "/tmp";
    }
    std::string pattern = base + "/recorder-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, in the string's own writable buffer.
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = velkor::strings::format(velkor::strings::id::rpage_no_private_folder,
                                         {base, velkor::strings::system_reason(errno, true)});
        return;
    }
    // mkdtemp makes it 0700 already; say so again whatever the umask did.
    ::chmod(pattern.c_str(), 0700);
    path_ = pattern;
}

private_folder::~private_folder() {
    // The error_code overload never throws, so cleanup failures are silently ignored in the
    // destructor.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path private_folder::make_file(std::string_view prefix) {
    if (path_.empty())
        return {};
    // Only the first three characters of the prefix are kept, followed by six characters that
    // mkstemp fills in.
    std::string pattern = (path_ / (std::string(prefix.substr(0, 3)) + "XXXXXX")).string();
    // mkstemp creates the file exclusively; the descriptor is closed at once and only the path is
    // returned, or an empty path on failure.
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return {};
    ::close(fd);
    return pattern;
}

bool write_file(const std::filesystem::path& file, std::string_view data, std::string& error) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_TRUNC drops any older
    // content.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = velkor::strings::system_reason(errno, true);
        return false;
    }
    std::size_t done = 0;
    while (done < data.size()) {
        // Loops until every byte is written: short writes continue from done, EINTR retries, and a
        // zero count is treated as an error.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = velkor::strings::system_reason(errno, true);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // close is checked too, since a write error can surface only there.
    if (::close(fd) != 0) {
        error = velkor::strings::system_reason(errno, true);
        return false;
    }
    return true;
}

}  // namespace velkor::recorder
