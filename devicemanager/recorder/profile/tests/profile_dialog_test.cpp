// The sensor-profile dialog offscreen over a recorder in memory: its texts
// and row colours in both languages (PNGs), the context menu opened by a
// right click and used by mouse, Save by the keyboard, a refused write
// shown by its message box, and nothing written back that was never read.
#define QTEST_QPA_MOUSE_HANDLING  // mouse input goes through the window, as a user's does
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "fake_exchanges.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/recorder/profile/CSRChoiseProfDlg.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

namespace {

using namespace velkor::recorder;
using devicemanager_test::LanguageScope;
using recorder_test::FakeExchanges;
using velkor::strings::language;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Screenshots go under the directory named by the DM_SCREENSHOT_DIR macro, which is created first
// if missing.
QString ScreenshotPath(const QString& name) {
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name;
}

// Builds a profile with only name, unit, preamplifier and three floats set; the others keep
// SensorProfile's defaults.
SensorProfile Profile(const std::string& name, std::uint16_t preamplifier) {
    SensorProfile p;
    p.name = name;
    p.unit = "Па";
    p.preamplifier = preamplifier;
    p.sensitivity = 0.5f;
    p.gain = 1.0f;
    p.reference = 2e-5f;
    return p;
}

// Each word gets one byte. The values here are under 256, and the block starts zeroed, so the
// word's high byte stays zero.
settings_bytes Settings(int w52, int w54, int w56, int w58) {
    settings_bytes s{};
    s[0] = 0x11;  // a byte the dialog must keep
    const auto put = [&s](std::size_t at, int v) { s[at] = static_cast<std::uint8_t>(v); };
    put(52, w52);
    put(54, w54);
    put(56, w56);
    put(58, w58);
    return s;
}

// Runs `act` on the first widget `find` answers while the test waits in a
// nested loop (a menu's or a message box's), polling on the event loop.
class Watcher {
public:
    // Polls every 10 ms. `act` runs on every tick that `find` answers, so it must close the widget
    // or it runs again on the next tick.
    Watcher(std::function<QWidget*()> find, std::function<void(QWidget*)> act)
        : find_(std::move(find)), act_(std::move(act)) {
        timer_.setInterval(10);
        // The timer belongs to the Watcher, so polling stops when a Watcher local goes out of
        // scope.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (QWidget* w = find_()) {
                ++seen_;
                act_(w);
            }
        });
        timer_.start();
    }
    int Seen() const { return seen_; }

private:
    QTimer timer_;
    std::function<QWidget*()> find_;
    std::function<void(QWidget*)> act_;
    int seen_ = 0;
};

QWidget* OpenMenu() {
    // Answers only while a QMenu is the active popup, so a right click that opens no menu leaves
    // the watcher idle.
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

QWidget* OpenBox() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Answers only a message box already shown; the dialog itself is no QMessageBox, so the cast
    // gives null for it.
    return box != nullptr && box->isVisible() ? box : nullptr;
}

class ProfileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        devicemanager_test::App();
        // Profile row g * 5 + i gets the name mic0 to mic14, so a name tells which row it came
        // from.
        for (int g = 0; g < kProfileGroups; ++g)
            for (int i = 0; i < kProfilesPerGroup; ++i)
                recorder_.profiles[{g, i}] =
                    EncodeProfile(Profile("mic" + std::to_string(g * 5 + i), 0));
        // Row 1 gets preamplifier 1 and a Cyrillic name; the first test expects the list to show
        // this preamplifier as "2".
        recorder_.profiles[{0, 1}] = EncodeProfile(Profile("Микрофон", 1));
        // Group 1, index 3 is profile row 8 (1 * 5 + 3); every test expects that row to stay
        // unread.
        recorder_.profiles.erase({1, 3});  // row 8 cannot be read
        // Words 52, 54, 56 and 58 are 1, 0, 4 and 2. The colour checks expect rows 1 and 5 in
        // light green and row 14 in green.
        recorder_.settings = Settings(1, 0, 4, 2);
        // The dialog offers these two sensors in file order, first the Cyrillic one, then
        // Hydrophone.
        WriteFile(dir_ / "sensors.cfg",
                  "<Sensors><Sensor name=\"Акселерометр\" unit=\"g\"><Sense>0.01</Sense>"
                  "<Amplify>2</Amplify><Preamplifier>2</Preamplifier><Reference>1e-6</Reference>"
                  "<Shift>0.5</Shift><AFCH></AFCH></Sensor>"
                  "<Sensor name=\"Hydrophone\" unit=\"Pa\"><Sense>3</Sense><Amplify>1</Amplify>"
                  "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>0</Shift>"
                  "<AFCH></AFCH></Sensor></Sensors>");
    }
    void TearDown() override { dialog_.reset(); }

    void Open(bool ask_path_control = false) {
        std::function<std::string()> folder;
        // An empty function is passed when ask_path_control is set; the path-control test then
        // expects the sensors to come from the folder named by VELKOR_PATHS_INI.
        if (!ask_path_control)
            folder = [this] { return dir_.Path(); };
        dialog_ = std::make_unique<CSRChoiseProfDlg>(12, 0, recorder_, folder);
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    }

    QTableWidget& List() { return *dialog_->List(); }

    // Scrolls first so that the cell's rectangle lies inside the viewport; a click at an
    // off-screen rectangle would miss the row.
    QPoint CellCentre(int profile_row, int column = 1) {
        QTableWidgetItem* cell = List().item(CSRChoiseProfDlg::ListRow(profile_row), column);
        List().scrollToItem(cell);
        return List().visualItemRect(cell).center();
    }

    void Click(int profile_row, Qt::KeyboardModifiers keys = {}) {
        QTest::mouseClick(List().viewport(), Qt::LeftButton, keys, CellCentre(profile_row));
    }

    // Right-clicks the row and, when the menu opens, clicks its item `text`.
    // Answers whether a menu opened.
    bool RightClickAndChoose(int profile_row, const QString& text, QStringList* items = nullptr) {
        return RightClickAt(CellCentre(profile_row), text, items);
    }

    bool RightClickAt(QPoint at, const QString& text, QStringList* items = nullptr) {
        // Every path through `act` closes the menu: clicking an item ends it, and an unmatched
        // text closes it. So the watcher fires once per menu.
        Watcher menu(OpenMenu, [&](QWidget* w) {
            auto* m = static_cast<QMenu*>(w);
            if (items != nullptr) {
                items->clear();
                for (QAction* a : m->actions())
                    *items << (a->isSeparator() ? QString("-") : a->text());
            }
            for (QAction* a : m->actions())
                if (a->text() == text) {
                    QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(a).center());
                    return;
                }
            m->close();
        });
        // The right click on the viewport opens the menu while the watcher's timer drives the
        // menu's loop.
        QTest::mouseClick(List().viewport(), Qt::RightButton, {}, at);
        // Lets anything queued by the chosen item run before the caller checks its results.
        QApplication::processEvents();
        return menu.Seen() > 0;
    }

    QColor Background(int profile_row) {
        // Column 3 is the one whose background the tests compare.
        return List().item(CSRChoiseProfDlg::ListRow(profile_row), 3)->background().color();
    }

    // The VirtualClock is installed by scoped_ for the test's whole run. The dialog is the last
    // member, so it is destroyed before the recorder and the clock.
    velkor::platform::VirtualClock clock_;
    velkor::platform::ScopedClock scoped_{clock_};
    TempDir dir_;
    FakeExchanges recorder_;
    std::unique_ptr<CSRChoiseProfDlg> dialog_;
};

