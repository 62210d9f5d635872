#include "cellpool/cellpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "velkor/platform/runtime_dir.h"

namespace {

// Empty when the runtime directory cannot be used.
std::string CellPath(int processId) {
    const std::string run = velkor::platform::RuntimeDir();
    if (run.empty())
        return {};
    const std::string dir = run + "cellpool";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return dir + "/" + std::to_string(processId) + ".cell";
}

}  // namespace

extern "C" int CP_AllocCell(int processId) {
    if (processId < 1)
        return CP_BAD_ID;
    const std::string path = CellPath(processId);
    if (path.empty())
        return CP_NO_RUNTIME;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return CP_IO_ERROR;
    close(fd);
    return CP_OK;
}

extern "C" int CP_FreeCell(int processId) {
    if (processId < 1)
        return CP_BAD_ID;
    const std::string path = CellPath(processId);
    if (path.empty())
        return CP_NO_RUNTIME;
    if (unlink(path.c_str()) == 0)
        return CP_OK;
    return errno == ENOENT ? CP_NO_CELL : CP_IO_ERROR;
}

extern "C" int CP_HasCell(int processId) {
    if (processId < 1)
        return CP_BAD_ID;
    const std::string path = CellPath(processId);
    if (path.empty())
        return CP_NO_RUNTIME;
    return access(path.c_str(), F_OK) == 0 ? 1 : 0;
}
