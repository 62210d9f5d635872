// The Qt window of KivNxxxServiceWork, offscreen: against a simulated line
// through the real bus core (rendered to a PNG in the build tree), and with a
// bus core in memory for its events.
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include "velkor/testing/QtWait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "FakeServiceFacade.h"
#include "QtTestApp.h"
#include "buscore/works/ModbusWork.h"
#include "serviceapp/controls/ColumnTreeCtrl.h"
#include "serviceapp/diagnostics/DiagnosticWindow.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkWindow.h"
#include "serviceapp/mainwindow/ServiceFacade.h"
#include "serviceapp/opc/OpcDlgWindow.h"
#include "serviceapp/tree/DeviceCommands.h"
#include "shared/ProgressCtrlEx.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "velkor/testing/TempDir.h"

namespace {

using D = CKivNxxxServiceWorkDlg;
using serviceapp_test::App;

// The window with its question boxes answered by the test.
class TestWindow : public CKivNxxxServiceWorkWindow {
public:
    using CKivNxxxServiceWorkWindow::CKivNxxxServiceWorkWindow;
    // Records each question as "caption: text" so a test can count them, and answers every one
    // with `answer`; with the default false, every yes/no question is refused.
    std::optional<bool> AskYesNo(const std::string& caption, const std::string& text) override {
        questions.push_back(caption + ": " + text);
        return answer;
    }
    // The tree's menu as the window builds it, drawn over the window into
    // `menuShot` when set; the test's choice is taken.
    int TrackPopupMenu(const std::vector<std::pair<int, std::string>>& items) override {
        // Each menu the window asks for is kept whole, as (command, text) pairs, so a test can
        // check its size and its entries.
        menus.push_back(items);
        if (!menuShot.isEmpty()) {
            // A popup is a window of its own and is not part of the main window's grab, so its
            // separate image is painted onto the window's image at the click point, mapped into
            // window coordinates.
            const std::unique_ptr<QMenu> menu = MakePopupMenu(items);
            menu->popup(LastRightClick());
            QPixmap shot = grab();
            QPainter painter(&shot);
            painter.drawPixmap(mapFromGlobal(LastRightClick()), menu->grab());
            painter.end();
            shot.save(menuShot);
            // The menu only had to be shown to be painted; it is hidden again so that nothing
            // waits on it and the choice below is returned at once.
            menu->hide();
        }
        // With the default 0 no command is chosen, as when the user dismisses the menu.
        return menuChoice;
    }
    std::vector<std::string> questions;
    bool answer = false;
    std::vector<std::vector<std::pair<int, std::string>>> menus;
    // The command id returned for the next menu; tests set it from DeviceCommands, for example
    // Mark.
    int menuChoice = 0;
    // When empty, no image is made; a test clears it after one shot so later menus are not drawn.
    QString menuShot;
};

// Every fixed text fits its control, every tree and list heading its column,
// and the window's controls do not overlap (the group box holds its two).
void ExpectTidyLayout(TestWindow& window) {
    std::vector<QWidget*> controls;
    // This loop relies on the control ids running without gaps from kDeviceTree to kStatusBar, and
    // it asserts that each id in that range has a widget.
    for (int id = D::kDeviceTree; id <= D::kStatusBar; ++id) {
        QWidget* w = window.Item(id);
        ASSERT_NE(w, nullptr) << id;
        // Hidden controls are skipped, both for the text checks and for the overlap test below.
        if (!w->isVisible())
            continue;
        controls.push_back(w);
        const QFontMetrics fm(w->font());
        if (auto* l = qobject_cast<QLabel*>(w)) {
            EXPECT_LE(fm.horizontalAdvance(l->text()), l->width()) << l->text().toStdString();
            EXPECT_LE(fm.height(), l->height()) << l->text().toStdString();
        } else if (auto* b = qobject_cast<QPushButton*>(w)) {
            // A button is checked against every text it may show, not only its current one, so a
            // caption that changes during an operation still fits. The 8 pixels are a margin for
            // the frame.
            for (const std::string& text : D::TextsOf(id))
                EXPECT_LE(fm.horizontalAdvance(QString::fromStdString(text)), b->width() - 8)
                    << text;
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            // A group box title gets 16 pixels of margin against the box's width.
            EXPECT_LE(fm.horizontalAdvance(g->title()), g->width() - 16);
        }
    }
    // The lambda is generic so it can read headings from the tree's header item and from the
    // table's header items. Each heading needs its text width plus 8 pixels within its section.
    const auto headingsFit = [](QHeaderView* header, const auto& text) {
        for (int i = 0; i < header->count(); ++i)
            EXPECT_LE(header->fontMetrics().horizontalAdvance(text(i)) + 8, header->sectionSize(i))
                << text(i).toStdString();
    };
    CColumnTreeCtrl& tree = window.Tree();
    headingsFit(&tree.GetHeaderCtrl(),
                [&](int i) { return tree.GetTreeCtrl().headerItem()->text(i); });
    auto* errors = static_cast<QTableWidget*>(window.Item(D::kErrorList));
    headingsFit(errors->horizontalHeader(),
                [&](int i) { return errors->horizontalHeaderItem(i)->text(); });

    const QRect group = window.Item(D::kInfoGroup)->geometry();
    // The device title and the error list must lie inside the info group. That is why the group
    // box is left out of the overlap test below.
    for (int inside : {D::kDeviceTitle, D::kErrorList})
        EXPECT_TRUE(group.contains(window.Item(inside)->geometry())) << inside;
    for (QWidget* a : controls) {
        for (QWidget* b : controls) {
            // The test `a >= b` checks each unordered pair once and never a widget against itself.
            if (a >= b || a == window.Item(D::kInfoGroup) || b == window.Item(D::kInfoGroup))
                continue;
            EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                << a->metaObject()->className() << " / " << b->metaObject()->className();
        }
    }
}

// Flattens the tree in traversal order into one string per row: the first three cells, each
// followed by "|", with child rows indented by two spaces. A line row looks like
// "COM721|-|0x2d1|".
std::vector<std::string> TreeRows(CColumnTreeCtrl& tree) {
    std::vector<std::string> rows;
    for (QTreeWidgetItem* i = tree.NextTreeItem(nullptr); i; i = tree.NextTreeItem(i)) {
        std::string row = i->parent() ? "  " : "";
        for (int c = 0; c < 3; ++c)
            row += tree.GetItemText(i, c).toStdString() + "|";
        rows.push_back(row);
    }
    return rows;
}

// A line of three devices behind a pseudo-terminal, published as COM721 in a
// private port folder (above the numbers of the machine's own ports).
constexpr unsigned kCom = 721;
// The second device answers at two bus addresses, 5 and 6. That is why its expected address cell
// below is "5, 6".
const char kLineXml[] = R"(<line baud="19200" parity="odd">
  <device address="1" type="11" serial="0x1a2b" channels="2" name="Насос 1" version="2.4"/>
  <device address="5" addresses="5,6" type="13" serial="0x20c4" channels="1" version="1.9"/>
  <device address="12" type="20" serial="0x31f7" channels="1" version="3.0"/>
</line>)";

