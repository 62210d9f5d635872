/*
 * Converts values between the variant types the kit knows. Each factory tags a Variant with one
 * type and fills the matching member, and ChangeType moves a value to another type in place. A
 * text target goes through ToText. Every other target goes through ToNumber, which reduces the
 * source to an exact integer or a double, then through ToInteger or a range check for reals and
 * dates. Every failure returns a code and leaves the source Variant as it was. Dates are
 * automation day counts, turned to and from calendar fields by platform SYSTEMTIME conversions,
 * and FileTimeNow reads the platform clock.
 */
#include "velkor/opckit/Variant.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"

namespace velkor::opckit {

namespace {

// OLE dates hold the years 100 to 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.999999;

// A value on its way between two types: an exact integer or a real number.
struct Number {
    // Selects the live member: i when true, d when false. AsDouble reads whichever one is live, so
    // callers need not test the flag.
    bool integral = true;
    std::int64_t i = 0;
    double d = 0;
    double AsDouble() const { return integral ? static_cast<double>(i) : d; }
};

// Accepts year-month-day, optionally followed by a space and hour:minute:second, and returns its
// automation day count. Any other shape gives nullopt.
std::optional<double> ParseDateText(std::string_view s) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char tail = 0;
    // sscanf needs a NUL-terminated string, which a string_view does not promise.
    const std::string text(s);
    const int n =
        std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &sec, &tail);
    // Three fields is a date alone and six is a date with time. A character after the seconds
    // makes the count seven, so trailing text is refused, and so is a time with fewer than three
    // parts.
    if (n != 3 && n != 6)
        return std::nullopt;
    platform::SYSTEMTIME st;
    st.wYear = static_cast<std::uint16_t>(y);
    st.wMonth = static_cast<std::uint16_t>(mo);
    st.wDay = static_cast<std::uint16_t>(d);
    st.wHour = static_cast<std::uint16_t>(h);
    st.wMinute = static_cast<std::uint16_t>(mi);
    st.wSecond = static_cast<std::uint16_t>(sec);
    platform::FILETIME check;
    double date = 0;
    // Both conversions must succeed for the fields to count as a valid time. The FILETIME result
    // is not read afterwards.
    if (!platform::SystemTimeToFileTime(st, check) || !platform::SystemTimeToVariantTime(st, date))
        return std::nullopt;
    return date;
}

// The source value as a number; a text is parsed (integer first, then real,
// then a date when the target is one).
int ToNumber(const Variant& v, VARTYPE target, Number& out) {
    switch (v.vt) {
        // An empty source is the integer 0, so converting VT_EMPTY to any numeric target yields
        // zero.
        case VT_EMPTY:
            out = {};
            return kVariantOk;
        case VT_I2:
            out = {true, v.iVal, 0};
            return kVariantOk;
        case VT_I4:
            out = {true, v.lVal, 0};
            return kVariantOk;
        case VT_UI2:
            out = {true, v.uiVal, 0};
            return kVariantOk;
        case VT_UI4:
            out = {true, v.ulVal, 0};
            return kVariantOk;
        case VT_I8:
            out = {true, v.llVal, 0};
            return kVariantOk;
        // Reals and dates take the double path, so an integer target rounds them in ToInteger.
        case VT_R4:
            out = {false, 0, v.fltVal};
            return kVariantOk;
        case VT_DATE:
            out = {false, 0, v.date};
            return kVariantOk;
        case VT_BSTR: {
            // Blanks around the text are ignored. Each parse must consume the whole trimmed text,
            // so "12abc" matches neither number form.
            const std::string_view s = platform::TrimBlanks(v.bstrVal);
            const char* end = s.data() + s.size();
            std::int64_t i = 0;
            // Integers are tried first, so a long integral text keeps every digit in int64 instead
            // of losing low digits to a double's 53-bit mantissa.
            if (auto r = std::from_chars(s.data(), end, i); r.ec == std::errc() && r.ptr == end) {
                out = {true, i, 0};
                return kVariantOk;
            }
            double d = 0;
            // from_chars reports a text such as "1e400" as out of range through ec, and it can
            // parse "inf" or "nan", which isfinite then refuses. Only finite reals pass.
            if (auto r = std::from_chars(s.data(), end, d);
                r.ec == std::errc() && r.ptr == end && std::isfinite(d)) {
                out = {false, 0, d};
                return kVariantOk;
            }
            // Date text is tried only for a date target. For any other target, text that is not a
            // number is a mismatch.
            if (target == VT_DATE) {
                if (const auto date = ParseDateText(s)) {
                    out = {false, 0, *date};
                    return kVariantOk;
                }
            }
            return kVariantMismatch;
        }
        default:
            return kVariantBadType;
    }
}

