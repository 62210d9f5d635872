// A bus core held in memory: masters with their slaves, states and log lines,
// and a record of the calls that change something.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "serviceapp/mainwindow/ServiceFacade.h"

namespace serviceapp_test {

struct FakeMaster {
    bool active = true;
    std::vector<DeviceIdentity> slaves;
    std::uint8_t state = 1;  // idle
    std::uint8_t kind = 0;
    std::uint8_t activationChanged = 0;
    // Devices an address assignment of this line finds, and what the last
    // one gave an address (-1: none ran).
    std::uint32_t initFinds = 1;
    std::int64_t initialized = -1;
    // Its port is gone: it does not open again.
    bool portGone = false;
};

struct FakeDevice {
    std::string name;
    std::int32_t baud = 19200;
    std::uint8_t parity = 0;
    std::uint16_t major = 1;
    std::uint16_t minor = 0;
    std::int64_t built = 0;
    std::vector<std::string> channels;
    std::vector<std::uint8_t> addresses;
    std::int32_t progress = 0;
    std::string board = {};  // the version record's board name
    bool marked = false;
    std::vector<ErrorLogRecord> errors = {};
    ConfigurationImage configuration = {};
};

inline FakeDevice Named(std::string name) {
    FakeDevice d;
    d.name = std::move(name);
    return d;
}

inline FakeMaster Line(bool active, std::vector<DeviceIdentity> slaves = {}) {
    FakeMaster m;
    m.active = active;
    m.slaves = std::move(slaves);
    return m;
}

class FakeServiceFacade : public IServiceFacade {
public:
    ~FakeServiceFacade() override {
        if (journal != nullptr)
            *journal = calls;
    }