TEST(KivNxxxServiceWorkWindow, FindsTheDevicesOfASimulatedLineAndSavesAScreenshot) {
    App();
    velkor::testing::TempDir tmp;
    ASSERT_FALSE(tmp.Path().empty());
    const std::string ports = tmp / "ports";
    QDir().mkpath(QString::fromStdString(ports));
    // The variable is set before the server starts so that the pseudo-terminal is published in the
    // temporary folder, and the window finds COM721 there.
    setenv("VELKOR_PORTS_DIR", ports.c_str(), 1);
    velkor::sim::LineDescription description;
    std::string error;
    ASSERT_EQ(velkor::sim::ParseLineDescription(kLineXml, tmp.Path(), description, error), 0)
        << error;
    velkor::sim::SimLine line(description.settings);
    ASSERT_EQ(velkor::sim::BuildLine(description, line, error), 0) << error;
    velkor::sim::PtyLineServer server(line);
    // The server runs until the end of the test. It is stopped only after the window's scope
    // closes, so the window is destroyed first.
    ASSERT_EQ(server.Start(kCom, ports), 0) << server.Error();
    // The OPC server of the window registers here.
    setenv("VELKOR_RUNTIME_DIR", (tmp / "run").c_str(), 1);

    {
        D::Options options;
        options.dataRoot = tmp / "data";
        TestWindow window(options);
        // The connect flag is set before Initialise, so the window connects to the line on start.
        // Connecting begins a search, and the handler counts how many searches end.
        window.Controller().SetConnectFlag({1000, kCom}, true);
        int searches = 0;
        window.Controller().SetSearchEndedHandler([&] { ++searches; });
        ASSERT_TRUE(window.Initialise());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Spins the event loop for up to 90 seconds until the first search ends.
        VELKOR_QT_WAIT_EQ(searches, 1, 90'000);

        // The line and the devices the core found on it, in bus-address order,
        // with their cells and keys. A loaded machine may cost the core a device
        // or one address of a device; the window must show exactly what it found.
        struct Want {
            std::string row;  // found at all its addresses
            std::string model;
            std::string addresses;
            std::string serial;
        };
        // The expected rows are keyed by serial rather than by position, because the core may miss
        // devices on a loaded machine. Each device that was found is looked up here.
        const std::map<std::uint64_t, Want> want{
            {0x1a2b,
             {"  Kiv N109i (Канал 1, Канал 2, Насос 1)|1, 2|0x1a2b|", "Kiv N109i", "1, 2",
              "0x1a2b"}},
            {0x20c4, {"  Kiv N110 (Канал 1, Канал 1)|5, 6|0x20c4|", "Kiv N110", "5, 6", "0x20c4"}},
            {0x31f7, {"  Kiv N114 (Канал 1)|12|0x31f7|", "Kiv N114", "12", "0x31f7"}},
        };
        const auto& masters = window.Controller().Masters();
        // The line's device list from the core; every device in it must have a row in the tree.
        ASSERT_EQ(masters.count({1000, kCom}), 1u);
        const std::vector<DeviceIdentity>& found = masters.at({1000, kCom});
        EXPECT_GE(found.size(), 1u);
        std::vector<std::string> ours;
        bool inLine = false;
        for (const std::string& row : TreeRows(window.Tree())) {
            // Rows without the two-space indent are line rows. 0x2d1 is 721 in hex, so `inLine` is
            // true only under COM721's row. Any other port of the machine and its devices are
            // skipped.
            if (row.rfind("  ", 0) != 0)
                inLine = row.find("|0x2d1|") != std::string::npos;
            if (inLine)
                ours.push_back(row);
        }
        // One row for the line plus one for each device found, in the same order as `found`.
        ASSERT_EQ(ours.size(), found.size() + 1);
        EXPECT_EQ(ours[0], "COM721|-|0x2d1|");
        for (std::size_t i = 0; i < found.size(); ++i) {
            const DeviceIdentity& device = found[i];
            ASSERT_EQ(want.count(device.serial), 1u) << device.serial;
            const Want& w = want.at(device.serial);
            std::vector<std::uint8_t> addresses;
            // The addresses the core reports for this device are joined as "a, b" so they can be
            // compared with the address cell.
            ASSERT_EQ(window.Controller().Facade()->GetDeviceBusAddresses({{1000, kCom}, device},
                                                                          addresses),
                      0);
            std::string cell;
            for (std::uint8_t a : addresses)
                cell += (cell.empty() ? "" : ", ") + std::to_string(a);
            const std::string& row = ours[i + 1];
            // If the core reached every address, the whole row must match. Otherwise only the
            // model prefix and the cells from the first "|" on are compared, using the addresses
            // the core did see.
            if (cell == w.addresses) {
                EXPECT_EQ(row, w.row);
            } else {
                EXPECT_EQ(row.rfind("  " + w.model + " (", 0), 0u) << row;
                EXPECT_EQ(row.substr(row.find('|')), "|" + cell + "|" + w.serial + "|");
            }
        }
        auto* log = static_cast<QListWidget*>(window.Item(D::kLog));
        ASSERT_GT(log->count(), 0);
        // The last log line of the search must report the same count that Masters() holds.
        const std::string end = "Мастер COM721: окончание поиска слейвов, найдено устройств: " +
                                std::to_string(found.size());
        bool ended = false;
        for (int i = 0; i < log->count(); ++i) {
            const std::string text = log->item(i)->text().toStdString();
            // Each log line starts with "[" and has " - " at offset 25, after a bracketed prefix
            // of fixed width.
            EXPECT_EQ(text.substr(0, 1), "[");
            EXPECT_EQ(text.substr(25, 3), " - ");
            ended = ended || (text.size() >= end.size() &&
                              text.compare(text.size() - end.size(), end.size(), end) == 0);
        }
        EXPECT_TRUE(ended) << end;
        // The log list follows its newest line.
        EXPECT_EQ(log->currentRow(), log->count() - 1);
        // When idle, Search is enabled and Abort is disabled.
        EXPECT_TRUE(window.Item(D::kSearch)->isEnabled());
        EXPECT_FALSE(window.Item(D::kAbort)->isEnabled());
        EXPECT_EQ(window.windowTitle(), "Сервисная работа с KivNxxx");
        ExpectTidyLayout(window);

        const QString dir = SERVICEAPP_SCREENSHOT_DIR;
        QDir().mkpath(dir);
        EXPECT_TRUE(window.grab().save(dir + "/kivnxxxservicework.png"));

        // The line's diagnostics window opens from the window map over the real
        // core; the user's close tells the main window, which ends the run.
        auto* core = dynamic_cast<CModbusWorkFacade*>(window.Controller().Facade());
        ASSERT_NE(core, nullptr);
        const DeviceIdentity com{1000, kCom};
        ASSERT_EQ(core->Work().StartLineDiagnostics(com), 0);
        // Order matters: the operation starts, the line gets an entry in the diagnostic window
        // map, and only then is the window shown from that entry.
        window.Controller().BeginOperation(15);
        window.Controller().AddDiagnosticWindowEntry(com);
        window.Controller().ShowDiagnosticWindow(com);
        CDiagnosticWindow* diagnostics = nullptr;
        // Any visible diagnostics window among the top-level widgets is taken; if there are
        // several, the last one wins.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<CDiagnosticWindow*>(w); d && d->isVisible())
                diagnostics = d;
        ASSERT_NE(diagnostics, nullptr);
        // The title ends with the serial in hex without its prefix: 721 is 2d1.
        EXPECT_EQ(diagnostics->windowTitle(), "Диагностика обмена данными в линии - COM721 № 2d1");
        EXPECT_GE(diagnostics->Table()->rowCount(), 1);
        diagnostics->close();
        // Closing the window reaches the main window through a posted message, so the test waits
        // for mode 0 instead of checking at once.
        VELKOR_QT_WAIT_EQ(window.Controller().Mode(), OperationMode{0}, 30'000);
        // Ending the operation empties the diagnostic window map.
        EXPECT_TRUE(window.Controller().DiagnosticWindows().empty());

        // The OPC server mode opens the tag window; its close ends the mode,
        // which keeps the tags in the work folder.
        window.MenuAction(D::kCmdStartOpcServer)->trigger();
        // The trigger switches the mode at once, with no waiting.
        ASSERT_EQ(window.Controller().Mode(), 19);
        COpcDlgWindow* tags = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* t = qobject_cast<COpcDlgWindow*>(w); t && t->isVisible())
                tags = t;
        ASSERT_NE(tags, nullptr);
        EXPECT_GE(tags->Tree()->topLevelItemCount(), 1);
        tags->close();
        VELKOR_QT_WAIT_EQ(window.Controller().Mode(), OperationMode{0}, 30'000);
        // The file name is appended directly to the work folder. After the tag window closes, the
        // file must exist and must be recorded as the OPC configuration in the settings.
        const std::string kopc = window.Controller().WorkFolder() + "KivNxxxServiceWork.kopc";
        EXPECT_TRUE(std::filesystem::is_regular_file(kopc));
        EXPECT_EQ(window.Controller().Settings().OpcConfiguration, kopc);
        window.close();
        EXPECT_FALSE(window.isVisible());
        // Closing the main window releases the facade, so the core no longer runs.
        EXPECT_EQ(window.Controller().Facade(), nullptr);
    }
    server.Stop();
    unsetenv("VELKOR_PORTS_DIR");
    unsetenv("VELKOR_RUNTIME_DIR");
}

class WindowEventsTest : public ::testing::Test {
protected:
    WindowEventsTest() {
        App();
        D::Options options;
        options.dataRoot = tmp.Path();
        // The factory captures `this` and keeps a raw pointer to the fake before its ownership
        // passes to the window. `facade` stays valid only as long as the window holds it.
        options.makeFacade = [this] {
            auto f = std::make_unique<serviceapp_test::FakeServiceFacade>();
            facade = f.get();
            f->masters[kLine] = serviceapp_test::Line(true);
            f->devices[kLine] = serviceapp_test::Named("COM3");
            return f;
        };
        window = std::make_unique<TestWindow>(options);
        window->Initialise();
        window->show();
        // Each tick is called by hand; no toolkit timer runs these. The first tick shows the line
        // and starts a search. The fake master's state is then changed so that the operation tick
        // reads the new state.
        window->Controller().OnTimer(D::kTimerPollDevices);  // the line; a search starts
        facade->masters[kLine].state = 1;
        window->Controller().OnTimer(D::kTimerOperation);
    }

    // The serial needs more than 32 bits, so a 64-bit serial is carried through the controller.
    static constexpr DeviceIdentity kLine{1000, 0x1'8000'0003};
    velkor::testing::TempDir tmp;
    serviceapp_test::FakeServiceFacade* facade = nullptr;
    std::unique_ptr<TestWindow> window;
};

TEST_F(WindowEventsTest, TheControlsFollowAResizedWindow) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QRect search = window->Item(D::kSearch)->geometry();
    const QRect tree = window->Item(D::kDeviceTree)->geometry();
    const QRect label = window->Item(D::kUpdateLabel)->geometry();
    const QRect log = window->Item(D::kLog)->geometry();
    window->resize(window->width() + 120, window->height() + 80);
    // The layout may be applied after the resize returns, so the test waits on the Search button.
    // It is anchored to the bottom right and so moves by both deltas.
    VELKOR_QT_WAIT_EQ(window->Item(D::kSearch)->geometry(), search.translated(120, 80),
                      kVelkorQtWaitMs);
    // The update label keeps its place, the tree grows in both directions, and the log moves down
    // by 80 and widens by 120.
    EXPECT_EQ(window->Item(D::kUpdateLabel)->geometry(), label);
    EXPECT_EQ(window->Item(D::kDeviceTree)->geometry(), tree.adjusted(0, 0, 120, 80));
    EXPECT_EQ(window->Item(D::kLog)->geometry(), log.translated(0, 80).adjusted(0, 0, 120, 0));
    ExpectTidyLayout(*window);

    // At its smallest nothing lies over another control and the tree still shows.
    window->resize(window->minimumSize());
    // Shrinking moves the Search button up. The wait ends once the smaller layout has been
    // applied.
    VELKOR_QT_WAIT_TRUE(window->Item(D::kSearch)->geometry().top() < search.top(), kVelkorQtWaitMs);
    EXPECT_GE(window->Item(D::kDeviceTree)->height(), 40);
    ExpectTidyLayout(*window);
    // At the smallest size the info group still starts below the update source control.
    EXPECT_GT(window->Item(D::kInfoGroup)->geometry().top(),
              window->Item(D::kUpdateSource)->geometry().bottom());
}

TEST_F(WindowEventsTest, AnOperationShowsItsProgressAndState) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(static_cast<QPushButton*>(window->Item(D::kSearch)), Qt::LeftButton);
    // Mode 1 follows at once from the click.
    ASSERT_EQ(window->Controller().Mode(), 1);
    facade->progress = 40;
    // Both the overall progress and the line's own progress are set. The bar shows the first, and
    // the line row's column 6 shows the second, both as "40%".
    facade->devices[kLine].progress = 40;
    window->Controller().OnTimer(D::kTimerOperation);
    auto* progress = static_cast<CProgressCtrlEx*>(window->Item(D::kProgress));
    EXPECT_EQ(progress->Text(), "40%");
    EXPECT_EQ(progress->GetPos(), 40);
    EXPECT_EQ(static_cast<QPushButton*>(window->Item(D::kAbort))->text(), "Прервать поиск");
    // The settings menu is disabled while an operation runs.
    EXPECT_FALSE(window->MenuPopup(D::kPopupSettings)->isEnabled());
    auto* status = window->Item(D::kStatusBar)->findChild<QLabel*>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), "Поиск устройств...");
    CColumnTreeCtrl& tree = window->Tree();
    EXPECT_EQ(tree.GetItemText(tree.NextTreeItem(nullptr), 6), "40%");
    ExpectTidyLayout(*window);
    const QString dir = SERVICEAPP_SCREENSHOT_DIR;
    QDir().mkpath(dir);
    EXPECT_TRUE(window->grab().save(dir + "/kivnxxxservicework-search.png"));

    // The abort button ends it and puts everything back.
    QTest::mouseClick(static_cast<QPushButton*>(window->Item(D::kAbort)), Qt::LeftButton);
    // Abort returns to mode 0 at once, clears the bar text and the status, and interrupts the core
    // exactly once.
    EXPECT_EQ(window->Controller().Mode(), 0);
    EXPECT_EQ(progress->Text(), "");
    EXPECT_EQ(status->text(), "");
    EXPECT_EQ(facade->Calls("Interrupt").size(), 1u);
}

