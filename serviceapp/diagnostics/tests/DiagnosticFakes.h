// A fake bus core and a fake window for the diagnostics controllers.
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "serviceapp/diagnostics/DiagnosticFacade.h"
#include "serviceapp/diagnostics/DiagnosticView.h"
#include "serviceapp/widgets/HorizontalLevel.h"
#include "serviceapp/widgets/Lattixctrl1.h"

namespace diagnostics_test {

// The whole state of one fake master. FakeFacade reads it and writes back to it, and tests set or
// inspect it directly.
struct FakeMaster {
    std::vector<std::uint8_t> kinds;
    // Kinds 3 and 4 start present, one enabled and one disabled. A kind missing from this map
    // makes IsDiagnosticKindEnabled fail.
    std::map<int, bool> enabledKinds{{3, true}, {4, false}};
    std::int32_t delay = 0;
    std::int32_t baud = 19200;
    std::uint8_t processKind = 10;
    std::set<int> selected;
    std::set<int> scan;
    std::string name = "Master";
    // Devices by bus address: serial and name.
    std::map<int, std::pair<std::uint64_t, std::string>> devices;
    std::map<std::pair<int, int>, double> values;  // (address, kind)
    // Checked before values, so an error entry wins over a stored value for the same key.
    std::map<std::pair<int, int>, int> valueErrors;
    std::map<int, double> lineValues;
    std::uint32_t requestRate = 0;
    // When non-zero, this is returned in place of requestRate and the rate stays 0.
    int requestRateResult = 0;
    std::uint64_t dataFlow = 0;
    // Shared by GetDiagnosticLineValue and GetDiagnosticDataFlow, so one setting fails both.
    int lineResult = 0;
    // The history length reported is the size of this vector.
    std::vector<double> times;
    // A key with no series still returns success, just with an empty vector.
    std::map<std::pair<int, int>, std::vector<float>> series;
    int restarts = 0;
};

// Every call first clears or zeroes its output, so a failed call leaves a known value. An unknown
// master mostly gives -4, but IsDiagnosticKindEnabled gives -12 and FindDeviceByAddress gives -6.
class FakeFacade final : public IDiagnosticFacade {
public:
    std::map<DeviceIdentity, FakeMaster> masters;
    int mastersResult = 0;

    // The pointer stays valid while the entry exists, because std::map nodes do not move when
    // other keys are inserted.
    FakeMaster* Find(const DeviceIdentity& id) {
        const auto it = masters.find(id);
        return it == masters.end() ? nullptr : &it->second;
    }

