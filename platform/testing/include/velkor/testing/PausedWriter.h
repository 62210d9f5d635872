// Test support: another program writing a file in place in two pieces with a
// pause (a copy over a network share, an editor that writes into the file),
// while the code under test reads it. The pause is kept on a manual virtual
// clock that moves only while the reader waits on it, so the test is the same
// on a loaded machine.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "velkor/platform/clock.h"
#include "velkor/testing/Wait.h"

namespace velkor::testing {

// Writes the first `first` bytes of `text` to `file` (replacing what it
// held), runs `read` on a thread of its own, and appends the rest once
// `pause` has passed on `clock` (which must be the clock in use, in manual
// mode); a pause of Nanoseconds::max() never comes. The clock moves in steps
// of 100 ms, each when `read` waits on it (or has not for 30 s of real
// time). Returns, once `read` has returned, the clock's time that passed.
inline platform::Nanoseconds ReadWhileWrittenInTwoPieces(platform::VirtualClock& clock,
                                                         const std::string& file,
                                                         const std::string& text, std::size_t first,
                                                         platform::Nanoseconds pause,
                                                         const std::function<void()>& read) {
    using namespace std::chrono_literals;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text.substr(0, first);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        read();
        done = true;
    });
    platform::Nanoseconds waited{0};
    std::uint64_t seen = 0;  // the reader's waits that were let go
    bool rest = pause == platform::Nanoseconds::max();
    while (!done) {
        if (!rest && waited >= pause) {
            std::ofstream(file, std::ios::binary | std::ios::app) << text.substr(first);
            rest = true;
        }
        WaitUntil([&] { return clock.Sleeps() > seen || done; });
        if (done)
            break;
        seen = clock.Sleeps();
        clock.Advance(100ms);
        waited += 100ms;
    }
    reader.join();
    return waited;
}

}  // namespace velkor::testing
