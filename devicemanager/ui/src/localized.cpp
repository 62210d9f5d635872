/*
 * Copies a string-table text in the current language into the object's single buffer; each load
 * overwrites the previous text.
 */
#include "velkor/devicemanager/ui/localized.h"

bool CLocalized::LoadString(int id) {
    const auto text = velkor::strings::find(id);
    buffer_.assign(text ? *text : std::string_view{});
    return text.has_value();
}

const std::string& CLocalized::Text(int id) {
    LoadString(id);
    return buffer_;
}