TEST_F(WindowEventsTest, ChildWindowMessagesArriveQueued) {
    D& dlg = window->Controller();
    facade->masters[kLine].state = 2;
    facade->masters[kLine].kind = 10;
    dlg.BeginOperation(15);
    dlg.AddDiagnosticWindowEntry(kLine);
    dlg.ShowDiagnosticWindow(kLine);
    // The signal is delivered through the event queue. The mode still reads 15 right after the
    // emit and drops to 0 only once the loop runs.
    emit window->diagnosticWindowClosed(kLine.type, kLine.serial);
    EXPECT_EQ(dlg.Mode(), 15);  // not yet: the message is posted
    VELKOR_QT_WAIT_EQ(dlg.Mode(), OperationMode{0}, kVelkorQtWaitMs);
    EXPECT_EQ(facade->Calls("Interrupt").size(), 1u);
    // With the only diagnostic window gone, the windows menu has nothing to offer.
    EXPECT_FALSE(window->MenuPopup(D::kPopupWindows)->isEnabled());
}

TEST_F(WindowEventsTest, MenuMarksChangeOnlyThroughTheController) {
    QAction* opc = window->MenuAction(D::kCmdStartAsOpcServer);
    QAction* usb = window->MenuAction(D::kCmdUsbRs485Work);
    ASSERT_TRUE(opc && usb);
    EXPECT_FALSE(opc->isChecked());
    EXPECT_TRUE(usb->isChecked());
    // Triggering a checkable action would toggle it by itself. The checks below show that the
    // marks end up matching the settings the controller stored, whatever the click did.
    opc->trigger();
    usb->trigger();
    // The marks follow the settings the controller took, not the clicks.
    const ServiceSettings& settings = window->Controller().Settings();
    EXPECT_EQ(settings.StartAsOpcServer, 1);
    EXPECT_TRUE(opc->isChecked());
    // The USB mark is compared with the stored setting rather than with a fixed value, because the
    // controller may keep or change it.
    EXPECT_EQ(usb->isChecked(), settings.UsbRs485Work != 0);
    // With StartAsOpcServer on, configuring the OPC server is disabled.
    EXPECT_FALSE(window->MenuAction(D::kCmdConfigureOpcServer)->isEnabled());
    EXPECT_EQ(window->MenuAction(D::kCmdExit)->text(), "&Выход\tAlt+F4");
}

