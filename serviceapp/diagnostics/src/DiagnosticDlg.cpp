/*
 * Drives a diagnostics dialog through an IDiagnosticView, reading per-device diagnostic values for
 * one or more masters from an IDiagnosticFacade. OnInitDialog builds one list column per
 * diagnostic kind found on any master, sets up the request-kind menu, the request-rate level and
 * the graph, then starts a one-second timer. Each tick runs RefreshValues, which fills the list
 * cells, feeds history series to the graph and shows the average request rate. Rows come from the
 * addresses each master reports as selected, and both list rows and graph curves follow
 * master-then-address order, so row and curve indices line up. AddMaster must be called before
 * OnInitDialog, which fails when there are no masters or no facade.
 */
#include "serviceapp/diagnostics/DiagnosticDlg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <string>

#include "serviceapp/diagnostics/DiagnosticValueText.h"
#include "serviceapp/widgets/HorizontalLevel.h"
#include "serviceapp/widgets/Lattixctrl1.h"

namespace ui = diagnostics_ui;

namespace {

// Result code from GetDiagnosticValue that RefreshValues treats as "no value": the stored value is
// dropped and the cell shows "-". Any other nonzero code leaves the cell as it was.
constexpr int kNoValue = -14;

// Doubles each '%' so a kind name can sit inside a printf-style curve label without being read as
// a conversion; for example "ШИМ, %" becomes "ШИМ, %%".
std::string DoublePercents(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

}  // namespace

CDiagnosticDlg::CDiagnosticDlg(IDiagnosticView& view, IDiagnosticFacade* work)
    : view_(view), work_(work) {}

// Registers a master and gives it an empty value map in lastValues_, so RefreshValues finds an
// entry for it. A duplicate master is appended again and its map is cleared.
void CDiagnosticDlg::AddMaster(const DeviceIdentity& master) {
    masters_.push_back(master);
    lastValues_[master].clear();
}

// Polls addresses 1 to 63 one at a time. An address counts only when the facade call succeeds and
// reports it selected, so a failing call hides that address. Returns an empty list when there is
// no facade.
std::vector<int> CDiagnosticDlg::SelectedAddresses(const DeviceIdentity& master) {
    std::vector<int> out;
    if (!work_)
        return out;
    for (int a = 1; a <= 63; ++a) {
        std::uint8_t selected = 0;
        if (work_->IsAddressSelected(master, a, selected) == 0 && selected)
            out.push_back(a);
    }
    return out;
}

// Builds a column heading. History kinds get "+ " when drawn on the graph and "- " when not; kinds
// without history show the bare name.
std::string CDiagnosticDlg::Heading(std::uint8_t kind) const {
    const auto it = graphKinds_.find(kind);
    if (it == graphKinds_.end())
        return ui::KindName(kind);
    return (it->second ? "+ " : "- ") + ui::KindName(kind);
}

// Returns false, leaving the dialog unset, when there is no master or no facade.
bool CDiagnosticDlg::OnInitDialog() {
    if (masters_.empty() || !work_)
        return false;
    view_.SetWindowTitle("Диагностическая информация");
    view_.SetItemText(ui::kIdRateCaption, "Скорость обмена:");
    view_.SetItemText(ui::kIdRateUnit, "запросов/с");
    view_.SetItemText(ui::kIdMin, "Min");
    view_.SetItemText(ui::kIdMax, "Max");

    // Columns: the union of every master's kinds, ascending.
    std::set<std::uint8_t> kinds;
    for (const auto& master : masters_) {
        std::vector<std::uint8_t> k;
        if (work_->GetDiagnosticKinds(master, k) == 0)
            kinds.insert(k.begin(), k.end());
    }
    // Column 0 holds the device name, so kinds take columns from 1 upward in ascending kind order.
    // graphKinds_ is keyed by kind too, so both maps iterate in the same kind order, which
    // RefreshValues relies on when it numbers curves.
    std::uint16_t column = 1;
    for (std::uint8_t kind : kinds) {
        columns_[column++] = kind;
        if (ui::KeepsHistory(kind))
            graphKinds_[kind] = false;
    }
    // With no history kind the graph button is disabled. Otherwise the lowest history kind starts
    // out drawn, keeping at least one drawn kind as OnHeaderClick requires.
    if (graphKinds_.empty())
        view_.EnableItem(ui::kIdGraph, false);
    else
        graphKinds_.begin()->second = true;

    // Request kinds menu, from the first master.
    std::vector<std::pair<int, std::string>> items;
    std::uint8_t holding = 0, input = 0;
    // Kinds 3 and 4 back the holding and input menu commands. A command appears only when the
    // first master answers the query, and its check mark shows the reported state.
    const bool hasHolding = work_->IsDiagnosticKindEnabled(masters_[0], 3, holding) == 0;
    const bool hasInput = work_->IsDiagnosticKindEnabled(masters_[0], 4, input) == 0;
    if (hasHolding)
        items.emplace_back(ui::kCmdReadHolding, "Read Holding Registers (комманды)");
    if (hasInput)
        items.emplace_back(ui::kCmdReadInput, "Read Input Registers (данные)");
    view_.SetRequestKindItems(items);
    view_.CheckMenuItem(ui::kCmdReadHolding, holding != 0);
    view_.CheckMenuItem(ui::kCmdReadInput, input != 0);

    view_.InsertListColumn(0, "Устройство", 100);
    for (const auto& [index, kind] : columns_)
        view_.InsertListColumn(index, Heading(kind), 130);

    CHorizontalLevel& level = view_.Level();
    level.SetRangeMin(1.0);
    level.SetRangeMax(1000.0);
    std::int32_t delay = 0;
    work_->GetRequestDelay(masters_[0], delay);
    const double d = static_cast<std::uint32_t>(delay);
    // Maps the first master's delay onto the level's 1..1000 scale as 1000 / (d * 0.999 + 1): a
    // delay of 0 gives 1000 and a delay of 1000 gives 1. OnLevelChanged applies the inverse.
    level.SetPosition(1000.0 / (d * 999.0 / 1000.0 + 1.0));
    level.SetProp22(1.0);

    // RefreshList builds the rows before SetupGraphSeries counts curves. The timer starts last,
    // and started_ records that OnDestroy must kill it.
    RefreshList();
    SetupGraphSeries();
    view_.Graph().SetProp48(2);
    view_.SetTimer(kRefreshTimer, 1000);
    started_ = true;
    return true;
}

// Rebuilds the rows from scratch, in master order and then ascending address, with rows_ mapping
// each list row to its master and address. It then refreshes the cell values.
void CDiagnosticDlg::RefreshList() {
    view_.DeleteAllListItems();
    rows_.clear();
    if (!work_)
        return;
    std::uint16_t row = 0;
    for (const auto& master : masters_) {
        for (int a : SelectedAddresses(master)) {
            DeviceIdentity device;
            work_->FindDeviceByAddress(master, a, device);
            std::string name;
            work_->GetDeviceName({master, device}, name);
            // The serial always: two sensors of one type differ in nothing else.
            if (device != DeviceIdentity{})
                name += " № " + ui::HexSerial(device.serial);
            // With Single() the row begins with the two-digit address; for example, address 5
            // gives "05 - " before the name.
            const std::string text =
                Single() ? ui::TwoDigits(static_cast<unsigned>(a)) + " - " + name : name;
            view_.InsertListItem(row, text);
            rows_[row] = {master, static_cast<std::uint8_t>(a)};
            ++row;
        }
    }
    RefreshValues();
}

// Declares n times drawn curves, where n is the number of selected addresses over all masters.
// Curves are labelled in the order drawn kind, master, address, matching the j * rows + r index
// that RefreshValues computes.
void CDiagnosticDlg::SetupGraphSeries() {
    if (!work_)
        return;
    std::vector<std::pair<DeviceIdentity, std::vector<int>>> selected;
    std::size_t n = 0;
    for (const auto& master : masters_) {
        selected.emplace_back(master, SelectedAddresses(master));
        n += selected.back().second.size();
    }
    const auto drawn = static_cast<std::size_t>(std::count_if(
        graphKinds_.begin(), graphKinds_.end(), [](const auto& e) { return e.second; }));
    CLattixctrl1& graph = view_.Graph();
    graph.SetProp8(static_cast<std::int32_t>(n * drawn));
    std::uint32_t curve = 0;
    for (const auto& [kind, isDrawn] : graphKinds_) {
        if (!isDrawn)
            continue;
        for (const auto& [master, addresses] : selected) {
            for (int a : addresses) {
                graph.SetProp18(static_cast<std::int32_t>(curve));
                graph.SetProp20(1);
                // Colours cycle through CurveColour's table by curve number.
                graph.SetProp2(ui::CurveColour(curve));
                DeviceIdentity device;
                work_->FindDeviceByAddress(master, a, device);
                std::string label;
                work_->GetDeviceName({master, device}, label);
                if (device != DeviceIdentity{})
                    label += " № " + ui::HexSerial(device.serial);
                if (Single())
                    label += " (" + ui::TwoDigits(static_cast<unsigned>(a)) + ") - ";
                // The label ends with a %.1f conversion, which is why the kind name's own percent
                // signs are doubled.
                label += DoublePercents(ui::KindName(kind)) + " = %.1f";
                graph.Call31(label);
                ++curve;
            }
        }
    }
}

// On each tick, trims every graph series to a common length, writes each row's cell for every
// column, and shows the masters' mean request rate.
void CDiagnosticDlg::RefreshValues() {
    if (!work_ || masters_.empty())
        return;
    CLattixctrl1& graph = view_.Graph();
    // The graph keeps the shortest history among the masters, capped at kMaxPoints; for example,
    // lengths 120 and 80 give 80 points.
    std::uint32_t points = kMaxPoints;
    for (const auto& master : masters_) {
        std::uint32_t length = 0;
        work_->GetDiagnosticHistoryLength(master, length);
        points = std::min(points, length);
    }
    if (graph.GetProp7() != static_cast<std::int32_t>(points))
        graph.SetProp7(static_cast<std::int32_t>(points));

    // Each master's history may be longer than the shortest: every series
    // hands over its newest `points` samples, so the curves share a time axis.
    auto newest = [points](auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        // newest pads a short series in place at the front with NaN and takes the last points
        // entries of a long one. With points at 80, a 100-sample history hands over samples 20 to
        // 99, and a 50-sample one gets 30 NaNs ahead of its data.
        if (v.size() < points)
            v.insert(v.begin(), points - v.size(), std::numeric_limits<T>::quiet_NaN());
        return std::span<const T>(v.data() + (v.size() - points), points);
    };
    std::vector<double> times;
    // The time axis comes from the first master only.
    if (work_->GetDiagnosticHistoryTimes(masters_[0], times) == 0 && !times.empty())
        graph.Call52(newest(times));

    const int rows = view_.GetListItemCount();
    int r = 0;
    std::vector<float> series;
    for (const auto& master : masters_) {
        const auto values = lastValues_.find(master);
        if (values == lastValues_.end())
            continue;
        for (int a : SelectedAddresses(master)) {
            // j counts drawn kinds only. For the second drawn kind (j = 1) and row r = 2 of a
            // three-row list, the series goes to curve 1 * 3 + 2 = 5, the same curve
            // SetupGraphSeries labelled for it.
            int j = 0;
            for (const auto& [column, kind] : columns_) {
                const auto drawn = graphKinds_.find(kind);
                if (drawn != graphKinds_.end() && drawn->second) {
                    series.clear();
                    if (work_->GetDiagnosticHistoryValues(master, a, kind, series) == 0 &&
                        !series.empty()) {
                        graph.SetProp18(j * rows + r);
                        if (series.size() == points)
                            graph.Call28Take(series);
                        else
                            graph.Call28(newest(series));
                    }
                    ++j;
                }
                const auto address = static_cast<std::uint8_t>(a);
                double value = 0;
                const int result = work_->GetDiagnosticValue(master, address, kind, value);
                // Any other failure keeps both the last stored value and the cell text untouched.
                if (result != 0 && result != kNoValue)
                    continue;
                std::string text = "-";
                if (result == 0) {
                    // lastValues_ holds the newest good value per address and kind for CellColour;
                    // a "no value" result removes it, so the cell turns grey.
                    values->second[{address, kind}] = value;
                    text = ui::ValueText(kind, value);
                } else {
                    values->second.erase({address, kind});
                }
                if (r >= rows)
                    continue;  // the selection changed since the rows were built
                // Only changed text is written. An unchanged cell is still invalidated, because
                // the value behind it, and so CellColour's result, may have changed without
                // changing the text.
                if (view_.GetListItemText(r, column) != text)
                    view_.SetListItemText(r, column, text);
                else
                    view_.InvalidateListCell(r, column);
            }
            // r advances for every selected address, even when all of its calls failed, keeping r
            // in step with the row order RefreshList built.
            ++r;
        }
    }
    if (graph.GetProp7() == 2)
        graph.Call58();

    // Sums in 64 bits and divides by the master count, which is nonzero after the check at entry;
    // for example, rates 30 and 41 show 35.
    std::uint64_t sum = 0;
    for (const auto& master : masters_) {
        std::uint32_t rate = 0;
        work_->GetDiagnosticRequestRate(master, 0, rate);
        sum += rate;
    }
    view_.SetItemText(ui::kIdRate,
                      std::to_string(static_cast<std::uint32_t>(sum / masters_.size())));
}

// Returns a list cell's colour. Negative indexes, the device column and unknown rows get green; a
// cell with no stored value for its row's address and column's kind gets grey. Otherwise the cell
// is red when IsAlarmValue flags the value and green when it does not.
std::uint32_t CDiagnosticDlg::CellColour(int row, int column) const {
    if (row < 0 || column < 0)
        return kGreen;
    const auto c = columns_.find(static_cast<std::uint16_t>(column));
    const auto r = rows_.find(static_cast<std::uint16_t>(row));
    if (c == columns_.end() || r == rows_.end())
        return kGreen;
    const auto values = lastValues_.find(r->second.first);
    if (values == lastValues_.end())
        return kGrey;
    const auto v = values->second.find({r->second.second, c->second});
    if (v == values->second.end())
        return kGrey;
    return ui::IsAlarmValue(c->second, v->second) ? kRed : kGreen;
}

void CDiagnosticDlg::OnTimer(int id) {
    if (id == kRefreshTimer)
        RefreshValues();
}

void CDiagnosticDlg::OnCommand(int command) {
    switch (command) {
        case ui::kCmdExit:
            view_.PostClose();
            break;
        case ui::kCmdRestart:
            if (work_)
                for (const auto& master : masters_)
                    work_->RestartDiagnostics(master);
            break;
        case ui::kCmdReadHolding:
            ToggleRequestKind(3, command);
            break;
        case ui::kCmdReadInput:
            ToggleRequestKind(4, command);
            break;
        default:
            break;
    }
}

// Reads the first master's state, sets the opposite state on every master, then re-reads the first
// master so the check mark shows what took effect.
void CDiagnosticDlg::ToggleRequestKind(int kind, int command) {
    if (!work_ || masters_.empty())
        return;
    std::uint8_t enabled = 0;
    work_->IsDiagnosticKindEnabled(masters_[0], kind, enabled);
    for (const auto& master : masters_)
        work_->EnableDiagnosticKind(master, kind, enabled == 0);
    work_->IsDiagnosticKindEnabled(masters_[0], kind, enabled);
    view_.CheckMenuItem(command, enabled != 0);
}

void CDiagnosticDlg::OnClose() {
    view_.HideWindow();
}

// The timer is killed only when OnInitDialog got far enough to set it.
void CDiagnosticDlg::OnDestroy() {
    if (started_)
        view_.KillTimer(kRefreshTimer);
    started_ = false;
}

// Clicking a history kind's heading toggles that kind on the graph; clicks on the device column
// and on kinds without history are ignored.
void CDiagnosticDlg::OnHeaderClick(int column) {
    const auto c = columns_.find(static_cast<std::uint16_t>(column));
    if (c == columns_.end())
        return;
    const auto g = graphKinds_.find(c->second);
    if (g == graphKinds_.end())
        return;
    const auto drawn = std::count_if(graphKinds_.begin(), graphKinds_.end(),
                                     [](const auto& e) { return e.second; });
    if (g->second && drawn == 1)
        return;  // one kind always stays drawn
    // The heading and the curve set are rebuilt right away, so the "+"/"-" mark and the curve
    // count follow the change.
    g->second = !g->second;
    view_.SetListColumnHeading(column, Heading(c->second));
    SetupGraphSeries();
}

void CDiagnosticDlg::OnLevelChanged(double position) {
    // NaN and values below 1 become 1, and values above 1000 become 1000. The inverse of
    // OnInitDialog's mapping then gives the delay: position 1 gives (1000 - 1) * 1000 / 999 =
    // 1000, 500 gives about 1.001, truncated to 1, and 1000 gives 0. The same delay goes to every
    // master.
    if (!work_ || !(position >= 1.0))
        position = 1.0;
    position = std::min(position, 1000.0);
    const auto delay = static_cast<std::uint32_t>((1000.0 / position - 1.0) * 1000.0 / 999.0);
    if (!work_)
        return;
    for (const auto& master : masters_)
        work_->SetRequestDelay(master, static_cast<int>(delay));
}
