// Test support: a limit on the size of the files this process writes, as a
// full disk would refuse them. A write that reaches it fails with EFBIG
// instead of raising SIGXFSZ while the limit lives.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace velkor::testing {

class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(::std::uint64_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        previous_ = ::std::signal(SIGXFSZ, SIG_IGN);
        active_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        ::std::signal(SIGXFSZ, previous_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    // False when the limit could not be set.
    bool Active() const { return active_; }

private:
    rlimit old_{};
    void (*previous_)(int) = SIG_DFL;
    bool active_ = false;
};

}  // namespace velkor::testing
