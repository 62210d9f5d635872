#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "buscore/ftdi/FtdiTypes.h"
#include "buscore/works/ConverterWatcher.h"

// Keeps the masters of the USB works (types 8 and 6) in step with the FTDI
// device list: a thread reads the list about once a second and creates a master
// for every new converter, deletes the masters of those gone.
//
// A poll holds the watcher's lock throughout (the facade opens a USB-RS485
// master under the same lock, so an open never meets a listing) and a work's
// lock only around the change of its map: a vanished converter's master is
// taken out of the map under the work's lock, once no operation on it runs,
// and stopped and deleted after the work's lock is left. Lock order: the
// watcher's lock, a work's lock, a master's locks.
class CUsbConverterWatcher final : public CConverterWatcher {
public:
    static constexpr double kPollIntervalMs = 1000;

    // A shorter interval is for tests that want many polls.
    explicit CUsbConverterWatcher(double pollIntervalMs = kPollIntervalMs);
    ~CUsbConverterWatcher() override;

    // What the facade is given to make the watcher in its Start.
    static std::function<std::unique_ptr<CConverterWatcher>()> Maker();

    void Start() override;
    // Returns once the thread has ended.
    void Stop() override;
    void AddWork(std::int32_t type, CMasterWork& work) override;
    void RemoveWork(std::int32_t type) override;
    std::unique_lock<std::mutex> HoldLock() override { return std::unique_lock(lock_); }

    // One poll, as the thread runs it.
    void Poll();

private:
    void ThreadProc();
    void UpdateWork(std::int32_t type, const std::vector<FT_DEVICE_LIST_INFO_NODE>& list);

    const double pollIntervalMs_;
    std::mutex lock_;
    // Changed only while the thread is stopped.
    std::map<std::int32_t, CMasterWork*> works_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex sleepMutex_;
    std::condition_variable sleepCv_;
};