// Integers take reals rounded half to even, as automation does.
template <typename T>
int ToInteger(const Number& n, T& out) {
    // The exact path compares in int64. The unsigned cast is reached only for positive values, so
    // a negative never wraps to a huge unsigned number; for example, -1 with a uint16 target fails
    // the first test because min is 0.
    if (n.integral) {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (n.i > 0 && static_cast<std::uint64_t>(n.i) > std::numeric_limits<T>::max()))
            return kVariantOverflow;
        out = static_cast<T>(n.i);
        return kVariantOk;
    }
    // nearbyint uses the current rounding mode, which is half to even by default: 2.5 becomes 2
    // and 3.5 becomes 4.
    const double r = std::nearbyint(n.d);
    // 2^63 is the first double past int64; the bounds below stay exact doubles.
    if (!(r >= static_cast<double>(std::numeric_limits<T>::min())) ||
        !(r < static_cast<double>(std::numeric_limits<T>::max()) + 1.0))
        return kVariantOverflow;
    out = static_cast<T>(r);
    return kVariantOk;
}

}  // namespace

// Each factory sets vt together with the one member that vt names, the pairing every switch on vt
// in this file reads back.
Variant Variant::I2(std::int16_t v) {
    Variant r;
    r.vt = VT_I2;
    r.iVal = v;
    return r;
}
Variant Variant::I4(std::int32_t v) {
    Variant r;
    r.vt = VT_I4;
    r.lVal = v;
    return r;
}
Variant Variant::R4(float v) {
    Variant r;
    r.vt = VT_R4;
    r.fltVal = v;
    return r;
}
Variant Variant::Date(double v) {
    Variant r;
    r.vt = VT_DATE;
    r.date = v;
    return r;
}
Variant Variant::Text(std::string v) {
    Variant r;
    r.vt = VT_BSTR;
    r.bstrVal = std::move(v);
    return r;
}
Variant Variant::UI2(std::uint16_t v) {
    Variant r;
    r.vt = VT_UI2;
    r.uiVal = v;
    return r;
}
Variant Variant::UI4(std::uint32_t v) {
    Variant r;
    r.vt = VT_UI4;
    r.ulVal = v;
    return r;
}
Variant Variant::I8(std::int64_t v) {
    Variant r;
    r.vt = VT_I8;
    r.llVal = v;
    return r;
}

// Variants with different tags are never equal, even if they hold the same number. For VT_EMPTY
// and any unlisted tag, a matching tag alone makes them equal.
bool operator==(const Variant& a, const Variant& b) {
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
        case VT_I2:
            return a.iVal == b.iVal;
        case VT_I4:
            return a.lVal == b.lVal;
        case VT_R4:
            return a.fltVal == b.fltVal;
        case VT_DATE:
            return a.date == b.date;
        case VT_BSTR:
            return a.bstrVal == b.bstrVal;
        case VT_UI2:
            return a.uiVal == b.uiVal;
        case VT_UI4:
            return a.ulVal == b.ulVal;
        case VT_I8:
            return a.llVal == b.llVal;
        default:
            return true;
    }
}

// The nine tags ChangeType converts between. ChangeType refuses any other tag, on either side, as
// a bad type.
bool IsKnownType(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_DATE:
        case VT_BSTR:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
            return true;
        default:
            return false;
    }
}

// Every unknown tag prints as the same placeholder.
const char* TypeName(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
            return "VT_EMPTY";
        case VT_I2:
            return "VT_I2";
        case VT_I4:
            return "VT_I4";
        case VT_R4:
            return "VT_R4";
        case VT_DATE:
            return "VT_DATE";
        case VT_BSTR:
            return "VT_BSTR";
        case VT_UI2:
            return "VT_UI2";
        case VT_UI4:
            return "VT_UI4";
        case VT_I8:
            return "VT_I8";
        default:
            return "VT_?";
    }
}

