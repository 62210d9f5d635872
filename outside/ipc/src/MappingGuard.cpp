#include "velkor/ipc/MappingGuard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace velkor::ipc {

namespace {

// The guarded mappings, read by the SIGBUS handler without a lock.
struct GuardedRange {
    enum : int { kFree = 0, kBusy = 1, kLive = 2 };
    std::atomic<int> State{kFree};
    std::atomic<std::uintptr_t> Begin{0};
    std::atomic<std::size_t> Length{0};
    std::atomic<bool> Cut{false};
};
constexpr int kGuardedRanges = 512;
GuardedRange g_ranges[kGuardedRanges];
struct sigaction g_previousBus {};
std::once_flag g_busHandler;

// An access to a guarded mapping whose object was cut short: anonymous zero
// pages take the place of the whole mapping, and the access is made again on
// them. Anything else is left to what handled SIGBUS before.
void OnBusError(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    // Only a fault of this process's own access; a SIGBUS someone sent
    // names no address of ours.
    if (info != nullptr && info->si_code > 0) {
        const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (GuardedRange& r : g_ranges) {
            if (r.State.load(std::memory_order_acquire) != GuardedRange::kLive)
                continue;
            const std::uintptr_t begin = r.Begin.load(std::memory_order_relaxed);
            const std::size_t length = r.Length.load(std::memory_order_relaxed);
            if (at < begin || at - begin >= length)
                continue;
            // The system call itself: nothing here may take a lock.
            const long mapped = syscall(SYS_mmap, begin, length, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0L);
            if (mapped == static_cast<long>(begin)) {
                r.Cut.store(true, std::memory_order_release);
                errno = saved;
                return;
            }
            break;
        }
    }
    errno = saved;
    if ((g_previousBus.sa_flags & SA_SIGINFO) != 0 && g_previousBus.sa_sigaction != nullptr) {
        g_previousBus.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
        g_previousBus.sa_handler(signal);
        return;
    }
    if (g_previousBus.sa_handler == SIG_IGN && (info == nullptr || info->si_code <= 0))
        return;  // a SIGBUS sent to a process that ignores it
    // As without the guard: the default action ends the process. A fault
    // meets it when the access is made again; a sent signal is raised anew.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0)
        raise(SIGBUS);
}

void InstallBusHandler() {
    std::call_once(g_busHandler, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &g_previousBus);
    });
}

// A token for MappingCut and UnguardMapping; -1 when every place is taken
// (the mapping then goes unguarded). A mapping is unguarded before it is
// unmapped.
int GuardMapping(void* data, std::size_t size) {
    if (data == nullptr || size == 0)
        return -1;
    InstallBusHandler();
    for (int k = 0; k < kGuardedRanges; ++k) {
        GuardedRange& r = g_ranges[k];
        int expected = GuardedRange::kFree;
        if (!r.State.compare_exchange_strong(expected, GuardedRange::kBusy,
                                             std::memory_order_acquire))
            continue;
        r.Begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_relaxed);
        r.Length.store(size, std::memory_order_relaxed);
        r.Cut.store(false, std::memory_order_relaxed);
        r.State.store(GuardedRange::kLive, std::memory_order_release);
        return k;
    }
    return -1;
}

bool MappingCut(int token) {
    return token >= 0 && token < kGuardedRanges &&
           g_ranges[token].Cut.load(std::memory_order_acquire);
}

void UnguardMapping(int token) {
    if (token < 0 || token >= kGuardedRanges)
        return;
    GuardedRange& r = g_ranges[token];
    r.State.store(GuardedRange::kBusy, std::memory_order_release);
    r.Begin.store(0, std::memory_order_relaxed);
    r.Length.store(0, std::memory_order_relaxed);
    r.State.store(GuardedRange::kFree, std::memory_order_release);
}

}  // namespace

MappingGuard::MappingGuard(void* data, std::size_t size)
    : data_(data), size_(size), token_(GuardMapping(data, size)) {}

MappingGuard::~MappingGuard() {
    Release();
}

MappingGuard::MappingGuard(MappingGuard&& other) noexcept
    : data_(other.data_), size_(other.size_), token_(other.token_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.token_ = -1;
}

MappingGuard& MappingGuard::operator=(MappingGuard&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = other.data_;
        size_ = other.size_;
        token_ = other.token_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.token_ = -1;
    }
    return *this;
}

void MappingGuard::Release() {
    UnguardMapping(token_);
    data_ = nullptr;
    size_ = 0;
    token_ = -1;
}

bool MappingGuard::Intact() const {
    // A cut takes pages from the end: a look at the last byte meets any cut
    // made so far (the guard then marks the mapping). An unguarded mapping
    // is not looked at: the look itself would end the process.
    if (token_ < 0)
        return true;
    (void)static_cast<volatile const char*>(data_)[size_ - 1];
    return !MappingCut(token_);
}

}  // namespace velkor::ipc
