/*
 * Turns KADC result codes into text in the current language: known codes map to their string-table
 * entries, and any other code falls back to a generic message with the code in hex.
 */
#include "velkor/devicemanager/ui/driver_codes.h"

#include <cstdio>

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/kadc/kadc.h"

namespace velkor::strings {

::std::string driver_code_words(::std::int32_t rc) {
    // An unlisted code, 0 included, gives an empty string, and so does a listed code whose entry
    // the table lacks in the current language.
    switch (rc) {
        case KADC_E_TIMEOUT:
            return format(id::driver_code_timeout);
        case KADC_E_NOT_OPEN:
            return format(id::driver_code_not_open);
        case KADC_E_NOT_READY:
            return format(id::driver_code_not_ready);
        case KADC_E_SERVED_ELSEWHERE:
            return format(id::driver_code_served_elsewhere);
        case KADC_E_LOCKED:
            return format(id::driver_code_locked);
        case KADC_E_DEVICE:
            return format(id::driver_code_device);
        case KADC_E_RANGE:
            return format(id::driver_code_range);
        case KADC_E_NO_DEVICE:
            return format(id::driver_code_no_device);
        case KADC_E_DRIVER:
            return format(id::driver_code_driver);
        case KADC_E_UNSUPPORTED:
            return format(id::driver_code_unsupported);
        default:
            return {};
    }
}

::std::string driver_code_number(::std::int32_t rc) {
    char buf[16];
    // Example: 17 gives "17" and 0x800 gives "0x800"; a negative code is printed as its unsigned
    // hex, so -1 gives "0xFFFFFFFF".
    if (rc >= 0 && rc < 0x100)
        ::std::snprintf(buf, sizeof buf, "%d", static_cast<int>(rc));
    else
        ::std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(rc));
    return buf;
}

::std::string driver_code_text(::std::int32_t rc) {
    // The words win whenever the code has them; otherwise the hex form is used even below 0x100,
    // unlike driver_code_number.
    if (::std::string words = driver_code_words(rc); !words.empty())
        return words;
    char buf[16];
    ::std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(rc));
    // The hex text fills the %s of the generic entry; when the table lacks that entry, the result
    // is empty.
    return format(id::driver_code_other, {buf});
}

}  // namespace velkor::strings