    int Start() override {
        calls.push_back("Start");
        if (startResult != 0)
            return startResult;
        started = true;
        return 0;
    }
    int Stop() override {
        calls.push_back("Stop");
        started = false;
        return 0;
    }
    int AddWork(std::int32_t type) override {
        calls.push_back("AddWork " + std::to_string(type));
        return 0;
    }
    int RemoveWork(std::int32_t type) override {
        calls.push_back("RemoveWork " + std::to_string(type));
        return 0;
    }
    int GetMasterCount(std::uint32_t& count) override {
        count = started ? static_cast<std::uint32_t>(masters.size()) : 0;
        return started ? 0 : -1;
    }
    int GetMasters(std::vector<DeviceIdentity>& out, std::uint32_t& count) override {
        if (!started)
            return -1;
        out.clear();
        for (const auto& [m, info] : masters)
            out.push_back(m);
        count = static_cast<std::uint32_t>(out.size());
        return 0;
    }
    int TakeLog(std::vector<LogEntry>& out) override {
        out.clear();
        if (!started)
            return -1;
        out.swap(log);
        return 0;
    }
    int GetProgress(std::uint32_t& percent) override {
        percent = progress;
        return started ? 0 : -1;
    }
    int StartSlaveSearch(const DeviceIdentity& m) override {
        calls.push_back("Search " + Id(m));
        if (!Has(m) || !masters[m].active)
            return -11;
        masters[m].state = 2;
        return 0;
    }
    int GetSlaves(const DeviceIdentity& m, std::vector<DeviceIdentity>& slaves) override {
        slaves.clear();
        if (!Has(m))
            return -4;
        slaves = masters[m].slaves;
        return 0;
    }
    int GetProcessKind(const DeviceIdentity& m, std::uint8_t& kind) override {
        kind = Has(m) ? masters[m].kind : 0;
        return Has(m) ? 0 : -4;
    }
    int GetProcessState(const DeviceIdentity& m, std::uint8_t& state) override {
        state = Has(m) ? masters[m].state : 0;
        return Has(m) ? 0 : -4;
    }
    int InterruptProcess(const DeviceIdentity& m) override {
        calls.push_back("Interrupt " + Id(m));
        if (Has(m))
            masters[m].state = 1;
        return 0;
    }
    int OpenMaster(const DeviceIdentity& m) override {
        calls.push_back("Open " + Id(m));
        if (Has(m) && masters[m].portGone)
            return -6;
        if (Has(m))
            masters[m].active = true;
        return 0;
    }
    int CloseMaster(const DeviceIdentity& m) override {
        calls.push_back("Close " + Id(m));
        if (Has(m))
            masters[m].active = false;
        return 0;
    }
    int IsMasterActive(const DeviceIdentity& m, std::uint8_t& active) override {
        active = Has(m) && masters[m].active ? 1 : 0;
        return Has(m) ? 0 : -4;
    }
    int TakeActivationChanged(const DeviceIdentity& m, std::uint8_t& changed) override {
        changed = 0;
        if (!Has(m))
            return -4;
        std::swap(changed, masters[m].activationChanged);
        return 0;
    }
    int RestoreBaudRate(const DeviceIdentity& m) override {
        calls.push_back("RestoreBaud " + Id(m));
        return 0;
    }
    int GetDeviceName(const DeviceIdentity& d, std::string& name) override {
        name.clear();
        const FakeDevice* dev = Device(d);
        if (dev)
            name = dev->name;
        return dev ? 0 : -4;
    }
    int GetDeviceBaudRate(const DeviceIdentity& d, std::int32_t& baud) override {
        const FakeDevice* dev = Device(d);
        baud = dev ? dev->baud : 0;
        return dev ? 0 : -4;
    }
    int GetDeviceParity(const DeviceIdentity& d, std::uint8_t& parity) override {
        const FakeDevice* dev = Device(d);
        parity = dev ? dev->parity : 255;
        return dev ? 0 : -4;
    }
    int GetDeviceProgress(const DeviceIdentity& d, std::int32_t& percent) override {
        const FakeDevice* dev = Device(d);
        percent = dev ? dev->progress : 0;
        return dev ? 0 : -4;
    }
    int GetDeviceVersion(const DeviceIdentity& d, DeviceVersionInfo& version) override {
        version = {};
        const FakeDevice* dev = Device(d);
        if (dev) {
            version.major = dev->major;
            version.minor = dev->minor;
            dev->board.copy(version.boardName, sizeof version.boardName);
        }
        return dev ? 0 : -4;
    }
    int GetDeviceBuildTime(const DeviceIdentity& d, std::int64_t& t) override {
        const FakeDevice* dev = Device(d);
        t = dev ? dev->built : 0;
        return dev ? 0 : -4;
    }
    int GetDeviceChannelNames(const DeviceIdentity& d, std::vector<std::string>& names) override {
        names.clear();
        const FakeDevice* dev = Device(d);
        if (dev)
            names = dev->channels;
        return dev ? 0 : -4;
    }
    int GetDeviceBusAddresses(const DeviceIdentity& d,
                              std::vector<std::uint8_t>& addresses) override {
        addresses.clear();
        const FakeDevice* dev = Device(d);
        if (dev)
            addresses = dev->addresses;
        return dev ? 0 : -4;
    }
    int GetDeviceFirstBusAddress(const DeviceIdentity& d, std::uint8_t& address) override {
        const FakeDevice* dev = Device(d);
        address = dev && !dev->addresses.empty() ? dev->addresses.front() : 0;
        return dev ? 0 : -4;
    }

