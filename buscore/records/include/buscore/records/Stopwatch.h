#pragma once

// High-resolution stopwatch over the injectable steady clock. One stopwatch
// belongs to one thread at a time.
class CStopwatch {
public:
    CStopwatch();
    void Restart();
    // Milliseconds since the last restart, with fractions.
    double ElapsedMs();
    // Steady clock reading in seconds.
    double NowSeconds();

private:
    double start_ = 0.0;
};
