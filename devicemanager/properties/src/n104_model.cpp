/*
 * Converts the recorder page's settings between text, the device and messages. The file size is
 * shown and typed as text, where the no-split word stands for 0 and numbers are clamped to
 * 0..kMaxFileSize. read fetches the cyclic, size and autostart settings; save writes them back
 * only when that read worked, and failures reach apply_result with texts from the string table.
 */
#include "velkor/devicemanager/properties/n104_model.h"

#include <algorithm>
#include <cstdint>

#include "velkor/devicemanager/n104/device_n104.h"
#include "velkor/devicemanager/n104/fat.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"

namespace velkor::properties::n104 {

namespace {

// Lower case for ASCII and the Cyrillic letters, so that the no-split text of
// either language matches however it was typed.
std::string folded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
            continue;
        }
        // Example: "Б" is bytes D0 91, code 0x411, folded to 0x431 and written back as D0 B1
        // ("б"); bytes other than ASCII capitals and these lead bytes pass unchanged.
        if ((c == 0xD0 || c == 0xD1) && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            unsigned code = ((c & 0x1Fu) << 6) | (n & 0x3Fu);
            if (code >= 0x410 && code <= 0x42F)  // А..Я
                code += 0x20;
            else if (code >= 0x400 && code <= 0x40F)  // Ѐ..Џ, Ё among them
                code += 0x50;
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
            ++i;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

int limited(long long size) {
    // Negative sizes become 0, larger ones kMaxFileSize.
    return static_cast<int>(std::clamp<long long>(size, 0, kMaxFileSize));
}

}  // namespace

std::string size_text(int size, const std::string& no_split) {
    // A size of 0 or less shows as the no-split word, a size above the limit as the limit.
    if (size <= 0)
        return no_split;
    return std::to_string(std::min(size, kMaxFileSize));
}

int size_from_text(const std::string& text, const std::string& no_split) {
    // Both sides are case-folded, so the no-split word typed in either case of either language
    // gives 0.
    if (folded(text) == folded(no_split))
        return 0;
    // As a C conversion reads it: blanks, a sign, then the digits that follow.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Examples: "  40kb" gives 40, "-12" gives 0 after clamping, "" or "abc" gives 0, a long row
    // of digits gives kMaxFileSize.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kMaxFileSize)
            value = kMaxFileSize + 1;  // no overflow on a long row of digits
    }
    return limited(negative ? -value : value);
}

int spin_size(int size, int delta) {
    // The size minus delta, clamped: size 0 with delta 1 stays 0.
    return limited(static_cast<long long>(size) - delta);
}

read_outcome read(const nxxx::device_n104& recorder) {
    read_outcome out;
    bool cyclic = false, autostart = false;
    std::uint16_t size = 0;
    // The outcome records whether the read worked, which save checks before writing.
    out.read = recorder.read_settings(cyclic, size, autostart) == nxxx::n104_ok;
    // A failed read leaves off, 0, off: what the page then shows.
    out.values = {cyclic, std::min<int>(size, kMaxFileSize), autostart};
    return out;
}

apply_result write(nxxx::device_n104& recorder, const settings& values,
                   const std::string& setting_name, std::chrono::milliseconds limit) {
    // The size is clamped before the cast to 16 bits; success is judged only by the code
    // wait_for_write returns within limit.
    recorder.write_settings(values.cyclic, static_cast<std::uint16_t>(limited(values.file_size)),
                            values.autostart);
    apply_result result;
    const int code = recorder.wait_for_write(limit);
    if (code != nxxx::n104_ok)
        result.fail(setting_name, write_failure_text(code));
    return result;
}

apply_result save(nxxx::device_n104& recorder, const read_outcome& was, const settings& values,
                  const std::string& setting_name, std::chrono::milliseconds limit) {
    // Without a successful read nothing is written: unchanged values pass with no failure, changed
    // ones fail with the not-read text.
    if (was.read)
        return write(recorder, values, setting_name, limit);
    apply_result result;
    if (!(values == was.values))
        result.fail(setting_name, velkor::strings::format(velkor::strings::id::n104_not_read));
    return result;
}

std::string write_failure_text(int result) {
    namespace sid = velkor::strings::id;
    const auto text = [](int id) { return velkor::strings::format(id); };
    switch (result) {
        case nxxx::n104_ok:
            // n104_ok gives a fixed text, not one from the string table.
            return "written";
        case nxxx::n104_write_pending:
            return text(sid::n104_write_pending);
        case nxxx::n104_no_settings:
            return text(sid::n104_invalid_settings);
        case nxxx::n104_superseded:
            return text(sid::n104_superseded);
        case nxxx::n104_failed:
            return text(sid::n104_not_started);
        default:
            break;
    }
    // Positive codes are taken as a memory-card status and named by card_failure_text; other codes
    // show their number.
    if (result > 0)
        return velkor::strings::format(sid::n104_memory_card,
                                       {card_failure_text(static_cast<fat::status>(result))});
    return velkor::strings::format(sid::n104_error, {std::to_string(result)});
}

std::string card_failure_text(fat::status s) {
    namespace sid = velkor::strings::id;
    // A status outside the listed ones keeps the unknown-card text; ok gives a fixed text instead.
    int id = sid::card_unknown;
    switch (s) {
        case fat::status::ok:
            return "done";
        case fat::status::disk_error:
            id = sid::card_disk_error;
            break;
        case fat::status::corrupt:
            id = sid::card_corrupt;
            break;
        case fat::status::not_ready:
            id = sid::card_not_ready;
            break;
        case fat::status::no_file:
            id = sid::no_such_file;
            break;
        case fat::status::no_path:
            id = sid::card_no_path;
            break;
        case fat::status::invalid_name:
            id = sid::card_invalid_name;
            break;
        case fat::status::denied:
            id = sid::card_denied;
            break;
        case fat::status::invalid_object:
            id = sid::card_not_open;
            break;
        case fat::status::invalid_drive:
            id = sid::card_invalid_drive;
            break;
        case fat::status::not_enabled:
            id = sid::card_not_enabled;
            break;
        case fat::status::no_filesystem:
            id = sid::card_no_filesystem;
            break;
        case fat::status::full:
            id = sid::card_full;
            break;
    }
    return velkor::strings::format(id);
}

}  // namespace velkor::properties::n104
