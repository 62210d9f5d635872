/*
 * Measures milliseconds since construction or the last Restart, reading the platform's steady
 * clock as seconds in a double and scaling the difference by 1000.
 */
#include "buscore/records/Stopwatch.h"

#include <chrono>

#include "velkor/platform/clock.h"

CStopwatch::CStopwatch() {
    Restart();
}

void CStopwatch::Restart() {
    start_ = NowSeconds();
}

double CStopwatch::ElapsedMs() {
    return (NowSeconds() - start_) * 1000.0;
}

double CStopwatch::NowSeconds() {
    return std::chrono::duration<double>(velkor::platform::Clock().SteadyNow()).count();
}
