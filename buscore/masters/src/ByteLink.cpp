/*
 * Default link wait: at most 1 ms on the wake event, then 0.
 */
#include "buscore/masters/ByteLink.h"

#include <algorithm>
#include <chrono>

int IByteLink::Wait(velkor::platform::Nanoseconds timeout, velkor::platform::WakeEvent& wake) {
    wake.WaitFor(std::min<velkor::platform::Nanoseconds>(timeout, std::chrono::milliseconds(1)));
    return 0;
}
