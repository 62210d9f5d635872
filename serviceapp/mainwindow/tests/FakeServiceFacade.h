// A bus core held in memory: masters with their slaves, states and log lines,
// and a record of the calls that change something.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "serviceapp/mainwindow/ServiceFacade.h"

namespace serviceapp_test {

// One line in the fake. Every start call sets state 2, and InterruptProcess and StopAll set it
// back to 1. Kind records which diagnostic started, and every other start leaves 0.
struct FakeMaster {
    bool active = true;
    std::vector<DeviceIdentity> slaves;
    std::uint8_t state = 1;  // idle
    std::uint8_t kind = 0;
    // Handed out once: TakeActivationChanged swaps it for 0.
    std::uint8_t activationChanged = 0;
    // Devices an address assignment of this line finds, and what the last
    // one gave an address (-1: none ran).
    std::uint32_t initFinds = 1;
    std::int64_t initialized = -1;
    // Its port is gone: it does not open again.
    bool portGone = false;
    // Why an open fails (a busy port); empty: it does not fail.
    std::string openFailure;
};

// A device's readable properties. The getters copy these fields out, and SetBaudRate, MarkDevice
// and SetDeviceConfiguration write baud, marked and configuration back.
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

// Only the name is set, so the device keeps the defaults above, such as 19200 baud and version
// 1.0.
inline FakeDevice Named(std::string name) {
    FakeDevice d;
    d.name = std::move(name);
    return d;
}

// Sets only whether the line is open and its slaves, and leaves state idle and the other fields at
// their defaults.
inline FakeMaster Line(bool active, std::vector<DeviceIdentity> slaves = {}) {
    FakeMaster m;
    m.active = active;
    m.slaves = std::move(slaves);
    return m;
}

// Answers from the public maps and fields that a test fills, and records each changing call in
// calls as text such as "Open 3:42". Device calls are also recorded in lineCalls together with
// their line. The codes are -1 for not started, -4 for an unknown line or device, -11 for a start
// on a missing or closed line, -6 and -5 for failed opens, and -12 for no address assignment yet.
class FakeServiceFacade : public IServiceFacade {
public:
    // Copies the record out on deletion, so a test that hands the facade to an owner can still
    // read every call afterwards.
    ~FakeServiceFacade() override {
        if (journal != nullptr)
            *journal = calls;
    }

