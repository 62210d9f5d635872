#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The catalogue of device model names by type code: codes 0..63 and 1000 "COM".
// Built once, on first use, and never changed afterwards.
class DeviceTypeNames {
public:
    static const std::map<std::int32_t, std::string>& All();
    // The model name of a code, or nothing for a code outside the catalogue.
    static std::optional<std::string> Find(std::int32_t code);
    // The model name of a code, or `fallback` for a code outside the catalogue.
    static std::string NameOr(std::int32_t code, std::string fallback = {});
};