TEST_F(WindowEventsTest, EnterEscapeAndExitCloseUnlessADeviceWriteIsRefused) {
    // While configurations are written, the user is asked and may say no.
    window->Controller().BeginOperation(12);
    for (int key : {Qt::Key_Escape, Qt::Key_Return})
        QTest::keyClick(window.get(), static_cast<Qt::Key>(key));
    window->MenuAction(D::kCmdExit)->trigger();
    window->close();
    // Mode 12 makes Escape, Return, Exit and close each ask once. That gives four questions, all
    // refused, so the window stays open and the core keeps running.
    EXPECT_EQ(window->questions.size(), 4u);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(window->Controller().Facade(), nullptr);
    // Idle, Escape ends the window and stops the core.
    window->Controller().EndOperation(true);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    // When idle, Escape closes the window without a question, so the count stays at 4.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->Controller().Facade(), nullptr);
    EXPECT_EQ(window->questions.size(), 4u);
}

}  // namespace

namespace {

TEST_F(WindowEventsTest, ARightClickShowsTheRowsMenuAndASelectedDeviceItsErrors) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    constexpr DeviceIdentity kPump{11, 0x1a2b};
    // The fake line gets one slave with a single bus address. SyncMasters must run before
    // RebuildDeviceTree so the new slave has a row.
    facade->masters[kLine].slaves = {kPump};
    facade->devices[kPump] = serviceapp_test::Named("Kiv N109i № 0x1a2b");
    facade->devices[kPump].addresses = {5};
    for (std::uint32_t i = 1; i <= 3; ++i) {
        ErrorLogRecord r{};
        r.entryNumber = i;
        r.errorCode = 100 + i;
        // Records are 60 seconds apart. Record 1's time, 1'700'000'060, is the value row 0's time
        // cell must show.
        r.time = 1'700'000'000 + i * 60;
        const char text[] = "\xce\xe1\xf0\xfb\xe2 \xea\xe0\xed\xe0\xeb\xe0";  // "Обрыв канала"
        std::copy(text, text + sizeof text, r.text);
        facade->devices[kPump].errors.push_back(r);
    }
    window->Controller().SyncMasters();
    window->Controller().RebuildDeviceTree();
    CColumnTreeCtrl& tree = window->Tree();
    QTreeWidgetItem* line = tree.NextTreeItem(nullptr);
    QTreeWidgetItem* pump = tree.NextTreeItem(line);
    ASSERT_NE(pump, nullptr);

