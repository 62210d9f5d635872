#include "velkor/devicemanager/nxxx/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "buscore/config/ParamDescriptor.h"
#include "buscore/records/DeviceTypeNames.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace velkor::nxxx {

namespace {

constexpr ::std::size_t kNameOffset = 8;
constexpr ::std::size_t kNameBytes = 12;
constexpr ::std::size_t kDescriptionOffset = 20;
constexpr ::std::size_t kDescriptionBytes = 48;
constexpr ::std::size_t kEntryBytes = 48;
constexpr ::std::size_t kListCountOffset = 48;
constexpr ::std::size_t kListOffset = 52;
constexpr ::std::size_t kItemNameBytes = 16;

template <class T>
T load(const ::std::uint8_t* at) {
    T v;
    ::std::memcpy(&v, at, sizeof v);
    return v;
}

template <class T>
void store(::std::uint8_t* at, T v) {
    ::std::memcpy(at, &v, sizeof v);
}

// A CP1251 field of `width` bytes at `offset` of a region of `available` bytes:
// up to its NUL, its width or the region's end.
::std::string text_field(const ::std::uint8_t* base, ::std::size_t available, ::std::size_t offset,
                         ::std::size_t width) {
    if (offset >= available)
        return {};
    const ::std::size_t n = ::std::min(width, available - offset);
    return platform::Cp1251FieldToUtf8(base + offset, n);
}

// The text of an integer (floats: platform::ShortestText).
template <class T>
::std::string decimal(T v) {
    char buf[32];
    const auto r = ::std::to_chars(buf, buf + sizeof buf, v);
    return ::std::string(buf, r.ptr);
}

template <class T>
::std::string hex(T v) {
    char buf[32];
    const auto r = ::std::to_chars(buf, buf + sizeof buf, v, 16);
    return ::std::string(buf, r.ptr);
}

// The local time zone's current offset from UTC, in seconds.
long local_offset() {
    const ::std::time_t now = ::std::chrono::system_clock::to_time_t(platform::Clock().WallNow());
    ::std::tm local{};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

::std::string format_time(::std::int32_t seconds) {
    const ::std::time_t t = static_cast<::std::time_t>(seconds) + local_offset();
    ::std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr)
        return {};
    char buf[64];
    const ::std::size_t n = ::std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
    return ::std::string(buf, n);
}

// "DD.MM.YYYY HH:MM:SS" as format_time writes it (a day, month, hour, minute
// or second may have one digit): digits and the separators only.
bool scan_time_fields(const ::std::string& text, int (&fields)[6]) {
    static constexpr char after[6] = {'.', '.', ' ', ':', ':', '\0'};
    static constexpr int most_digits[6] = {2, 2, 4, 2, 2, 2};
    ::std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        int value = 0;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < most_digits[i]) {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || (i == 2 && digits != 4))
            return false;
        fields[i] = value;
        if (after[i] != '\0') {
            if (at >= text.size() || text[at] != after[i])
                return false;
            ++at;
        }
    }
    return at == text.size();
}

bool parse_time(const ::std::string& text, ::std::int32_t& out) {
    int f[6] = {};
    if (!scan_time_fields(text, f))
        return false;
    const auto [d, m, y, hh, mm, ss] = f;
    // A second 60 would be stored as the next minute: no such time.
    if (d < 1 || d > 31 || m < 1 || m > 12 || y < 1900 || y > 2200 || hh > 23 || mm > 59 || ss > 59)
        return false;
    ::std::tm tm{};
    tm.tm_mday = d;
    tm.tm_mon = m - 1;
    tm.tm_year = y - 1900;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // A day the month does not have is no date (timegm would move it on).
    const ::std::time_t utc = timegm(&tm);
    ::std::tm back{};
    if (gmtime_r(&utc, &back) == nullptr || back.tm_mday != d || back.tm_mon != m - 1 ||
        back.tm_year != y - 1900 || back.tm_hour != hh || back.tm_min != mm || back.tm_sec != ss)
        return false;
    const long long seconds = static_cast<long long>(utc) - local_offset();
    if (seconds < INT32_MIN || seconds > INT32_MAX)
        return false;
    out = static_cast<::std::int32_t>(seconds);
    return true;
}

template <class T>
bool parse_number(const ::std::string& text, T& out, int base = 10) {
    const char* first = text.data();
    const char* last = first + text.size();
    ::std::from_chars_result r;
    if constexpr (::std::is_floating_point_v<T>)
        r = ::std::from_chars(first, last, out);
    else
        r = ::std::from_chars(first, last, out, base);
    return r.ec == ::std::errc() && r.ptr == last && !text.empty();
}