    int Start() override {
        calls.push_back("Start");
        // A test sets startResult to make Start fail. The facade then stays not started, and the
        // queries that check started return -1.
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
        // Before a successful Start, the count is 0 and the result is -1.
        count = started ? static_cast<std::uint32_t>(masters.size()) : 0;
        return started ? 0 : -1;
    }
    int GetMasters(std::vector<DeviceIdentity>& out, std::uint32_t& count) override {
        if (!started)
            return -1;
        out.clear();
        // Masters come out in the map's key order, not in the order the test added them.
        for (const auto& [m, info] : masters)
            out.push_back(m);
        count = static_cast<std::uint32_t>(out.size());
        return 0;
    }
    int TakeLog(std::vector<LogEntry>& out) override {
        out.clear();
        if (!started)
            return -1;
        // The swap hands over the queued entries and leaves log empty, so each entry is taken only
        // once. Because out was cleared first, it also ends empty on failure.
        out.swap(log);
        return 0;
    }
    int GetProgress(std::uint32_t& percent) override {
        percent = progress;
        return started ? 0 : -1;
    }
    int StartSlaveSearch(const DeviceIdentity& m) override {
        calls.push_back("Search " + Id(m));
        // Only a known, open line starts a search. It then reports state 2 until it is interrupted
        // or stopped.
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
        // Returns 0 even for an unknown line, which stays absent from the map.
        return 0;
    }
    int OpenMaster(const DeviceIdentity& m) override {
        calls.push_back("Open " + Id(m));
        // A gone port is checked before openFailure, so a line with both returns -6. Only an open
        // that passes both checks marks the line active.
        if (Has(m) && masters[m].portGone)
            return -6;
        if (Has(m) && !masters[m].openFailure.empty())
            return -5;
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
        // An unknown line reads as inactive and also returns -4.
        active = Has(m) && masters[m].active ? 1 : 0;
        return Has(m) ? 0 : -4;
    }
    int GetOpenFailure(const DeviceIdentity& m, std::string& why) override {
        why.clear();
        if (!Has(m))
            return -4;
        why = masters[m].openFailure;
        return 0;
    }
    int TakeActivationChanged(const DeviceIdentity& m, std::uint8_t& changed) override {
        changed = 0;
        if (!Has(m))
            return -4;
        // The swap returns the pending flag and clears it in one step. For example, a flag of 1 is
        // read once, and the next call gives 0.
        std::swap(changed, masters[m].activationChanged);
        return 0;
    }
    int RestoreBaudRate(const DeviceIdentity& m) override {
        calls.push_back("RestoreBaud " + Id(m));
        return 0;
    }
    int GetDeviceName(const LineDevice& d, std::string& name) override {
        name.clear();
        FakeDevice* dev = Device(d);
        if (dev)
            name = dev->name;
        return dev ? 0 : -4;
    }
    int GetDeviceBaudRate(const LineDevice& d, std::int32_t& baud) override {
        FakeDevice* dev = Device(d);
        baud = dev ? dev->baud : 0;
        return dev ? 0 : -4;
    }
    int GetDeviceParity(const LineDevice& d, std::uint8_t& parity) override {
        FakeDevice* dev = Device(d);
        // A failed lookup gives parity 255, while the other numeric getters fall back to 0.
        parity = dev ? dev->parity : 255;
        return dev ? 0 : -4;
    }
    int GetDeviceProgress(const LineDevice& d, std::int32_t& percent) override {
        FakeDevice* dev = Device(d);
        percent = dev ? dev->progress : 0;
        return dev ? 0 : -4;
    }
    int GetDeviceVersion(const LineDevice& d, DeviceVersionInfo& version) override {
        version = {};
        FakeDevice* dev = Device(d);
        if (dev) {
            version.major = dev->major;
            version.minor = dev->minor;
            // string::copy writes at most the array's size and adds no terminator. A name shorter
            // than the array stays terminated because of the zeroing above.
            dev->board.copy(version.boardName, sizeof version.boardName);
        }
        return dev ? 0 : -4;
    }
    int GetDeviceBuildTime(const LineDevice& d, std::int64_t& t) override {
        FakeDevice* dev = Device(d);
        t = dev ? dev->built : 0;
        return dev ? 0 : -4;
    }
    int GetDeviceChannelNames(const LineDevice& d, std::vector<std::string>& names) override {
        names.clear();
        FakeDevice* dev = Device(d);
        if (dev)
            names = dev->channels;
        return dev ? 0 : -4;
    }
    int GetDeviceBusAddresses(const LineDevice& d, std::vector<std::uint8_t>& addresses) override {
        addresses.clear();
        FakeDevice* dev = Device(d);
        if (dev)
            addresses = dev->addresses;
        return dev ? 0 : -4;
    }
    int GetDeviceFirstBusAddress(const LineDevice& d, std::uint8_t& address) override {
        FakeDevice* dev = Device(d);
        // A known device with no addresses answers 0 and still succeeds.
        address = dev && !dev->addresses.empty() ? dev->addresses.front() : 0;
        return dev ? 0 : -4;
    }