    int GetDiagnosticKinds(const DeviceIdentity& m, std::vector<std::uint8_t>& kinds) override {
        kinds.clear();
        auto* f = Find(m);
        if (!f)
            return -4;
        kinds = f->kinds;
        return 0;
    }
    int IsDiagnosticKindEnabled(const DeviceIdentity& m, int kind, std::uint8_t& e) override {
        e = 0;
        auto* f = Find(m);
        if (!f || !f->enabledKinds.count(kind))
            return -12;
        // Using operator[] here adds no entry, because count has already confirmed the kind.
        e = f->enabledKinds[kind] ? 1 : 0;
        return 0;
    }
    int EnableDiagnosticKind(const DeviceIdentity& m, int kind, bool enabled) override {
        auto* f = Find(m);
        if (!f)
            return -4;
        // Unknown kinds are inserted, so enabling a kind makes it known to IsDiagnosticKindEnabled
        // afterwards.
        f->enabledKinds[kind] = enabled;
        return 0;
    }
    int RestartDiagnostics(const DeviceIdentity& m) override {
        auto* f = Find(m);
        if (!f)
            return -4;
        ++f->restarts;
        return 0;
    }
    int GetDiagnosticHistoryLength(const DeviceIdentity& m, std::uint32_t& length) override {
        length = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        length = static_cast<std::uint32_t>(f->times.size());
        return 0;
    }
    int GetDiagnosticHistoryTimes(const DeviceIdentity& m, std::vector<double>& times) override {
        times.clear();
        auto* f = Find(m);
        if (!f)
            return -4;
        times = f->times;
        return 0;
    }
    int GetDiagnosticHistoryValues(const DeviceIdentity& m, int address, int kind,
                                   std::vector<float>& values) override {
        values.clear();
        auto* f = Find(m);
        if (!f)
            return -4;
        const auto it = f->series.find({address, kind});
        if (it != f->series.end())
            values = it->second;
        return 0;
    }
    int GetDiagnosticValue(const DeviceIdentity& m, std::uint8_t address, std::uint8_t kind,
                           double& value) override {
        value = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        if (const auto e = f->valueErrors.find({address, kind}); e != f->valueErrors.end())
            return e->second;
        const auto it = f->values.find({address, kind});
        if (it == f->values.end())
            return -14;
        value = it->second;
        return 0;
    }
    int GetDiagnosticRequestRate(const DeviceIdentity& m, int, std::uint32_t& rate) override {
        rate = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        if (f->requestRateResult != 0)
            return f->requestRateResult;
        rate = f->requestRate;
        return 0;
    }
    int GetDiagnosticLineValue(const DeviceIdentity& m, std::uint8_t kind, double& value) override {
        value = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        if (f->lineResult != 0)
            return f->lineResult;
        const auto it = f->lineValues.find(kind);
        if (it == f->lineValues.end())
            return -14;
        value = it->second;
        return 0;
    }
    int GetDiagnosticDataFlow(const DeviceIdentity& m, int, std::uint64_t& flow) override {
        flow = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        if (f->lineResult != 0)
            return f->lineResult;
        flow = f->dataFlow;
        return 0;
    }
    // Identities come out in std::map key order, not in the order the test inserted them.
    int GetMasters(std::vector<DeviceIdentity>& out) override {
        out.clear();
        if (mastersResult != 0)
            return mastersResult;
        for (const auto& [id, m] : masters)
            out.push_back(id);
        return 0;
    }
    int GetProcessKind(const DeviceIdentity& m, std::uint8_t& kind) override {
        kind = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        kind = f->processKind;
        return 0;
    }
    int GetRequestDelay(const DeviceIdentity& m, std::int32_t& ms) override {
        ms = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        ms = f->delay;
        return 0;
    }
    int SetRequestDelay(const DeviceIdentity& m, int ms) override {
        auto* f = Find(m);
        if (!f)
            return -4;
        f->delay = ms;
        return 0;
    }
    int IsScanAddress(const DeviceIdentity& m, int address, std::uint8_t& result) override {
        result = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        result = f->scan.count(address) ? 1 : 0;
        return 0;
    }
    int IsAddressSelected(const DeviceIdentity& m, int address, std::uint8_t& selected) override {
        selected = 0;
        auto* f = Find(m);
        if (!f)
            return -4;
        selected = f->selected.count(address) ? 1 : 0;
        return 0;
    }
    int SelectAddress(const DeviceIdentity& m, int address, bool selected) override {
        auto* f = Find(m);
        if (!f)
            return -4;
        if (selected)
            f->selected.insert(address);
        else
            f->selected.erase(address);
        return 0;
    }
    int FindDeviceByAddress(const DeviceIdentity& m, int address, DeviceIdentity& device) override {
        device = {};
        auto* f = Find(m);
        if (!f || !f->devices.count(address))
            return -6;
        // The result has type 11 plus the device serial. GetDeviceName matches on exactly that
        // pair, so a found device resolves back to its name.
        device = {11, f->devices[address].first};
        return 0;
    }
    int GetDeviceName(const LineDevice& device, std::string& name) override {
        name.clear();
        auto* f = Find(device.line);
        if (!f)
            return -4;
        // A LineDevice whose device equals its line names the master itself.
        if (device.device == device.line) {
            name = f->name;
            return 0;
        }
        for (auto& [a, d] : f->devices)
            if (device.device.type == 11 && d.first == device.device.serial) {
                name = d.second;
                return 0;
            }
        return -4;
    }
    int GetDeviceBaudRate(const LineDevice& device, std::int32_t& baud) override {
        baud = 0;
        auto* f = Find(device.line);
        // A baud rate exists only for the line itself; any other device returns -4.
        if (!f || !(device.device == device.line))
            return -4;
        baud = f->baud;
        return 0;
    }
};

// Records what the dialog sets on the graph control. SetProp8 sizes the curve list, SetProp18
// picks the current curve, and the per-curve setters then write to that curve. Call order
// therefore matters.
class FakeGraph final : public CLattixctrl1 {
public:
    struct Curve {
        std::vector<float> values;
        std::string label;
        std::uint32_t colour = 0;
        int shown = 0;
    };
    std::vector<Curve> curves;
    std::vector<double> times;
    int current = 0;
    int points = 0;
    int style = 0;
    int fits = 0;
    int pointCountSets = 0;