// The number of list items an entry of `type` really holds within `bytes`.
::std::size_t list_items(const ::std::uint8_t* entry, ::std::size_t bytes, int type) {
    if (!ParamHasList(static_cast<unsigned>(type)) || bytes < kListOffset)
        return 0;
    const ::std::uint32_t n = load<::std::uint32_t>(entry + kListCountOffset);
    const ::std::size_t item = ParamListItemSize(static_cast<unsigned>(type));
    return ::std::min<::std::size_t>(n, (bytes - kListOffset) / item);
}

::std::string item_name(const ::std::uint8_t* entry, ::std::size_t index) {
    return platform::Cp1251FieldToUtf8(entry + kListOffset + kItemNameBytes * index,
                                       kItemNameBytes);
}

}  // namespace

::std::string format_value(int type, const ::std::uint8_t* v, ::std::size_t bytes) {
    const ::std::size_t need = ParamElementSize(static_cast<unsigned>(type));
    if (need == 0 || bytes < need || v == nullptr)
        return {};
    switch (type) {
        case 1:
        case 9:
            return platform::Cp1251FieldToUtf8(v, bytes);
        case 2:
            return decimal(load<::std::int16_t>(v));
        case 3:
        case 8:
            return decimal(load<::std::int32_t>(v));
        case 4:
            return decimal(load<::std::uint16_t>(v));
        case 5:
            return decimal(load<::std::uint32_t>(v));
        case 15: {
            // The sensor's 32-bit number, the first field in its highest byte
            // (as the bus core's register report shows it).
            const ::std::uint32_t a = load<::std::uint32_t>(v);
            char buf[16];
            ::std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFFu,
                            (a >> 8) & 0xFFu, a & 0xFFu);
            return buf;
        }
        case 6:
        case 7:
            // Every digit the float needs: a text copied from here reads back
            // as the very same value, and list items never look alike.
            return platform::ShortestText(load<float>(v));
        case 11:
            return format_time(load<::std::int32_t>(v));
        case 12:
            return hex(load<::std::uint32_t>(v));
        case 13:
            return decimal(load<::std::int64_t>(v));
        case 14:
            return hex(load<::std::uint64_t>(v));
        case 16: {
            char buf[32];
            ::std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", v[0], v[1], v[2],
                            v[3], v[4], v[5]);
            return buf;
        }
        case 17: {
            // The manager's table holds codes 0..63 only (no "COM").
            const ::std::int32_t code = load<::std::int32_t>(v);
            if (code >= 0 && code <= 63)
                return DeviceTypeNames::NameOr(code, decimal(code));
            return decimal(code);
        }
        default:  // 10 needs its descriptor, 18 shows no text
            return {};
    }
}

::std::vector<::std::string> device_config::page::param::items() const {
    ::std::vector<::std::string> out;
    const ::std::size_t n = list_items(descriptor, descriptor_bytes, type);
    for (::std::size_t i = 0; i < n; ++i) {
        const ::std::uint8_t* at = descriptor + kListOffset + 4 * i;
        switch (type) {
            case 7:
                out.push_back(platform::ShortestText(load<float>(at)));
                break;
            case 8:
                out.push_back(decimal(load<::std::int32_t>(at)));
                break;
            default:
                out.push_back(item_name(descriptor, i));
        }
    }
    return out;
}

void device_config::page::param::text(::std::string& out,
                                      ::std::vector<::std::string>& list) const {
    list.clear();
    out.clear();
    switch (type) {
        case 7:
        case 8:
        case 9:
            list = items();
            out = format_value(type, value, value_bytes);
            break;
        case 10:
            list = items();
            if (value_bytes >= 4) {
                const ::std::uint32_t index = load<::std::uint32_t>(value);
                // An index past the list shows as the number it is.
                out = index < list.size() ? list[index] : decimal(index);
            }
            break;
        case 18:
            // Both numbers exactly, in the form set_text takes.
            if (value_bytes >= 8)
                out = platform::ShortestText(load<float>(value)) + " | " +
                      platform::ShortestText(load<float>(value + 4));
            break;
        default:
            out = format_value(type, value, value_bytes);
    }
}

::std::string device_config::page::param::text() const {
    ::std::string out;
    ::std::vector<::std::string> list;
    text(out, list);
    return out;
}

