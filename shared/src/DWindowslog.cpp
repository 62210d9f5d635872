/*
 * Forwards message writes and string lookups through Invoke and Text, each given a lambda calling
 * the same-named method.
 */
#include "shared/DWindowslog.h"

void CDWindowslog::WriteMessage(std::int32_t category, std::uint32_t code,
                                const std::string& text) {
    Invoke([&](auto& c) { c.WriteMessage(category, code, text); });
}

std::string CDWindowslog::GetString(std::int32_t index) {
    return Text([&](auto& c) { return c.GetString(index); });
}
