#include "velkor/nxxxserver/BusCoreBackend.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/config/ParamDescriptor.h"
#include "buscore/devices/LineAddresses.h"
#include "buscore/masters/ComportMaster.h"
#include "buscore/masters/ModbusMaster.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/ResultCodes.h"
#include "buscore/works/ComportWork.h"

namespace velkor::nxxxserver {

namespace {

// The model name as the server's records carry it: "Kiv N119" -> "KivN119".
std::string RecordName(std::int32_t type) {
    std::string name = DeviceTypeNames::NameOr(type, "Nxxx " + std::to_string(type));
    std::erase(name, ' ');
    return name;
}

std::string Hex(std::uint64_t serial) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(serial));
    return text;
}

// Why `device` may not move from bus address `from` to `to` on `line`; empty
// when it may. It takes along the addresses the line's last search found it
// at, at the same distance from its main one, and, when it is `named`, the
// address behind the main one, where its named channels answer (which a
// sensor at the end of the bus has lost): each must be on the bus, and no
// other device may answer there.
std::string AddressRefusal(const CLineAddresses& line, const DeviceIdentity& device,
                           std::uint32_t from, std::uint32_t to, bool named) {
    std::set<std::uint32_t> offsets{0};
    for (const std::uint8_t a : line.AddressesAt(device, static_cast<std::uint8_t>(from))) {
        if (a >= from)
            offsets.insert(a - from);
    }
    if (named)
        offsets.insert(1);
    for (const std::uint32_t offset : offsets) {
        if (to + offset > kLastBusAddress)
            return "bus address " + std::to_string(to) + " leaves no room for its further " +
                   "address: " + std::to_string(to + offset) +
                   (named && offset == 1 ? ", where its named channels answer," : std::string()) +
                   " would be past the bus (" + std::to_string(kFirstBusAddress) + " to " +
                   std::to_string(kLastBusAddress) + ")";
    }
    // Asked for a device the line does not hold, HolderAt names whoever
    // answers at that one address; the moved device itself may.
    const DeviceIdentity nobody{-1, 0};
    for (const std::uint32_t offset : offsets) {
        const auto holder = line.HolderAt(nobody, static_cast<std::uint8_t>(to + offset));
        if (holder && holder->device != device)
            return "bus address " + std::to_string(holder->address) +
                   " is taken: " + RecordName(holder->device.type) + " " +
                   Hex(holder->device.serial) + " answers there" +
                   (holder->further ? " (one of its further addresses)" : std::string());
    }
    return {};
}

}  // namespace

std::string BusCoreBackend::LineState(const std::string& what) {
    const DeviceIdentity master{1000, com_};
    ProcessEnd end = ProcessEnd::None;
    bool active = false;
    work_->WithMaster(master, [&](CModbusMaster& m) {
        end = m.GetLastProcessEnd();
        active = m.IsActive();
        return 0;
    });
    const std::string port = "COM" + std::to_string(com_);
    if (!active)
        return port + " is off: its port went away and does not open again";
    if (end == ProcessEnd::LineLost)
        return port + " went away during the " + what;
    return {};
}

BusCoreBackend::BusCoreBackend(unsigned com, std::set<int> addresses, std::chrono::seconds limit)
    : com_(com), addresses_(std::move(addresses)), limit_(limit) {}

BusCoreBackend::~BusCoreBackend() {
    if (work_)
        work_->StopAll();
}

