// Support of the N104 card tests: running dosfstools and mtools, and a card
// image file as a block device.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
        const int call = writes++;
        if (failWrites || (failFrom >= 0 && call >= failFrom) || call == failOnly)
            return false;
        const auto n = static_cast<std::size_t>(count) * velkor::fat::sector_size;
        return pwrite(fd_, in, n, static_cast<off_t>(sector) * 512) == static_cast<ssize_t>(n);
    }
    bool failWrites = false;
    int reads = 0;
    // Write calls so far; the one numbered failOnly fails, and every one
    // from failFrom on (a card pulled out).
    int writes = 0;
    int failFrom = -1;
    int failOnly = -1;

private:
    int fd_;
};

// An image as firmware without long names sees it: the boot record's
// geometry, FAT entries and folder entries, read and patched with plain
// pread/pwrite (`base`: the byte offset of the file system).
class RawImage {
public:
    using Entry = std::array<std::uint8_t, 32>;

    explicit RawImage(const std::string& path, std::uint64_t base = 0)
        : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)), base_(base) {
        std::uint8_t b[512] = {};
        if (fd_ < 0 || pread(fd_, b, 512, static_cast<off_t>(base_)) != 512)
            return;
        clusterSectors = b[13];
        reserved = Get16(b + 14);
        fats = b[16];
        rootEntries = Get16(b + 17);
        const std::uint32_t total = Get16(b + 19) != 0 ? Get16(b + 19) : Get32(b + 32);
        fatSectors = Get16(b + 22) != 0 ? Get16(b + 22) : Get32(b + 36);
        rootStart = reserved + fats * fatSectors;
        dataStart = rootStart + rootEntries / 16;
        clusters = (total - dataStart) / clusterSectors;
        fatBits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
        if (fatBits == 32) {
            rootCluster = Get32(b + 44);
            infoSector = Get16(b + 48);
        }
    }
    ~RawImage() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawImage(const RawImage&) = delete;
    RawImage& operator=(const RawImage&) = delete;

    bool Ok() const { return fd_ >= 0 && clusterSectors != 0; }
    std::uint32_t ClusterBytes() const { return clusterSectors * 512; }
    std::uint64_t ClusterOffset(std::uint32_t cluster) const {
        return (dataStart + std::uint64_t(cluster - 2) * clusterSectors) * 512;
    }

    std::uint32_t Fat(std::uint32_t cluster) {
        const std::uint64_t at = std::uint64_t(reserved) * 512 + FatByte(cluster);
        std::uint8_t p[4] = {};
        Read(at, p, 4);
        if (fatBits == 12)
            return (cluster & 1) != 0 ? Get16(p) >> 4 : Get16(p) & 0xFFF;
        return fatBits == 16 ? Get16(p) : Get32(p) & 0x0FFFFFFF;
    }
    // In every copy of the FAT (FAT16 and FAT32).
    void SetFat(std::uint32_t cluster, std::uint32_t value) {
        for (std::uint32_t copy = 0; copy < fats; ++copy) {
            const std::uint64_t at =
                (std::uint64_t(reserved) + copy * fatSectors) * 512 + FatByte(cluster);
            std::uint8_t p[4];
            std::memcpy(p, &value, 4);
            Write(at, p, fatBits / 8);
        }
    }
    bool IsEnd(std::uint32_t value) const {
        return value >= (fatBits == 12 ? 0xFF8u : fatBits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
    }
    // The clusters of a chain, at most `limit` of them.
    std::vector<std::uint32_t> Chain(std::uint32_t start, std::size_t limit = 100000) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t c = start; c >= 2 && c < clusters + 2 && out.size() < limit;
             c = Fat(c)) {
            out.push_back(c);
            if (IsEnd(Fat(c)))
                break;
        }
        return out;
    }
    // The byte offsets of a folder's entries (cluster 0: the root).
    std::vector<std::uint64_t> FolderEntries(std::uint32_t cluster) {
        std::vector<std::uint64_t> out;
        if (cluster == 0 && fatBits != 32) {
            for (std::uint32_t i = 0; i < rootEntries; ++i)
                out.push_back(std::uint64_t(rootStart) * 512 + i * 32);
            return out;
        }
        for (const std::uint32_t c : Chain(cluster == 0 ? rootCluster : cluster, 4096)) {
            for (std::uint32_t i = 0; i < ClusterBytes() / 32; ++i)
                out.push_back(ClusterOffset(c) + i * 32);
        }
        return out;
    }
    Entry EntryAt(std::uint64_t offset) {
        Entry e{};
        Read(offset, e.data(), 32);
        return e;
    }
    // The index among `entries` of the short entry named by 11 bytes; -1: none.
    int FindShort(const std::vector<std::uint64_t>& entries, const char* name11) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry e = EntryAt(entries[i]);
            if (e[0] == 0)
                break;
            if (e[0] != 0xE5 && (e[11] & 0x3F) != 0x0F && std::memcmp(e.data(), name11, 11) == 0)
                return static_cast<int>(i);
        }
        return -1;
    }
    // The content of a file by its short entry, as far as its chain goes.
    std::string Content(const Entry& e) {
        const std::uint32_t size = Get32(e.data() + 28);
        // The word at 20 is part of the first cluster on FAT32 only.
        const std::uint32_t high = fatBits == 32 ? Get16(e.data() + 20) : 0;
        const std::uint32_t start = (high << 16) | Get16(e.data() + 26);
        std::string out;
        for (const std::uint32_t c : Chain(start)) {
            if (out.size() >= size)
                break;
            std::string part(std::min<std::size_t>(ClusterBytes(), size - out.size()), '\0');
            Read(ClusterOffset(c), part.data(), part.size());
            out += part;
        }
        return out;
    }
    void Read(std::uint64_t offset, void* out, std::size_t n) {
        if (pread(fd_, out, n, static_cast<off_t>(base_ + offset)) != static_cast<ssize_t>(n))
            std::memset(out, 0, n);
    }
    bool Write(std::uint64_t offset, const void* in, std::size_t n) {
        return pwrite(fd_, in, n, static_cast<off_t>(base_ + offset)) == static_cast<ssize_t>(n);
    }
    void Put32(std::uint64_t offset, std::uint32_t value) { Write(offset, &value, 4); }

    std::uint32_t clusterSectors = 0, reserved = 0, fats = 0, rootEntries = 0, fatSectors = 0;
    std::uint32_t rootStart = 0, dataStart = 0, clusters = 0, fatBits = 0;
    std::uint32_t rootCluster = 0, infoSector = 0;  // FAT32

    static std::uint16_t Get16(const std::uint8_t* p) {
        return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }
    static std::uint32_t Get32(const std::uint8_t* p) {
        return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
               (std::uint32_t(p[3]) << 24);
    }

private:
    std::uint64_t FatByte(std::uint32_t cluster) const {
        return fatBits == 12 ? cluster + cluster / 2 : std::uint64_t(cluster) * (fatBits / 8);
    }

    int fd_;
    std::uint64_t base_;
};

}  // namespace n104test