TEST_F(ProfileDialogTest, TextsRowsAndColoursInBothLanguages) {
    struct Case {
        language lang;
        const char *title, *label, *save, *cancel, *column4, *group2, *placeholder;
        QString png;
    };
    const Case cases[] = {
        {language::neutral, "Argument list", "Sensors profiles list", "Save", "Cancel",
         "Preamplifier", "Recoder", "Sensor 4", "recorder-profiles-en.png"},
        {language::russian, "Список параметров", "Список профилей датчиков", "Сохранить", "Отмена",
         "Предвар. усилитель", "Регистратор", "Датчик 4", "recorder-profiles-ru.png"},
    };
    for (const Case& c : cases) {
        // The language stays set until after dialog_.reset() below, so each dialog is built and
        // destroyed in one language.
        LanguageScope scope(c.lang);
        Open();
        EXPECT_EQ(dialog_->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(dialog_->findChild<QLabel*>()->text(), QString::fromUtf8(c.label));
        EXPECT_EQ(dialog_->SaveButton()->text(), QString::fromUtf8(c.save));
        EXPECT_EQ(dialog_->CancelButton()->text(), QString::fromUtf8(c.cancel));
        EXPECT_TRUE(dialog_->SaveButton()->isDefault());
        // The template's 500 x 280 dialog units of the window's font at least,
        // wider where the columns' captions need it.
        const velkor::qt::dialog_units units(dialog_->font());
        EXPECT_GE(dialog_->width(), units.x(500));
        EXPECT_GE(dialog_->height(), units.y(280));
        EXPECT_EQ(List().columnCount(), 9);
        EXPECT_EQ(List().horizontalHeaderItem(4)->text(), QString::fromUtf8(c.column4));
        // List row 12 holds group 2's caption, spanning all nine columns instead of a profile.
        EXPECT_EQ(List().item(12, 0)->text(), QString::fromUtf8(c.group2));
        EXPECT_EQ(List().columnSpan(12, 0), 9);
        EXPECT_TRUE(List().showGrid());
        EXPECT_EQ(List().selectionMode(), QAbstractItemView::ExtendedSelection);
        // Row 1: preamplifier 1 reads 2; row 8 was not read.
        EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(1), 4)->text(), "2");
        EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(1), 8)->text(),
                  QString::fromUtf8("Микрофон"));
        // The unread row shows "---" in its value columns. Its name column shows the placeholder
        // with the row's index in group plus one: index 3 gives "Sensor 4".
        EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(8), 1)->text(), "---");
        EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(8), 8)->text(),
                  QString::fromUtf8(c.placeholder));
        EXPECT_TRUE(dialog_->StatusLabel()->isVisible());  // says one profile was not read
        EXPECT_TRUE(dialog_->StatusLabel()->text().contains('1'));
        for (int row = 0; row < kProfileRows; ++row) {
            // From Settings(1, 0, 4, 2): group 2 is active and chose index 4, giving row 14 in
            // green. The other chosen rows, 1 (group 0, index 1) and 5 (group 1, index 0), are
            // light green.
            const QColor want = row == 14              ? QColor(30, 255, 30)
                                : row == 1 || row == 5 ? QColor(180, 255, 180)
                                                       : QColor(Qt::white);
            EXPECT_EQ(Background(row), want) << "row " << row;
        }
        EXPECT_TRUE(dialog_->grab().save(ScreenshotPath(c.png)));
        // Destroyed inside the loop, so the next case's Open builds a fresh dialog under the next
        // language.
        dialog_.reset();
    }
}

TEST_F(ProfileDialogTest, TheMenuChoosesProfilesAndFillsFromSensors) {
    Open();
    QStringList items;
    // No row selected (a group header takes no selection), then two: no menu.
    Click(4);
    List().scrollToTop();
    // List row 6 is a group caption; right-clicking it, after row 4 was selected, leaves nothing
    // selected and opens no menu.
    EXPECT_FALSE(RightClickAt(List().visualItemRect(List().item(6, 0)).center(), " Activate type"));
    EXPECT_TRUE(dialog_->SelectedRows().empty());
    Click(2);
    // Ctrl adds row 3 to the selection, so two rows are selected and no menu may open.
    Click(3, Qt::ControlModifier);
    ASSERT_EQ(dialog_->SelectedRows(), (std::vector<int>{2, 3}));
    EXPECT_FALSE(RightClickAndChoose(3, " Enable type"));
    // Without a menu no command ran, so the settings block was not written.
    EXPECT_TRUE(recorder_.settings_writes.empty());

    // One row: the menu lists the two commands and every sensor.
    Click(7);
    // Only row 7 is selected now, so the menu opens; `items` records its entries before " Enable
    // type" is clicked.
    ASSERT_TRUE(RightClickAndChoose(7, " Enable type", &items));
    EXPECT_EQ(items, (QStringList{" Activate type", " Enable type", "-",
                                  QString::fromUtf8("Акселерометр"), "Hydrophone"}));
    ASSERT_EQ(recorder_.settings_writes.size(), 1u);
    // Row 7 is group 1, index 2, so word 54 becomes 2 and the active word 58 becomes 1. Words 52
    // and 56 keep 1 and 4.
    EXPECT_EQ(recorder_.settings_writes[0], Settings(1, 2, 4, 1));
    EXPECT_EQ(Background(7), QColor(30, 255, 30));
    // Group 2 is no longer active, so its chosen row 14 turns from green to light green.
    EXPECT_EQ(Background(14), QColor(180, 255, 180));

    ASSERT_TRUE(RightClickAndChoose(7, " Activate type"));
    ASSERT_EQ(recorder_.settings_writes.size(), 2u);
    // Choosing the already chosen row writes the block again with the same words.
    EXPECT_EQ(recorder_.settings_writes[1], Settings(1, 2, 4, 1));

    Click(12);
    ASSERT_TRUE(RightClickAndChoose(12, " Activate type"));
    // Row 12 is group 2, index 2, so only word 56 changes, from 4 to 2.
    EXPECT_EQ(recorder_.settings_writes.back(),
              Settings(1, 2, 2, 1));  // group 2 chose, 1 stays active

    // Filling the unread row from a sensor sends nothing until Save.
    const auto writes = recorder_.settings_writes.size();
    Click(8);
    ASSERT_TRUE(RightClickAndChoose(8, QString::fromUtf8("Акселерометр")));
    EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(8), 8)->text(),
              QString::fromUtf8("Акселерометр"));
    // Column 3 shows the sensor's Amplify of 2, two decimals wide seven.
    EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(8), 3)->text(), "   2.00");
    EXPECT_EQ(recorder_.settings_writes.size(), writes);
    EXPECT_TRUE(recorder_.profile_writes.empty());
    // Row 8 was the only unread row, so the count the status label showed is now zero.
    EXPECT_FALSE(dialog_->StatusLabel()->isVisible());  // every row is known now
}

