#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include "LanguageScope.h"
#include "QtTestApp.h"

#include "velkor/devicemanager/qt/sensors_dialog.h"
#include "velkor/platform/file_read.h"
#include "velkor/testing/TempDir.h"

namespace {

using devicemanager_test::App;
using devicemanager_test::LanguageScope;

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

TEST(SensorsDialog, EditedCellIsSavedByOk) {
    App();
    LanguageScope lang(str::language::neutral);
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    WriteFile(path, kOne);

    CSensorsDlg dlg(path);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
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
    ASSERT_TRUE(sensors::load(back, path));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->sense, 2.25);
}

TEST(SensorsDialog, PreamplifierListAddDeleteAndCancel) {
    App();
    LanguageScope lang(str::language::neutral);
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    WriteFile(path, kOne);
    const std::string before = velkor::platform::ReadRegularFile(path, 1 << 20).bytes;

    CSensorsDlg dlg(path);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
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
    EXPECT_EQ(velkor::platform::ReadRegularFile(path, 1 << 20).bytes, before);
}

TEST(SensorsDialog, FailedWriteKeepsTheDialogOpenWithTheEdits) {
    App();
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

}  // namespace