    void SetProp8(std::int32_t n) override { curves.resize(static_cast<std::size_t>(n)); }
    void SetProp18(std::int32_t c) override { current = c; }
    void SetProp20(std::int32_t s) override { Cur().shown = s; }
    void SetProp2(std::uint32_t c) override { Cur().colour = c; }
    std::int32_t Call31(const std::string& l) override {
        Cur().label = l;
        return 0;
    }
    std::int32_t Call28(std::span<const float> v) override {
        Cur().values.assign(v.begin(), v.end());
        return 0;
    }
    // The vector is passed on as a span, so it is copied and left untouched.
    std::int32_t Call28Take(std::vector<float>& v) override { return Call28(v); }
    std::int32_t GetProp7() const override { return points; }
    // pointCountSets counts every call, including those that repeat the same number.
    void SetProp7(std::int32_t p) override {
        points = p;
        ++pointCountSets;
    }
    void Call52(std::span<const double> t) override { times.assign(t.begin(), t.end()); }
    // Only counts calls; tests compare the total.
    void Call58() override { ++fits; }
    void SetProp48(std::int32_t s) override { style = s; }

private:
    // An out-of-range current index returns a static curve that is reset on each call, so those
    // writes are lost and no test can see them.
    Curve& Cur() {
        static Curve none;
        if (current < 0 || static_cast<std::size_t>(current) >= curves.size())
            return none = {};
        return curves[static_cast<std::size_t>(current)];
    }
};

class FakeLevel final : public CHorizontalLevel {
public:
    double min = 0, max = 0, position = 0, step = 0;
    // The handler is only stored here; a test must call it to simulate a move.
    std::function<void(double)> handler;
    void SetRangeMin(double v) override { min = v; }
    void SetRangeMax(double v) override { max = v; }
    void SetPosition(double v) override { position = v; }
    double GetPosition() const override { return position; }
    void SetProp22(double v) override { step = v; }
    void OnPositionChanged(std::function<void(double)> h) override { handler = std::move(h); }
};

struct Bar {
    int lower = 0, upper = 0, position = 0;
    std::string text;
};

// Records every window call in plain members that tests read back. Lookups with operator[] create
// zero entries for unknown items.
class FakeView final : public IDiagnosticView {
public:
    std::string title;
    std::map<int, std::string> texts;
    std::map<int, bool> enabled;
    std::map<int, int> timers;
    bool closePosted = false;
    bool hidden = false;
    std::vector<std::pair<std::uint32_t, DeviceIdentity>> parentMessages;
    std::vector<std::pair<int, std::string>> menuItems;
    std::map<int, bool> menuChecks;
    std::vector<std::string> headings;
    std::vector<std::vector<std::string>> rows;
    std::set<std::pair<int, int>> invalidated;
    std::map<int, Bar> bars;
    std::map<int, int> checks;
    FakeGraph graph;
    FakeLevel level;

    void SetWindowTitle(const std::string& t) override { title = t; }
    void SetItemText(int item, const std::string& t) override { texts[item] = t; }
    void EnableItem(int item, bool e) override { enabled[item] = e; }
    void SetTimer(int id, int ms) override { timers[id] = ms; }
    void KillTimer(int id) override { timers.erase(id); }
    void PostClose() override { closePosted = true; }
    void HideWindow() override { hidden = true; }
    void PostClosedToParent(std::uint32_t message, const DeviceIdentity& master) override {
        parentMessages.emplace_back(message, master);
    }
    void SetRequestKindItems(const std::vector<std::pair<int, std::string>>& items) override {
        menuItems = items;
    }
    void CheckMenuItem(int command, bool checked) override { menuChecks[command] = checked; }
    // Headings are inserted at the given position; the third argument is ignored.
    void InsertListColumn(int column, const std::string& heading, int) override {
        headings.insert(headings.begin() + column, heading);
    }
    void SetListColumnHeading(int column, const std::string& heading) override {
        headings.at(static_cast<std::size_t>(column)) = heading;
    }
    void DeleteAllListItems() override { rows.clear(); }
    // A new row gets one cell per current heading, so columns must be inserted before rows. The
    // text goes into column 0.
    void InsertListItem(int row, const std::string& text) override {
        std::vector<std::string> cells(headings.size());
        cells[0] = text;
        rows.insert(rows.begin() + row, cells);
    }
    int GetListItemCount() override { return static_cast<int>(rows.size()); }
    // The at() calls throw on a bad row or column instead of growing the table.
    std::string GetListItemText(int row, int column) override {
        return rows.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(column));
    }
    void SetListItemText(int row, int column, const std::string& text) override {
        rows.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(column)) = text;
    }
    // Tests clear this set before a refresh to see which cells were repainted.
    void InvalidateListCell(int row, int column) override { invalidated.insert({row, column}); }
    CLattixctrl1& Graph() override { return graph; }
    CHorizontalLevel& Level() override { return level; }
    void SetBarRange(int item, int lower, int upper) override {
        bars[item].lower = lower;
        bars[item].upper = upper;
    }
    void SetBar(int item, const std::string& text, int position) override {
        bars[item].text = text;
        bars[item].position = position;
    }
    void SetCheck(int item, int state) override { checks[item] = state; }
    // An item never set reads as 0, and the read adds it to checks.
    int GetCheck(int item) override { return checks[item]; }
};

}  // namespace diagnostics_test
