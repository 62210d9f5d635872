/*
 * Caches the horizontal and vertical DPI, read once from the cache's own source or else the
 * process-wide default, and scales sizes given for 96 DPI.
 */
#include "velkor/devicemanager/ui/dpi_cache.h"

#include <cstdint>
#include <mutex>

namespace {

std::mutex sourceMutex;
DpiCache::Source& DefaultSource() {
    static DpiCache::Source source;
    return source;
}

// A value the screen cannot have is taken as 96.
int Sane(int dpi) {
    // A value of zero or below, or above 9600, becomes 96.
    return dpi > 0 && dpi <= 9600 ? dpi : 96;
}

}  // namespace

DpiCache::DpiCache(Source source) : source_(std::move(source)) {}

void DpiCache::SetDefaultSource(Source source) {
    std::lock_guard lock(sourceMutex);
    DefaultSource() = std::move(source);
}

void DpiCache::Load() {
    if (initialised_)
        return;
    DpiValues values;
    if (source_) {
        values = source_();
    } else {
        // The lock keeps SetDefaultSource from replacing the default source while it is being
        // called.
        std::lock_guard lock(sourceMutex);
        if (DefaultSource())
            values = DefaultSource()();
    }
    dpiX_ = Sane(values.x);
    dpiY_ = Sane(values.y);
    initialised_ = true;
}

int DpiCache::DpiX() {
    Load();
    return dpiX_;
}

int DpiCache::DpiY() {
    Load();
    return dpiY_;
}

int DpiCache::ScaleX(int size) {
    return Scale(size, DpiX());
}
int DpiCache::ScaleY(int size) {
    return Scale(size, DpiY());
}

int DpiCache::Scale(int size, int dpi) {
    const std::int64_t product = static_cast<std::int64_t>(size) * dpi;
    const std::int64_t half = 48;
    // The 64-bit product avoids overflow. Example at 144 DPI: size 1 gives (144 + 48) / 96 = 2,
    // and size -1 gives -2.
    const std::int64_t result = product >= 0 ? (product + half) / 96 : -((-product + half) / 96);
    return static_cast<int>(result);
}
