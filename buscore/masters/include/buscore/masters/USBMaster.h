#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "buscore/ftdi/FtdiTypes.h"
#include "buscore/masters/ModbusMaster.h"

// What both USB converter lines share: the FTDI device or channel they hold
// open, the device-list record they were made from (identity serial from its
// serial-number text, model name from its description), and the hand-over of
// that handle between the worker's exchanges and a Close on another thread.
class CUSBMaster : public virtual CModbusMaster {
public:
    ~CUSBMaster() override = default;

    const FT_DEVICE_LIST_INFO_NODE& GetRecord() const { return record_; }
    // Stops the worker and closes the line; what a converter's disappearance
    // (`vanished`: a process still running ends as broken off by the loss)
    // and the destructor both do. Safe to call more than once.
    void Shutdown(bool vanished = false);

protected:
    explicit CUSBMaster(const FT_DEVICE_LIST_INFO_NODE& record);

    FT_HANDLE Handle() const { return handle_.load(); }
    void SetHandle(FT_HANDLE handle) { handle_.store(handle); }
    // Open has brought the line up: exchanges may use the handle again.
    void LinkUp();
    // Takes the line down around `closeLink` (the FTDI close of the handle): a
    // running process is interrupted, the master deactivated, an exchange in
    // progress ended and waited for; then `closeLink` runs, the handle is
    // forgotten and the slaves go. -3 when already deactivated; `closeLink`'s
    // result otherwise.
    int CloseLink(const std::function<int()>& closeLink);
    // The worker's side: an exchange uses the handle only between these two,
    // and only while LinkClosing() is false. EndExchange takes the exchange's
    // result and gives it back; a port failure makes it look whether the
    // converter is still plugged in.
    void BeginExchange();
    int EndExchange(int result);
    bool LinkClosing() const { return closing_.load(); }
    // Whether the machine's device list still shows this converter (true
    // when the list cannot be read: nothing is known then).
    bool ConverterPresent() const;
    // The converter was found gone after a failed transfer.
    void ConverterGone() { gone_.store(true); }

    bool LinkLost() const override { return gone_.load(); }
    std::string LostLineText() const override { return ": конвертер пропал, процесс прерван"; }

private:
    std::atomic<FT_HANDLE> handle_{nullptr};
    FT_DEVICE_LIST_INFO_NODE record_{};
    std::atomic<bool> closing_{false};
    std::atomic<bool> gone_{false};
    std::mutex exchangeMutex_;
    std::condition_variable exchangeDone_;
    bool inExchange_ = false;
};