namespace {

using param = device_config::page::param;
using refusal = param::refusal;

template <class T>
refusal encode_number(const ::std::string& text, ::std::vector<::std::uint8_t>& next,
                      int base = 10) {
    T v;
    if (next.size() < sizeof v || !parse_number(text, v, base))
        return refusal::unreadable;
    if constexpr (::std::is_floating_point_v<T>) {
        if (!::std::isfinite(v))
            return refusal::unreadable;
    }
    store(next.data(), v);
    return refusal::none;
}

// Four numbers 0..255 with dots between them, the first in the highest byte;
// or the address's 32 bits as one decimal number.
bool parse_ip(const ::std::string& text, ::std::uint32_t& out) {
    if (text.find('.') == ::std::string::npos)
        return parse_number(text, out);
    out = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (at == end || *at != '.')
                return false;
            ++at;
        }
        if (at == end || *at < '0' || *at > '9')
            return false;
        unsigned value = 0;
        const auto r = ::std::from_chars(at, end, value);
        if (r.ec != ::std::errc() || value > 255 || r.ptr - at > 3)
            return false;
        at = r.ptr;
        out = (out << 8) | value;
    }
    return at == end;
}

// Two numbers, as text() shows them ("1 | 2"), in braces as the list form
// shows them, or parted by ';' or blanks.
bool parse_pair(const ::std::string& input, float& first, float& second) {
    ::std::string text(platform::TrimBlanks(input));
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = ::std::string(platform::TrimBlanks(text.substr(1, text.size() - 2)));
    ::std::size_t cut = text.find_first_of("|;");
    ::std::size_t resume = cut + 1;
    if (cut == ::std::string::npos) {
        cut = text.find_first_of(" \t");
        if (cut == ::std::string::npos)
            return false;
        resume = cut;
    }
    const ::std::string a(platform::TrimBlanks(text.substr(0, cut)));
    const ::std::string b(platform::TrimBlanks(text.substr(resume)));
    return parse_number(a, first) && parse_number(b, second) && ::std::isfinite(first) &&
           ::std::isfinite(second);
}

// The value bytes `input` stands for by the parameter's type, in `next` (the
// value as it is, to be changed): a text that does not read, or a value its
// field cannot hold whole, changes nothing.
refusal encode(const param& p, const ::std::string& input, ::std::vector<::std::uint8_t>& next) {
    const ::std::string t(platform::TrimBlanks(input));
    switch (p.type) {
        case 1:
        case 9: {
            // A character the field's code page lacks (or a NUL) has no byte there.
            const ::std::string bytes = platform::Utf8ToCp1251(input, '\0');
            if (bytes.find('\0') != ::std::string::npos)
                return p.type == 9 ? refusal::off_list : refusal::unreadable;
            // A text may fill its field; it is never cut.
            if (bytes.size() > next.size())
                return p.type == 9 ? refusal::off_list : refusal::too_long;
            ::std::fill(next.begin(), next.end(), ::std::uint8_t{0});
            ::std::copy(bytes.begin(), bytes.end(), next.begin());
            return refusal::none;
        }
        case 2:
            return encode_number<::std::int16_t>(t, next);
        case 3:
        case 8:
        case 10:  // the item's index
            return encode_number<::std::int32_t>(t, next);
        case 4:
            return encode_number<::std::uint16_t>(t, next);
        case 5:
            return encode_number<::std::uint32_t>(t, next);
        case 6:
            return encode_number<float>(t, next);
        case 7: {
            // An item as the list shows it is that item, whatever digits its
            // text leaves out.
            const auto items = p.items();
            for (::std::size_t i = 0; i < items.size(); ++i) {
                if (items[i] == t && next.size() >= 4) {
                    ::std::memcpy(next.data(), p.descriptor + kListOffset + 4 * i, 4);
                    return refusal::none;
                }
            }
            // Not an item: a number, judged by the list (NaN only as an item).
            float v;
            if (next.size() < 4 || !parse_number(t, v))
                return refusal::unreadable;
            store(next.data(), v);
            return refusal::none;
        }
        case 11: {
            ::std::int32_t v;
            if (next.size() < 4 || !parse_time(t, v))
                return refusal::unreadable;
            store(next.data(), v);
            return refusal::none;
        }
        case 12:
            return encode_number<::std::uint32_t>(t, next, 16);
        case 13:
            return encode_number<::std::int64_t>(t, next);
        case 14:
            return encode_number<::std::uint64_t>(t, next, 16);
        case 15: {
            ::std::uint32_t address = 0;
            if (next.size() < 4 || !parse_ip(t, address))
                return refusal::unreadable;
            store(next.data(), address);
            return refusal::none;
        }
        case 18: {
            float first, second;
            if (next.size() < 8 || !parse_pair(t, first, second))
                return refusal::unreadable;
            store(next.data(), first);
            store(next.data() + 4, second);
            return refusal::none;
        }
        default:  // 16, 17 and the types without a value
            return refusal::unreadable;
    }
}

refusal refusal_of(ParamRefusal why) {
    switch (why) {
        case ParamRefusal::None:
            return refusal::none;
        case ParamRefusal::OffList:
            return refusal::off_list;
        case ParamRefusal::OffBus:
            return refusal::off_bus;
        case ParamRefusal::NotFinite:
            break;
    }
    return refusal::unreadable;
}

}  // namespace

