#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "LanguageScope.h"
#include "ScreenTestApp.h"

#include "velkor/devicemanager/qt/sensors_dialog.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_read.h"
#include "velkor/testing/TempDir.h"

namespace {

using devicemanager_test::LanguageScope;
using devicemanager_test::ScreenApp;

namespace sensors = velkor::sensors;
namespace str = velkor::strings;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

const char* const kOne =
    "<?xml version=\"1.0\"?>\n<Sensors>"
    "<Sensor name=\"A\" unit=\"g\"><Sense>0.5</Sense><Amplify>1</Amplify>"
    "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>0</Shift><AFCH></AFCH></Sensor>"
    "</Sensors>\n";

void DoubleClickCell(CListSensors& list, int row, int column) {
    const QRect rect = list.visualRect(list.model()->index(row, column));
    // As a real double click: press, release, double click, release.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, rect.center());
}

// The dialog on a database of one sensor (kOne) in a temporary folder, shown,
// in the neutral language.
class SensorsDialogOfOne : public ::testing::Test {
protected:
    void SetUp() override {
        ScreenApp();
        WriteFile(path_, kOne);
        dlg_ = std::make_unique<CSensorsDlg>(path_);
        dlg_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_.get()));
    }

    LanguageScope language_{str::language::neutral};
    TempDir dir_;
    const std::string path_ = dir_ / "sensors.cfg";
    std::unique_ptr<CSensorsDlg> dlg_;
};

TEST_F(SensorsDialogOfOne, EditedCellIsSavedByOk) {
    CSensorsDlg& dlg = *dlg_;
    auto& list = *dlg.List();
    ASSERT_EQ(list.rowCount(), 1);
    EXPECT_FALSE(dlg.DeleteButton()->isEnabled());

    DoubleClickCell(list, 0, 1);
    auto* edit = qobject_cast<QLineEdit*>(list.CellEditor());
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "0.5");
    edit->selectAll();
    QTest::keyClicks(edit, "2.25");

    // OK ends the running edit, then writes.
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    sensors::database back;
    ASSERT_TRUE(sensors::load(back, path_));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->sense, 2.25);
}

TEST_F(SensorsDialogOfOne, ARefusedCellIsSaidUnderTheListAndOkStaysOpen) {
    CSensorsDlg& dlg = *dlg_;
    auto& list = *dlg.List();
    DoubleClickCell(list, 0, 1);
    auto* edit = qobject_cast<QLineEdit*>(list.CellEditor());
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, "0.5x");
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(dlg.ErrorLabel()->isVisibleTo(&dlg));
    EXPECT_EQ(dlg.ErrorLabel()->text(), "Sensitivity, V/unit: a number is needed");
    EXPECT_EQ(list.item(0, 1)->text(), "0.5");  // the cell keeps its value

    // Refused as OK ends the edit: the dialog stays open, nothing is written.
    const std::string before = velkor::testing::ReadFile(path_);
    DoubleClickCell(list, 0, 0);
    edit = qobject_cast<QLineEdit*>(list.CellEditor());
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, QString(65, QChar('n')));
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.ErrorLabel()->text(), "Name: at most 64 characters fit");
    EXPECT_EQ(velkor::testing::ReadFile(path_), before);
    // A second OK saves what the list shows.
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(SensorsDialogOfOne, PreamplifierListAddDeleteAndCancel) {
    CSensorsDlg& dlg = *dlg_;
    auto& list = *dlg.List();

    DoubleClickCell(list, 0, 3);
    auto* combo = qobject_cast<QComboBox*>(list.CellEditor());
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->count(), 3);
    combo->setCurrentIndex(2);
    list.EndEdit();
    EXPECT_EQ(list.item(0, 3)->text(), "ICP");
    EXPECT_EQ(dlg.Model().Records()[0]->preamplifier, 2);

    QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
    ASSERT_EQ(list.rowCount(), 2);
    EXPECT_EQ(list.item(1, 0)->text(), "Unnamed");
    list.selectRow(0);
    EXPECT_TRUE(dlg.DeleteButton()->isEnabled());
    QTest::mouseClick(dlg.DeleteButton(), Qt::LeftButton);
    ASSERT_EQ(list.rowCount(), 1);
    EXPECT_EQ(list.item(0, 0)->text(), "Unnamed");
    EXPECT_FALSE(dlg.DeleteButton()->isEnabled());

    QTest::mouseClick(dlg.CancelButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(velkor::platform::ReadRegularFile(path_, 1 << 20).bytes, kOne);
}

