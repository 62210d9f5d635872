/*
 * Holds a cell-freeing callback, CP_FreeCell by default, that is called with the process id. Each
 * ping releases first. When watching, it then records both window values and the ping time and
 * resets marker_. The destructor releases once more only if the last ping was watching.
 */
#include "dialogbase/MemoryLeak.h"

#include <unistd.h>

#include "cellpool/cellpool.h"
#include "velkor/platform/clock.h"

CMemoryLeak::CMemoryLeak(FreeCell freeCell)
    : freeCell_(freeCell ? std::move(freeCell) : FreeCell(CP_FreeCell)) {}

CMemoryLeak::~CMemoryLeak() {
    if (active_) {
        active_ = false;
        Release();
    }
}

void CMemoryLeak::Release() {
    freeCell_(static_cast<int>(getpid()));
}

void CMemoryLeak::OnPing(bool watching, std::uint64_t hostWindow, std::uint64_t ownWindow) {
    active_ = false;
    Release();
    if (!watching)
        return;
    active_ = true;
    hostWindow_ = hostWindow;
    ownWindow_ = ownWindow;
    pingTick_ = static_cast<std::uint64_t>(velkor::platform::SteadyMilliseconds());
    marker_ = -1;
}
