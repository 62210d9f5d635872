// Test support: a limit on the size of the files the process writes, standing
// in for a full disk. The write that reaches it fails with EFBIG (SIGXFSZ is
// ignored meanwhile); the limit and the signal's handling are put back when
// the object goes.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace velkor::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set.
    bool Active() const { return active_; }

private:
    rlimit old_{};
    void (*previous_)(int) = SIG_DFL;
    bool active_ = false;
};

}  // namespace velkor::testing
