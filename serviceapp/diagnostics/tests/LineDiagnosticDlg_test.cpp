/*
 * Tests the toolkit-free line and network diagnostics controllers against a fake facade and a fake
 * view. They cover the title by process kind, the full-scale and load arithmetic, how the bars
 * show line values and read failures, and the tri-state address boxes with their effect on
 * selection, rows and curves. They also check the close message to the main window and how the
 * network dialog gathers its masters. The fixture's master has a device at every address 1..63,
 * all selected, and all but address 40 are in the scan table.
 */
#include "serviceapp/diagnostics/LineDiagnosticDlg.h"

#include <gtest/gtest.h>

#include <cmath>

#include "DiagnosticFakes.h"

namespace {

using namespace diagnostics_test;
namespace ui = diagnostics_ui;

// This serial appears in titles as lowercase hex "123456789a", with no leading zeros.
constexpr DeviceIdentity kEth485{46, 0x0000'0012'3456'789A};
constexpr DeviceIdentity kUsbCan{6, 0x77};
// Line type 1000 has 0 bits a byte, so no load can be computed for it.
constexpr DeviceIdentity kCom{1000, 21};

// Maps an address 1..63 to the control id of its box: address 1 gives kIdFirstAddress, and 63
// gives kIdFirstAddress + 62.
int Box(int address) {
    return ui::kIdFirstAddress + address - 1;
}

class LineDiagnosticDlgTest : public ::testing::Test {
protected:
    LineDiagnosticDlgTest() {
        FakeMaster& m = facade.masters[kEth485];
        m.name = "Kiv ER485";
        m.baud = 115200;
        m.kinds = {0, 1};
        for (int a = 1; a <= 63; ++a) {
            m.selected.insert(a);
            m.scan.insert(a);
            m.devices[a] = {0x1000u + a, "N109"};
        }
        // Address 40 leaves the scan table, so its box must be disabled.
        m.scan.erase(40);
        // The line values 9 and 10 feed the data and command share bars. Value 11 is the byte
        // rate, 500 a second, used for the load.
        m.lineValues = {{9, 62.5}, {10, 37.456}, {11, 500}};
        // The data flow exceeds 32 bits, so the test can check that only the lower 32 bits, 1200,
        // are shown.
        m.dataFlow = (1ull << 32) + 1200;
    }

    std::unique_ptr<CLineDiagnosticDlg> Start(const DeviceIdentity& master = kEth485) {
        auto dlg = std::make_unique<CLineDiagnosticDlg>(view, &facade, master);
        // The OnInitDialog result is kept in `started`, and the dialog is returned so the test can
        // drive it.
        started = dlg->OnInitDialog();
        return dlg;
    }

    // Click on a box: it steps the way an automatic box does, then the handler runs.
    void ClickAddress(CLineDiagnosticDlg& dlg, int address) {
        view.checks[Box(address)] = view.checks[Box(address)] ? 0 : 1;
        dlg.OnAddressClicked(Box(address));
    }
    void ClickAll(CLineDiagnosticDlg& dlg) {
        // The all box's state lives in the fake view, where the handler reads it after the step
        // below.
        int& s = view.checks[ui::kIdAllAddresses];
        s = s == 0 ? 1 : s == 1 ? 2 : 0;  // unchecked, checked, indeterminate
        dlg.OnAllAddressesClicked();
    }
    // Counts the address boxes the view shows as ticked.
    int Checked() {
        int n = 0;
        for (int a = 1; a <= 63; ++a)
            n += view.checks[Box(a)] ? 1 : 0;
        return n;
    }

    FakeFacade facade;
    FakeView view;
    bool started = false;
};

TEST_F(LineDiagnosticDlgTest, TitleFollowsTheProcessKind) {
    // Kind 12, which the network window takes, gets only the generic title when opened as a line
    // window.
    const std::pair<std::uint8_t, const char*> kinds[] = {
        {10, "Диагностика обмена данными в линии - "},
        {11, "Диагностика синхронизации линии - "},
        {13, "Диагностика качества данных - "},
        {12, "Диагностика - "},
    };
    for (const auto& [kind, title] : kinds) {
        facade.masters[kEth485].processKind = kind;
        // A fresh view for each kind, so every title comes from its own initialisation.
        FakeView v;
        CLineDiagnosticDlg dlg(v, &facade, kEth485);
        ASSERT_TRUE(dlg.OnInitDialog());
        EXPECT_EQ(v.title, std::string(title) + "Kiv ER485 № 123456789a");
    }
    Start();
    // The captions are set at start, before any refresh.
    EXPECT_EQ(view.texts[ui::kIdLoadCaption], "Загрузка линии:");
    EXPECT_EQ(view.texts[ui::kIdDataShareCaption], "Поток данных/Траффик:");
    EXPECT_EQ(view.texts[ui::kIdCommandShareCaption], "Команды/Траффик:");
    EXPECT_EQ(view.texts[ui::kIdDataFlowCaption], "Поток данных:");
}

TEST_F(LineDiagnosticDlgTest, DataFlowFullScaleAndLoadOfEachLine) {
    struct Case {
        std::int32_t baud;
        std::uint32_t bits;
        std::uint32_t fullScale;
        double load;  // of 500 bytes per second; NaN: "-"
    };
    // The full scale is baud / bits / 4, truncated and capped at 65535. For example, 19200 / 11 /
    // 4 = 436.36 gives 436, and 10,000,000 / 8 / 4 = 312,500 is capped. The load is bytes × bits /
    // baud × 100, so 500 × 11 / 19200 × 100 = 28.645833. Zero bits, or a zero or negative baud,
    // give a full scale of 0 and a NaN load.
    const Case cases[] = {
        {115200, 11, 2618, 500.0 * 11 / 115200 * 100},  // Ethernet-RS485
        {1000000, 8, 31250, 0.4},                       // USB-CAN
        {19200, 11, 436, 28.645833},
        {19200, 0, 0, NAN},  // a serial-port master: bits per byte unknown
        {0, 11, 0, NAN},     // no baud rate
        {-5, 11, 0, NAN},
        {10000000, 8, 65535, 0.04},  // the bars' ranges are 16-bit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLineDiagnosticDlg::DataFlowFullScale(c.baud, c.bits), c.fullScale) << c.baud;
        const double load = CLineDiagnosticDlg::LoadPercent(500, c.baud, c.bits);
        if (std::isnan(c.load)) {
            EXPECT_TRUE(std::isnan(load)) << c.baud;
        } else {
            EXPECT_NEAR(load, c.load, 1e-5) << c.baud;
        }
    }
}

TEST_F(LineDiagnosticDlgTest, BarsShowTheLineValues) {
    // At 19200 baud the data-flow bar's full scale becomes 436.
    facade.masters[kEth485].baud = 19200;
    auto started = Start();
    EXPECT_EQ(view.bars[ui::kIdDataFlowBar].upper, 436);
    EXPECT_EQ(view.bars[ui::kIdLoadBar].upper, 100);
    EXPECT_EQ(view.bars[ui::kIdLoadBar].text, "");  // empty until the first second
    // The first refresh fills the bars. The text has two decimals, and the position is the integer
    // part, so 62.5 gives 62.
    started->OnTimer(CDiagnosticDlg::kRefreshTimer);
    EXPECT_EQ(view.bars[ui::kIdDataShareBar].text, "62.50 %");
    EXPECT_EQ(view.bars[ui::kIdDataShareBar].position, 62);
    EXPECT_EQ(view.bars[ui::kIdCommandShareBar].text, "37.46 %");
    // 28.645833 is shown as "28.65" at position 28.
    EXPECT_EQ(view.bars[ui::kIdLoadBar].text, "28.65 %");
    EXPECT_EQ(view.bars[ui::kIdLoadBar].position, 28);
    EXPECT_EQ(view.bars[ui::kIdDataFlowBar].text, "1200 Гц");  // the lower 32 bits
    EXPECT_EQ(view.bars[ui::kIdDataFlowBar].position, 1200);

    // Failing line reads count as 0.
    facade.masters[kEth485].lineResult = -12;
    view.bars.clear();
    // (the full scale was set at start)
    auto dlg = std::make_unique<CLineDiagnosticDlg>(view, &facade, kEth485);
    // RefreshValues is called on an uninitialised dialog to show that the failed reads alone
    // produce zeros.
    dlg->RefreshValues();
    EXPECT_EQ(view.bars[ui::kIdDataShareBar].text, "0.00 %");
    EXPECT_EQ(view.bars[ui::kIdLoadBar].text, "0.00 %");
    EXPECT_EQ(view.bars[ui::kIdDataFlowBar].text, "0 Гц");
}

TEST_F(LineDiagnosticDlgTest, ALineOfUnknownByteLengthShowsNoLoad) {
    FakeMaster& com = facade.masters[kCom];
    // Copies the Ethernet master's fake state, so only the line type differs and the unknown byte
    // length is what gets tested.
    com = facade.masters[kEth485];
    Start(kCom)->OnTimer(CDiagnosticDlg::kRefreshTimer);
    EXPECT_EQ(view.bars[ui::kIdDataFlowBar].upper, 0);
    EXPECT_EQ(view.bars[ui::kIdLoadBar].text, "-");
    EXPECT_EQ(view.bars[ui::kIdLoadBar].position, 0);
    EXPECT_EQ(view.bars[ui::kIdDataFlowBar].text, "1200 Гц");
}

TEST_F(LineDiagnosticDlgTest, AddressBoxesFollowTheSelectionAndTheScanTable) {
    facade.masters[kEth485].selected = {2, 9};
    auto dlg = Start();
    // Box states are 0 unchecked, 1 checked and 2 indeterminate, and a partial selection makes the
    // all box 2.
    EXPECT_EQ(view.checks[Box(2)], 1);
    EXPECT_EQ(view.checks[Box(3)], 0);
    EXPECT_EQ(view.checks[ui::kIdAllAddresses], 2);
    EXPECT_FALSE(view.enabled[Box(40)]);  // outside the module's address table
    EXPECT_TRUE(view.enabled[Box(41)]);
    // There is one row per selected address. Its text is the two-digit address, the device name
    // and the hex serial 0x1009.
    EXPECT_EQ(view.rows.size(), 2u);
    EXPECT_EQ(view.rows[1][0], "09 - N109 № 1009");

    ClickAddress(*dlg, 2);  // unchecked: 9 remains
    EXPECT_EQ(facade.masters[kEth485].selected, (std::set<int>{9}));
    // Deselecting an address drops its row and its curve along with it.
    EXPECT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.graph.curves.size(), 1u);
    // Unticking the only selected address is refused: the box is ticked again and the selection is
    // unchanged.
    ClickAddress(*dlg, 9);  // the last one: checked again
    EXPECT_EQ(view.checks[Box(9)], 1);
    EXPECT_EQ(facade.masters[kEth485].selected, (std::set<int>{9}));
    ClickAddress(*dlg, 5);
    EXPECT_EQ(facade.masters[kEth485].selected, (std::set<int>{5, 9}));
    // AddressState reports the box state the dialog holds for the address.
    EXPECT_EQ(dlg->AddressState(5), 1);
}

TEST_F(LineDiagnosticDlgTest, AllAddressesBoxSwitchesBetweenAllAndTheLowest) {
    auto dlg = Start();
    // With all 63 addresses selected at start, the all box starts checked.
    EXPECT_EQ(view.checks[ui::kIdAllAddresses], 1);
    EXPECT_EQ(Checked(), 63);
    ClickAll(*dlg);  // checked -> indeterminate: only the lowest stays
    EXPECT_EQ(facade.masters[kEth485].selected, (std::set<int>{1}));
    EXPECT_EQ(view.checks[ui::kIdAllAddresses], 2);
    EXPECT_EQ(Checked(), 1);
    ClickAll(*dlg);  // indeterminate -> unchecked: all again
    EXPECT_EQ(facade.masters[kEth485].selected.size(), 63u);
    EXPECT_EQ(view.checks[ui::kIdAllAddresses], 1);
    EXPECT_EQ(view.rows.size(), 63u);
    ClickAddress(*dlg, 1);  // one off: indeterminate
    EXPECT_EQ(view.checks[ui::kIdAllAddresses], 2);
    ClickAll(*dlg);  // indeterminate -> unchecked: all again
    EXPECT_EQ(Checked(), 63);
}

TEST_F(LineDiagnosticDlgTest, ClosingTellsTheMainWindowTheWholeIdentity) {
    auto dlg = Start();
    // OnClose sends 0x040A to the parent with the master's whole identity and hides the window.
    dlg->OnClose();
    ASSERT_EQ(view.parentMessages.size(), 1u);
    EXPECT_EQ(view.parentMessages[0].first, 0x040Au);
    EXPECT_EQ(view.parentMessages[0].second, kEth485);
    EXPECT_TRUE(view.hidden);
}

TEST_F(LineDiagnosticDlgTest, NetworkWindowTakesTheMastersOfTheNetworkSynchronisation) {
    facade.masters[kEth485].processKind = 12;
    // A copy of the Ethernet master's state, so both masters have 63 devices.
    facade.masters[kUsbCan] = facade.masters[kEth485];
    facade.masters[kUsbCan].processKind = 12;
    facade.masters[kCom].processKind = 10;
    CNetDiagnosticDlg dlg(view, &facade);
    // kCom is left out because its process kind is 10, not the network kind 12.
    EXPECT_EQ(dlg.Masters(), (std::vector<DeviceIdentity>{kUsbCan, kEth485}));
    ASSERT_TRUE(dlg.OnInitDialog());
    EXPECT_EQ(view.title, "Диагностика синхронизации сети");
    // 126 rows is 2 masters × 63 devices.
    EXPECT_EQ(view.rows.size(), 126u);
    // Network rows carry no address prefix.
    EXPECT_EQ(view.rows[0][0], "N109 № 1001");
    dlg.OnClose();
    ASSERT_EQ(view.parentMessages.size(), 1u);
    // The network window sends an empty identity, since it has no single master.
    EXPECT_EQ(view.parentMessages[0].second, DeviceIdentity{});

    // No master runs it, or the masters cannot be read: an empty window.
    facade.mastersResult = -1;
    FakeView empty;
    CNetDiagnosticDlg none(empty, &facade);
    // Initialisation fails and leaves the title unset.
    EXPECT_FALSE(none.OnInitDialog());
    EXPECT_TRUE(empty.title.empty());
}

}  // namespace
