// The FAT layer writing a 4 MB file and reading it back on a card image made
// by mkfs.fat (FAT16, 4 KB clusters), in 64 KB requests. Each iteration also
// writes and reads the same 4 MB with plain pwrite/pread on the same image in
// the same 64 KB requests, so the ratios come from one run on the same disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "velkor/devicemanager/n104/fat.h"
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

bool MakeImage(const std::string& path) {
    const char* argv[] = {"mkfs.fat", "-F", "16", "-s", "8", "-C", path.c_str(), "65536", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return r == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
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

}  // namespace

BENCHMARK_MAIN();
