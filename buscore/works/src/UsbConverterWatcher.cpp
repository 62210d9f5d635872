#include "buscore/works/UsbConverterWatcher.h"

#include <chrono>

#include "buscore/ftdi/DeviceListRecord.h"
#include "buscore/ftdi/FtdiLibraries.h"
#include "buscore/masters/USB_CANMaster.h"
#include "buscore/masters/USB_RS485Master.h"
#include "buscore/records/DeviceIdentity.h"
#include "buscore/works/MasterWork.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
namespace platform = velkor::platform;

constexpr auto kSleep = 20ms;

}  // namespace

CUsbConverterWatcher::CUsbConverterWatcher(double pollIntervalMs)
    : pollIntervalMs_(pollIntervalMs) {}

CUsbConverterWatcher::~CUsbConverterWatcher() {
    Stop();
}

std::function<std::unique_ptr<CConverterWatcher>()> CUsbConverterWatcher::Maker() {
    return [] { return std::make_unique<CUsbConverterWatcher>(); };
}

void CUsbConverterWatcher::Start() {
    if (running_.exchange(true))
        return;
    thread_ = std::thread([this] { ThreadProc(); });
}

void CUsbConverterWatcher::Stop() {
    {
        std::lock_guard lock(sleepMutex_);
        running_.store(false);
    }
    sleepCv_.notify_all();
    // A poll ends by itself (the list calls and the map changes are bounded),
    // so the thread is waited for to its end: no poll outlives a work.
    if (thread_.joinable())
        thread_.join();
}

void CUsbConverterWatcher::AddWork(std::int32_t type, CMasterWork& work) {
    if ((type != DeviceTypes::UsbRs485 && type != DeviceTypes::UsbCan) || works_.count(type) != 0)
        return;
    Stop();
    works_.emplace(type, &work);
    // Without the libraries no converter is ever found: the log says why, once.
    if (!FtdiLibrariesBound()) {
        if (const std::string why = TakeFtdiLoadProblem(); !why.empty())
            work.AddLog("Библиотеки FTDI не загружены, USB-конвертеры не будут найдены: " + why);
    }
    Start();
}

void CUsbConverterWatcher::RemoveWork(std::int32_t type) {
    if (works_.count(type) == 0)
        return;
    Stop();
    works_.erase(type);
    Start();
}

void CUsbConverterWatcher::ThreadProc() {
    // Steady time: a change of the wall clock neither stops nor floods the polls.
    double last = platform::SteadyMilliseconds();
    Poll();
    while (running_.load()) {
        if (platform::SteadyMilliseconds() - last > pollIntervalMs_) {
            Poll();
            last = platform::SteadyMilliseconds();
        }
        std::unique_lock lock(sleepMutex_);
        platform::Clock().WaitFor(sleepCv_, lock, kSleep, [this] { return !running_.load(); });
    }
}

void CUsbConverterWatcher::Poll() {
    std::lock_guard lock(lock_);
    std::vector<FT_DEVICE_LIST_INFO_NODE> list;
    // Not bound, a failing list, or one that kept changing: nothing changes now.
    if (ftdi::ReadDeviceList(list) != FtStatus::Ok)
        return;
    UpdateWork(DeviceTypes::UsbRs485, list);
    UpdateWork(DeviceTypes::UsbCan, list);
}

void CUsbConverterWatcher::UpdateWork(std::int32_t type,
                                      const std::vector<FT_DEVICE_LIST_INFO_NODE>& list) {
    const auto entry = works_.find(type);
    if (entry == works_.end() || entry->second == nullptr)
        return;
    CMasterWork& work = *entry->second;
    const bool can = type == DeviceTypes::UsbCan;
    const char* text = can ? CUSB_CANMaster::kDescriptionText : CUSB_RS485Master::kDescriptionText;

    std::vector<std::unique_ptr<CModbusMaster>> gone;
    work.EditMasters([&](CMasterWork::MasterMap& masters) {
        std::map<std::uint64_t, const FT_DEVICE_LIST_INFO_NODE*> found;
        for (const FT_DEVICE_LIST_INFO_NODE& r : list) {
            if (ftdi::IsHighSpeed(r) != can || !ftdi::DescriptionContains(r, text))
                continue;
            const std::uint64_t serial = ftdi::SerialNumberOf(r);
            // Open by someone else: not ours to take. Open by our own master: it stays.
            if (ftdi::IsOpen(r) && masters.count(serial) == 0)
                continue;
            found[serial] = &r;
        }
        for (auto it = masters.begin(); it != masters.end();) {
            if (found.count(it->first) != 0) {
                ++it;
                continue;
            }
            gone.push_back(std::move(it->second));
            it = masters.erase(it);
        }
        for (const auto& [serial, record] : found) {
            if (masters.count(serial) != 0)
                continue;
            if (can)
                masters.emplace(serial, std::make_unique<CUSB_CANMaster>(*record));
            else
                masters.emplace(serial, std::make_unique<CUSB_RS485Master>(*record));
        }
    });
    // Stopping a worker and closing its converter take a while: the facade's
    // callers of this work do not wait for it. The masters' last lines stay in
    // the work's log.
    for (auto& master : gone) {
        if (auto* usb = dynamic_cast<CUSBMaster*>(master.get()))
            usb->Shutdown(true);
        std::vector<LogEntry> lines;
        master->TakeLog(lines);
        for (const auto& line : lines)
            work.AddLogEntry(line);
        master.reset();
    }
}