// The order matters. Unknown tags are refused first, a same-type change is a no-op, and the empty
// and text targets need no number. The result is built in a separate Variant, so v changes only on
// success.
int ChangeType(Variant& v, VARTYPE vt) {
    if (!IsKnownType(vt) || !IsKnownType(v.vt))
        return kVariantBadType;
    if (v.vt == vt)
        return kVariantOk;
    if (vt == VT_EMPTY) {
        v = Variant();
        return kVariantOk;
    }
    if (vt == VT_BSTR) {
        // Text goes through ToText, so a date that has no calendar form becomes empty text.
        v = Variant::Text(ToText(v));
        return kVariantOk;
    }
    Number n;
    // Errors from ToNumber pass through unchanged; for example, text that is not a number gives
    // kVariantMismatch.
    if (const int rc = ToNumber(v, vt, n); rc != kVariantOk)
        return rc;
    Variant r;
    r.vt = vt;
    int rc = kVariantOk;
    switch (vt) {
        case VT_I2:
            rc = ToInteger(n, r.iVal);
            break;
        case VT_I4:
            rc = ToInteger(n, r.lVal);
            break;
        case VT_UI2:
            rc = ToInteger(n, r.uiVal);
            break;
        case VT_UI4:
            rc = ToInteger(n, r.ulVal);
            break;
        case VT_I8:
            rc = ToInteger(n, r.llVal);
            break;
        case VT_R4: {
            const double d = n.AsDouble();
            // Only a finite value beyond float's range is refused. Infinite and NaN values pass
            // this test and are cast as they are.
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                return kVariantOverflow;
            r.fltVal = static_cast<float>(d);
            break;
        }
        case VT_DATE: {
            const double d = n.AsDouble();
            // The test is written negated so that a NaN also lands outside the accepted range.
            if (!(d >= kMinDate && d <= kMaxDate))
                return kVariantOverflow;
            r.date = d;
            break;
        }
        default:
            return kVariantBadType;
    }
    if (rc == kVariantOk)
        v = std::move(r);
    return rc;
}

// Integers print in full and text returns as stored. VT_EMPTY and unknown tags give empty text.
// buf serves only the float and date cases.
std::string ToText(const Variant& v) {
    char buf[64];
    switch (v.vt) {
        case VT_I2:
            return std::to_string(v.iVal);
        case VT_I4:
            return std::to_string(v.lVal);
        case VT_UI2:
            return std::to_string(v.uiVal);
        case VT_UI4:
            return std::to_string(v.ulVal);
        case VT_I8:
            return std::to_string(v.llVal);
        case VT_R4: {
            // to_chars with no format gives the shortest text that reads back as the same float,
            // for example 3.4028235e+38 for the largest float.
            const auto r = std::to_chars(buf, buf + sizeof buf, v.fltVal);
            return std::string(buf, r.ptr);
        }
        case VT_DATE: {
            platform::SYSTEMTIME st;
            // A day count the platform cannot turn into calendar fields gives empty text.
            if (!platform::VariantTimeToSystemTime(v.date, st))
                return {};
            std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth,
                          st.wDay, st.wHour, st.wMinute, st.wSecond);
            return buf;
        }
        case VT_BSTR:
            return v.bstrVal;
        default:
            return {};
    }
}

bool VariantFromFileTime(const platform::FILETIME& ft, Variant& out) {
    platform::SYSTEMTIME st;
    double date = 0;
    if (!platform::FileTimeToSystemTime(ft, st) || !platform::SystemTimeToVariantTime(st, date))
        return false;
    out = Variant::Date(date);
    return true;
}

// Nanoseconds since 1970, divided by 100, give 100 ns ticks, which are added to the platform's
// 1970 offset in FILETIME units. For example, 5 s of wall time is 50,000,000 ticks.
platform::FILETIME FileTimeNow() {
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        platform::Clock().WallNow().time_since_epoch());
    return platform::ToFileTime(platform::kUnixEpochAsFileTime +
                                static_cast<std::uint64_t>(since1970.count() / 100));
}

}  // namespace velkor::opckit
