// The tag window on screen (offscreen platform): clicks in the tree fill the
// list, the refresh shows the leaves' values, closing signals the main
// window; rendered to a PNG in the build tree.
#include "serviceapp/opc/OpcDlgWindow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include "QtTestApp.h"
#include "velkor/testing/TempDir.h"

namespace {

// One line node with two device nodes: the first holds two float tags (type 6) at registers 100
// and 102 of address 5, the second one type 5 tag at address 7.
const char* kTags = R"(<Config>
<node fullName="COM_2c7" name="COM_2c7">
  <node fullName="COM_2c7.Kiv N109i_10" name="Kiv N109i_10" fullParentName="COM_2c7">
    <tag fullName="COM_2c7.Kiv N109i_10.Температура" name="Температура" fullParentName="COM_2c7.Kiv N109i_10" masterType="1000" masterSerial="711" address="5" register="100" type="6" size="2" lifeTime="30"/>
    <tag fullName="COM_2c7.Kiv N109i_10.Давление" name="Давление" fullParentName="COM_2c7.Kiv N109i_10" masterType="1000" masterSerial="711" address="5" register="102" type="6" size="2" lifeTime="30"/>
  </node>
  <node fullName="COM_2c7.Kiv N109i_11" name="Kiv N109i_11" fullParentName="COM_2c7">
    <tag fullName="COM_2c7.Kiv N109i_11.Счётчик" name="Счётчик" fullParentName="COM_2c7.Kiv N109i_11" masterType="1000" masterSerial="711" address="7" register="100" type="5" size="2" lifeTime="30"/>
  </node>
</node>
</Config>)";

TEST(OpcDlgWindow, ShowsTheClickedTagsWithTheirValues) {
    // (void) only marks the application as used; App() is called so that a QApplication exists
    // before any widget is made.
    QApplication& app = serviceapp_test::App();
    (void)app;
    velkor::testing::TempDir dir;
    // Set before the bridge is made, because the bridge registers its server as it is constructed.
    setenv("VELKOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
    velkor::testing::WriteFile(dir / "t.kopc", kTags);
    CModbusWork facade;
    {
        COpcWork bridge(&facade);
        bridge.SetTagFile(dir / "t.kopc");
        bridge.LoadTags();
        // After StopPublishing the bridge runs no passes of its own, so the values written by hand
        // below stay as written.
        bridge.StopPublishing();
        using velkor::opckit::Variant;
        bridge.Host()->WriteValue("COM_2c7.Kiv N109i_10.Температура", Variant::R4(21.5f));
        bridge.Host()->WriteValue("COM_2c7.Kiv N109i_10.Давление", Variant::R4(101.25f));
        // Quality 0 is shown as BAD in the list further on.
        bridge.Host()->SetQuality(0, "COM_2c7.Kiv N109i_11.Счётчик");

        COpcDlgWindow window(&bridge);
        QSignalSpy closed(&window, &COpcDlgWindow::Closed);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(window.windowTitle(), "Работа с OPC-сервером");
        // The tree's top item is the server name, not the line.
        EXPECT_EQ(window.Tree()->topLevelItem(0)->text(0), "Kiv.NxxxOPC");

        // Clicks go to the tree's viewport, in whose coordinates visualItemRect is given, at the
        // centre of the item's row.
        auto click = [&](int item) {
            QTreeWidgetItem* i = window.TreeItem(item);
            ASSERT_NE(i, nullptr);
            const QRect r = window.Tree()->visualItemRect(i);
            QTest::mouseClick(window.Tree()->viewport(), Qt::LeftButton, {}, r.center());
        };
        // Items are numbered in tree order: 0 root, 1 line, 2 first device. Register 100 appears
        // as 0x64 and the float value with six decimals.
        click(2);  // the first device
        ASSERT_EQ(window.List()->rowCount(), 2);
        EXPECT_EQ(window.List()->item(0, 0)->text(), "Температура");
        EXPECT_EQ(window.List()->item(0, 1)->text(), "COM711");
        EXPECT_EQ(window.List()->item(0, 3)->text(), "0x64");
        EXPECT_EQ(window.List()->item(0, 4)->text(), "21.500000");
        EXPECT_EQ(window.List()->item(0, 6)->text(), "GOOD");
        // The root lists all three tags in tree order; the third is the counter whose quality was
        // set to 0.
        click(0);  // the root: every tag
        ASSERT_EQ(window.List()->rowCount(), 3);
        EXPECT_EQ(window.List()->item(2, 6)->text(), "BAD");

        // The two controls share the width when the window grows.
        const int treeWidth = window.Tree()->width();
        window.resize(window.width() + 200, window.height() + 100);
        QApplication::processEvents();
        EXPECT_GT(window.Tree()->width(), treeWidth);
        // The list's right edge reaching within 30 pixels of the window's edge shows that it
        // stretched too.
        EXPECT_GT(window.List()->geometry().right(), window.width() - 30);

        // The folder comes from the build; mkpath creates it if it is missing.
        const QString shots = SERVICEAPP_SCREENSHOT_DIR;
        QDir().mkpath(shots);
        EXPECT_TRUE(window.grab().save(shots + "/opc-tag-window.png"));

        window.close();
        // Closed may already have been emitted during close(), in which case wait() times out; the
        // count covers that case.
        EXPECT_TRUE(closed.wait(5000) || closed.count() == 1);
    }
    unsetenv("VELKOR_RUNTIME_DIR");
}

}  // namespace