TEST(SensorsDialog, FailedWriteKeepsTheDialogOpenWithTheEdits) {
    ScreenApp();
    for (auto lang : {str::language::neutral, str::language::russian}) {
        LanguageScope scope(lang);
        TempDir dir;
        CSensorsDlg dlg(dir / "gone/sensors.cfg");  // the folder does not exist
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        const bool ru = lang == str::language::russian;
        EXPECT_EQ(dlg.windowTitle(), ru ? "База датчиков" : "Sensors database");
        EXPECT_EQ(dlg.AddButton()->text(), ru ? "+ Добавить" : "+ Add");
        EXPECT_EQ(dlg.DeleteButton()->text(), ru ? "x Удалить" : "x Delete");
        EXPECT_EQ(dlg.CancelButton()->text(), ru ? "Отмена" : "Cancel");
        EXPECT_EQ(dlg.List()->horizontalHeaderItem(7)->text(),
                  ru ? "Файл поправки" : "Amendment file");

        QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.List()->rowCount(), 1);
        EXPECT_TRUE(dlg.ErrorLabel()->isVisibleTo(&dlg));
        EXPECT_TRUE(dlg.ErrorLabel()->text().startsWith(
            ru ? "Не удалось сохранить базу датчиков" : "The sensors database could not be saved"))
            << dlg.ErrorLabel()->text().toStdString();
        dlg.reject();
    }
}

// As the user meets it, in a Russian window: a folder where the lock file
// goes is named as the lock, not as the database (which is left as it was),
// and a database that does not parse is said with the parser's reason in
// Russian too.
TEST(SensorsDialog, WhatKeepsTheDatabaseFromBeingSavedOrReadIsNamedInTheWindowsLanguage) {
    ScreenApp();
    LanguageScope scope(str::language::russian);
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    WriteFile(path, kOne);
    QDir().mkpath(QString::fromStdString(path + ".lock"));
    {
        CSensorsDlg dlg(path);
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.ErrorLabel()->text().toStdString(),
                  "Не удалось сохранить базу датчиков: " + path +
                      ".lock, файл блокировки базы, не открывается: это папка, а не файл: "
                      "удалите или переименуйте её. Ничего не записано");
        dlg.reject();
    }
    EXPECT_EQ(velkor::platform::ReadRegularFile(path, 1 << 20).bytes, kOne);

    // A tag left open where a record was cut.
    WriteFile(path, "<Sensors><Sensor name=\"A\" unit=\"g\"><Sense>1</Sense></Sensors>");
    CSensorsDlg dlg(path);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_NE(dlg.NoteLabel()->text().toStdString().find(
                  path + " не разбирается (закрывающий тег не совпадает с открывающим, байт 53)"),
              std::string::npos)
        << dlg.NoteLabel()->text().toStdString();
    dlg.reject();
}

// OK on a damaged database (a tag left open, unchanged since the dialog
// read it): the dialog stays open with the record the user added, says under
// the list, in the window's language, that the file is left as it is and
// where its copy is kept, and gives the program's log the same text; the file
// is not touched. Once the user has removed the file, OK writes the list.
TEST(SensorsDialog, OkOnADamagedDatabaseLeavesItWithACopyNamedAndTheDialogOpenWithTheEdits) {
    ScreenApp();
    velkor::platform::VirtualClock clock;  // the wait for the file to settle
    velkor::platform::ScopedClock use(clock);
    LanguageScope scope(str::language::russian);
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    const std::string broken = "<Sensors><Sensor name=\"A\" unit=\"g\"><Sense>1</Sense></Sensors>";
    WriteFile(path, broken);
    CSensorsDlg dlg(path);
    std::vector<std::string> logged;
    dlg.SetLog([&](const std::string& text) { logged.push_back(text); });
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    const std::string said =
        "Не удалось сохранить базу датчиков: " + path +
        " не разбирается (закрывающий тег не совпадает с открывающим, байт 53) и перестал "
        "меняться: он повреждён. Он оставлен как есть, а его копия сохранена как " +
        path +
        ".damaged. Ничего не записано: исправьте базу (или удалите её) и нажмите OK ещё раз. До "
        "тех пор список хранит ваши изменения";
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected) << "not ended";
    EXPECT_EQ(dlg.List()->rowCount(), 1);
    EXPECT_TRUE(dlg.ErrorLabel()->isVisibleTo(&dlg));
    EXPECT_EQ(dlg.ErrorLabel()->text().toStdString(), said);
    EXPECT_EQ(logged, std::vector<std::string>{said});
    EXPECT_EQ(velkor::platform::ReadRegularFile(path, 1 << 20).bytes, broken);
    EXPECT_EQ(velkor::platform::ReadRegularFile(path + ".damaged", 1 << 20).bytes, broken);

    std::filesystem::remove(path);
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(logged.size(), 1u);
    sensors::database back;
    ASSERT_TRUE(sensors::load(back, path));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->name, "Безымянный");
}

