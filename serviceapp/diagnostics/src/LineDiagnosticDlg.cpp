/*
 * Specialises the diagnostics dialog for two cases. CLineDiagnosticDlg serves one master: on top
 * of the base list and graph, it shows bars for the data and command shares of traffic, line load
 * and data flow. It also keeps 63 address check boxes and an all-addresses box (1 when all are
 * checked, 2 when only some are) in step with the facade's selected addresses. An address click
 * runs ReadStates, then UpdateAllAddresses, then ApplySelection, which writes the selection to the
 * facade and rebuilds the list and graph from it. CNetDiagnosticDlg gathers every master whose
 * process kind is 12 and shows them together, and both dialogs notify the parent window on close
 * before hiding.
 */
#include "serviceapp/diagnostics/LineDiagnosticDlg.h"

#include <cmath>
#include <limits>
#include <string>

#include "serviceapp/diagnostics/DiagnosticValueText.h"
#include "serviceapp/widgets/LabelFormat.h"

namespace ui = diagnostics_ui;

namespace {

// Line-level diagnostic kinds read through GetDiagnosticLineValue for the two share bars and the
// load bar.
constexpr std::uint8_t kDataShare = 9;
constexpr std::uint8_t kCommandShare = 10;
constexpr std::uint8_t kLineBytesPerSecond = 11;
// Process kind that selects a master for the network synchronisation dialog.
constexpr int kNetSynchronization = 12;

int Truncated(double v) {
    return ui::TruncateToInt32(v);
}

}  // namespace

CLineDiagnosticDlg::CLineDiagnosticDlg(IDiagnosticView& view, IDiagnosticFacade* work,
                                       const DeviceIdentity& master)
    : CDiagnosticDlg(view, work), master_(master) {
    // Every address starts checked until RefreshList reads the facade's actual selection.
    addressStates_.fill(1);
    AddMaster(master);
}

// Gives the data-flow bar's full scale as a quarter of the byte rate, rounded. For example, 115200
// baud at 11 bits per byte is 10472.7 bytes/s, and a quarter of that rounds to 2618. An unknown
// rate or bit count gives 0.
std::uint32_t CLineDiagnosticDlg::DataFlowFullScale(std::int32_t baud, std::uint32_t bitsPerByte) {
    if (baud <= 0 || bitsPerByte == 0)
        return 0;
    const double full =
        std::round(static_cast<double>(static_cast<std::uint32_t>(baud)) / bitsPerByte * 0.25);
    return static_cast<std::uint32_t>(std::min(full, 65535.0));  // the bars' ranges are 16-bit
}

