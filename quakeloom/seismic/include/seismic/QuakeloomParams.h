// The configurator's parameter block: the raw content of its parameter file
// and of every exchange with a host. 3604 bytes, UTF-16 texts of 300 code
// units each, NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velkor/platform/text.h"

struct QuakeloomParams {
    static constexpr std::size_t kChars = 300;

    char16_t programFile[kChars];  // "quakeloom.exe"
    std::int32_t unused;           // always 0
    char16_t hypocenterFile[kChars];
    char16_t noiseFolder[kChars];
    char16_t pFolder[kChars];
    char16_t sFolder[kChars];
    char16_t outputFolder[kChars];

    static std::string Get(const char16_t (&field)[kChars]) {
        return velkor::platform::Utf16FieldToUtf8(field, kChars);
    }
    static void Set(char16_t (&field)[kChars], const std::string& utf8) {
        velkor::platform::Utf8ToUtf16Field(utf8, field, kChars);
    }
    // True when a field holds `utf8` whole (299 code units and its NUL): a
    // longer path, cut, would name another file or folder.
    static bool Fits(const std::string& utf8) {
        return velkor::platform::Utf8ToUtf16(utf8).size() < kChars;
    }
};
static_assert(sizeof(QuakeloomParams) == 3604);
static_assert(offsetof(QuakeloomParams, programFile) == 0);
static_assert(offsetof(QuakeloomParams, unused) == 600);
static_assert(offsetof(QuakeloomParams, hypocenterFile) == 604);
static_assert(offsetof(QuakeloomParams, noiseFolder) == 1204);
static_assert(offsetof(QuakeloomParams, pFolder) == 1804);
static_assert(offsetof(QuakeloomParams, sFolder) == 2404);
static_assert(offsetof(QuakeloomParams, outputFolder) == 3004);