bool device_config::page::param::set_text(const ::std::string& input) {
    if (!writable || value == nullptr)
        return false;
    modified = input != built_text;
    refusal r = refusal::none;
    if (!modified && built_value.size() == value_bytes) {
        // The text it was read with stands for the very bytes read, whatever
        // digits the text leaves out.
        ::std::copy(built_value.begin(), built_value.end(), value);
    } else {
        ::std::vector<::std::uint8_t> next(value, value + value_bytes);
        r = encode(*this, input, next);
        // The rule the server applies too: only a change is judged, against
        // what the sensor holds.
        if (r == refusal::none)
            r = refusal_of(JudgeParamChange(static_cast<::std::uint16_t>(structure_type),
                                            value_offset, {descriptor, descriptor_bytes},
                                            built_value, next));
        if (r == refusal::none)
            ::std::copy(next.begin(), next.end(), value);
    }
    if (r != refusal::none && modified) {
        refused = r;
        refused_text = input;
    } else {
        refused = refusal::none;
        refused_text.clear();
    }
    return r == refusal::none;
}

bool device_config::page::param::revert() {
    if (!writable || !modified)
        return false;
    // What was read goes back byte for byte, even a value its list lacks; a
    // parameter made without its bytes gets its built text back.
    if (value != nullptr && built_value.size() == value_bytes) {
        ::std::copy(built_value.begin(), built_value.end(), value);
    } else if (value != nullptr) {
        ::std::vector<::std::uint8_t> next(value, value + value_bytes);
        if (encode(*this, built_text, next) == refusal::none)
            ::std::copy(next.begin(), next.end(), value);
    }
    modified = false;
    refused = refusal::none;
    refused_text.clear();
    return true;
}

namespace {

::std::shared_ptr<device_config::page> build_page(const ::std::uint8_t* desc, ::std::uint8_t* vals,
                                                  const StructurePair& s, ::std::stop_token& stop) {
    using param = device_config::page::param;
    const ::std::uint8_t* d = desc + s.descriptor;
    ::std::uint8_t* v = vals + s.value;
    auto p = ::std::make_shared<device_config::page>();
    p->name = text_field(d, s.descriptorBytes, kNameOffset, kNameBytes);
    p->description = text_field(d, s.descriptorBytes, kDescriptionOffset, kDescriptionBytes);
    p->type = s.type;
    p->group = s.group;
    p->values = v;
    for (const ParamPair& pair : PairParams({d, s.descriptorBytes}, {v, s.valueBytes})) {
        if (stop.stop_requested())
            break;
        const ::std::uint16_t w = load<::std::uint16_t>(d + pair.entry);
        const int t = static_cast<int>(ParamTypeCode(w));
        auto prm = ::std::make_shared<param>();
        prm->name = text_field(d + pair.entry, pair.entryBytes, 2, kEntryBytes - 2);
        prm->type = t;
        prm->value = v + pair.value;
        prm->value_bytes = pair.valueBytes;
        prm->descriptor = d + pair.entry;
        prm->descriptor_bytes = pair.entryBytes;
        prm->count = ParamCount(w);
        prm->writable = ParamWritable(w);
        prm->structure_type = s.type;
        prm->value_offset = pair.value;
        if (prm->writable) {
            prm->built_value.assign(prm->value, prm->value + prm->value_bytes);
            ::std::vector<::std::string> list;
            prm->text(prm->built_text, list);
            if (t == 10) {
                for (::std::size_t i = 0; i < list.size(); ++i) {
                    if (list[i] == prm->built_text) {
                        prm->built_text = decimal(i);
                        break;
                    }
                }
            }
        }
        p->params.push_back(::std::move(prm));
    }
    return p;
}

}  // namespace

device_config::device_config(::std::shared_ptr<shared_block> copy, ::std::stop_token stop)
    : device_config(copy.get(), stop) {
    storage = ::std::move(copy);
    for (const auto& p : pages) {
        p->storage = storage;
        for (const auto& prm : p->params)
            prm->storage = storage;
    }
}

device_config::device_config(shared_block* block, ::std::stop_token stop) {
    if (block == nullptr)
        return;
    const ::std::size_t dCount = clamp_area_count(load_word(block->header.descriptor_bytes));
    const ::std::size_t vCount = clamp_area_count(load_word(block->header.value_bytes));
    if (vCount == 0)
        return;
    // The pairing the server judges an apply by.
    for (const StructurePair& s :
         PairStructures({block->descriptors, dCount}, {block->values, vCount})) {
        if (stop.stop_requested())
            return;
        pages.push_back(build_page(block->descriptors, block->values, s, stop));
    }
}

}  // namespace velkor::nxxx