    int IsDeviceMarked(const DeviceIdentity& d, std::uint8_t& marked) override {
        const FakeDevice* dev = Device(d);
        marked = dev && dev->marked ? 1 : 0;
        return dev ? 0 : -4;
    }
    int GetDeviceErrors(const DeviceIdentity& d, std::vector<ErrorLogRecord>& records) override {
        records.clear();
        const FakeDevice* dev = Device(d);
        if (dev)
            records = dev->errors;
        return dev ? 0 : -4;
    }
    int GetDeviceConfiguration(const DeviceIdentity& d, ConfigurationImage& image) override {
        image.clear();
        const FakeDevice* dev = Device(d);
        if (dev)
            image = dev->configuration;
        return dev ? 0 : -4;
    }
    int SetDeviceConfiguration(const DeviceIdentity& d, const ConfigurationImage& image) override {
        calls.push_back("SetConfig " + Id(d) + " " + Words(image));
        if (!devices.count(d))
            return -4;
        devices[d].configuration = image;
        return 0;
    }
    int RestartConverter(const DeviceIdentity& m) override {
        calls.push_back("RestartConverter " + Id(m));
        return 0;
    }
    int SetBaudRate(const DeviceIdentity& m, int baud) override {
        calls.push_back("SetBaud " + Id(m) + " " + std::to_string(baud));
        if (devices.count(m))
            devices[m].baud = baud;
        return 0;
    }
    int GetHigherBaudRate(std::int32_t type, int baud) override { return Step(type, baud, +1); }
    int GetLowerBaudRate(std::int32_t type, int baud) override { return Step(type, baud, -1); }
    int StartAddressInitialization(const DeviceIdentity& m, int baud) override {
        const int r = StartOn("AddressInit", m, " " + std::to_string(baud));
        if (r == 0)
            masters[m].initialized = masters[m].initFinds;
        return r;
    }
    int GetInitializedDeviceCount(const DeviceIdentity& m, std::uint32_t& count) override {
        count = 0;
        if (!Has(m))
            return -4;
        if (masters[m].initialized < 0)
            return -12;
        count = static_cast<std::uint32_t>(masters[m].initialized);
        return 0;
    }
    int StartRegisterReading(const DeviceIdentity& m) override {
        return StartOn("RegisterReading", m);
    }
    int StartLineDiagnostics(const DeviceIdentity& m) override {
        return StartOn("LineDiagnostics", m, "", 10);
    }
    int StartLineSynchronizationDiagnostics(const DeviceIdentity& m) override {
        return StartOn("LineSyncDiagnostics", m, "", 11);
    }
    int StartNetSynchronizationDiagnostics(const DeviceIdentity& m) override {
        return StartOn("NetSyncDiagnostics", m, "", 12);
    }
    int StartDataQualityDiagnostics(const DeviceIdentity& m) override {
        return StartOn("DataQualityDiagnostics", m, "", 13);
    }
    int StartErrorReading(const std::vector<DeviceIdentity>& ids) override {
        return StartOnSet("ErrorReading", ids);
    }
    int MarkDevice(const DeviceIdentity& d, bool on) override {
        calls.push_back(std::string(on ? "Mark " : "Unmark ") + Id(d));
        if (devices.count(d))
            devices[d].marked = on;
        return 0;
    }
    int StartRestart(const std::vector<DeviceIdentity>& ids) override {
        return StartOnSet("Restart", ids);
    }
    int StartDescriptionReading(const std::vector<DeviceIdentity>& ids) override {
        return StartOnSet("DescriptionReading", ids);
    }
    int StartConfigurationWrite(const std::vector<DeviceIdentity>& ids) override {
        return StartOnSet("ConfigurationWrite", ids);
    }
    // A line's copy of a device is the device's record (the fake keeps one).
    int GetLineDeviceConfiguration(const DeviceIdentity& m, const DeviceIdentity& d,
                                   ConfigurationImage& image) override {
        image.clear();
        if (!Has(m))
            return -4;
        return GetDeviceConfiguration(d, image);
    }
    int SetLineDeviceConfiguration(const DeviceIdentity& m, const DeviceIdentity& d,
                                   const ConfigurationImage& image) override {
        calls.push_back("SetConfig " + Id(d) + " " + Words(image) + " on " + Id(m));
        if (!Has(m) || !devices.count(d))
            return -4;
        devices[d].configuration = image;
        return 0;
    }
    int StartLineConfigurationWrite(const DeviceIdentity& m,
                                    const std::vector<DeviceIdentity>& ids) override {
        calls.push_back("ConfigurationWrite" + List(ids) + " on " + Id(m));
        if (!started)
            return -1;
        if (!Has(m) || !masters[m].active)
            return -11;
        masters[m].state = 2;
        return 0;
    }
    int StartFirmwareUpdate(const std::vector<DeviceIdentity>& ids,
                            const std::string& folder) override {
        return StartOnSet("FirmwareUpdate", ids, " " + folder);
    }
    int SaveConfigurations(const std::vector<DeviceIdentity>& ids,
                           const std::string& folder) override {
        calls.push_back("SaveConfigurations" + List(ids) + " " + folder);
        return 0;
    }
    int SaveAddressTables(const std::vector<DeviceIdentity>& ids, bool type186,
                          const std::string& folder) override {
        calls.push_back("SaveAddressTables" + List(ids) + (type186 ? " 186 " : " ") + folder);
        return tablesWritten < 0 ? static_cast<int>(ids.size()) : tablesWritten;
    }