// A sensor database caught while another program writes it is said under
// the list, and its sensors are offered once the file is whole.
TEST_F(ProfileDialogTest, ASensorDatabaseCaughtHalfWrittenIsSaidAndOfferedOnceWhole) {
    const std::string path = dir_ / "sensors.cfg";
    const std::string whole = velkor::testing::ReadFile(path);
    // Only the first half of the file is written, so its XML is cut off mid-element.
    WriteFile(path, whole.substr(0, whole.size() / 2));
    Open();
    // The test expects the status text to name the sensor file right after an opening parenthesis.
    const QString named = QString::fromStdString("(" + path);
    EXPECT_TRUE(dialog_->StatusLabel()->isVisible());
    EXPECT_TRUE(dialog_->StatusLabel()->text().contains(named))
        << dialog_->StatusLabel()->text().toStdString();
    QStringList items;
    Click(7);
    ASSERT_TRUE(RightClickAndChoose(7, "", &items));
    // The cut-off file yields no sensors, so the menu ends at the separator.
    EXPECT_EQ(items, (QStringList{" Activate type", " Enable type", "-"}));

    WriteFile(path, whole);  // the writer is done
    // The same dialog now offers both sensors, so the file is read again when a menu opens, not
    // only when the dialog was built.
    ASSERT_TRUE(RightClickAndChoose(7, "Hydrophone", &items));
    EXPECT_EQ(items.size(), 5);
    EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(7), 8)->text(), "Hydrophone");
    EXPECT_FALSE(dialog_->StatusLabel()->text().contains(named));
}

TEST_F(ProfileDialogTest, SensorsComeFromTheConfigurationFolderOfThePathControl) {
    WriteFile(dir_ / "paths.ini", "[Paths]\nDirConfig=" + dir_.Path() + "/\n");
    // The variable is set only while the dialog is built and unset right after Open.
    setenv("VELKOR_PATHS_INI", (dir_ / "paths.ini").c_str(), 1);
    Open(true);
    unsetenv("VELKOR_PATHS_INI");
    QStringList items;
    Click(0);
    ASSERT_TRUE(RightClickAndChoose(0, "Hydrophone", &items));
    EXPECT_EQ(items.size(), 5);
    EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(0), 8)->text(), "Hydrophone");
    // Hydrophone's preamplifier 0 shows as "0".
    EXPECT_EQ(List().item(CSRChoiseProfDlg::ListRow(0), 4)->text(), "0");
}

TEST_F(ProfileDialogTest, TheLayoutFollowsTheWindowSize) {
    Open();
    const QRect list = List().geometry();
    const QRect save = dialog_->SaveButton()->geometry();
    // The list is expected to grow by the full 150 x 80, and the Save button to move by the same
    // amount.
    dialog_->resize(dialog_->width() + 150, dialog_->height() + 80);
    QApplication::processEvents();
    EXPECT_EQ(List().geometry().size(), list.size() + QSize(150, 80));
    EXPECT_EQ(dialog_->SaveButton()->geometry(), save.translated(150, 80));
}

