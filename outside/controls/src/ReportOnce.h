// The stand-ins that read their file again at every call tell a refusal once
// per program run, on standard error under the program's name.
#pragma once

#include <errno.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace velkor::controls::detail {

inline void ReportOnce(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard lock(mutex);
    if (told.insert(line).second)
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
}

}  // namespace velkor::controls::detail