bool BusCoreBackend::WaitIdle() {
    const DeviceIdentity master{1000, com_};
    const auto end = std::chrono::steady_clock::now() + limit_;
    while (std::chrono::steady_clock::now() < end) {
        std::uint8_t state = 0;
        work_->WithMaster(master, [&](CModbusMaster& m) {
            state = m.GetProcessState();
            return 0;
        });
        if (state == ProcessState::Idle)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int BusCoreBackend::Start(std::string& error) {
    work_ = std::make_unique<CComportWork>();
    work_->Start();
    const DeviceIdentity master{1000, com_};
    std::string why;
    const int r = work_->WithMaster(master, [&](CModbusMaster& m) {
        const int opened = m.Open();
        if (opened != Result::Done)
            why = ComportOpenFailure(dynamic_cast<const CComportMaster*>(&m), com_);
        return opened;
    });
    if (r != Result::Done) {
        // No master at all: the work made none, the port is not in the map.
        error = why.empty() ? ComportOpenFailure(nullptr, com_) : why;
        return -1;
    }
    return Scan(error);
}

int BusCoreBackend::Scan(std::string& error) {
    const DeviceIdentity master{1000, com_};
    std::vector<DeviceIdentity> ids;
    // A loaded machine may lose an answer of the search: a few tries.
    for (int attempt = 0; attempt < 3 && ids.empty(); ++attempt) {
        const int r = work_->WithMaster(master, [&](CModbusMaster& m) {
            const int started = m.StartSlaveSearch();
            if (started == 0 && !addresses_.empty()) {
                for (int a = 1; a <= 255; ++a) {
                    if (addresses_.count(a) == 0)
                        m.SelectAddress(a, false);
                }
            }
            return started;
        });
        if (r != 0 || !WaitIdle()) {
            const std::string why = LineState("search");
            error = "the search on COM" + std::to_string(com_) + " failed" +
                    (why.empty() ? std::string() : ": " + why);
            return -1;
        }
        // A search the port's loss broke off found only part of the line:
        // tried again (the port is opened again first), else that is the error.
        if (const std::string why = LineState("search"); !why.empty()) {
            error = why;
            ids.clear();
            continue;
        }
        error.clear();
        work_->WithMaster(master, [&](CModbusMaster& m) { return m.GetSlaves(ids); });
    }
    if (ids.empty() && !error.empty())
        return -1;
    // The search made new slaves, without descriptors; a description read
    // that breaks off leaves a device so. Only those are read again.
    std::map<DeviceIdentity, CModbusSlave> slaves;
    std::vector<DeviceIdentity> unread = ids;
    for (int attempt = 0; attempt < kDescriptionTries && !unread.empty(); ++attempt) {
        const int r = work_->WithMaster(
            master, [&](CModbusMaster& m) { return m.StartDescriptionReading(unread); });
        if (r != 0 || !WaitIdle()) {
            const std::string why = LineState("reading of the descriptors");
            error = "the descriptors on COM" + std::to_string(com_) + " could not be read" +
                    (why.empty() ? std::string() : ": " + why);
            return -1;
        }
        work_->WithMaster(master, [&](CModbusMaster& m) {
            slaves = m.CopySlaves();
            return 0;
        });
        unread.clear();
        for (const auto& [id, slave] : slaves) {
            if (slave.Descriptors().empty())
                unread.push_back(id);
        }
    }
    std::vector<PublishedDevice> devices;
    std::vector<std::string> reports;
    for (const auto& [id, slave] : slaves) {
        PublishedDevice d;
        d.name = RecordName(id.type);
        d.id = id.serial;
        d.type = id.type;
        d.configuration = slave.Configuration();
        d.descriptors = slave.Descriptors();
        if (d.descriptors.empty()) {
            reports.push_back("the configuration pages of " + d.name + " " + Hex(id.serial) +
                              " (address " + std::to_string(slave.GetFirstAddress()) + " on COM" +
                              std::to_string(com_) + ") could not be read in " +
                              std::to_string(kDescriptionTries) +
                              " tries; the sensor is listed without pages");
        }
        devices.push_back(std::move(d));
    }
    {
        std::lock_guard lock(mutex_);
        devices_ = std::move(devices);
    }
    for (const std::string& text : reports) {
        if (report_)
            report_(text);
    }
    return 0;
}

std::vector<PublishedDevice> BusCoreBackend::Devices() {
    std::lock_guard lock(mutex_);
    return devices_;
}

bool BusCoreBackend::OnLine(const DeviceIdentity& device) {
    std::vector<DeviceIdentity> ids;
    work_->WithMaster({1000, com_}, [&](CModbusMaster& m) { return m.GetSlaves(ids); });
    return std::find(ids.begin(), ids.end(), device) != ids.end();
}

int BusCoreBackend::Apply(const PublishedDevice& device, const ConfigurationImage& image,
                          std::string& error) {
    const DeviceIdentity master{1000, com_};
    const DeviceIdentity target{device.type, device.id};
    const std::string port = "COM" + std::to_string(com_);
    // A line whose port went away while a change was tried has no devices
    // until it is searched again (a port back in its place opens again
    // then): the published sensor is looked for on the line once more.
    if (!OnLine(target)) {
        std::string why;
        if (Scan(why) != 0) {
            error = "it could not be looked for on the line: " + why;
            return kApplyNotWritten;
        }
        if (!OnLine(target)) {
            error = "the search of " + port + " no longer finds it";
            return kApplyNotWritten;
        }
    }
    // What the client changed, over what the device holds now: a search
    // since the publication may have read values that moved meanwhile.
    ConfigurationImage now;
    work_->WithMaster(master,
                      [&](CModbusMaster& m) { return m.GetDeviceConfiguration(target, now); });
    if (now.size() != device.configuration.size() || image.size() != now.size()) {
        error = "its configuration on " + port +
                " is laid out otherwise than the one published; read it again";
        return kApplyRefused;
    }
    ConfigurationImage merged = now;
    for (std::size_t w = 0; w < merged.size(); ++w) {
        if (image[w] != device.configuration[w])
            merged[w] = image[w];
    }
    // Two devices at one address would both be lost to the line, and a
    // further address past the bus loses the named channels that answer there.
    const std::uint32_t from = GetBusAddress(now) & 0xFF;
    const std::uint32_t to = GetBusAddress(merged) & 0xFF;
    if (to != from) {
        CLineAddresses line;
        work_->WithMaster(master, [&](CModbusMaster& m) {
            line = m.CopyLineAddresses();
            return 0;
        });
        error = AddressRefusal(line, target, from, to, !CollectNames(now).empty());
        if (!error.empty())
            return kApplyRefused;
    }
    std::string why;
    const int r = work_->WithMaster(master, [&](CModbusMaster& m) {
        const int set = m.SetDeviceConfiguration(target, merged);
        return set != 0 ? set : m.StartConfigurationWrite({target});
    });
    if (r != 0) {
        why = LineState("write");
        error = "the configuration write failed (" + (why.empty() ? std::to_string(r) : why) + ")";
        return kApplyNotWritten;
    }
    if (!WaitIdle()) {
        why = LineState("write");
        error = "the configuration write did not end within " + std::to_string(limit_.count()) +
                " s" + (why.empty() ? std::string() : " (" + why + ")");
        return kApplyUnconfirmed;
    }
    // Broken off by the port, not refused by the device: the error says so.
    if (why = LineState("write"); !why.empty()) {
        std::string rescan;
        Scan(rescan);  // what the device holds now is published all the same
        error = "the configuration write broke off: " + why;
        return kApplyUnconfirmed;
    }
    // Published next: what the device holds now. Written, but not read back:
    // what it holds is not known.
    if (Scan(why) != 0) {
        error = "the configuration was written, but it could not be read back: " + why;
        return kApplyUnconfirmed;
    }
    return 0;
}

}  // namespace velkor::nxxxserver
