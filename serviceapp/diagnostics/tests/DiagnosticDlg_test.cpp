/*
 * Drives CDiagnosticDlg through a fake facade and a fake view, and checks both what the window
 * shows and what it writes back to the bus core. The fixture prepares two masters with different
 * kind lists, selected addresses and values. Start builds a TestDlg over the chosen masters and
 * runs OnInitDialog. Tests then fire OnTimer, OnHeaderClick, OnLevelChanged and OnCommand as the
 * window would. Every assertion reads state the fakes recorded: headings, rows, curves, timers,
 * menu checks and the fields of FakeMaster.
 */
#include "serviceapp/diagnostics/DiagnosticDlg.h"

#include <gtest/gtest.h>

#include "DiagnosticFakes.h"

namespace {

using namespace diagnostics_test;
namespace ui = diagnostics_ui;

// The two master keys used as FakeFacade map keys. Which one the dialog sees first decides row
// order.
constexpr DeviceIdentity kLineA{46, 0xA1};
constexpr DeviceIdentity kLineB{8, 0xB2};

// The base window over the masters a test gives it.
class TestDlg : public CDiagnosticDlg {
public:
    // Masters are added in the order given, before OnInitDialog, so the rows of the first master
    // come before those of the second.
    TestDlg(IDiagnosticView& view, IDiagnosticFacade* work, std::vector<DeviceIdentity> masters)
        : CDiagnosticDlg(view, work) {
        for (const auto& m : masters)
            AddMaster(m);
    }
};

class DiagnosticDlgTest : public ::testing::Test {
protected:
    // Master A offers kinds 0, 1, 2, 21 and 22 with devices 3 and 5 selected. Master B offers
    // kinds 1 and 24 with device 7 selected. Only A has current values.
    DiagnosticDlgTest() {
        FakeMaster& a = facade.masters[kLineA];
        a.kinds = {0, 1, 2, 21, 22};
        a.selected = {3, 5};
        a.devices = {{3, {0x1003, "N109"}}, {5, {0x1005, "N110"}}};
        a.values = {{{3, 0}, 10}, {{3, 1}, 0}, {{3, 2}, 0}, {{5, 21}, 0.0}, {{5, 22}, 4}};
        a.requestRate = 9;
        FakeMaster& b = facade.masters[kLineB];
        b.kinds = {1, 24};
        b.selected = {7};
        b.devices = {{7, {0x2007, "N300"}}};
        b.requestRate = 4;
    }

    // The result of OnInitDialog goes into started so a test can assert on it; the dialog is
    // returned for further events.
    std::unique_ptr<TestDlg> Start(std::vector<DeviceIdentity> masters) {
        auto dlg = std::make_unique<TestDlg>(view, &facade, std::move(masters));
        started = dlg->OnInitDialog();
        return dlg;
    }