// A lab's database with a record the list cannot take (a decimal comma), an
// attribute, an element and a comment the program does not know: the dialog
// names the record as it opens; OK untouched leaves the file as it is, OK
// after an edit keeps all of that and the texts of the values left alone.
TEST(SensorsDialog, OkKeepsWhatTheListDoesNotShow) {
    ScreenApp();
    LanguageScope scope(str::language::neutral);
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    const std::string lab =
        "<?xml version=\"1.0\"?>\n<Sensors>\n\t<!-- my lab's sensors -->\n"
        "\t<Sensor name=\"Comma\" unit=\"g\"><Sense>0,5</Sense><Amplify>1</Amplify>"
        "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>0</Shift></Sensor>\n"
        "\t<Sensor name=\"Serial\" unit=\"mV\" serial=\"A-17\"><Sense>2e-05</Sense>"
        "<Amplify>1</Amplify><Preamplifier>0</Preamplifier><Reference>3.3e-07</Reference>"
        "<Shift>0</Shift><Calibrated>2024-01-01</Calibrated></Sensor>\n</Sensors>\n";
    WriteFile(path, lab);
    {
        CSensorsDlg dlg(path);
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        EXPECT_EQ(dlg.List()->rowCount(), 1);
        EXPECT_TRUE(dlg.NoteLabel()->isVisibleTo(&dlg));
        EXPECT_TRUE(dlg.NoteLabel()->text().contains("\"Comma\" (Sensitivity, V/unit: \"0,5\")"))
            << dlg.NoteLabel()->text().toStdString();
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(velkor::testing::ReadFile(path), lab);
    }
    CSensorsDlg dlg(path);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    DoubleClickCell(*dlg.List(), 0, 6);
    auto* edit = qobject_cast<QLineEdit*>(dlg.List()->CellEditor());
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, "0.1");
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    const std::string text = velkor::testing::ReadFile(path);
    for (const char* kept : {"<!-- my lab's sensors -->", "<Sense>0,5</Sense>", "serial=\"A-17\"",
                             "<Calibrated>2024-01-01</Calibrated>", "<Sense>2e-05</Sense>",
                             "<Reference>3.3e-07</Reference>", "<Shift>0.1</Shift>"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
}

// Enter ends a cell's edit and does nothing else: no record is added, and a
// second Enter (the list has the focus again) adds none either.
TEST_F(SensorsDialogOfOne, EnterEndsTheCellEditAndPressesNoButton) {
    CSensorsDlg& dlg = *dlg_;
    auto& list = *dlg.List();

    struct Case {
        const char* what;
        int column;
        const char* typed;
        const char* shown;
    };
    const Case cases[] = {
        {"edit box", 1, "0.75", "0.75"},
        {"unit combo box", 2, "kgf", "kgf"},
        {"name", 0, "B", "B"},
    };
    for (const Case& c : cases) {
        DoubleClickCell(list, 0, c.column);
        QWidget* editor = list.CellEditor();
        ASSERT_NE(editor, nullptr) << c.what;
        QWidget* typing = editor;
        if (auto* combo = qobject_cast<QComboBox*>(editor); combo && combo->lineEdit())
            typing = combo->lineEdit();
        if (auto* line = qobject_cast<QLineEdit*>(typing))
            line->selectAll();
        QTest::keyClicks(typing, c.typed);
        QTest::keyClick(typing, Qt::Key_Return);
        EXPECT_EQ(list.CellEditor(), nullptr) << c.what;
        EXPECT_EQ(list.rowCount(), 1) << c.what;
        EXPECT_EQ(list.item(0, c.column)->text(), c.shown) << c.what;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        EXPECT_EQ(list.rowCount(), 1) << c.what;
        EXPECT_TRUE(dlg.isVisible()) << c.what;
    }
    // The preamplifier list: Enter takes the chosen entry.
    DoubleClickCell(list, 0, 3);
    auto* combo = qobject_cast<QComboBox*>(list.CellEditor());
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(1);
    QTest::keyClick(combo, Qt::Key_Return);
    EXPECT_EQ(list.CellEditor(), nullptr);
    EXPECT_EQ(list.item(0, 3)->text(), "DP");
    EXPECT_EQ(list.rowCount(), 1);
    // A focused button still answers Enter.
    dlg.AddButton()->setFocus();
    QTest::keyClick(dlg.AddButton(), Qt::Key_Return);
    EXPECT_EQ(list.rowCount(), 2);
    dlg.reject();
}

// At the dialog's first size the columns fill the list's width, none needs
// scrolling, every caption shows whole (a long one on two lines), also bold
// as a selected row draws them, and the names show whole, in both languages.
// Made narrower, the header takes the lines its captions then need.
TEST(SensorsDialog, ColumnsFitTheWindowWithCaptionsAndNamesWhole) {
    ScreenApp();
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    WriteFile(path,
              "<Sensors><Sensor name=\"Accelerometer AP2037-100, axis X\" unit=\"g\">"
              "<Sense>0.0123456</Sense><Amplify>1</Amplify><Preamplifier>2</Preamplifier>"
              "<Reference>3e-05</Reference><Shift>0</Shift><AFCH>ap2037.afc</AFCH></Sensor>"
              "<Sensor name=\"Датчик давления ДД-10\" unit=\"кПа\"><Sense>1</Sense><Amplify>10"
              "</Amplify><Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>-0.5</Shift>"
              "<AFCH></AFCH></Sensor></Sensors>");
    for (auto lang : {str::language::neutral, str::language::russian}) {
        SCOPED_TRACE(int(lang));
        LanguageScope scope(lang);
        CSensorsDlg dlg(path);
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        QApplication::processEvents();
        auto& list = *dlg.List();
        QHeaderView& header = *list.horizontalHeader();
        EXPECT_FALSE(list.horizontalScrollBar()->isVisible());
        int sum = 0;
        for (int c = 0; c < list.columnCount(); ++c)
            sum += header.sectionSize(c);
        EXPECT_LE(sum, list.viewport()->width());
        EXPECT_GE(sum, list.viewport()->width() - list.columnCount());  // filled, but for rounding

        list.selectRow(0);
        QApplication::processEvents();
        QFont bold = header.font();
        bold.setBold(true);
        const QFontMetrics metrics(bold);
        const int margin = header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header);
        // Every caption's lines at its column's width fit the header; the
        // most lines a caption needs. Its words fit the column (`wide`).
        const auto captionsNeed = [&](bool wide) {
            int most = 0;
            for (int c = 0; c < list.columnCount(); ++c) {
                const QString caption = list.horizontalHeaderItem(c)->text();
                const int room = header.sectionSize(c) - 2 * margin;
                const QRect needed = metrics.boundingRect(
                    QRect(0, 0, room, 1000), Qt::AlignCenter | Qt::TextWordWrap, caption);
                if (wide) {
                    EXPECT_LE(needed.width(), room) << caption.toStdString();
                }
                EXPECT_LE(needed.height(), header.height() - 2 * margin) << caption.toStdString();
                most = std::max(most, needed.height());
            }
            return most;
        };
        const int first = captionsNeed(true);
        const QFontMetrics cells(list.font());
        for (int r = 0; r < list.rowCount(); ++r)
            for (int c = 0; c < list.columnCount(); ++c)
                EXPECT_LE(cells.horizontalAdvance(list.item(r, c)->text()),
                          header.sectionSize(c) - 2 * margin)
                    << list.item(r, c)->text().toStdString();
        QDir().mkpath(DM_SCREENSHOT_DIR);
        EXPECT_TRUE(dlg.grab().save(QStringLiteral(DM_SCREENSHOT_DIR "/sensors-dialog-%1.png")
                                        .arg(lang == str::language::russian ? "ru" : "en")));
        // Narrower, a caption needs a line more: the header grows with it.
        dlg.resize(dlg.width() * 4 / 5, dlg.height());
        QApplication::processEvents();
        EXPECT_GT(captionsNeed(false), first);
        dlg.reject();
    }
}

}  // namespace
