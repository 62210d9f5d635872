/*
 * Maps device type codes to model names. A 64-entry table fills codes 0..63 by index, and code
 * 1000 is added on its own. The finished map lives in a function-local static, built once and
 * thread-safely on the first call of All. Find and NameOr both go through All and return copies of
 * the name.
 */
#include "buscore/records/DeviceTypeNames.h"

namespace {

std::map<std::int32_t, std::string> BuildCatalogue() {
    // clang-format off
    static const char* const kNames[64] = {
        "UNKNOWN",        "LOADER",     "Kiv Key",   "Kiv N101",   "Kiv N102",  "Kiv N103",
        "Kiv N104",       "Kiv N105m",  "Kiv N106",  "Kiv N107E",  "Kiv N108",  "Kiv N109i",
        "Kiv N107S",      "Kiv N110",   "Kiv N111",  "Kiv N111s",  "Kiv N111g", "Kiv N112",
        "Kiv N113",       "Kiv SIMPLE_UART", "Kiv N114", "Kiv N115", "Kiv N116", "Kiv N117",
        "Kiv N118",       "Kiv N119",   "Kiv N107R", "TD 508",     "Kiv N111e", "Kiv N120e",
        "Kiv N120g",      "Kiv N121",   "Kiv N122",  "Kiv N123",   "Kiv N123r", "Kiv N120",
        "Kiv N124i",      "Kiv N124v",  "Kiv M25",   "Kiv N125v",  "Kiv N125i", "Kiv N126",
        "Kiv N127i",      "Kiv N105s",  "Kiv N128",  "Kiv N129",   "Kiv N130",  "Kiv N109a",
        "Kiv N127a",      "Kiv N131",   "Kiv N132",  "Kiv N120s",  "Kiv N133",  "Kiv N134",
        "Kiv N135",       "Kiv N116L",  "Kiv N136",  "Kiv N137",   "Kiv N138",  "Kiv N139",
        "Kiv N115H",      "Kiv N115ST", "Kiv N115SH", "Kiv N140",
    };
    // clang-format on
    std::map<std::int32_t, std::string> names;
    // A name's position in kNames is its code, so inserting or reordering an entry shifts the code
    // of every later name.
    for (std::int32_t code = 0; code < 64; ++code)
        names.emplace(code, kNames[code]);
    names.emplace(1000, "COM");
    return names;
}

}  // namespace

const std::map<std::int32_t, std::string>& DeviceTypeNames::All() {
    static const std::map<std::int32_t, std::string> names = BuildCatalogue();
    return names;
}

std::optional<std::string> DeviceTypeNames::Find(std::int32_t code) {
    const auto& names = All();
    const auto it = names.find(code);
    if (it == names.end())
        return std::nullopt;
    return it->second;
}

std::string DeviceTypeNames::NameOr(std::int32_t code, std::string fallback) {
    auto name = Find(code);
    // Code 500 is in neither range, so NameOr(500, "?") returns "?", while NameOr(1000, "?")
    // returns "COM".
    return name ? *name : std::move(fallback);
}
