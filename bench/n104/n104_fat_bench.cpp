// The N104 card's FAT layer.
//
// BM_FatWriteRead4MB writes a 4 MB file and reads it back on a card image made
// by mkfs.fat (FAT16, 4 KB clusters), in 64 KB requests. Each iteration also
// writes and reads the same 4 MB with plain pwrite/pread on the same image in
// the same 64 KB requests, so the ratios come from one run on the same disk.
//
// BM_N104FirstSettingsWrite2000Files is the settings page's first write of
// "config.ini" to a FAT32 card (512-byte clusters) whose root holds 2,000
// files, through the payload, the sector layer and the simulated card on a
// virtual clock: the SPI blocks it takes and the card's time. Its anchor is the
// same write done plainly on a copy of the same image: every sector the write
// needs (the boot record, the FSInfo record, the root folder up to its end
// mark, the FAT sectors of the root's chain and of the new cluster) read once
// with pread and every changed sector written once with pwrite, counted as the
// card's blocks of at most four sectors.
//
// BM_N104SettingsRewrite2000Files is the next write of "config.ini" to the same
// card, the file now there: the opening checks that no other file's chain
// holds a cluster it would free or write, which reads the whole folder tree.
// Its anchors are the first write of the same run and the page's wait.
//
// BM_N104SettingsRewriteFullCard rewrites "config.ini" on FAT32 cards with
// 4 KiB clusters that a recorder filled: 2 GiB with 2,000 files of 1 MiB, and
// 8 GiB, 98 % full, with 2,100 files of 4,000,000 bytes (sparse images whose
// FAT and root are written directly). The opening's walk follows every chain,
// so it reads every FAT sector in use; its anchor is that floor, each such
// sector and the root read once in blocks of four sectors.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "buscore/ftdi/FtdiLibraries.h"
#include "sim/ftdi/FtdiSimHost.h"
#include "velkor/devicemanager/n104/device_n104.h"
#include "velkor/devicemanager/n104/fat.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

extern char** environ;