TEST_F(ProfileDialogTest, EnterSavesKnownRowsUnderTheWaitCursor) {
    Open();
    int exchanges = 0, waiting = 0;
    // Counts each exchange and, of those, the ones made while the wait cursor overrides the
    // application cursor. The hook is set after Open, so the reads while opening are not counted.
    recorder_.on_exchange = [&] {
        ++exchanges;
        const QCursor* cursor = QApplication::overrideCursor();
        if (cursor != nullptr && cursor->shape() == Qt::WaitCursor)
            ++waiting;
    };
    List().setFocus();
    // Return on the list saves, because Save is the default button.
    QTest::keyClick(&List(), Qt::Key_Return);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->result(), 0);
    // Fifteen profiles less the unread row 8 gives 14 writes.
    EXPECT_EQ(recorder_.profile_writes.size(), 14u);  // row 8 was never read
    EXPECT_EQ(recorder_.profiles.count({1, 3}), 0u);
    EXPECT_EQ(dialog_->LastSave().skipped, (std::vector<int>{8}));
    ASSERT_EQ(recorder_.settings_writes.size(), 1u);
    // The block is written back with the words it was read with, since no command changed them.
    EXPECT_EQ(recorder_.settings_writes[0], Settings(1, 0, 4, 2));
    // Row 1 shows "2" but goes back with its stored preamplifier 1.
    EXPECT_EQ(DecodeProfile(recorder_.profiles.at({0, 1})).preamplifier, 1);
    // 14 profile writes plus one settings write make 15 exchanges, each under the wait cursor.
    EXPECT_EQ(exchanges, 15);
    EXPECT_EQ(waiting, exchanges);
    // The override cursor is removed again once saving ends.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ProfileDialogTest, ARefusedWriteShowsTheBoxAndTheDialogStaysOpen) {
    // Slots {0, 2} and {2, 0} are profile rows 2 and 10.
    recorder_.refuse_write = {{0, 2}, {2, 0}};
    Open();
    QStringList texts;
    int answer = 0;
    Watcher boxes(OpenBox, [&](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        texts << box->windowTitle() + "|" + box->text();
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
        // Either answer goes on.
        QAbstractButton* b = box->button(answer++ % 2 == 0 ? QMessageBox::Ok : QMessageBox::Cancel);
        QTest::mouseClick(b, Qt::LeftButton);
    });
    QTest::mouseClick(dialog_->SaveButton(), Qt::LeftButton);
    EXPECT_EQ(texts, QStringList(2, "Recording error has occurred|Fatal error !!!"));
    // The fake logs refused writes too, so the 14 attempts include the two refused ones.
    EXPECT_EQ(recorder_.profile_writes.size(), 14u);
    EXPECT_EQ(dialog_->LastSave().failed, (std::vector<int>{2, 10}));
    EXPECT_TRUE(dialog_->isVisible());  // not claimed as saved
    EXPECT_TRUE(dialog_->StatusLabel()->text().contains("did not take 2 profiles"));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // Once the recorder takes them, Save ends the dialog.
    recorder_.refuse_write.clear();
    QTest::mouseClick(dialog_->SaveButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog_->isVisible());
    // The second Save met no refusal, so no third box appeared.
    EXPECT_EQ(boxes.Seen(), 2);
}

TEST_F(ProfileDialogTest, AnUnreadSettingsBlockIsNeverWritten) {
    // With no settings block, ReadSettings fails.
    recorder_.settings.reset();
    Open();
    EXPECT_TRUE(dialog_->StatusLabel()->text().contains("could not be read"));
    Click(7);
    ASSERT_TRUE(RightClickAndChoose(7, " Enable type"));
    // The row's colour follows the local choice even though the block could not be sent.
    EXPECT_EQ(Background(7), QColor(30, 255, 30));  // the choice shows all the same
    QTest::mouseClick(dialog_->SaveButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(recorder_.profile_writes.size(), 14u);
    // The profiles are still written, but the unread block never is.
    EXPECT_TRUE(recorder_.settings_writes.empty());
}

TEST_F(ProfileDialogTest, CancelAndEscapeWriteNothing) {
    struct Case {
        const char* what;
        std::function<void(CSRChoiseProfDlg&)> act;
        int code;
    };
    const Case cases[] = {
        {"cancel", [](CSRChoiseProfDlg& d) { QTest::mouseClick(d.CancelButton(), Qt::LeftButton); },
         0},
        {"escape", [](CSRChoiseProfDlg& d) { QTest::keyClick(d.List(), Qt::Key_Escape); }, 2},
    };
    for (const Case& c : cases) {
        Open();
        dialog_->List()->setFocus();
        c.act(*dialog_);
        EXPECT_FALSE(dialog_->isVisible()) << c.what;
        // The test expects result 0 after Cancel and 2 after Escape.
        EXPECT_EQ(dialog_->result(), c.code) << c.what;
        EXPECT_TRUE(recorder_.profile_writes.empty()) << c.what;
        EXPECT_TRUE(recorder_.settings_writes.empty()) << c.what;
        dialog_.reset();
    }
}

}  // namespace
