#include <QApplication>
#include <QTest>
#include "velkor/testing/QtWait.h"

#include <gtest/gtest.h>

#include "QtTestApp.h"

#include "serviceapp/controls/ColumnTreeCtrl.h"

namespace {

using serviceapp_test::App;

class ColumnTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree.resize(600, 300);
        ASSERT_EQ(tree.InsertColumn(0, "     Имя", CColumnTreeCtrl::FormatLeft, 150), 0);
        ASSERT_EQ(tree.InsertColumn(1, "Адрес", CColumnTreeCtrl::FormatRight, 50), 1);
        ASSERT_EQ(tree.InsertColumn(2, "Состояние", CColumnTreeCtrl::FormatCenter, 120), 2);
    }
    void Show() {
        tree.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    }
    // Presses, drags and releases the left button on the header's viewport.
    void Drag(QPoint from, QPoint to) {
        QWidget* vp = tree.GetHeaderCtrl().viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, from);
        QTest::mouseMove(vp, to);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, to);
    }
    void ClickCheckAll() {
        CCheckBoxedHeaderCtrl& header = tree.GetHeaderCtrl();
        QTest::mouseClick(header.viewport(), Qt::LeftButton, {}, header.CheckBoxRect().center());
    }

    QApplication& app_ = App();  // before any widget
    CColumnTreeCtrl tree;
};

TEST_F(ColumnTreeTest, CellsAreTheTabSeparatedFieldsOfARow) {
    QTreeWidgetItem* row = tree.InsertItem("Насос\t5\t");
    EXPECT_EQ(tree.GetItemText(row, 0), "Насос");
    EXPECT_EQ(tree.GetItemText(row, 1), "5");
    EXPECT_EQ(tree.GetItemText(row, 2), "");  // a missing field is an empty cell
    EXPECT_EQ(tree.GetItemText(nullptr, 0), "");
    EXPECT_EQ(tree.GetItemText(row, 7), "");

    tree.SetItemText(row, 2, "12%\tготово");  // a tab would shift the cells after it
    tree.SetItemText(row, 7, "нет такой");
    tree.SetItemText(nullptr, 0, "ничего");
    EXPECT_EQ(tree.GetItemCells(row), "Насос\t5\t12% готово\t");

    // A column inserted in the middle moves the cells after it.
    EXPECT_EQ(tree.InsertColumn(1, "Серийный номер", CColumnTreeCtrl::FormatLeft, 100), 1);
    EXPECT_EQ(tree.GetItemCells(row), "Насос\t\t5\t12% готово\t");
    EXPECT_EQ(tree.ColumnFormat(2), CColumnTreeCtrl::FormatRight);
    EXPECT_EQ(tree.ColumnWidth(2), 50);
    // Beyond the last: appended.
    EXPECT_EQ(tree.InsertColumn(40, "Версия", CColumnTreeCtrl::FormatLeft, 60), 4);
}

TEST_F(ColumnTreeTest, HoldsAtMostSixteenColumns) {
    for (int i = tree.ColumnCount(); i < CColumnTreeCtrl::kMaxColumns; ++i)
        ASSERT_EQ(tree.InsertColumn(i, QString::number(i), 0, 20), i);
    EXPECT_EQ(tree.InsertColumn(16, "17", 0, 20), -1);
    EXPECT_EQ(tree.InsertColumn(0, "17", 0, 20), -1);
    EXPECT_EQ(tree.ColumnCount(), 16);
    QTreeWidgetItem* row = tree.InsertItem(QString("x\t").repeated(20));
    EXPECT_EQ(tree.GetItemCells(row), QString("x\t").repeated(16));
}

