// Test support: the named shared objects of a test's own prefix
// (VELKOR_SHM_PREFIX), removed once the programs that used them are stopped.
// A program a test had to kill leaves its objects behind; the test does not.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace velkor::testing {

inline void RemoveSharedObjects(const std::string& prefix) {
    if (prefix.empty())
        return;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().starts_with(prefix))
            std::filesystem::remove(e.path(), ec);
}

}  // namespace velkor::testing
