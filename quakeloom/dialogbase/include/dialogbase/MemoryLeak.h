// The memory monitor of a program on the dialog base: while a host watches the
// program's memory, the program holds a cell in the suite's memory-cell library,
// and it releases that cell when the host stops or the program ends.
#pragma once

#include <cstdint>
#include <functional>

class CMemoryLeak {
public:
    // Releases the cell of a process id (the Cellpool function by default).
    using FreeCell = std::function<int(int)>;

    explicit CMemoryLeak(FreeCell freeCell = {});
    ~CMemoryLeak();
    CMemoryLeak(const CMemoryLeak&) = delete;
    CMemoryLeak& operator=(const CMemoryLeak&) = delete;

    // A ping of the host: `watching` (lParam 1) starts a watch, anything else ends it.
    void OnPing(bool watching, std::uint64_t hostWindow, std::uint64_t ownWindow);

    bool Active() const { return active_; }
    std::uint64_t HostWindow() const { return hostWindow_; }
    std::uint64_t OwnWindow() const { return ownWindow_; }
    std::uint64_t PingTick() const { return pingTick_; }
    std::int32_t Marker() const { return marker_; }

private:
    void Release();

    FreeCell freeCell_;
    bool active_ = false;
    std::uint64_t hostWindow_ = 0;
    std::uint64_t ownWindow_ = 0;
    std::uint64_t pingTick_ = 0;  // steady milliseconds
    std::int32_t marker_ = -1;
};
