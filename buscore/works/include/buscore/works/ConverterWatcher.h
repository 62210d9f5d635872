#pragma once

#include <cstdint>
#include <mutex>

#include "buscore/records/NonCopyable.h"

class CMasterWork;

// What the facade needs of a converter watcher: it keeps the masters of the
// works registered with it in step with the converters that are present,
// creating and deleting them under the work's lock. The facade owns the
// watcher from its Start to its Stop; the watcher does not own the works.
class CConverterWatcher : public CNonCopyable {
public:
    ~CConverterWatcher() override = default;

    virtual void Start() = 0;
    // Returns once no more changes of any work can come from the watcher.
    virtual void Stop() = 0;
    // The work stays registered until RemoveWork; types the watcher does not
    // serve are ignored by both.
    virtual void AddWork(std::int32_t type, CMasterWork& work) = 0;
    virtual void RemoveWork(std::int32_t type) = 0;
    // The watcher's own lock, held around opening one of its masters. It is
    // taken before any work's lock, by the facade and by the watcher alike.
    virtual std::unique_lock<std::mutex> HoldLock() { return {}; }
};
