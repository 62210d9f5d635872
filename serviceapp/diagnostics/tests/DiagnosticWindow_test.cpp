// The Qt diagnostics windows: their boxes, menu and signals over a fake bus
// core, and both windows rendered over simulated lines through the real bus
// core on the virtual clock, saved as PNGs in the build tree.
#include "serviceapp/diagnostics/DiagnosticWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "DiagnosticFakes.h"
#include "DiagnosticLines.h"
#include "QtTestApp.h"
#include "serviceapp/diagnostics/LineDiagnosticDlg.h"
#include "serviceapp/diagnostics/ModbusWorkDiagnosticFacade.h"
#include "serviceapp/widgets/HistoryGraph.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace std::chrono_literals;
namespace ui = diagnostics_ui;

using serviceapp_test::App;

// Renders the widget offscreen with grab and writes it as a PNG into the build-configured
// screenshot folder, creating the folder first; a failed save fails the test.
void SaveScreenshot(QWidget& w, const char* name) {
    const QString dir = QStringLiteral(SERVICEAPP_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    ASSERT_TRUE(w.grab().save(dir + "/" + name));
}

// The fixture's fake facade keys this master's state by this identity, and the windows look it up
// the same way.
constexpr DeviceIdentity kLine{46, 0x4600};

class DiagnosticWindowTest : public ::testing::Test {
protected:
    // Seeds the fake master with four kinds as columns, all 63 addresses selected and in the scan
    // table, and devices at addresses 1 and 2. The cell checks below read the values as address 1
    // having 5 for kind 0 and 0 for kind 1, with nothing for address 2.
    DiagnosticWindowTest() {
        auto& m = facade.masters[kLine];
        m.kinds = {0, 1, 2, 21};
        for (int a = 1; a <= 63; ++a) {
            m.selected.insert(a);
            m.scan.insert(a);
        }
        m.devices = {{1, {0x11, "N109"}}, {2, {0x12, "N110"}}};
        m.values = {{{1, 1}, 0}, {{1, 0}, 5}};
    }

    // The shared QApplication is a member declared before the fake facade, so it exists before any
    // window is built.
    QApplication& app = App();
    diagnostics_test::FakeFacade facade;
};

TEST_F(DiagnosticWindowTest, AddressBoxesStepThroughThreeStatesAndCloseTellsTheWholeIdentity) {
    // Builds the Qt window over the fake facade for one master; Started reports whether its
    // controller initialised.
    auto w = CDiagnosticWindow::CreateLine(&facade, kLine);
    ASSERT_TRUE(w->Started());
    w->show();
    QApplication::setActiveWindow(w.get());  // shortcuts go to the active window
    QCheckBox* all = w->AllAddressesBox();
    EXPECT_EQ(all->checkState(), Qt::Checked);
    QTest::mouseClick(all, Qt::LeftButton, {}, QPoint(6, all->height() / 2));
    EXPECT_EQ(all->checkState(), Qt::PartiallyChecked);  // checked -> indeterminate
    // Going to indeterminate keeps only the lowest selected address, 1, both in the facade and in
    // the boxes.
    EXPECT_EQ(facade.masters[kLine].selected, (std::set<int>{1}));
    EXPECT_TRUE(w->AddressBox(1)->isChecked());
    EXPECT_FALSE(w->AddressBox(2)->isChecked());
    QTest::mouseClick(all, Qt::LeftButton, {}, QPoint(6, all->height() / 2));
    EXPECT_EQ(all->checkState(), Qt::Checked);  // indeterminate -> unchecked: all again
    EXPECT_EQ(facade.masters[kLine].selected.size(), 63u);
    // Unticking one address removes it from the facade's selection and leaves the all box
    // indeterminate.
    QTest::mouseClick(w->AddressBox(5), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(facade.masters[kLine].selected.count(5));
    EXPECT_EQ(all->checkState(), Qt::PartiallyChecked);

    // Cells are coloured by the controller: 0 answers red, a missing value grey.
    QTableWidget* table = w->Table();
    // Column 0 holds the row name, and the kind columns follow in the fake's order 0, 1, 2, 21.
    // Column 2 is therefore kind 1, which is red at 0.
    EXPECT_EQ(table->item(0, 2)->text(), "0");
    // Background colours are FFC0C0 for an alarm, C0FFC0 for a normal value and C0C0C0 for a
    // missing one.
    EXPECT_EQ(table->item(0, 2)->background().color(), QColor(0xFF, 0xC0, 0xC0));
    EXPECT_EQ(table->item(0, 1)->background().color(), QColor(0xC0, 0xFF, 0xC0));
    EXPECT_EQ(table->item(1, 1)->background().color(), QColor(0xC0, 0xC0, 0xC0));
    // A heading click adds a history kind.
    emit table->horizontalHeader()->sectionClicked(2);
    EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "+ Ответов");

    // F5 restarts; the window cannot shrink below its first size.
    QTest::keyClick(w.get(), Qt::Key_F5);
    EXPECT_EQ(facade.masters[kLine].restarts, 1);
    // After the first show the minimum size is pinned to the current size.
    EXPECT_EQ(w->minimumSize(), w->size());

    // Escape closes as the caption does: hidden, and the main window hears the identity.
    QSignalSpy closed(w.get(), &CDiagnosticWindow::closedByUser);
    QTest::keyClick(w.get(), Qt::Key_Escape);
    EXPECT_FALSE(w->isVisible());
    ASSERT_EQ(closed.count(), 1);
    // The signal carries the message id 0x040A, the master's type and its serial as separate
    // arguments, so the main window can compare the whole identity.
    EXPECT_EQ(closed[0][0].toUInt(), 0x040Au);
    EXPECT_EQ(closed[0][1].toInt(), kLine.type);
    EXPECT_EQ(closed[0][2].toULongLong(), kLine.serial);
    // Closed by the main window: nobody is told.
    w->show();
    // HideSilently is the path used when the main window closes the window itself, so closedByUser
    // must not fire.
    w->HideSilently();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(DiagnosticWindowTest, NetworkWindowWithoutMastersStaysEmpty) {
    // No fake master has a network process kind, so the network window does not start: it has no
    // columns and no address box.
    auto w = CDiagnosticWindow::CreateNet(&facade);
    EXPECT_FALSE(w->Started());
    EXPECT_EQ(w->Table()->columnCount(), 0);
    EXPECT_EQ(w->AllAddressesBox(), nullptr);
}

// ---- over simulated lines and the real bus core ----

using diag_test::MovingDevice;
using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

// Wires the real bus core to two simulated buses through a hub, all on a virtual clock.
class SimulatedLineWindows : public ::testing::Test {
protected:
    // Starts the core and registers the work for both line types before any master is plugged in.
    void SetUp() override {
        ASSERT_EQ(work.Start(), 0);
        ASSERT_EQ(work.AddWork(kRs485.type), 0);
        ASSERT_EQ(work.AddWork(kCan.type), 0);
    }
    // Interrupts each master's running process, so the core has stopped working on the lines
    // before the members are destroyed.
    void TearDown() override {
        work.InterruptProcess(kRs485);
        work.InterruptProcess(kCan);
    }

    // Opens the master and runs its search through the shared helper, passing the count of slaves.
    void Open(const DeviceIdentity& master, std::size_t slaves) {
        diag_test::OpenAndSearch(work, master, slaves);
    }

    static constexpr DeviceIdentity kRs485{46, 0x4600};
    static constexpr DeviceIdentity kCan{25, 0x2500};
    QApplication& app = App();
    // Members are built in declaration order and destroyed in reverse. The scoped clock is
    // therefore in place before the buses and the core are made, and it is still in place while
    // they are torn down.
    VirtualClock clock;
    ScopedClock scoped{clock};
    diag_test::SimBus rs485;
    diag_test::SimBus can;
    diag_test::SimHub hub;
    // The core creates its masters through the hub's makers, so a master plugged into the hub is
    // the one the core uses for that identity.
    CModbusWork work{hub.Makers()};
    // The facade adapts the real core to the interface the windows read, the same interface the
    // fake implements.
    CModbusWorkDiagnosticFacade facade{work};
};

TEST_F(SimulatedLineWindows, LineWindowShowsTheDataExchangeOfASimulatedLine) {
    // Adds three devices with types 11, 13 and 20 at addresses 3, 5 and 9, each with its serial
    // equal to its address. Each has a 115200-baud RS-485 interface and one channel.
    for (auto [type, serial, address] : {std::tuple{11, 0x3, 3}, {13, 0x5, 5}, {20, 0x9, 9}})
        ASSERT_EQ(rs485.line.AddDevice(MovingDevice(
                      type, static_cast<std::uint64_t>(serial), static_cast<std::uint8_t>(address),
                      [](ImageBuilder& b) { b.Rs485Interface(115200, 1).Channel("к1"); })),
                  0);
    // The device at address 9 answers only every other request, so its "no answer" count grows
    // while that of address 3 stays 0.
    rs485.line.ModifyDevice(
        9, [](velkor::sim::SimDevice& d) { velkor::sim::DropEveryOtherAnswer(d); });
    // When the core asks for kRs485, the hub builds a simulated RS-485 master over this bus.
    hub.Plug(kRs485, [&] { return std::make_unique<diag_test::SimRs485Master>(rs485, kRs485); });
    Open(kRs485, 3);
    ASSERT_EQ(work.StartLineDiagnostics(kRs485), 0);
    // Lets the simulated exchange run before the window opens, so the counters and the history
    // already hold data.
    diag_test::RunFor(90);

    auto w = CDiagnosticWindow::CreateLine(&facade, kRs485);
    ASSERT_TRUE(w->Started());
    w->show();
    // Holds the simulated line so the refresh below and the screenshot see one state; it is
    // released at the end.
    rs485.freezer.Hold();
    // Calls the refresh handler directly instead of waiting for the timer; processEvents then lets
    // Qt apply the updated widgets.
    w->Controller().OnTimer(CDiagnosticDlg::kRefreshTimer);
    QApplication::processEvents();
    EXPECT_TRUE(w->windowTitle().startsWith("Диагностика обмена данными в линии - "));
    QTableWidget* table = w->Table();
    // The devices found and the addresses polled beside them.
    std::vector<QString> rows;
    for (int r = 0; r < table->rowCount(); ++r)
        rows.push_back(table->item(r, 0)->text());
    ASSERT_GE(rows.size(), 3u);
    EXPECT_NE(std::find_if(rows.begin(), rows.end(), [](auto& t) { return t.startsWith("03 - "); }),
              rows.end());
    // Address 3 answered every request: no "no answer", green; address 9 every other: red.
    for (int r = 0; r < table->rowCount(); ++r) {
        if (rows[static_cast<std::size_t>(r)].startsWith("03 - ")) {
            // Column 1 is the request count, which exceeds 50 after the run.
            EXPECT_GT(table->item(r, 1)->text().toInt(), 50);
            // Column 3 is kind 2, "no answer", which is green at 0.
            EXPECT_EQ(table->item(r, 3)->text(), "0");
            EXPECT_EQ(table->item(r, 3)->background().color(), QColor(0xC0, 0xFF, 0xC0));
        }
        if (rows[static_cast<std::size_t>(r)].startsWith("09 - ")) {
            EXPECT_GT(table->item(r, 3)->text().toInt(), 0);
            EXPECT_EQ(table->item(r, 3)->background().color(), QColor(0xFF, 0xC0, 0xC0));
        }
    }
    // Load: RS-485 converter, 11 bits a byte; the rate and the bars are filled.
    EXPECT_TRUE(w->ProgressBar(ui::kIdLoadBar)->text().endsWith(" %"));
    EXPECT_TRUE(w->ProgressBar(ui::kIdDataFlowBar)->text().endsWith(" Гц"));
    // The quotient 2618.18 is truncated to 2618.
    EXPECT_EQ(w->ProgressBar(ui::kIdDataFlowBar)->maximum(), 2618);  // 115200 / 11 / 4
    EXPECT_GT(w->findChild<QLineEdit*>()->text().toInt(), 0);
    // The graph holds the history of "Запросов" for every row.
    const auto& curves = w->HistoryGraph()->Curves();
    // The graph holds one curve per table row.
    ASSERT_EQ(curves.size(), static_cast<std::size_t>(table->rowCount()));
    EXPECT_GT(w->HistoryGraph()->GetProp7(), 60);
    EXPECT_FALSE(curves[0].values.empty());
    SaveScreenshot(*w, "diagnostics_line_window.png");
    rs485.freezer.Release();
}

TEST_F(SimulatedLineWindows, NetworkWindowShowsTheSynchronisationOfTheConverter) {
    ImageBuilder::StatusValues status;
    status.savedPwmDuty = 52.0f;
    // The converter is added first, then a moving device at address 2 with a 500 CAN interface and
    // one channel.
    ASSERT_EQ(can.line.AddDevice(diag_test::SynchronisingCanConverter(status)), 0);
    ASSERT_EQ(can.line.AddDevice(MovingDevice(
                  11, 0xA, 2, [&](ImageBuilder& b) { b.CanInterface(500).Channel("к1"); })),
              0);
    hub.Plug(kCan, [&] { return std::make_unique<diag_test::SimCanMaster>(can, kCan); });
    Open(kCan, 1);  // the converter at 1 is the master's own device
    ASSERT_EQ(work.StartNetSynchronizationDiagnostics(kCan), 0);
    diag_test::RunFor(60);

    // The network window picks up every master running network synchronisation diagnostics, here
    // kCan, so it starts.
    auto w = CDiagnosticWindow::CreateNet(&facade);
    ASSERT_TRUE(w->Started());
    w->show();
    can.freezer.Hold();
    w->Controller().OnTimer(CDiagnosticDlg::kRefreshTimer);
    QApplication::processEvents();
    EXPECT_EQ(w->windowTitle(), "Диагностика синхронизации сети");
    QTableWidget* table = w->Table();
    ASSERT_GE(table->rowCount(), 1);
    // The first row is the converter at address 1, shown with a two-digit address prefix.
    EXPECT_TRUE(table->item(0, 0)->text().startsWith("01 - "));
    std::vector<QString> headings;
    for (int c = 0; c < table->columnCount(); ++c)
        headings.push_back(table->horizontalHeaderItem(c)->text());
    // The network window includes a PTP state column among its headings.
    EXPECT_NE(std::find(headings.begin(), headings.end(), "Состояние PTP"), headings.end());
    SaveScreenshot(*w, "diagnostics_network_window.png");
    can.freezer.Release();
}

}  // namespace
