#include "velkor/devicemanager/nxxx/config.h"

#include <charconv>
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
constexpr ::std::size_t kFirstParam = 68;
constexpr ::std::size_t kFirstValue = 8;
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

::std::uint32_t header_at(const ::std::uint8_t* at) {
    return static_cast<::std::uint32_t>(at[0]) | (static_cast<::std::uint32_t>(at[1]) << 8) |
           (static_cast<::std::uint32_t>(at[2]) << 16) |
           (static_cast<::std::uint32_t>(at[3]) << 24);
}
int header_type(::std::uint32_t h) {
    return static_cast<int>((h >> 12) & 0x3FFu);
}
::std::size_t header_bytes(::std::uint32_t h) {
    return h & 0xFFEu;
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

::std::string format_float(double v) {
    char buf[64];
    const auto r = ::std::to_chars(buf, buf + sizeof buf, v, ::std::chars_format::general, 6);
    return ::std::string(buf, r.ptr);
}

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

bool parse_time(const ::std::string& text, ::std::int32_t& out) {
    int d = 0, m = 0, y = 0, hh = 0, mm = 0, ss = 0, used = 0;
    if (::std::sscanf(text.c_str(), "%d.%d.%d %d:%d:%d%n", &d, &m, &y, &hh, &mm, &ss, &used) != 6 ||
        static_cast<::std::size_t>(used) != text.size())
        return false;
    if (d < 1 || d > 31 || m < 1 || m > 12 || y < 1900 || y > 2200 || hh < 0 || hh > 23 || mm < 0 ||
        mm > 59 || ss < 0 || ss > 60)
        return false;
    ::std::tm tm{};
    tm.tm_mday = d;
    tm.tm_mon = m - 1;
    tm.tm_year = y - 1900;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    const long long seconds = static_cast<long long>(timegm(&tm)) - local_offset();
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
        case 15:
            return decimal(load<::std::uint32_t>(v));
        case 6:
        case 7:
            return format_float(load<float>(v));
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
                out.push_back(format_float(load<float>(at)));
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
            if (value_bytes >= 8) {
                list.push_back(format_float(load<float>(value)));
                list.push_back(format_float(load<float>(value + 4)));
            }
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

// Whether the descriptor of `p` allows `bytes` as its value (or its first
// element): the one rule the server's side applies too.
bool allowed(const param& p, const ::std::uint8_t* bytes, ::std::size_t n) {
    return ParamValueAllowed({p.descriptor, p.descriptor_bytes}, {bytes, n});
}

template <class T>
refusal write_number(param& p, const ::std::string& text, bool checked, int base = 10) {
    T v;
    if (p.value_bytes < sizeof v || !parse_number(text, v, base))
        return refusal::unreadable;
    ::std::uint8_t bytes[sizeof v];
    store(bytes, v);
    if (checked && ParamHasList(static_cast<unsigned>(p.type)) && !allowed(p, bytes, sizeof v))
        return refusal::off_list;
    ::std::memcpy(p.value, bytes, sizeof v);
    return refusal::none;
}

// Parses `input` by the parameter's type and writes the value; with `checked`
// only a value its descriptor allows.
refusal write_text(param& p, const ::std::string& input, bool checked) {
    const ::std::string t(platform::TrimBlanks(input));
    switch (p.type) {
        case 1:
        case 9: {
            if (p.value_bytes == 0)
                return refusal::unreadable;
            ::std::string bytes = platform::Utf8ToCp1251(input);
            if (bytes.size() > p.value_bytes - 1)
                bytes.resize(p.value_bytes - 1);
            ::std::vector<::std::uint8_t> next(p.value, p.value + p.value_bytes);
            ::std::memcpy(next.data(), bytes.data(), bytes.size());
            next[bytes.size()] = 0;
            if (checked && p.type == 9 && !allowed(p, next.data(), next.size()))
                return refusal::off_list;
            ::std::memcpy(p.value, next.data(), next.size());
            return refusal::none;
        }
        case 2:
            return write_number<::std::int16_t>(p, t, checked);
        case 3:
        case 8:
        case 10:  // the item's index
            return write_number<::std::int32_t>(p, t, checked);
        case 4:
            return write_number<::std::uint16_t>(p, t, checked);
        case 5:
        case 15:
            return write_number<::std::uint32_t>(p, t, checked);
        case 6:
            return write_number<float>(p, t, checked);
        case 7: {
            // An item as the list shows it is that item, whatever digits its
            // text leaves out.
            const auto items = p.items();
            for (::std::size_t i = 0; i < items.size(); ++i) {
                if (items[i] == t && p.value_bytes >= 4) {
                    ::std::memcpy(p.value, p.descriptor + kListOffset + 4 * i, 4);
                    return refusal::none;
                }
            }
            return write_number<float>(p, t, checked);
        }
        case 11: {
            ::std::int32_t v;
            if (p.value_bytes < 4 || !parse_time(t, v))
                return refusal::unreadable;
            store(p.value, v);
            return refusal::none;
        }
        case 12:
            return write_number<::std::uint32_t>(p, t, checked, 16);
        case 13:
            return write_number<::std::int64_t>(p, t, checked);
        case 14:
            return write_number<::std::uint64_t>(p, t, checked, 16);
        case 18:
            return write_number<double>(p, t, checked);
        default:  // 16, 17 and the types without a value
            return refusal::unreadable;
    }
}

}  // namespace

bool device_config::page::param::set_text(const ::std::string& input) {
    if (!writable)
        return false;
    modified = input != built_text;
    const refusal r = write_text(*this, input, true);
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
    // What was read goes back as it was, even a value its list lacks.
    write_text(*this, built_text, false);
    modified = false;
    refused = refusal::none;
    refused_text.clear();
    return true;
}

namespace {

::std::shared_ptr<device_config::page> build_page(const ::std::uint8_t* d, ::std::size_t dBytes,
                                                  ::std::size_t dLength, ::std::uint8_t* v,
                                                  ::std::size_t vBytes, int group, int type,
                                                  ::std::stop_token& stop) {
    using param = device_config::page::param;
    auto p = ::std::make_shared<device_config::page>();
    p->name = text_field(d, dBytes, kNameOffset, kNameBytes);
    p->description = text_field(d, dBytes, kDescriptionOffset, kDescriptionBytes);
    p->type = type;
    p->group = group;
    p->values = v;
    if (dLength <= kFirstParam)
        return p;
    ::std::size_t at = kFirstParam;
    ::std::size_t q = kFirstValue;
    while (q < vBytes) {
        if (stop.stop_requested())
            break;
        // An entry that does not fit in what the area holds of the structure ends the list.
        if (at + kEntryBytes > dBytes)
            break;
        const ::std::uint16_t w = load<::std::uint16_t>(d + at);
        const int count = ParamCount(w);
        if (count == 0)
            break;
        const int t = static_cast<int>(ParamTypeCode(w));
        ::std::size_t entry = kEntryBytes;
        if (ParamHasList(static_cast<unsigned>(t))) {
            if (at + kListOffset > dBytes)
                break;
            const ::std::uint64_t n = load<::std::uint32_t>(d + at + kListCountOffset);
            entry = kListOffset + n * ParamListItemSize(static_cast<unsigned>(t));
            if (at + entry > dBytes)
                break;  // the list runs past the structure
        }
        const ::std::size_t size = static_cast<::std::size_t>(count) * ParamElementSize(t);
        if (q + size > vBytes)
            break;  // the value runs past its structure
        auto prm = ::std::make_shared<param>();
        prm->name = text_field(d + at, entry, 2, kEntryBytes - 2);
        prm->type = t;
        prm->value = v + q;
        prm->value_bytes = size;
        prm->descriptor = d + at;
        prm->descriptor_bytes = entry;
        prm->count = count;
        prm->writable = ParamWritable(w);
        if (prm->writable) {
            ::std::vector<::std::string> list;
            prm->text(prm->built_text, list);
            if (t == 10) {
                for (::std::size_t i = 0; i < list.size(); ++i) {
                    if (list[i] == prm->built_text) {
                        prm->built_text = decimal(i);
                        break;
                    }
                }
            } else if (t == 18 && size >= 8) {
                char buf[64];
                ::std::snprintf(buf, sizeof buf, "%.*g", 17, load<double>(prm->value));
                prm->built_text = buf;
            }
        }
        p->params.push_back(::std::move(prm));
        at += entry;
        q += size;
        if (at >= dLength)
            break;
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
    const ::std::uint8_t* desc = block->descriptors;
    ::std::uint8_t* vals = block->values;
    ::std::size_t d = 0;
    ::std::size_t v = 0;
    int separators = 0;
    int group = 0;
    while (d < dCount) {
        if (stop.stop_requested())
            return;
        if (d + 4 > dCount || v + 4 > vCount)
            break;
        const ::std::uint32_t hd = header_at(desc + d);
        const ::std::uint32_t hv = header_at(vals + v);
        const int tD = header_type(hd);
        const ::std::size_t lD = header_bytes(hd);
        const ::std::size_t lV = header_bytes(hv);
        if (tD != header_type(hv)) {
            d += lD != 0 ? lD : 8;
        } else if (lV == 0) {
            d += 8;
            v += 8;
            if (++separators == 3)
                break;
            group = separators == 1 ? 2 : 1;
        } else {
            // A structure longer than its area is seen only up to the area's end.
            pages.push_back(build_page(desc + d, ::std::min(lD, dCount - d), lD, vals + v,
                                       ::std::min(lV, vCount - v), group, tD, stop));
            d += lD != 0 ? lD : 8;
            v += lV;
        }
        if (v >= vCount)
            break;
    }
}

}  // namespace velkor::nxxx