    // The right click on the device's address cell: its menu; "Выделить" marks it.
    auto& view = tree.GetTreeCtrl();
    const QRect cell = view.visualItemRect(pump);
    // The click lands 10 pixels inside column 1, the address cell, at the height of the device's
    // row.
    const QPoint at(tree.GetHeaderCtrl().sectionViewportPosition(1) + 10, cell.center().y());
    window->menuChoice = DeviceCommands::Mark;
    const QString dir = SERVICEAPP_SCREENSHOT_DIR;
    QDir().mkpath(dir);
    window->menuShot = dir + "/kivnxxxservicework-menu.png";
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
    // The event is sent straight to the viewport, so TrackPopupMenu runs before sendEvent returns.
    QApplication::sendEvent(view.viewport(), &click);
    ASSERT_EQ(window->menus.size(), 1u);
    // The menu has four entries, with "Выделить" second. Choosing Mark calls the facade with type
    // 11 and the serial in decimal, 0x1a2b being 6699. The window then enters mode 6.
    EXPECT_EQ(window->menus[0].size(), 4u);
    EXPECT_EQ(window->menus[0][1].second, "Выделить");
    EXPECT_EQ(facade->Calls("Mark"), (std::vector<std::string>{"Mark 11:6699"}));
    EXPECT_EQ(window->Controller().Mode(), 6);
    EXPECT_NE(view.currentItem(), pump);  // the click selects nothing
    EXPECT_TRUE(QFileInfo(window->menuShot).size() > 0);
    // The mark operation is aborted so the window is idle before the next click.
    window->Controller().AbortOperation();

