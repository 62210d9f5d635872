/*
 * Each cell is an empty file named <pid>.cell in a cellpool folder under the runtime directory,
 * and whether that file exists is the whole of the state. CellPath checks the id and prepares the
 * folder. Each entry point calls it first and returns its error unchanged, then creates, unlinks
 * or tests the file.
 */
#include "cellpool/cellpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "velkor/platform/runtime_dir.h"

namespace {

// The file of the process's cell; CP_OK, or why there is none.
int CellPath(int processId, std::string& path) {
    if (processId < 1)
        return CP_BAD_ID;
    const std::string run = velkor::platform::RuntimeDirectory();
    if (run.empty())
        return CP_NO_RUNTIME;
    const std::string dir = run + "/cellpool";
    // Only the last folder level is made here, so a missing parent fails with ENOENT and gives
    // CP_NO_RUNTIME.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return CP_NO_RUNTIME;
    path = dir + "/" + std::to_string(processId) + ".cell";
    return CP_OK;
}

}  // namespace

extern "C" int CP_AllocCell(int processId) {
    std::string path;
    if (const int rc = CellPath(processId, path); rc != CP_OK)
        return rc;
    // Without O_EXCL, a second take reopens the existing file and still returns CP_OK.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return CP_IO_ERROR;
    close(fd);
    return CP_OK;
}

extern "C" int CP_FreeCell(int processId) {
    std::string path;
    if (const int rc = CellPath(processId, path); rc != CP_OK)
        return rc;
    if (unlink(path.c_str()) == 0)
        return CP_OK;
    return errno == ENOENT ? CP_NO_CELL : CP_IO_ERROR;
}

extern "C" int CP_HasCell(int processId) {
    std::string path;
    if (const int rc = CellPath(processId, path); rc != CP_OK)
        return rc;
    return access(path.c_str(), F_OK) == 0 ? 1 : 0;
}
