/*
 * Defines the text form shared by client and server: tab-separated fields whose values are escaped
 * so that no tab, newline or control byte appears inside a field. EscapeValue and UnescapeValue
 * undo each other; FormatReadLine writes the six-field "V" line that ParseReadLine turns back into
 * a ReadItem, typed by the variant type number it carries. FormatFileTimeUtc and QualityText
 * render a timestamp and a quality for people.
 */
#include "velkor/opckit/Protocol.h"

#include <charconv>
#include <cstdio>

namespace velkor::opckit {

// Backslash becomes "\\", tab "\t", newline "\n", and any other byte below 0x20 or 0x7F becomes
// "\x" with two uppercase hex digits, so a carriage return becomes "\x0D". Bytes from 0x80 up pass
// unchanged, so UTF-8 text survives.
std::string EscapeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Fails on a trailing lone backslash, an unknown escape, or "\x" without two hex digits; on
// failure out holds the text decoded so far. Lowercase hex digits are accepted too.
bool UnescapeValue(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size())
            return false;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'x': {
                unsigned v = 0;
                // Both digits must lie inside the text: "\x4" at the end fails.
                if (i + 2 >= text.size())
                    return false;
                // Parses exactly two characters in base 16; the end-pointer check rejects "\x4G".
                const auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
                if (r.ec != std::errc() || r.ptr != text.data() + i + 3)
                    return false;
                out += static_cast<char>(v);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// The views point into line, which must outlive them. n tabs give n+1 fields: "" gives one empty
// field and "a\t" gives "a" and "".
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

// Writes "V", name, type number, quality, 64-bit timestamp and value, tab-separated; the name is
// placed as it stands, the value escaped.
std::string FormatReadLine(const std::string& fullName, const LeafState& state) {
    std::string line = "V\t" + fullName;
    line += '\t';
    line += std::to_string(state.value.vt);
    line += '\t';
    line += std::to_string(state.quality);
    line += '\t';
    line += std::to_string(platform::ToU64(state.timeStamp));
    line += '\t';
    if (state.value.vt == VT_DATE) {
        // The exact day number, so a client rebuilds the same date.
        char buf[40];
        // to_chars without a precision writes the shortest text that reads back to the same
        // double.
        const auto r = std::to_chars(buf, buf + sizeof buf, state.value.date);
        line.append(buf, r.ptr);
    } else {
        line += EscapeValue(ToText(state.value));
    }
    return line;
}

bool ParseReadLine(std::string_view line, ReadItem& out) {
    const auto f = SplitFields(line);
    if (f.size() != 6 || f[0] != "V")
        return false;
    unsigned vt = 0, quality = 0;
    std::uint64_t time = 0;
    auto number = [](std::string_view s, auto& v) {
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        return r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    // Quality must fit in 16 bits and the type must be one IsKnownType accepts.
    if (!number(f[2], vt) || !number(f[3], quality) || !number(f[4], time) || quality > 0xFFFF ||
        !IsKnownType(static_cast<VARTYPE>(vt)))
        return false;
    std::string text;
    if (!UnescapeValue(f[5], text))
        return false;
    // Assigned only after the text checks pass; a value that fails conversion below still leaves
    // these fields set.
    out.fullName = std::string(f[1]);
    out.state.quality = static_cast<std::uint16_t>(quality);
    out.state.timeStamp = platform::ToFileTime(time);
    out.state.canonicalType = static_cast<VARTYPE>(vt);
    Variant value = Variant::Text(std::move(text));
    // For VT_EMPTY the value text is ignored and the value is left empty.
    if (vt == VT_EMPTY) {
        value = Variant();
    } else if (vt == VT_R4) {
        // Read as the single it was written from: the largest single
        // (3.4028235e+38 is its shortest text, just above it as a double), an
        // infinity and a NaN are values a register can hold.
        float single = 0;
        const std::string& t = value.bstrVal;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), single);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size())
            return false;
        value = Variant::R4(single);
    } else if (ChangeType(value, static_cast<VARTYPE>(vt)) != kVariantOk) {
        return false;
    }
    out.state.value = std::move(value);
    return true;
}

// Gives "YYYY-MM-DD hh:mm:ss.mmm UTC", or "?" when the conversion fails.
std::string FormatFileTimeUtc(const platform::FILETIME& ft) {
    platform::SYSTEMTIME st;
    if (!platform::FileTimeToSystemTime(ft, st))
        return "?";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u UTC", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return buf;
}

const char* QualityText(std::uint16_t quality) {
    // Any value besides the three named ones reads as "UNCERTAIN".
    switch (quality) {
        case kQualityBad:
            return "BAD";
        case kQualityNotConnected:
            return "NOT CONNECTED";
        case kQualityGood:
            return "GOOD";
        default:
            return "UNCERTAIN";
    }
}

}  // namespace velkor::opckit