    // Beside the rows: no menu.
    window->menuShot.clear();
    // A point 3 pixels above the viewport's bottom lies below the only two rows, so no menu is
    // asked for.
    const QPoint below(20, view.viewport()->height() - 3);
    QContextMenuEvent beside(QContextMenuEvent::Mouse, below, view.viewport()->mapToGlobal(below));
    QApplication::sendEvent(view.viewport(), &beside);
    EXPECT_EQ(window->menus.size(), 1u);

    // Selecting the device shows its title and error records.
    view.setCurrentItem(pump);
    auto* title = static_cast<QLabel*>(window->Item(D::kDeviceTitle));
    // The title is the device's name followed by its serial in hex without a prefix.
    EXPECT_EQ(title->text(), "Kiv N109i № 0x1a2b № 1a2b");
    auto* errors = static_cast<QTableWidget*>(window->Item(D::kErrorList));
    ASSERT_EQ(errors->rowCount(), 3);
    EXPECT_EQ(errors->item(0, 0)->text(), "1");
    EXPECT_EQ(errors->item(0, 1)->text(), "101");
    // Rows follow the records' order: row 0 is entry 1 with code 101 and its time formatted as
    // day, month, year and time.
    EXPECT_EQ(errors->item(0, 2)->text(), "14.11.2023 22:14:20");
    EXPECT_EQ(errors->item(2, 3)->text(), "Обрыв канала");
    ExpectTidyLayout(*window);
    EXPECT_TRUE(window->grab().save(dir + "/kivnxxxservicework-errors.png"));
    // The line: no records.
    view.setCurrentItem(line);
    // Selecting the line row clears the error table.
    EXPECT_EQ(errors->rowCount(), 0);
}

}  // namespace