    FakeFacade facade;
    FakeView view;
    bool started = false;
};

// The union {0,1,2,21,22} ∪ {1,24} gives six kind columns after the device column, so column 6 is
// kind 24. A "+" prefix marks the drawn kind, "-" marks a kind with history that is not drawn, and
// no prefix means the kind has no history.
TEST_F(DiagnosticDlgTest, ColumnsAreTheUnionOfKindsAndTheLowestHistoryKindIsDrawn) {
    auto dlg = Start({kLineA, kLineB});
    ASSERT_TRUE(started);
    EXPECT_EQ(view.title, "Диагностическая информация");
    EXPECT_EQ(view.texts[ui::kIdRateCaption], "Скорость обмена:");
    EXPECT_EQ(view.texts[ui::kIdRateUnit], "запросов/с");
    EXPECT_EQ(view.headings,
              (std::vector<std::string>{"Устройство", "+ Запросов", "- Ответов", "- Нет ответа",
                                        "- Температура, °C", "Состояние GPS",
                                        "- Смещение PPS (GPS), нс"}));
    EXPECT_EQ(dlg->Columns().at(6), 24);
    EXPECT_EQ(view.timers[CDiagnosticDlg::kRefreshTimer], 1000);
    EXPECT_EQ(view.graph.style, 2);
    EXPECT_FALSE(view.enabled.count(ui::kIdGraph));
    // One curve per selected device for the drawn kind, labelled with the serial.
    ASSERT_EQ(view.graph.curves.size(), 3u);
    EXPECT_EQ(view.graph.curves[0].label, "N109 № 1003Запросов = %.1f");
    EXPECT_EQ(view.graph.curves[2].label, "N300 № 2007Запросов = %.1f");
    EXPECT_EQ(view.graph.curves[1].colour, 0x008000u);
    EXPECT_EQ(view.graph.curves[1].shown, 1);
}

// With one master, row text and curve label carry the two-digit bus address. With several masters,
// only name and serial appear.
TEST_F(DiagnosticDlgTest, RowsNameTheAddressWithOneMasterAndTheSerialWithSeveral) {
    Start({kLineA});
    ASSERT_EQ(view.rows.size(), 2u);
    // The serial too: two sensors of one type differ in nothing else.
    EXPECT_EQ(view.rows[0][0], "03 - N109 № 1003");
    EXPECT_EQ(view.rows[1][0], "05 - N110 № 1005");
    EXPECT_EQ(view.graph.curves[1].label, "N110 № 1005 (05) - Запросов = %.1f");
    FakeView several;
    TestDlg dlg(several, &facade, {kLineA, kLineB});
    ASSERT_TRUE(dlg.OnInitDialog());
    ASSERT_EQ(several.rows.size(), 3u);
    EXPECT_EQ(several.rows[0][0], "N109 № 1003");
    EXPECT_EQ(several.rows[2][0], "N300 № 2007");
}

// The colour rules under test: zero answers is red, zero "no answer" is green, a missing value is
// grey with "-", and a temperature of exactly 0.0 is red. A row that does not exist reports
// kGreen.
TEST_F(DiagnosticDlgTest, CellsShowValuesColoursAndMissingValues) {
    auto dlg = Start({kLineA, kLineB});
    // Row 0: address 3 of A; row 1: address 5 of A; row 2: address 7 of B.
    struct CellCase {
        int row, column;
        const char* text;
        std::uint32_t colour;
    };
    const CellCase cells[] = {
        {0, 1, "10", CDiagnosticDlg::kGreen},
        {0, 2, "0", CDiagnosticDlg::kRed},    // no answers
        {0, 3, "0", CDiagnosticDlg::kGreen},  // no "no answer"
        {0, 4, "-", CDiagnosticDlg::kGrey},   // no value
        {1, 4, "0.0", CDiagnosticDlg::kRed},  // temperature exactly 0.0
        {1, 5, "Синхронизирован", CDiagnosticDlg::kGreen},
        {2, 2, "-", CDiagnosticDlg::kGrey},
        {0, 0, "N109 № 1003", CDiagnosticDlg::kGreen},  // the device column
        {9, 1, nullptr, CDiagnosticDlg::kGreen},        // no such row
    };
    for (const auto& c : cells) {
        if (c.text) {
            EXPECT_EQ(view.rows[c.row][c.column], c.text) << c.row << "," << c.column;
        }
        EXPECT_EQ(dlg->CellColour(c.row, c.column), c.colour) << c.row << "," << c.column;
    }
    // Requests per second: (9 + 4) / 2 masters.
    EXPECT_EQ(view.texts[ui::kIdRate], "6");

    // Next second: a value goes, one fails otherwise (kept), one is unchanged.
    FakeMaster& a = facade.masters[kLineA];
    // Each change drives one case: removing (3,0) turns the cell to "-", setting (3,1) to 5 turns
    // it green, and the error on (5,21) keeps the old "0.0" and leaves that cell alone.
    a.values.erase({3, 0});
    a.values[{3, 1}] = 5;
    a.valueErrors[{5, 21}] = -12;
    // The mean becomes (0 + 4) / 2 = 2.
    a.requestRateResult = -12;  // counts as 0 in the mean
    view.invalidated.clear();
    dlg->OnTimer(CDiagnosticDlg::kRefreshTimer);
    EXPECT_EQ(view.rows[0][1], "-");
    EXPECT_EQ(dlg->CellColour(0, 1), CDiagnosticDlg::kGrey);
    EXPECT_EQ(view.rows[0][2], "5");
    EXPECT_EQ(dlg->CellColour(0, 2), CDiagnosticDlg::kGreen);
    EXPECT_EQ(view.rows[1][4], "0.0");
    EXPECT_EQ(dlg->CellColour(1, 4), CDiagnosticDlg::kRed);
    EXPECT_TRUE(view.invalidated.count({0, 3}));  // same text: repainted for its colour
    EXPECT_FALSE(view.invalidated.count({1, 4}));
    // Earlier the mean was (9 + 4) / 2 = 6.5, shown as "6". Now it is (0 + 4) / 2 = 2.
    EXPECT_EQ(view.texts[ui::kIdRate], "2");
}

// A holds five samples and B two, so only the two newest times {4, 5} are handed over. Each series
// is cut to its last two values: 13 and 14 out of 10..14.
TEST_F(DiagnosticDlgTest, EachSeriesHandsOverItsNewestSamples) {
    FakeMaster& a = facade.masters[kLineA];
    FakeMaster& b = facade.masters[kLineB];
    a.times = {1, 2, 3, 4, 5};
    b.times = {4, 5};
    a.series[{3, 0}] = {10, 11, 12, 13, 14};
    a.series[{5, 0}] = {20, 21, 22, 23, 24};
    // B gets kind 0 so that it shares the drawn kind and gets a third curve.
    b.kinds = {0};
    b.series[{7, 0}] = {70, 71};
    auto dlg = Start({kLineA, kLineB});
    dlg->OnTimer(CDiagnosticDlg::kRefreshTimer);  // the curves exist from the set-up on
    EXPECT_EQ(view.graph.points, 2);
    EXPECT_EQ(view.graph.times, (std::vector<double>{4, 5}));
    EXPECT_EQ(view.graph.curves[0].values, (std::vector<float>{13, 14}));
    EXPECT_EQ(view.graph.curves[1].values, (std::vector<float>{23, 24}));
    EXPECT_EQ(view.graph.curves[2].values, (std::vector<float>{70, 71}));
    EXPECT_EQ(view.graph.fits, 2);  // two points: the value axis is fitted

    // A second drawn kind: curve = kind position x rows + row.
    a.series[{3, 1}] = {1, 1, 1, 1, 1};
    b.series[{7, 1}] = {2, 2};
    // Column 2 is kind 1. Its position in the drawn list is 1, so row 0 maps to curve 1 × 3 + 0 =
    // 3 and row 2 maps to curve 5.
    dlg->OnHeaderClick(2);
    EXPECT_EQ(view.headings[2], "+ Ответов");
    dlg->OnTimer(CDiagnosticDlg::kRefreshTimer);
    ASSERT_EQ(view.graph.curves.size(), 6u);
    EXPECT_EQ(view.graph.curves[3].label, "N109 № 1003Ответов = %.1f");
    EXPECT_EQ(view.graph.curves[3].values, (std::vector<float>{1, 1}));
    EXPECT_EQ(view.graph.curves[5].values, (std::vector<float>{2, 2}));
    EXPECT_TRUE(view.graph.curves[4].values.empty());  // no such series: left alone
}

// Clicking the only drawn kind keeps it drawn, and a kind without history ignores clicks. Adding
// kind 21 gives 2 kinds × 2 rows = 4 curves, and curve 3 = 1 × 2 + 1 belongs to address 5.
TEST_F(DiagnosticDlgTest, HeadingClicksToggleHistoryKindsButKeepOneDrawn) {
    auto dlg = Start({kLineA});
    dlg->OnHeaderClick(1);  // the only drawn kind
    EXPECT_EQ(view.headings[1], "+ Запросов");
    EXPECT_TRUE(dlg->GraphKinds().at(0));
    dlg->OnHeaderClick(5);  // no history: nothing
    EXPECT_EQ(view.headings[5], "Состояние GPS");
    dlg->OnHeaderClick(4);
    EXPECT_EQ(view.headings[4], "+ Температура, °C");
    EXPECT_EQ(view.graph.curves.size(), 4u);
    EXPECT_EQ(view.graph.curves[3].label, "N110 № 1005 (05) - Температура, °C = %.1f");
    dlg->OnHeaderClick(1);
    EXPECT_EQ(view.headings[1], "- Запросов");
    EXPECT_EQ(view.graph.curves.size(), 2u);
    dlg->OnHeaderClick(4);  // now the only one
    EXPECT_EQ(view.headings[4], "+ Температура, °C");
}

// Labels are printf formats ending in "%.1f", so a "%" inside a kind name must be doubled.
TEST_F(DiagnosticDlgTest, PercentSignsInKindNamesAreDoubledInLabels) {
    facade.masters[kLineA].kinds = {20};
    Start({kLineA});
    ASSERT_EQ(view.graph.curves.size(), 2u);
    EXPECT_EQ(view.graph.curves[0].label, "N109 № 1003 (03) - Тек. скв. ШИМ, %% = %.1f");
}

// Neither kind 13 nor kind 22 has history, so no curve is built and the graph is switched off.
TEST_F(DiagnosticDlgTest, AWindowWithoutHistoryKindsHasADisabledGraph) {
    facade.masters[kLineA].kinds = {13, 22};
    Start({kLineA});
    EXPECT_FALSE(view.enabled.at(ui::kIdGraph));
    EXPECT_TRUE(view.graph.curves.empty());
}

// OnInitDialog fails both with no masters and with a null facade. In the empty case it builds no
// columns and starts no timer.
TEST_F(DiagnosticDlgTest, WithoutMastersTheWindowStaysEmpty) {
    auto dlg = Start({});
    EXPECT_FALSE(started);
    EXPECT_TRUE(view.headings.empty());
    EXPECT_TRUE(view.timers.empty());
    TestDlg noFacade(view, nullptr, {kLineA});
    EXPECT_FALSE(noFacade.OnInitDialog());
}

// At start-up the slider shows 1000 for a delay of 0 and 1 for a delay of 1000 ms. A delay of -1
// ends near zero, within the 1e-3 tolerance.
TEST_F(DiagnosticDlgTest, SliderFollowsTheRequestDelayBothWays) {
    const std::pair<std::int32_t, double> starts[] = {
        {0, 1000.0}, {1000, 1.0}, {-1, 1.0 / 4294967.0}};
    for (const auto& [delay, position] : starts) {
        facade.masters[kLineA].delay = delay;
        FakeView v;
        TestDlg dlg(v, &facade, {kLineA});
        ASSERT_TRUE(dlg.OnInitDialog());
        EXPECT_NEAR(v.level.position, position, 1e-3) << delay;
        EXPECT_EQ(v.level.min, 1.0);
        EXPECT_EQ(v.level.max, 1000.0);
        EXPECT_EQ(v.level.step, 1.0);
    }
    auto dlg = Start({kLineA, kLineB});
    // Each move writes the same delay to every master: 10 gives 99 and 500 gives 1. The
    // out-of-range positions 0 and 2000 land on 1000 and 0.
    const std::pair<double, std::int32_t> moves[] = {{1000, 0}, {1, 1000}, {500, 1},
                                                     {10, 99},  {0, 1000}, {2000, 0}};
    for (const auto& [position, delay] : moves) {
        dlg->OnLevelChanged(position);
        EXPECT_EQ(facade.masters[kLineA].delay, delay) << position;
        EXPECT_EQ(facade.masters[kLineB].delay, delay) << position;
    }
}

// The two menu items follow kinds 3 and 4 of the fake, which start as enabled and disabled. A
// command flips the kind on the masters and updates the check mark.
TEST_F(DiagnosticDlgTest, MenuTogglesRequestKindsRestartsAndCloses) {
    auto dlg = Start({kLineA, kLineB});
    EXPECT_EQ(view.menuItems, (std::vector<std::pair<int, std::string>>{
                                  {ui::kCmdReadHolding, "Read Holding Registers (комманды)"},
                                  {ui::kCmdReadInput, "Read Input Registers (данные)"}}));
    EXPECT_TRUE(view.menuChecks[ui::kCmdReadHolding]);
    EXPECT_FALSE(view.menuChecks[ui::kCmdReadInput]);
    dlg->OnCommand(ui::kCmdReadInput);
    EXPECT_TRUE(view.menuChecks[ui::kCmdReadInput]);
    EXPECT_TRUE(facade.masters[kLineB].enabledKinds[4]);
    dlg->OnCommand(ui::kCmdReadHolding);
    EXPECT_FALSE(view.menuChecks[ui::kCmdReadHolding]);
    EXPECT_FALSE(facade.masters[kLineA].enabledKinds[3]);
    dlg->OnCommand(ui::kCmdRestart);
    EXPECT_EQ(facade.masters[kLineA].restarts, 1);
    EXPECT_EQ(facade.masters[kLineB].restarts, 1);
    dlg->OnCommand(ui::kCmdExit);
    EXPECT_TRUE(view.closePosted);
    dlg->OnClose();
    EXPECT_TRUE(view.hidden);
    EXPECT_TRUE(view.parentMessages.empty());  // the base tells nobody
    dlg->OnDestroy();
    EXPECT_TRUE(view.timers.empty());

    // A kind the diagnostician does not know gets no item.
    facade.masters[kLineA].enabledKinds.erase(4);
    FakeView v;
    TestDlg other(v, &facade, {kLineA});
    other.OnInitDialog();
    EXPECT_EQ(v.menuItems.size(), 1u);
}

}  // namespace
