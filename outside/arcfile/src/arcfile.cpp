/*
 * Keeps one process-wide table of key/value entries behind a mutex. ArcfileInit stores the folder
 * that relative names are joined to, ArcfileOpen replaces the table with the parsed contents of
 * one file, and ArcfileRead copies a stored value out. Every call locks the same mutex, so a
 * reader sees the table either before or after an open, never halfway. Without ArcfileInit the
 * folder is empty and relative names are used as given.
 */
#include "velkor/arcfile/arcfile.h"

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "velkor/platform/file_read.h"

namespace {

struct State {
    std::mutex mutex;
    std::string folder;
    // False until a file has been read successfully; Read answers ARCFILE_E_NOT_OPEN meanwhile.
    bool open = false;
    std::map<std::string, std::string> entries;
};

State& TheState() {
    // Created on first use.
    static State state;
    return state;
}

// Files are small tables; anything larger is not one of them.
constexpr std::size_t kMaxFileBytes = 16 << 20;

}  // namespace

extern "C" {

int32_t ArcfileInit(const char* folder) {
    if (folder == nullptr)
        return ARCFILE_E_ARGUMENT;
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    s.folder = folder;
    // An empty folder stays empty, so relative names are then used as given.
    if (!s.folder.empty() && s.folder.back() != '/')
        s.folder += '/';
    return ARCFILE_OK;
}

int32_t ArcfileOpen(const char* path) {
    if (path == nullptr || *path == 0)
        return ARCFILE_E_ARGUMENT;
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    // Cleared before reading, so a failed open leaves no file open.
    s.open = false;
    s.entries.clear();
    std::string full = path;
    // full cannot be empty here, since an empty path was refused above.
    if (full[0] != '/')
        full = s.folder + full;
    // Only a regular file, opened without waiting: a FIFO of that name is
    // refused at once.
    const velkor::platform::FileReadResult file =
        velkor::platform::ReadRegularFile(full, kMaxFileBytes);
    if (!file)
        return ARCFILE_E_OPEN;
    std::istringstream in(file.bytes);
    std::string line;
    while (std::getline(in, line)) {
        // Drops a CR and trailing blanks. Leading blanks are skipped by starting the key at the
        // first non-blank.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == ';' || line[start] == '#')
            continue;
        const std::size_t keyEnd = line.find_first_of(" \t", start);
        std::string key =
            line.substr(start, keyEnd == std::string::npos ? std::string::npos : keyEnd - start);
        std::string value;
        if (keyEnd != std::string::npos) {
            const std::size_t valueStart = line.find_first_not_of(" \t", keyEnd);
            if (valueStart != std::string::npos)
                value = line.substr(valueStart);
        }
        // A repeated key overwrites the earlier value.
        s.entries[std::move(key)] = std::move(value);
    }
    s.open = true;
    return ARCFILE_OK;
}

int32_t ArcfileRead(const char* key, char* buffer, int32_t size) {
    if (key == nullptr || buffer == nullptr || size <= 0)
        return ARCFILE_E_ARGUMENT;
    // Emptied before the lock, so every later failure leaves an empty text.
    buffer[0] = 0;
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    if (!s.open)
        return ARCFILE_E_NOT_OPEN;
    const auto found = s.entries.find(key);
    if (found == s.entries.end())
        return ARCFILE_E_NO_KEY;
    // size - 1 leaves room for the NUL; size 4 copies at most 3 bytes.
    const std::size_t n = std::min(found->second.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, found->second.data(), n);
    buffer[n] = 0;
    return ARCFILE_OK;
}

}  // extern "C"
