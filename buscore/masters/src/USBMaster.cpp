#include "buscore/masters/USBMaster.h"

#include <chrono>

#include "buscore/ftdi/DeviceListRecord.h"
#include "buscore/ftdi/FtdiLibraries.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a transfer in progress to end (the libraries bound their
// writes at 1000 ms; a block transfer takes about a millisecond).
constexpr auto kCloseWait = 2000ms;

}  // namespace

CUSBMaster::CUSBMaster(const FT_DEVICE_LIST_INFO_NODE& record) : record_(record) {
    record_.ftHandle = nullptr;
    identity_.serial = ftdi::SerialNumberOf(record_);
    modelName_ = ftdi::DescriptionText(record_);
}

void CUSBMaster::Shutdown(bool vanished) {
    if (vanished)
        gone_.store(true);
    StopWorker();
    Close();
}

void CUSBMaster::LinkUp() {
    closing_.store(false);
    gone_.store(false);
}

bool CUSBMaster::ConverterPresent() const {
    std::vector<FT_DEVICE_LIST_INFO_NODE> list;
    if (ftdi::ReadDeviceList(list) != FtStatus::Ok)
        return true;
    for (const FT_DEVICE_LIST_INFO_NODE& r : list) {
        if (ftdi::SerialNumberOf(r) == identity_.serial &&
            ftdi::IsHighSpeed(r) == ftdi::IsHighSpeed(record_))
            return true;
    }
    return false;
}

int CUSBMaster::CloseLink(const std::function<int()>& closeLink) {
    if (GetActivationState() == ActivationState::Deactivated)
        return Result::SameStateOrAbsent;
    // A running module holds pointers to the slaves about to be deleted: its
    // process ends first, as the user would end it.
    if (GetProcessState() == ProcessState::Running)
        Interrupt();
    closing_.store(true);
    int result = Result::Done;
    {
        // The worker leaves its exchange at its next look at the link; the
        // limit only guards against a transfer stuck in the library.
        std::unique_lock lock(exchangeMutex_);
        velkor::platform::Clock().WaitFor(exchangeDone_, lock, kCloseWait,
                                          [&] { return !inExchange_; });
        result = closeLink();
        SetHandle(nullptr);
    }
    SetActivationState(ActivationState::Deactivated);
    ClearSlaves();
    return result;
}

void CUSBMaster::BeginExchange() {
    std::lock_guard lock(exchangeMutex_);
    inExchange_ = true;
}

int CUSBMaster::EndExchange(int result) {
    {
        std::lock_guard lock(exchangeMutex_);
        inExchange_ = false;
    }
    exchangeDone_.notify_all();
    // A transfer that failed on a converter pulled out: the line is gone, not
    // the device at this address.
    if (result == ExchangeResult::PortFailure && !LinkClosing() && !ConverterPresent())
        ConverterGone();
    return result;
}
