// Support of the N104 card tests: running dosfstools and mtools, and a card
// image file as a block device.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "velkor/devicemanager/n104/fat.h"

extern char** environ;

namespace n104test {

// Runs a program found on PATH; its exit status (-1 when it could not run),
// its standard output in `out`.
inline int RunTool(const std::vector<std::string>& args, std::string* out = nullptr) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool Have(const std::string& program) {
    return RunTool({"sh", "-c", "command -v " + program}) == 0;
}

// Empty when mkfs.fat, fsck.fat and mtools are all there, else what is missing.
inline std::string MissingTools() {
    std::string missing;
    for (const char* p : {"mkfs.fat", "fsck.fat", "mtype", "mdir", "mcopy", "mmd", "mdel"}) {
        if (!Have(p))
            missing += std::string(missing.empty() ? "" : ", ") + p;
    }
    return missing;
}

// mtools on an image (at a byte offset for a partition), without its geometry checks.
inline int Mtools(const std::string& tool, const std::string& image, std::vector<std::string> more,
                  std::string* out = nullptr, std::uint64_t offset = 0) {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    setenv("MTOOLS_NO_VFAT", "0", 1);
    std::vector<std::string> args{tool, "-i",
                                  offset == 0 ? image : image + "@@" + std::to_string(offset)};
    args.insert(args.end(), more.begin(), more.end());
    return RunTool(args, out);
}

// A card image file, whole sectors by pread and pwrite.
class ImageDevice final : public velkor::fat::block_device {
public:
    explicit ImageDevice(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~ImageDevice() override {
        if (fd_ >= 0)
            close(fd_);
    }
    bool open() override { return fd_ >= 0; }
    bool read(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) override {
        ++reads;
        const auto n = static_cast<std::size_t>(count) * velkor::fat::sector_size;
        return pread(fd_, out, n, static_cast<off_t>(sector) * 512) == static_cast<ssize_t>(n);
    }
    bool write(std::uint32_t sector, std::uint32_t count, const std::uint8_t* in) override {
        if (failWrites)
            return false;
        const auto n = static_cast<std::size_t>(count) * velkor::fat::sector_size;
        return pwrite(fd_, in, n, static_cast<off_t>(sector) * 512) == static_cast<ssize_t>(n);
    }
    bool failWrites = false;
    int reads = 0;

private:
    int fd_;
};

}  // namespace n104test
