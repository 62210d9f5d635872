// Test support: a limit on the size of the files the process writes, standing
// in for a full disk. The write that reaches it fails with EFBIG (SIGXFSZ is
// ignored meanwhile, unless a child is started as a shell would start it); the
// limit and the signal's handling are put back when the object goes.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace velkor::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : FileSizeLimit(bytes, SIG_IGN) {}

    // For starting a program under the limit as a shell's `ulimit -f` leaves
    // it: SIGXFSZ at its default, so the program meets the limit as a full disk
    // only if it ignores the signal itself. Held only while the child starts.
    struct AsAShellLeavesIt {};
    FileSizeLimit(rlim_t bytes, AsAShellLeavesIt) : FileSizeLimit(bytes, SIG_DFL) {}

    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set.
    bool Active() const { return active_; }

private:
    FileSizeLimit(rlim_t bytes, void (*disposition)(int)) {
        getrlimit(RLIMIT_FSIZE, &old_);
        previous_ = std::signal(SIGXFSZ, disposition);
        rlimit small = old_;
        small.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }

    rlimit old_{};
    void (*previous_)(int) = SIG_DFL;
    bool active_ = false;
};

}  // namespace velkor::testing