namespace {

namespace fat = velkor::fat;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 4 << 20;
constexpr std::size_t kRequest = 64 << 10;

class ImageDevice final : public fat::block_device {
public:
    explicit ImageDevice(int fd) : fd_(fd) {}
    bool read(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) override {
        const auto n = static_cast<std::size_t>(count) * fat::sector_size;
        return pread(fd_, out, n, static_cast<off_t>(sector) * 512) == static_cast<ssize_t>(n);
    }
    bool write(std::uint32_t sector, std::uint32_t count, const std::uint8_t* in) override {
        const auto n = static_cast<std::size_t>(count) * fat::sector_size;
        return pwrite(fd_, in, n, static_cast<off_t>(sector) * 512) == static_cast<ssize_t>(n);
    }

private:
    int fd_;
};

bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return r == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Lets the simulated card go and checks what the run left on it (and on
// `plain`, the anchor's copy, when given): false, the benchmark marked as
// failed, when a step failed or fsck.fat finds fault with a card.
bool CardLeftSound(benchmark::State& state, const std::string& image, const char* failed,
                   const std::string& plain = {}) {
    VelkorFtdiSim_Reset();
    FreeFtdiLibraries();
    if (failed == nullptr &&
        !(Run({"fsck.fat", "-n", image}) && (plain.empty() || Run({"fsck.fat", "-n", plain}))))
        failed = plain.empty() ? "fsck.fat finds fault with the card"
                               : "fsck.fat finds fault with a card";
    if (failed != nullptr) {
        state.SkipWithError(failed);
        return false;
    }
    return true;
}

bool MakeImage(const std::string& path) {
    return Run({"mkfs.fat", "-F", "16", "-s", "8", "-C", path, "65536"});
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_FatWriteRead4MB(benchmark::State& state) {
    velkor::testing::TempDir dir;
    const std::string image = dir / "card.img";
    if (!MakeImage(image)) {
        state.SkipWithError("mkfs.fat (dosfstools) is needed");
        return;
    }
    const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ImageDevice device(fd);
    fat::volume volume;
    if (volume.mount(device) != fat::status::ok) {
        state.SkipWithError("the image does not mount");
        close(fd);
        return;
    }
    std::vector<std::uint8_t> data(kFileBytes), back(kFileBytes);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // The baseline writes where no file lives: past the first 16 MB.
    const off_t plainAt = 16 << 20;
    Clock::duration ours{}, plain{};
    bool ok = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        fat::file f;
        ok = ok && volume.open(f, "recording.bin", fat::mode_write | fat::mode_create_always) ==
                       fat::status::ok;
        std::size_t done = 0;
        for (std::size_t at = 0; ok && at < kFileBytes; at += kRequest)
            ok = f.write(data.data() + at, kRequest, done) == fat::status::ok;
        ok = ok && f.close() == fat::status::ok;
        fat::file r;
        ok = ok && volume.open(r, "recording.bin", fat::mode_read) == fat::status::ok;
        for (std::size_t at = 0; ok && at < kFileBytes; at += kRequest)
            ok = r.read(back.data() + at, kRequest, done) == fat::status::ok && done == kRequest;
        r.close();
        const auto t1 = Clock::now();
        for (std::size_t at = 0; at < kFileBytes; at += kRequest)
            ok = ok && pwrite(fd, data.data() + at, kRequest, plainAt + static_cast<off_t>(at)) ==
                           static_cast<ssize_t>(kRequest);
        for (std::size_t at = 0; at < kFileBytes; at += kRequest)
            ok = ok && pread(fd, back.data() + at, kRequest, plainAt + static_cast<off_t>(at)) ==
                           static_cast<ssize_t>(kRequest);
        const auto t2 = Clock::now();
        ours += t1 - t0;
        plain += t2 - t1;
        benchmark::DoNotOptimize(back.data());
    }
    volume.unmount();
    close(fd);
    if (!ok || back != data) {
        state.SkipWithError("a transfer failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["fat_ms"] = Seconds(ours) * 1000 / n;
    state.counters["plain_ms"] = Seconds(plain) * 1000 / n;
    state.counters["ratio_to_plain"] = Seconds(ours) / Seconds(plain);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kFileBytes);
}
BENCHMARK(BM_FatWriteRead4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the first settings write on a card with 2,000 files ----

constexpr int kCardFiles = 2000;
constexpr double kPageWaitS = 20;  // how long the settings page waits for the write
const char* const kSerial = "N104BENCH";

std::uint32_t Get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

// A FAT32 card of 64 MB with 512-byte clusters whose root holds the files
// "N1000 record.dat" and on (two long entries and a short one each), a few
// bytes each, as mtools copies them. (Names whose short forms share a basis
// would cost mtools minutes.)
bool MakeFullCard(const velkor::testing::TempDir& dir, const std::string& image) {
    if (!Run({"mkfs.fat", "-F", "32", "-s", "1", "-C", image, "65536"}))
        return false;
    std::vector<std::string> args{"mcopy", "-i", image};
    const std::string files = dir / "files";
    std::filesystem::create_directory(files);
    for (int i = 0; i < kCardFiles; ++i) {
        const std::string name = "N" + std::to_string(1000 + i) + " record.dat";
        velkor::testing::WriteFile(files + "/" + name, "sample " + std::to_string(i) + "\n");
        args.push_back(files + "/" + name);
    }
    args.push_back("::/");
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return Run(args);
}

// Sectors through pread/pwrite, counted as the card's blocks.
class PlainCard {
public:
    explicit PlainCard(const std::string& image) : fd_(open(image.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~PlainCard() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Read(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) {
        blocks += (count + 3) / 4;
        const auto n = static_cast<ssize_t>(count) * 512;
        return pread(fd_, out, static_cast<std::size_t>(n), off_t(sector) * 512) == n;
    }
    bool Write(std::uint32_t sector, std::uint32_t count, const std::uint8_t* in) {
        blocks += (count + 3) / 4;
        const auto n = static_cast<ssize_t>(count) * 512;
        return pwrite(fd_, in, static_cast<std::size_t>(n), off_t(sector) * 512) == n;
    }
    int blocks = 0;

private:
    int fd_;
};

// The anchor: "config.ini" with `text` (under a sector) written plainly into
// the root of the FAT32 image: its blocks, 0 when the image is not as expected.
int PlainFirstWrite(const std::string& image, const std::string& text) {
    PlainCard card(image);
    std::uint8_t boot[512], info[512];
    if (!card.Read(0, 1, boot))
        return 0;
    const std::uint32_t clusterSectors = boot[13], reserved = Get16(boot + 14), fats = boot[16];
    const std::uint32_t fatSectors = Get32(boot + 36), infoSector = Get16(boot + 48);
    const std::uint32_t dataStart = reserved + fats * fatSectors;
    if (!card.Read(infoSector, 1, info))
        return 0;
    // FAT sectors, each read once when first needed; the changed ones are
    // written to every FAT at the end.
    std::map<std::uint32_t, std::array<std::uint8_t, 512>> fat;
    std::set<std::uint32_t> changed;
    auto fatEntry = [&](std::uint32_t cluster, std::uint8_t*& entry) {
        const std::uint32_t sector = cluster / 128;
        auto it = fat.find(sector);
        if (it == fat.end()) {
            it = fat.emplace(sector, std::array<std::uint8_t, 512>{}).first;
            if (!card.Read(reserved + sector, 1, it->second.data()))
                return false;
        }
        entry = it->second.data() + (cluster % 128) * 4;
        return true;
    };
    auto setFat = [&](std::uint32_t cluster, std::uint32_t value) {
        std::uint8_t* entry = nullptr;
        if (!fatEntry(cluster, entry))
            return false;
        Put32(entry, value);
        changed.insert(cluster / 128);
        return true;
    };
    std::uint32_t nextFree = std::max<std::uint32_t>(2, Get32(info + 492)), allocated = 0;
    auto allocate = [&](std::uint32_t& out) {
        for (;; ++nextFree) {
            std::uint8_t* entry = nullptr;
            if (!fatEntry(nextFree, entry))
                return false;
            if ((Get32(entry) & 0x0FFFFFFF) == 0) {
                out = nextFree++;
                ++allocated;
                return setFat(out, 0x0FFFFFFF);
            }
        }
    };
    auto firstSector = [&](std::uint32_t c) { return dataStart + (c - 2) * clusterSectors; };
    // The root up to its end mark, a cluster at a time; a full root gets one
    // more cluster.
    std::vector<std::uint8_t> cluster(clusterSectors * 512);
    std::uint32_t c = Get32(boot + 44), entryAt = 0;
    bool extended = false;
    for (bool found = false; !found;) {
        if (!card.Read(firstSector(c), clusterSectors, cluster.data()))
            return 0;
        for (std::uint32_t at = 0; at < cluster.size() && !found; at += 32) {
            found = cluster[at] == 0;
            entryAt = at;
        }
        if (found)
            break;
        std::uint8_t* next = nullptr;
        if (!fatEntry(c, next))
            return 0;
        if ((Get32(next) & 0x0FFFFFFF) >= 0x0FFFFFF8) {
            std::uint32_t added = 0;
            if (!allocate(added) || !setFat(c, added))
                return 0;
            std::fill(cluster.begin(), cluster.end(), 0);
            c = added;
            entryAt = 0;
            extended = found = true;
        } else {
            c = Get32(next) & 0x0FFFFFFF;
        }
    }
    std::uint32_t fileCluster = 0;
    if (!allocate(fileCluster))
        return 0;
    for (const std::uint32_t sector : changed) {
        for (std::uint32_t copy = 0; copy < fats; ++copy) {
            if (!card.Write(reserved + copy * fatSectors + sector, 1, fat[sector].data()))
                return 0;
        }
    }
    std::vector<std::uint8_t> data(clusterSectors * 512);
    std::memcpy(data.data(), text.data(), std::min(text.size(), data.size()));
    if (!card.Write(firstSector(fileCluster), 1, data.data()))
        return 0;
    std::uint8_t* e = cluster.data() + entryAt;
    std::memcpy(e, "CONFIG  INI", 11);
    e[11] = 0x20;
    e[12] = 0x18;
    e[20] = static_cast<std::uint8_t>(fileCluster >> 16);
    e[21] = static_cast<std::uint8_t>(fileCluster >> 24);
    e[26] = static_cast<std::uint8_t>(fileCluster);
    e[27] = static_cast<std::uint8_t>(fileCluster >> 8);
    Put32(e + 28, static_cast<std::uint32_t>(text.size()));
    // A new folder cluster is written whole, else the entry's sector.
    if (extended
            ? !card.Write(firstSector(c), clusterSectors, cluster.data())
            : !card.Write(firstSector(c) + entryAt / 512, 1, cluster.data() + entryAt / 512 * 512))
        return 0;
    Put32(info + 488, Get32(info + 488) - allocated);
    Put32(info + 492, nextFree);
    if (!card.Write(infoSector, 1, info))
        return 0;
    return card.blocks;
}

// One settings write through the payload and the simulated card: the SPI
// blocks it took and the card's time; nullptr or what failed.
const char* TimedSettingsWrite(velkor::platform::VirtualClock& clock, std::uint32_t& blocks,
                               double& seconds) {
    VelkorFtdiSimState before{};
    if (VelkorFtdiSim_GetState(kSerial, &before) != 0)
        return "the simulated card is not there";
    int result = 0;
    {
        velkor::nxxx::device_n104 recorder;
        const auto start = clock.SteadyNow();
        recorder.write_settings(true, 100, false);
        result = recorder.wait_for_write(std::chrono::minutes(10));
        seconds = std::chrono::duration<double>(clock.SteadyNow() - start).count();
    }
    VelkorFtdiSimState s{};
    if (result != velkor::nxxx::n104_ok || VelkorFtdiSim_GetState(kSerial, &s) != 0 ||
        s.badBlocks != 0)
        return "the settings write failed";
    blocks = s.blocksWritten - before.blocksWritten;
    return nullptr;
}

void BM_N104FirstSettingsWrite2000Files(benchmark::State& state) {
    velkor::testing::TempDir dir;
    const std::string pristine = dir / "pristine.img", image = dir / "card.img",
                      plain = dir / "plain.img";
    if (!MakeFullCard(dir, pristine)) {
        state.SkipWithError("mkfs.fat and mcopy (dosfstools, mtools) are needed");
        return;
    }
    if (!LoadFtdiLibraries(FtdiLibraryConfig{VELKOR_FTDI_SIM_DIR})) {
        state.SkipWithError("the simulated FTDI libraries did not load");
        return;
    }
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped(clock);
    velkor::sim::ftdi::UseHostClock();
    const std::string text = "[rec_param]\ncycle_rec=1\nfile_size=100\n[auto_start]\nall=0\n";
    double cardSeconds = 0, blocks = 0, plainBlocks = 0;
    const char* failed = nullptr;
    namespace fs = std::filesystem;
    for (auto _ : state) {
        fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
        fs::copy_file(pristine, plain, fs::copy_options::overwrite_existing);
        VelkorFtdiSim_Reset();
        if (!velkor::sim::ftdi::AttachCard(kSerial, "N104 card", image).empty()) {
            failed = "the simulated card was refused";
            break;
        }
        double seconds = 0;
        std::uint32_t written = 0;
        if ((failed = TimedSettingsWrite(clock, written, seconds)) != nullptr)
            break;
        const int anchor = PlainFirstWrite(plain, text);
        if (anchor == 0) {
            failed = "the plain write failed";
            break;
        }
        blocks += written;
        plainBlocks += anchor;
        cardSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    // Both writes leave a card that fsck.fat finds sound.
    if (!CardLeftSound(state, image, failed, plain))
        return;
    const double n = static_cast<double>(state.iterations());
    state.counters["blocks"] = blocks / n;
    state.counters["plain_blocks"] = plainBlocks / n;
    state.counters["ratio_to_plain"] = blocks / plainBlocks;
    state.counters["card_s"] = cardSeconds / n;
    state.counters["share_of_page_wait"] = cardSeconds / n / kPageWaitS;
}
BENCHMARK(BM_N104FirstSettingsWrite2000Files)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_N104SettingsRewrite2000Files(benchmark::State& state) {
    velkor::testing::TempDir dir;
    const std::string pristine = dir / "pristine.img", image = dir / "card.img";
    if (!MakeFullCard(dir, pristine)) {
        state.SkipWithError("mkfs.fat and mcopy (dosfstools, mtools) are needed");
        return;
    }
    if (!LoadFtdiLibraries(FtdiLibraryConfig{VELKOR_FTDI_SIM_DIR})) {
        state.SkipWithError("the simulated FTDI libraries did not load");
        return;
    }
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped(clock);
    velkor::sim::ftdi::UseHostClock();
    double firstSeconds = 0, firstBlocks = 0, seconds = 0, blocks = 0;
    const char* failed = nullptr;
    namespace fs = std::filesystem;
    for (auto _ : state) {
        fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
        VelkorFtdiSim_Reset();
        if (!velkor::sim::ftdi::AttachCard(kSerial, "N104 card", image).empty()) {
            failed = "the simulated card was refused";
            break;
        }
        double s1 = 0, s2 = 0;
        std::uint32_t b1 = 0, b2 = 0;
        if ((failed = TimedSettingsWrite(clock, b1, s1)) != nullptr ||
            (failed = TimedSettingsWrite(clock, b2, s2)) != nullptr)
            break;
        firstSeconds += s1;
        firstBlocks += b1;
        seconds += s2;
        blocks += b2;
        state.SetIterationTime(s2);
    }
    if (!CardLeftSound(state, image, failed))
        return;
    const double n = static_cast<double>(state.iterations());
    state.counters["blocks"] = blocks / n;
    state.counters["first_blocks"] = firstBlocks / n;
    state.counters["ratio_to_first"] = blocks / firstBlocks;
    state.counters["card_s"] = seconds / n;
    state.counters["first_card_s"] = firstSeconds / n;
    state.counters["share_of_page_wait"] = seconds / n / kPageWaitS;
}
BENCHMARK(BM_N104SettingsRewrite2000Files)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// ---- settings rewrites on full cards with 4 KiB clusters ----

// A FAT32 card of `gib` GiB as mkfs.fat makes it with 4 KiB clusters (a
// sparse image: only the boot area, the FATs and the root are written),
// whose root holds `files` files of `fileBytes` each, one after another as a
// recorder writes them, with the FAT and the free-cluster record to match.
// Its used FAT sectors and root sectors in `fatSectors` and `rootSectors`.
const char* MakeRecordedCard(const std::string& image, std::uint32_t gib, std::uint32_t files,
                             std::uint64_t fileBytes, std::uint32_t& fatSectorsUsed,
                             std::uint32_t& rootSectors) {
    if (!Run({"mkfs.fat", "-F", "32", "-s", "8", "-C", image, std::to_string(gib << 20)}))
        return "mkfs.fat (dosfstools) is needed";
    const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "the image does not open";
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    std::uint8_t boot[512], info[512];
    if (pread(fd, boot, 512, 0) != 512)
        return "the boot record does not read";
    const std::uint32_t clusterSectors = boot[13], reserved = Get16(boot + 14), fats = boot[16];
    const std::uint32_t fatSectors = Get32(boot + 36), rootCluster = Get32(boot + 44);
    const std::uint32_t infoSector = Get16(boot + 48), total = Get32(boot + 32);
    const std::uint32_t dataStart = reserved + fats * fatSectors;
    const std::uint32_t clusters = (total - dataStart) / clusterSectors;
    const std::uint32_t clusterBytes = clusterSectors * 512;
    if (clusterBytes != 4096 || rootCluster != 2)
        return "mkfs.fat made another layout";
    const std::uint32_t perCluster = clusterBytes / 32;
    // Room for the files and the settings file.
    const std::uint32_t rootClusters = (files + 1 + perCluster - 1) / perCluster;
    const auto perFile = static_cast<std::uint32_t>((fileBytes + clusterBytes - 1) / clusterBytes);
    const std::uint64_t used = rootClusters + std::uint64_t(files) * perFile;
    if (used > clusters)
        return "the files do not fit the card";
    std::vector<std::uint8_t> fat((used + 2) * 4);
    Put32(fat.data(), 0x0FFFFFF8);
    Put32(fat.data() + 4, 0x0FFFFFFF);
    std::uint32_t next = rootCluster;
    const auto chain = [&](std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i, ++next)
            Put32(fat.data() + std::size_t(next) * 4, i + 1 == count ? 0x0FFFFFFF : next + 1);
    };
    chain(rootClusters);
    std::vector<std::uint8_t> root(std::size_t(rootClusters) * clusterBytes);
    for (std::uint32_t i = 0; i < files; ++i) {
        std::uint8_t* e = root.data() + std::size_t(i) * 32;
        char name[12];
        std::snprintf(name, sizeof name, "R%07u", i);
        std::memcpy(e, name, 8);
        std::memcpy(e + 8, "DAT", 3);
        e[11] = 0x20;
        e[20] = static_cast<std::uint8_t>(next >> 16);
        e[21] = static_cast<std::uint8_t>(next >> 24);
        e[26] = static_cast<std::uint8_t>(next);
        e[27] = static_cast<std::uint8_t>(next >> 8);
        Put32(e + 28, static_cast<std::uint32_t>(fileBytes));
        chain(perFile);
    }
    for (std::uint32_t copy = 0; copy < fats; ++copy) {
        const off_t at = off_t(reserved + copy * fatSectors) * 512;
        if (pwrite(fd, fat.data(), fat.size(), at) != static_cast<ssize_t>(fat.size()))
            return "the FAT does not write";
    }
    if (pwrite(fd, root.data(), root.size(), off_t(dataStart) * 512) !=
            static_cast<ssize_t>(root.size()) ||
        pread(fd, info, 512, off_t(infoSector) * 512) != 512)
        return "the root does not write";
    Put32(info + 488, static_cast<std::uint32_t>(clusters - used));
    Put32(info + 492, next);
    if (pwrite(fd, info, 512, off_t(infoSector) * 512) != 512)
        return "the free-cluster record does not write";
    fatSectorsUsed = static_cast<std::uint32_t>((fat.size() + 511) / 512);
    rootSectors = rootClusters * clusterSectors;
    return nullptr;
}

// A settings rewrite on a card that a recorder filled (arguments: the card's
// GiB and its files; 1 MiB files on 2 GiB, 4,000,000-byte files on 8 GiB).
// The opening walks every chain on the card to make sure that no other entry
// holds a cluster it frees or writes: its anchor is the least a complete walk
// reads, every FAT sector in use and the root once, in blocks of four sectors.
void BM_N104SettingsRewriteFullCard(benchmark::State& state) {
    const auto gib = static_cast<std::uint32_t>(state.range(0));
    const auto files = static_cast<std::uint32_t>(state.range(1));
    const std::uint64_t fileBytes = gib <= 2 ? 1u << 20 : 4000000u;
    velkor::testing::TempDir dir;
    const std::string image = dir / "card.img";
    std::uint32_t fatSectors = 0, rootSectors = 0;
    if (const char* why = MakeRecordedCard(image, gib, files, fileBytes, fatSectors, rootSectors)) {
        state.SkipWithError(why);
        return;
    }
    if (!LoadFtdiLibraries(FtdiLibraryConfig{VELKOR_FTDI_SIM_DIR})) {
        state.SkipWithError("the simulated FTDI libraries did not load");
        return;
    }
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped(clock);
    velkor::sim::ftdi::UseHostClock();
    VelkorFtdiSim_Reset();
    const char* failed = nullptr;
    if (!velkor::sim::ftdi::AttachCard(kSerial, "N104 card", image).empty())
        failed = "the simulated card was refused";
    // The first write creates the settings file; each iteration rewrites it.
    double seconds = 0, blocks = 0, firstSeconds = 0;
    std::uint32_t firstBlocks = 0;
    if (failed == nullptr)
        failed = TimedSettingsWrite(clock, firstBlocks, firstSeconds);
    for (auto _ : state) {
        if (failed != nullptr)
            break;
        double s = 0;
        std::uint32_t b = 0;
        if ((failed = TimedSettingsWrite(clock, b, s)) != nullptr)
            break;
        seconds += s;
        blocks += b;
        state.SetIterationTime(s);
    }
    if (!CardLeftSound(state, image, failed))
        return;
    const double n = static_cast<double>(state.iterations());
    const double floorBlocks = (fatSectors + 3) / 4 + (rootSectors + 3) / 4;
    state.counters["blocks"] = blocks / n;
    state.counters["floor_blocks"] = floorBlocks;
    state.counters["ratio_to_floor"] = blocks / n / floorBlocks;
    state.counters["card_s"] = seconds / n;
    state.counters["share_of_page_wait"] = seconds / n / kPageWaitS;
}
BENCHMARK(BM_N104SettingsRewriteFullCard)
    ->ArgNames({"gib", "files"})
    ->Args({2, 2000})
    ->Args({8, 2100})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
}  // namespace

BENCHMARK_MAIN();
