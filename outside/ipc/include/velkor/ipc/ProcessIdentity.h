// A process named so that a reused process id is not taken for it: its id plus
// its start time (clock ticks after boot, as the kernel reports it).
#pragma once

#include <cstdint>

namespace velkor::ipc {

struct ProcessIdentity {
    std::int32_t Pid = 0;
    std::uint64_t StartTicks = 0;
};

// The start time of `pid`; 0 when no such process exists (or it is a zombie).
std::uint64_t ProcessStartTicks(std::int32_t pid);

ProcessIdentity CurrentProcess();

// True while the process that `identity` names still runs; an identity
// without a start time (0) names none.
bool ProcessAlive(const ProcessIdentity& identity);

}  // namespace velkor::ipc