// Gives the percentage of line capacity in use. For example, 1000 bytes/s at 11 bits per byte on
// 115200 baud gives 11000 / 115200 * 100 ≈ 9.55. NaN marks an unknown rate or bit count.
double CLineDiagnosticDlg::LoadPercent(double bytesPerSecond, std::int32_t baud,
                                       std::uint32_t bitsPerByte) {
    if (baud <= 0 || bitsPerByte == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return bytesPerSecond * bitsPerByte / static_cast<double>(baud) * 100.0;
}

bool CLineDiagnosticDlg::OnInitDialog() {
    if (!CDiagnosticDlg::OnInitDialog())
        return false;
    std::uint8_t kind = 0;
    // The title depends on the master's process kind; a failed query falls back to the generic
    // title.
    if (work_->GetProcessKind(master_, kind) != 0)
        kind = 0;
    std::string title = kind == 10 ? "Диагностика обмена данными в линии - "
                        : kind == 11 ? "Диагностика синхронизации линии - "
                        : kind == 13 ? "Диагностика качества данных - "
                                     : "Диагностика - ";
    std::string name;
    work_->GetDeviceName({master_, master_}, name);
    view_.SetWindowTitle(title + name + " № " + ui::HexSerial(master_.serial));
    view_.SetItemText(ui::kIdLoadCaption, "Загрузка линии:");
    view_.SetItemText(ui::kIdDataShareCaption, "Поток данных/Траффик:");
    view_.SetItemText(ui::kIdCommandShareCaption, "Команды/Траффик:");
    view_.SetItemText(ui::kIdDataFlowCaption, "Поток данных:");
    // The share and load bars show percentages, so their range is 0 to 100.
    for (int bar : {ui::kIdDataShareBar, ui::kIdCommandShareBar, ui::kIdLoadBar}) {
        view_.SetBarRange(bar, 0, 100);
        view_.SetBar(bar, "", 0);
    }
    std::int32_t baud = 0;
    work_->GetDeviceBaudRate({master_, master_}, baud);
    view_.SetBarRange(ui::kIdDataFlowBar, 0,
                      static_cast<int>(DataFlowFullScale(baud, ui::LineBitsPerByte(master_))));
    view_.SetBar(ui::kIdDataFlowBar, "", 0);
    return true;
}

// Runs the base refresh first, then updates the four bars; a failed line read shows as 0.
void CLineDiagnosticDlg::RefreshValues() {
    CDiagnosticDlg::RefreshValues();
    if (!work_)
        return;
    auto lineValue = [this](std::uint8_t kind) {
        double v = 0;
        if (work_->GetDiagnosticLineValue(master_, kind, v) != 0)
            v = 0;
        return v;
    };
    for (auto [kind, bar] : {std::pair{kDataShare, ui::kIdDataShareBar},
                             std::pair{kCommandShare, ui::kIdCommandShareBar}}) {
        const double v = lineValue(kind);
        // The bar position is the percentage truncated to an int; for example, 37.86 fills to 37.
        view_.SetBar(bar, serviceapp::FormatLabel("%.2f %%", v), Truncated(v));
    }
    std::int32_t baud = 0;
    work_->GetDeviceBaudRate({master_, master_}, baud);
    const double load =
        LoadPercent(lineValue(kLineBytesPerSecond), baud, ui::LineBitsPerByte(master_));
    if (std::isnan(load))
        view_.SetBar(ui::kIdLoadBar, "-", 0);
    else
        view_.SetBar(ui::kIdLoadBar, serviceapp::FormatLabel("%.2f %%", load), Truncated(load));
    std::uint64_t flow = 0;
    if (work_->GetDiagnosticDataFlow(master_, 0, flow) != 0)
        flow = 0;
    // Only the low 32 bits of the flow are shown, and the bar position is capped at the largest
    // int.
    const auto low = static_cast<std::uint32_t>(flow);
    view_.SetBar(ui::kIdDataFlowBar, std::to_string(low) + " Гц",
                 static_cast<int>(std::min<std::uint32_t>(low, 0x7FFFFFFF)));
}

void CLineDiagnosticDlg::RefreshList() {
    CDiagnosticDlg::RefreshList();
    if (!work_)
        return;
    // All states from the diagnostician first, then one count: counting after
    // each address would re-check a box from the old states that the
    // diagnostician no longer polls.
    for (int a = 1; a <= 63; ++a) {
        std::uint8_t selected = 0;
        work_->IsAddressSelected(master_, a, selected);
        addressStates_[static_cast<std::size_t>(a - 1)] = selected ? 1 : 0;
        std::uint8_t scan = 0;
        view_.EnableItem(ui::kIdFirstAddress + a - 1,
                         work_->IsScanAddress(master_, a, scan) == 0 && scan != 0);
    }
    ShowStates();
    ReadStates();
    // Passing the last address's item means that if no address ended up checked, address 63 is
    // re-checked.
    UpdateAllAddresses(ui::kIdFirstAddress + 62);
}

void CLineDiagnosticDlg::ShowStates() {
    for (int a = 1; a <= 63; ++a)
        view_.SetCheck(ui::kIdFirstAddress + a - 1,
                       addressStates_[static_cast<std::size_t>(a - 1)]);
    view_.SetCheck(ui::kIdAllAddresses, allAddresses_);
}

void CLineDiagnosticDlg::ReadStates() {
    for (int a = 1; a <= 63; ++a)
        addressStates_[static_cast<std::size_t>(a - 1)] =
            view_.GetCheck(ui::kIdFirstAddress + a - 1);
    allAddresses_ = view_.GetCheck(ui::kIdAllAddresses);
}

// Counts the checked addresses. With none checked, the clicked address is re-checked; with all 63
// checked, the all box gets 1, and with only some, 2. The show-then-read round trip leaves
// addressStates_ equal to what the boxes report.
void CLineDiagnosticDlg::UpdateAllAddresses(int item) {
    int checked = 0;
    for (int s : addressStates_)
        checked += s != 0 ? 1 : 0;
    if (checked == 0) {
        const int index = item - ui::kIdFirstAddress;
        if (index >= 0 && index < 63)
            addressStates_[static_cast<std::size_t>(index)] = 1;  // one address always stays
    } else {
        allAddresses_ = checked == 63 ? 1 : 2;
    }
    ShowStates();
    ReadStates();
}

// Requires a facade, which the callers check. The facade's selection is written first because
// RefreshList and SetupGraphSeries read it back.
void CLineDiagnosticDlg::ApplySelection() {
    for (int a = 1; a <= 63; ++a)
        work_->SelectAddress(master_, a, addressStates_[static_cast<std::size_t>(a - 1)] != 0);
    RefreshList();
    SetupGraphSeries();
}

void CLineDiagnosticDlg::OnAddressClicked(int item) {
    if (!work_ || item < ui::kIdFirstAddress || item >= ui::kIdFirstAddress + 63)
        return;
    ReadStates();
    UpdateAllAddresses(item);
    ApplySelection();
}

void CLineDiagnosticDlg::OnAllAddressesClicked() {
    if (!work_)
        return;
    ReadStates();
    // A partly checked all box (state 2) cuts the selection down to the first checked address, or
    // address 1 if none is checked; any other state checks all 63.
    if (allAddresses_ == 2) {
        bool kept = false;
        for (int& s : addressStates_) {
            if (s != 0 && !kept) {
                kept = true;
                continue;
            }
            s = 0;
        }
        if (!kept)
            addressStates_[0] = 1;
    } else {
        allAddresses_ = 1;
        addressStates_.fill(1);
    }
    ShowStates();
    ApplySelection();
    ShowStates();
}

void CLineDiagnosticDlg::OnClose() {
    // The parent is told which master's dialog closed before the window hides.
    view_.PostClosedToParent(ui::kDiagnosticClosedMessage, master_);
    CDiagnosticDlg::OnClose();
}

// Adds only masters whose process kind is network synchronisation. A failed master list leaves no
// masters, and OnInitDialog then fails.
CNetDiagnosticDlg::CNetDiagnosticDlg(IDiagnosticView& view, IDiagnosticFacade* work)
    : CDiagnosticDlg(view, work) {
    if (!work_)
        return;
    std::vector<DeviceIdentity> masters;
    if (work_->GetMasters(masters) != 0)
        return;
    for (const auto& master : masters) {
        std::uint8_t kind = 0;
        if (work_->GetProcessKind(master, kind) == 0 && kind == kNetSynchronization)
            AddMaster(master);
    }
}

bool CNetDiagnosticDlg::OnInitDialog() {
    if (!CDiagnosticDlg::OnInitDialog())
        return false;
    view_.SetWindowTitle("Диагностика синхронизации сети");
    return true;
}

void CNetDiagnosticDlg::OnClose() {
    // Posts the same message with a default-constructed identity, whereas the line dialog passes
    // its master.
    view_.PostClosedToParent(ui::kDiagnosticClosedMessage, DeviceIdentity{});
    CDiagnosticDlg::OnClose();
}
