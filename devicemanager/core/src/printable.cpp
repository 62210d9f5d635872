#include "velkor/devicemanager/printable.h"

#include <cstdio>

namespace velkor {

::std::string printable(::std::string_view text) {
    ::std::string out;
    out.reserve(text.size());
    for (::std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (c < 0x20 || c == 0x7F) {
            ::std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F in UTF-8.
            ::std::snprintf(escaped, sizeof escaped, "\\u%04x",
                            static_cast<unsigned char>(text[i + 1]));
            out += escaped;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace velkor