    // Every active master runs the set's process until the test ends it.
    void RunAll(std::uint8_t kind = 0) {
        for (auto& [m, info] : masters)
            if (info.active) {
                info.state = 2;
                info.kind = kind;
            }
    }
    void StopAll() {
        for (auto& [m, info] : masters)
            info.state = 1;
    }
    int StartOnSet(const std::string& what, const std::vector<DeviceIdentity>& ids,
                   const std::string& extra = "") {
        calls.push_back(what + List(ids) + extra);
        if (!started)
            return -1;
        if (!ids.empty())
            RunAll();
        return 0;
    }
    int StartOn(const std::string& what, const DeviceIdentity& m, const std::string& extra = "",
                std::uint8_t kind = 0) {
        calls.push_back(what + " " + Id(m) + extra);
        if (!Has(m) || !masters[m].active)
            return -11;
        masters[m].state = 2;
        masters[m].kind = kind;
        return 0;
    }
    int Step(std::int32_t type, int baud, int direction) {
        const auto table = baudTables.find(type);
        if (table == baudTables.end())
            return -1;
        const auto& rates = table->second;
        const auto at = std::find(rates.begin(), rates.end(), baud);
        if (at == rates.end())
            return 0;
        if (direction > 0)
            return at + 1 == rates.end() ? baud : *(at + 1);
        return at == rates.begin() ? baud : *(at - 1);
    }
    static std::string List(const std::vector<DeviceIdentity>& ids) {
        std::string out;
        for (const auto& d : ids)
            out += " " + Id(d);
        return out;
    }
    static std::string Words(const ConfigurationImage& image) {
        std::string out;
        for (std::uint16_t w : image)
            out += (out.empty() ? "" : ",") + std::to_string(w);
        return out;
    }

    static std::string Id(const DeviceIdentity& d) {
        return std::to_string(d.type) + ":" + std::to_string(d.serial);
    }
    bool Has(const DeviceIdentity& m) const { return masters.count(m) != 0; }
    const FakeDevice* Device(const DeviceIdentity& d) const {
        const auto it = devices.find(d);
        return it == devices.end() ? nullptr : &it->second;
    }
    // Calls that start with `prefix`, in order.
    std::vector<std::string> Calls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }

    bool started = false;
    int startResult = 0;
    std::uint32_t progress = 100;
    std::map<DeviceIdentity, FakeMaster> masters;
    std::map<DeviceIdentity, FakeDevice> devices;
    std::vector<LogEntry> log;
    std::vector<std::string> calls;
    // What SaveAddressTables says it wrote; negative: a table per device.
    int tablesWritten = -1;
    // The line works' baud tables by type.
    std::map<std::int32_t, std::vector<int>> baudTables;
    // Receives the calls when the facade is deleted.
    std::vector<std::string>* journal = nullptr;
};

}  // namespace serviceapp_test
