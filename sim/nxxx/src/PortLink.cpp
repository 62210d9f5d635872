#include "sim/nxxx/PortLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "velkor/platform/port_map.h"

namespace velkor::sim {

namespace {

bool IsStaleLink(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string ReadLink(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

}  // namespace

PortLink::~PortLink() {
    Remove();
}

int PortLink::Publish(const std::string& folder, unsigned com, const std::string& target,
                      std::string& error) {
    Remove();
    if (folder.empty()) {
        error = "no folder for port links (set VELKOR_PORTS_DIR or HOME)";
        return -1;
    }
    // Created private: the links tell which tty is which port.
    std::string partial;
    for (const auto& part : std::filesystem::path(folder)) {
        partial = (std::filesystem::path(partial) / part).string();
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + partial + ": " + std::strerror(errno);
            return -1;
        }
    }
    const unsigned first = com != 0 ? com : 1;
    const unsigned last = com != 0 ? com : 255;
    std::vector<platform::PortEntry> hardware;
    if (com == 0)
        hardware = platform::ListUdevPorts();
    for (unsigned n = first; n <= last; ++n) {
        if (std::any_of(hardware.begin(), hardware.end(),
                        [n](const platform::PortEntry& e) { return e.number == n; }))
            continue;
        const std::string path = folder + "/COM" + std::to_string(n);
        int rc = symlink(target.c_str(), path.c_str());
        if (rc != 0 && errno == EEXIST && IsStaleLink(path)) {
            unlink(path.c_str());
            rc = symlink(target.c_str(), path.c_str());
        }
        if (rc == 0) {
            com_ = n;
            path_ = path;
            target_ = target;
            return 0;
        }
        if (errno != EEXIST) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return -1;
        }
    }
    error = com != 0 ? "port COM" + std::to_string(com) + " is already published in " + folder
                     : "no free port number in " + folder;
    return -1;
}

void PortLink::Remove() {
    // Someone may have replaced the link meanwhile; theirs stays.
    if (!path_.empty() && ReadLink(path_) == target_)
        unlink(path_.c_str());
    path_.clear();
    target_.clear();
    com_ = 0;
}

}  // namespace velkor::sim
