#include "velkor/platform/library.h"

#include <dlfcn.h>

#include "velkor/platform/file_read.h"

namespace velkor::platform {

void* OpenLibrary(const std::string& path, int flags, std::string* error) {
    // A missing or unreadable file is left to the loader, whose message says
    // so in the words its users know.
    const FileReadResult file = CheckRegularFile(path);
    if (file.status == FileReadStatus::NotRegular) {
        if (error != nullptr)
            *error = path + ": " + FileReadFailureInEnglish(file);
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), flags);
    if (handle == nullptr && error != nullptr) {
        const char* why = dlerror();
        *error = why != nullptr ? why : path + ": cannot be loaded";
    }
    return handle;
}

}  // namespace velkor::platform