TEST_F(ColumnTreeTest, TheCheckAllBoxFollowsTheRowsAndAClickChecksOrUnchecksThemAll) {
    QTreeWidgetItem* master = tree.InsertItem("COM21\t-\t");
    QTreeWidgetItem* a = tree.InsertItem("Насос\t1\t", master);
    QTreeWidgetItem* b = tree.InsertItem("Компрессор\t5\t", master);
    master->setExpanded(true);
    Show();
    const auto checked = [&] {
        int n = 0;
        for (QTreeWidgetItem* i : {master, a, b})
            n += i->checkState(0) == Qt::Checked ? 1 : 0;
        return n;
    };
    EXPECT_EQ(tree.CheckAllState(), Qt::Unchecked);

    // Unchecked -> every row checked.
    ClickCheckAll();
    VELKOR_QT_WAIT_EQ(checked(), 3, kVelkorQtWaitMs);
    EXPECT_EQ(tree.CheckAllState(), Qt::Checked);
    // One row unchecked by hand: partly checked; a click checks all again.
    b->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(tree.CheckAllState(), Qt::PartiallyChecked);
    ClickCheckAll();
    VELKOR_QT_WAIT_EQ(checked(), 3, kVelkorQtWaitMs);
    EXPECT_EQ(tree.CheckAllState(), Qt::Checked);
    // Checked -> every row unchecked.
    ClickCheckAll();
    VELKOR_QT_WAIT_EQ(checked(), 0, kVelkorQtWaitMs);
    EXPECT_EQ(tree.CheckAllState(), Qt::Unchecked);
    // The state is the rows': all checked by hand shows checked; a new
    // unchecked row makes it partial, removing it makes it checked again.
    for (QTreeWidgetItem* i : {master, a, b})
        i->setCheckState(0, Qt::Checked);
    EXPECT_EQ(tree.CheckAllState(), Qt::Checked);
    QTreeWidgetItem* c = tree.InsertItem("Новый\t7\t", master);
    EXPECT_EQ(tree.CheckAllState(), Qt::PartiallyChecked);
    delete c;
    EXPECT_EQ(tree.CheckAllState(), Qt::Checked);
    tree.GetTreeCtrl().clear();
    EXPECT_EQ(tree.CheckAllState(), Qt::Unchecked);
}

TEST_F(ColumnTreeTest, TheFirstColumnIsNotDraggedBelowItsMinimum) {
    Show();
    CCheckBoxedHeaderCtrl& header = tree.GetHeaderCtrl();
    const int y = header.viewport()->height() / 2;
    struct Step {
        int from, to, column, expected;
    };
    for (const Step& s : {Step{150, 60, 0, 150},        // below 100: stays as it was
                          Step{150, 120, 0, 120},       // above: taken
                          Step{120, 99, 0, 120},        // one pixel short: stays
                          Step{120, 100, 0, 100},       // exactly the minimum
                          Step{150, 100 + 5, 1, 5}}) {  // other columns go narrower
        Drag({s.from - 1, y}, {s.to - 1, y});
        EXPECT_EQ(tree.ColumnWidth(s.column), std::max(s.expected, header.minimumSectionSize()))
            << s.from << " -> " << s.to;
    }
}

TEST_F(ColumnTreeTest, HitTestFindsTheColumnUnderAPoint) {
    QTreeWidgetItem* row = tree.InsertItem("Насос\t1\tготов\t");
    Show();
    CCustomTreeChildCtrl& inner = tree.GetTreeCtrl();
    const QRect rowRect = inner.visualItemRect(row);
    const QPoint origin = inner.viewport()->mapTo(&tree, QPoint(0, rowRect.center().y()));
    struct Case {
        int x;
        QTreeWidgetItem* item;
        int column;
    };
    for (const Case& c : {Case{100, row, 0}, Case{150, row, 0},  // a border: the left column
                          Case{151, row, 1}, Case{200, row, 1}, Case{201, row, 2},
                          Case{320, row, 2}, Case{321, nullptr, 0}, Case{500, nullptr, 0}}) {
        const ColumnTreeHitInfo hit = tree.HitTest(origin + QPoint(c.x, 0));
        EXPECT_EQ(hit.item, c.item) << c.x;
        EXPECT_EQ(hit.column, c.column) << c.x;
    }
    // Below the rows and above them in the header: nothing.
    EXPECT_EQ(tree.HitTest(origin + QPoint(100, 200)).item, nullptr);
    EXPECT_EQ(tree.HitTest(QPoint(100, 2)).item, nullptr);
}

TEST_F(ColumnTreeTest, ClicksSelectOnlyOnTheRowsOwnArea) {
    QTreeWidgetItem* first = tree.InsertItem("Насос\t1\t");
    QTreeWidgetItem* second = tree.InsertItem("К\t5\t");
    Show();
    CCustomTreeChildCtrl& inner = tree.GetTreeCtrl();
    const int y2 = inner.visualItemRect(second).center().y();
    inner.setCurrentItem(first);

    // A right click selects nothing.
    QTest::mouseClick(inner.viewport(), Qt::RightButton, {}, QPoint(60, y2));
    EXPECT_EQ(inner.currentItem(), first);
    // Without full-row selection a click in another cell only takes the focus.
    tree.SetFullRowSelect(false);
    QTest::mouseClick(inner.viewport(), Qt::LeftButton, {}, QPoint(250, y2));
    EXPECT_EQ(inner.currentItem(), first);
    // With it, the same click selects the row.
    tree.SetFullRowSelect(true);
    QTest::mouseClick(inner.viewport(), Qt::LeftButton, {}, QPoint(250, y2));
    EXPECT_EQ(inner.currentItem(), second);
}

}  // namespace