    int IsDeviceMarked(const LineDevice& d, std::uint8_t& marked) override {
        FakeDevice* dev = Device(d);
        marked = dev && dev->marked ? 1 : 0;
        return dev ? 0 : -4;
    }
    int GetDeviceErrors(const LineDevice& d, std::vector<ErrorLogRecord>& records) override {
        records.clear();
        FakeDevice* dev = Device(d);
        if (dev)
            records = dev->errors;
        return dev ? 0 : -4;
    }
    int GetDeviceConfiguration(const LineDevice& d, ConfigurationImage& image) override {
        image.clear();
        FakeDevice* dev = Device(d);
        if (dev)
            image = dev->configuration;
        return dev ? 0 : -4;
    }
    int SetDeviceConfiguration(const LineDevice& d, const ConfigurationImage& image) override {
        // The calls entry holds the device and the words, such as "SetConfig 3:42 1,2,3". The line
        // appears only in lineCalls.
        calls.push_back("SetConfig " + Id(d.device) + " " + Words(image));
        lineCalls.push_back("SetConfig " + Entry(d));
        FakeDevice* dev = Device(d);
        // The call is recorded even when the device is unknown.
        if (!dev)
            return -4;
        dev->configuration = image;
        return 0;
    }
    int RestartConverter(const DeviceIdentity& m) override {
        calls.push_back("RestartConverter " + Id(m));
        return 0;
    }
    int SetBaudRate(const DeviceIdentity& m, int baud) override {
        calls.push_back("SetBaud " + Id(m) + " " + std::to_string(baud));
        // Looks the master up as a device on its own line, {m, m}, so the new rate shows through
        // GetDeviceBaudRate only if the test gave the master a device record.
        if (FakeDevice* dev = Device({m, m}))
            dev->baud = baud;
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
        // Each diagnostic leaves its own kind, from 10 to 13, for GetProcessKind to report.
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
    int StartErrorReading(const std::vector<LineDevice>& ids) override {
        return StartOnSet("ErrorReading", ids);
    }
    int MarkDevice(const LineDevice& d, bool on) override {
        calls.push_back(std::string(on ? "Mark " : "Unmark ") + Id(d.device));
        lineCalls.push_back(std::string(on ? "Mark " : "Unmark ") + Entry(d));
        if (FakeDevice* dev = Device(d))
            dev->marked = on;
        return 0;
    }
    int StartRestart(const std::vector<LineDevice>& ids) override {
        return StartOnSet("Restart", ids);
    }
    int StartDescriptionReading(const std::vector<LineDevice>& ids) override {
        return StartOnSet("DescriptionReading", ids);
    }
    int StartConfigurationWrite(const std::vector<LineDevice>& ids) override {
        return StartOnSet("ConfigurationWrite", ids);
    }
    int StartFirmwareUpdate(const std::vector<LineDevice>& ids,
                            const std::string& folder) override {
        return StartOnSet("FirmwareUpdate", ids, " " + folder);
    }
    int SaveConfigurations(const std::vector<LineDevice>& ids, const std::string& folder) override {
        calls.push_back("SaveConfigurations" + List(ids) + " " + folder);
        lineCalls.push_back("SaveConfigurations" + Entries(ids) + " " + folder);
        return 0;
    }
    int SaveAddressTables(const std::vector<LineDevice>& ids, bool type186,
                          const std::string& folder) override {
        calls.push_back("SaveAddressTables" + List(ids) + (type186 ? " 186 " : " ") + folder);
        lineCalls.push_back("SaveAddressTables" + Entries(ids) + " " + folder);
        // A negative tablesWritten reports one table per entry, so three entries give 3. Setting 0
        // or more forces that value instead.
        return tablesWritten < 0 ? static_cast<int>(ids.size()) : tablesWritten;
    }

    // Every active master runs the set's process until the test ends it.
    void RunAll(std::uint8_t kind = 0) {
        // Closed lines are skipped, so they keep their state and kind.
        for (auto& [m, info] : masters)
            if (info.active) {
                info.state = 2;
                info.kind = kind;
            }
    }
    void StopAll() {
        // Sets every line back to state 1, whether it is open or closed.
        for (auto& [m, info] : masters)
            info.state = 1;
    }
    int StartOnSet(const std::string& what, const std::vector<LineDevice>& ids,
                   const std::string& extra = "") {
        // The call is recorded before started is checked, so a refused call still appears in both
        // records.
        calls.push_back(what + List(ids) + extra);
        lineCalls.push_back(what + Entries(ids));
        if (!started)
            return -1;
        // The lines the entries name run it.
        for (const LineDevice& d : ids) {
            // Entries on an unknown or closed line are skipped without an error, and the result
            // stays 0.
            if (Has(d.line) && masters[d.line].active)
                masters[d.line].state = 2;
        }
        return 0;
    }
    int StartOn(const std::string& what, const DeviceIdentity& m, const std::string& extra = "",
                std::uint8_t kind = 0) {
        calls.push_back(what + " " + Id(m) + extra);
        // Unlike StartOnSet, this ignores started. A missing or closed line returns -11 and keeps
        // its state.
        if (!Has(m) || !masters[m].active)
            return -11;
        masters[m].state = 2;
        masters[m].kind = kind;
        return 0;
    }
    // Finds the rate in the type's table and moves one place, returning the same rate at either
    // end. With {9600, 19200, 38400}, going up from 19200 gives 38400, going up from 38400 gives
    // 38400, and going down from 9600 gives 9600. An unknown type returns -1, and a rate not in
    // the table returns 0.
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
    // The devices alone, as the calls show them.
    static std::string List(const std::vector<LineDevice>& ids) {
        std::string out;
        for (const auto& d : ids)
            out += " " + Id(d.device);
        return out;
    }
    // "line/device", a line's own entry as its line alone.
    static std::string Entry(const LineDevice& d) {
        return d.device == d.line ? Id(d.line) : Id(d.line) + "/" + Id(d.device);
    }
    static std::string Entries(const std::vector<LineDevice>& ids) {
        std::string out;
        for (const auto& d : ids)
            out += " " + Entry(d);
        return out;
    }
    // Joins the words in decimal with commas, so {1, 2, 3} gives "1,2,3" and an empty image gives
    // "".
    static std::string Words(const ConfigurationImage& image) {
        std::string out;
        for (std::uint16_t w : image)
            out += (out.empty() ? "" : ",") + std::to_string(w);
        return out;
    }

    // Gives lower-case hex with no prefix. Twenty-four bytes hold the 16 digits of any 64-bit
    // value plus the terminator.
    static std::string Hex(std::uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
        return text;
    }
    static std::string Id(const DeviceIdentity& d) {
        // Gives type and serial in decimal, so type 3 with serial 42 gives "3:42".
        return std::to_string(d.type) + ":" + std::to_string(d.serial);
    }
    // Callers check this before masters[m], since operator[] would add a default line for an
    // unknown identity.
    bool Has(const DeviceIdentity& m) const { return masters.count(m) != 0; }
    // The device a line holds: its own record on that line where a test gave
    // one (two lines with devices of one identity), else the shared one.
    FakeDevice* Device(const LineDevice& d) {
        const auto m = masters.find(d.line);
        if (m == masters.end())
            return nullptr;
        // A line counts as its own device. Any other device must be in that line's slaves, or the
        // lookup fails even when devices holds it.
        if (d.device != d.line && std::find(m->second.slaves.begin(), m->second.slaves.end(),
                                            d.device) == m->second.slaves.end())
            return nullptr;
        if (const auto own = lineDevices.find(d); own != lineDevices.end())
            return &own->second;
        const auto it = devices.find(d.device);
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
    // The same of the calls on devices with their lines.
    std::vector<std::string> LineCalls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : lineCalls)
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }

    bool started = false;
    int startResult = 0;
    // GetProgress reports this whether or not the facade is started.
    std::uint32_t progress = 100;
    std::map<DeviceIdentity, FakeMaster> masters;
    // Shared records, found by identity on any line that lists the device.
    std::map<DeviceIdentity, FakeDevice> devices;
    std::map<LineDevice, FakeDevice> lineDevices;
    std::vector<LogEntry> log;
    // Each changing call as text, with devices shown without their line.
    std::vector<std::string> calls;
    // The calls on devices again, each device with its line.
    std::vector<std::string> lineCalls;
    // What SaveAddressTables says it wrote; negative: a table per device.
    int tablesWritten = -1;
    // The line works' baud tables by type.
    std::map<std::int32_t, std::vector<int>> baudTables;
    // Receives the calls when the facade is deleted.
    std::vector<std::string>* journal = nullptr;
};

}  // namespace serviceapp_test
