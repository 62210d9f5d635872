// Typed values of the OPC kit: the variant types a server's leaves hold and
// the conversions between them, with the automation rules (a change of type
// that loses range fails, an empty value becomes the zero of the new type).
#pragma once

#include <cstdint>
#include <string>

#include "velkor/platform/wintime.h"

namespace velkor::opckit {

using VARTYPE = std::uint16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;

// Result codes of the conversions.
inline constexpr int kVariantOk = 0;
inline constexpr int kVariantBadType = -1;   // a type the kit does not hold
inline constexpr int kVariantOverflow = -2;  // out of the target type's range
inline constexpr int kVariantMismatch = -3;  // text that is no number or date

struct Variant {
    VARTYPE vt = VT_EMPTY;
    union {
        std::int16_t iVal;
        std::int32_t lVal;
        float fltVal;
        double date;
        std::uint16_t uiVal;
        std::uint32_t ulVal;
        std::int64_t llVal;
    };
    std::string bstrVal;  // UTF-8; used by VT_BSTR only

    Variant() : llVal(0) {}

    static Variant I2(std::int16_t v);
    static Variant I4(std::int32_t v);
    static Variant R4(float v);
    static Variant Date(double v);
    static Variant Text(std::string v);
    static Variant UI2(std::uint16_t v);
    static Variant UI4(std::uint32_t v);
    static Variant I8(std::int64_t v);

    // Same type and same value (texts compared byte for byte).
    friend bool operator==(const Variant& a, const Variant& b);
};

bool IsKnownType(VARTYPE vt);

// The type's name as clients print it ("VT_I4"), "VT_?" for others.
const char* TypeName(VARTYPE vt);

// Converts `v` in place to `vt`; on failure `v` is unchanged.
int ChangeType(Variant& v, VARTYPE vt);

// The value as text: numbers in the "C" locale ("%g"-like shortest form for
// floats), dates as "YYYY-MM-DD HH:MM:SS", texts as they stand, empty for VT_EMPTY.
std::string ToText(const Variant& v);

// A FILETIME (UTC) as a VT_DATE value; false for times OLE dates cannot hold.
bool VariantFromFileTime(const platform::FILETIME& ft, Variant& out);

// The current UTC time as a FILETIME, through the injectable clock.
platform::FILETIME FileTimeNow();

}  // namespace velkor::opckit
