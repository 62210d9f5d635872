// The device tree, the detailed list and the toolbar on real widgets
// (offscreen): registry changes arriving from another thread, dropped and
// cascading removals, the object order, blinking, gray rows, the context menu
// signal, selection signals, the column fitting and the toolbar in both
// languages. Pictures of the two views are kept in the build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/devicemanager/nxxx/shared_block.h"
#include "velkor/devicemanager/views/devices_views.h"
#include "velkor/devicemanager/views/main_toolbar.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/SharedMemory.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

using velkor::factory;
using velkor::object;
using velkor::strings::language;
namespace views = velkor::views;

// Lets the event loop run until `ready` holds; false after a generous limit.
bool Settle(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

int IconOf(const QTreeWidgetItem* item) {
    return item ? item->data(0, views::role_icon).toInt() : -100;
}

bool Gray(const QTreeWidgetItem* item) {
    return item->data(0, Qt::ForegroundRole).isValid();
}

class ViewsWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        devicemanager_test::App();
        setenv("VELKOR_SHM_PREFIX", ("dmvw" + std::to_string(getpid()) + "-").c_str(), 1);
        setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);
    }
    void TearDown() override {
        memory.reset();
        serverLock.Release();
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
        unsetenv("VELKOR_SHM_PREFIX");
        unsetenv("VELKOR_KADC_CONFIG");
    }

    // Channels of one device with their values set (no data server).
    static void AddChannels(factory& f, const std::string& device, const std::vector<int>& indexes,
                            double sense = 0.25) {
        for (int index : indexes) {
            const std::string id =
                device + ";CH" + std::to_string(index) + "|" + std::to_string(index);
            f.add(id, object::kind_std_channel, [&](object* o) {
                // Serial 0 and no KADC device: "cannot be opened", icon 9.
                if (auto* dev = velkor::std::device_of(o))
                    dev->serial = 0;
                if (auto* ch = velkor::std::channel_of(o)) {
                    ch->index = index;
                    ch->init_enabled(index != 1);
                    ch->set_sense(sense * (index + 1));
                    ch->set_unit("В");
                    ch->set_amplify(1);
                    ch->set_reference(index - 1.0);
                    ch->set_shift(0);
                }
                return true;
            });
        }
    }

    // As the crawler does it: on a thread of its own.
    static void OnAnotherThread(const std::function<void()>& work) {
        std::thread t(work);
        t.join();
    }

    void Publish(bool enabled, bool active) {
        std::string error;
        // A live server's block: its lock is held.
        ASSERT_EQ(serverLock.Take(velkor::nxxx::server_lock_name, "test"),
                  velkor::ipc::InstanceLock::Result::kTaken);
        memory = velkor::ipc::SharedMemory::Create(velkor::ipc::SharedMemoryName("MyDataN000"),
                                                   sizeof(velkor::nxxx::shared_block), &error);
        ASSERT_NE(memory, nullptr) << error;
        auto& r = Block().records[0];
        std::strncpy(r.name, "KivN119 стенд", sizeof r.name - 1);
        const std::uint64_t id = 0x119;
        std::memcpy(r.id, &id, sizeof id);
        r.enabled = enabled ? 1 : 0;
        r.active = active ? 1 : 0;
    }
    velkor::nxxx::shared_block& Block() {
        return *static_cast<velkor::nxxx::shared_block*>(memory->Data());
    }

    velkor::ipc::InstanceLock serverLock;
    std::unique_ptr<velkor::ipc::SharedMemory> memory;
};

// Three devices of three channels arrive from another thread; then one device
// goes, and its channel rows go with it. The device rows carry the captions
// of the string table's language.
TEST_F(ViewsWidgetsTest, FollowsTheRegistryFromAnotherThread) {
    struct Case {
        language lang;
        QString sense, icp;
    };
    const Case cases[] = {
        {language::neutral, "Sensitivity, V/unit:", "ICP"},
        {language::russian, "Чувствительность, В/ед.изм.:", "ICP"},
    };
    for (const auto& c : cases) {
        devicemanager_test::LanguageScope scope(c.lang);
        auto f = std::make_shared<factory>();
        CDevicesTree tree(f);
        CDevicesList list(f);
        tree.connect_registry();
        list.connect_registry();
        OnAnotherThread([&] {
            for (const char* d : {"DEV A", "DEV B", "DEV C"})
                AddChannels(*f, d, {0, 1, 2});
        });
        ASSERT_TRUE(Settle([&] { return list.RowCount() == 12 && tree.topLevelItemCount() == 3; }));

        QTreeWidgetItem* b = tree.find_item("DEV B");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->childCount(), 3);
        EXPECT_EQ(b->child(0)->text(0), "CH0");
        const int row = list.find_row("DEV B");
        ASSERT_GE(row, 0);
        EXPECT_EQ(list.RowIndent(row), 1);
        EXPECT_EQ(list.RowText(row, 1), c.sense);
        EXPECT_EQ(list.RowText(row, 4), c.icp);
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(list.RowIndent(row + k), 2);
            EXPECT_EQ(list.row_id(row + k).rfind("DEV B;", 0), 0u) << list.row_id(row + k);
        }
        // A channel row: "%g" values; the disabled channel gray with icon 5.
        const int ch1 = list.find_row("DEV B;CH1|1");
        EXPECT_EQ(list.RowText(ch1, 1), "0.5");
        EXPECT_EQ(list.RowText(ch1, 2), "В");
        EXPECT_EQ(list.RowIcon(ch1), 5);
        EXPECT_TRUE(Gray(list.topLevelItem(ch1)));
        EXPECT_EQ(IconOf(tree.find_item("DEV B;CH0|0")), 3);
        EXPECT_EQ(IconOf(b), 9);  // connection type 10: cannot be opened
        EXPECT_EQ(list.RowIcon(row), 9);
        EXPECT_FALSE(Gray(tree.find_item("DEV B;CH0|0")));

        OnAnotherThread([&] {
            auto lock = f->lock();
            f->find("DEV B")->set_present(false);
            f->purge();
        });
        ASSERT_TRUE(Settle([&] { return list.RowCount() == 8 && tree.topLevelItemCount() == 2; }));
        EXPECT_EQ(list.find_row("DEV B"), -2);
        EXPECT_EQ(list.find_row("DEV B;CH2|2"), -2);
        EXPECT_EQ(tree.find_item("DEV B;CH2|2"), nullptr);
        EXPECT_GE(list.find_row("DEV C;CH2|2"), 0);
    }
}

// A big crawl arrives over many turns of the event loop while the window
// keeps running: every row ends up under its device, in both views.
TEST_F(ViewsWidgetsTest, ABigCrawlArrivesWhole) {
    constexpr int kDevices = 300;
    constexpr int kChannels = 5;
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.connect_registry();
    list.connect_registry();
    std::atomic<bool> done{false};
    std::thread crawler([&] {
        for (int d = 0; d < kDevices; ++d)
            AddChannels(*f, "D" + std::to_string(d), {0, 1, 2, 3, 4});
        done = true;
    });
    const bool shown = Settle([&] {
        return done && list.RowCount() == kDevices * (kChannels + 1) &&
               tree.topLevelItemCount() == kDevices;
    });
    crawler.join();
    ASSERT_TRUE(shown);
    for (int d = 0; d < kDevices; ++d) {
        const std::string dev = "D" + std::to_string(d);
        QTreeWidgetItem* item = tree.find_item(dev);
        ASSERT_NE(item, nullptr) << dev;
        EXPECT_EQ(item->childCount(), kChannels) << dev;
        const int row = list.find_row(dev);
        ASSERT_GE(row, 0) << dev;
        EXPECT_EQ(list.RowIndent(row), 1);
        for (int k = 1; k <= kChannels; ++k)
            EXPECT_EQ(list.row_id(row + k).rfind(dev + ";", 0), 0u) << list.row_id(row + k);
    }
}

// A channel whose device was removed before the channel's record arrives is
// dropped, in both views; removing a device row by hand takes its channels.
TEST_F(ViewsWidgetsTest, RecordsWithoutTheirParentAreDropped) {
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    {
        auto lock = f->lock();
        AddChannels(*f, "GONE", {0});
        object* dev = f->find("GONE");
        object* ch = f->find("GONE;CH0|0");
        tree.on_added(dev);
        list.on_added(dev);
        tree.on_removed(dev);
        list.on_removed(dev);
        tree.on_added(ch);
        list.on_added(ch);
    }
    QCoreApplication::processEvents();
    tree.take_pending();
    list.take_pending();
    EXPECT_EQ(tree.topLevelItemCount(), 0);
    EXPECT_EQ(list.RowCount(), 0);

    const int dev = list.InsertRow(-1, 0, {"D", "a"});
    list.InsertRow(dev, 3, {"c1", "1"});
    list.InsertRow(dev, 3, {"c2", "2"});
    const int next = list.InsertRow(-1, 1, {"E"});
    EXPECT_EQ(list.RowIndent(1), 2);
    EXPECT_EQ(list.RowIndent(next), 1);
    list.DeleteRowWithChildren(dev);
    ASSERT_EQ(list.RowCount(), 1);
    EXPECT_EQ(list.RowText(0, 0), "E");
}

// Channels come in any order; sorting puts them in channel order under their
// device, keeps the devices where they are and the selection on its object.
TEST_F(ViewsWidgetsTest, SortsChannelsUnderTheirDevice) {
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.connect_registry();
    list.connect_registry();
    OnAnotherThread([&] {
        AddChannels(*f, "ZED", {2, 0, 3, 1});
        AddChannels(*f, "ALPHA", {1, 0});
    });
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 8 && tree.topLevelItemCount() == 2; }));
    tree.select_id("ZED;CH3|3");
    list.select_id("ZED;CH3|3");
    tree.sort_all();
    list.sort_all();

    std::vector<std::string> rows;
    for (int r = 0; r < list.RowCount(); ++r)
        rows.push_back(list.row_id(r));
    EXPECT_EQ(rows, (std::vector<std::string>{"ZED", "ZED;CH0|0", "ZED;CH1|1", "ZED;CH2|2",
                                              "ZED;CH3|3", "ALPHA", "ALPHA;CH0|0", "ALPHA;CH1|1"}));
    QTreeWidgetItem* zed = tree.find_item("ZED");
    ASSERT_EQ(tree.topLevelItem(0), zed);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(zed->child(i)->text(0), QString("CH%1").arg(i));
    EXPECT_EQ(tree.selected_id(), "ZED;CH3|3");
    EXPECT_EQ(list.selected_id(), "ZED;CH3|3");
}

// A device's channel may come after other devices' (the data server lists a
// channel switched on later at the end of its table; a crawl adds gaps last):
// in the list it joins its own device's rows, in the same turn as the device
// or later, never the rows of the device above it.
TEST_F(ViewsWidgetsTest, AChannelComingAfterOtherDevicesJoinsItsOwn) {
    auto f = std::make_shared<factory>();
    CDevicesList list(f);
    list.connect_registry();
    const auto rows = [&] {
        list.sort_all();
        std::vector<std::string> out;
        for (int r = 0; r < list.RowCount(); ++r)
            out.push_back(list.row_id(r));
        return out;
    };
    OnAnotherThread([&] {
        AddChannels(*f, "ZED", {0, 2});
        AddChannels(*f, "ALPHA", {0});
        AddChannels(*f, "ZED", {1});
    });
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 6; }));
    EXPECT_EQ(rows(), (std::vector<std::string>{"ZED", "ZED;CH0|0", "ZED;CH1|1", "ZED;CH2|2",
                                                "ALPHA", "ALPHA;CH0|0"}));
    OnAnotherThread([&] { AddChannels(*f, "ZED", {3}); });
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 7; }));
    EXPECT_EQ(rows(), (std::vector<std::string>{"ZED", "ZED;CH0|0", "ZED;CH1|1", "ZED;CH2|2",
                                                "ZED;CH3|3", "ALPHA", "ALPHA;CH0|0"}));
    // A device at the end takes its late channel at the end too.
    OnAnotherThread([&] { AddChannels(*f, "ALPHA", {1}); });
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 8; }));
    EXPECT_EQ(list.RowIndent(list.find_row("ALPHA;CH1|1")), 2);
    EXPECT_EQ(rows().back(), "ALPHA;CH1|1");
}

TEST_F(ViewsWidgetsTest, BlinkFlipsTheIconAndStopRestoresIt) {
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.connect_registry();
    list.connect_registry();
    AddChannels(*f, "DEV", {0});
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 2 && tree.topLevelItemCount() == 1; }));
    QTreeWidgetItem* item = tree.find_item("DEV");

    tree.start_blink("DEV");
    list.set_blink_row(list.find_row("DEV"));
    list.start_blink();
    // The timers run: the phase turns on within the limit.
    ASSERT_TRUE(Settle([&] { return IconOf(item) == 7 && list.RowIcon(0) == 7; }));
    tree.blink_tick();
    list.blink_tick();
    const bool phase = tree.blink_phase();
    EXPECT_EQ(IconOf(item), phase ? 7 : 8);
    tree.blink_tick();
    EXPECT_EQ(IconOf(item), phase ? 8 : 7);
    EXPECT_EQ(list.RowIcon(0), list.blink_phase() ? 7 : 8);

    // A row inserted above it (a sort moves rows the same way) leaves the
    // blink on its device.
    list.insertTopLevelItem(0, new QTreeWidgetItem(QStringList{"ABOVE"}));
    ASSERT_EQ(list.row_id(1), "DEV");
    EXPECT_EQ(list.blink_row(), 1);
    const int shown = list.RowIcon(1);
    list.blink_tick();
    EXPECT_NE(list.RowIcon(1), shown);
    EXPECT_FALSE(list.topLevelItem(0)->data(0, views::role_icon).isValid());

    tree.stop_blink(1);
    list.stop_blink(1);
    EXPECT_EQ(IconOf(item), 1);
    EXPECT_EQ(list.RowIcon(1), 1);
    EXPECT_EQ(list.blink_row(), -1);
    EXPECT_EQ(tree.blink_id(), "");
    tree.blink_tick();  // stopped: nothing blinks
    list.blink_tick();
    EXPECT_EQ(IconOf(item), 1);
    EXPECT_EQ(list.RowIcon(1), 1);
}

// A channel switched off and on again: icon and gray text follow the update.
TEST_F(ViewsWidgetsTest, UpdateRewritesIconStateAndTexts) {
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.connect_registry();
    list.connect_registry();
    AddChannels(*f, "DEV", {0});
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 2 && tree.topLevelItemCount() == 1; }));
    const std::string id = "DEV;CH0|0";
    const auto set = [&](bool enabled, double sense) {
        auto lock = f->lock();
        auto* ch = velkor::std::channel_of(f->find(id));
        ch->init_enabled(enabled);
        ch->set_sense(sense);
    };
    set(false, 7.5);
    tree.update_object(id);
    list.update_object(id);
    EXPECT_EQ(IconOf(tree.find_item(id)), 5);
    EXPECT_TRUE(Gray(tree.find_item(id)));
    const int row = list.find_row(id);
    EXPECT_EQ(list.RowIcon(row), 5);
    EXPECT_TRUE(Gray(list.topLevelItem(row)));
    EXPECT_EQ(list.RowText(row, 1), "7.5");

    set(true, 2);
    tree.update_object(id);
    list.update_object(id);
    EXPECT_EQ(IconOf(tree.find_item(id)), 3);
    EXPECT_FALSE(Gray(tree.find_item(id)));
    EXPECT_EQ(list.RowIcon(row), 3);
    EXPECT_EQ(list.RowText(row, 1), "2");
    tree.update_object("NOT THERE");  // nothing to update, nothing happens
}

// A bus sensor with an active flag: gray and bold while enabled but not
// active; the once-a-second refresh picks the flag up from the shared block.
TEST_F(ViewsWidgetsTest, LiveSensorRowsFollowTheirFlags) {
    Publish(true, false);
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.connect_registry();
    list.connect_registry();
    f->add("N119 STAND", object::kind_nxxx_device, [](object* o) {
        o->nxxx_device()->set_record_index(0);
        return true;
    });
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 1 && tree.topLevelItemCount() == 1; }));
    QTreeWidgetItem* t = tree.find_item("N119 STAND");
    QTreeWidgetItem* l = list.topLevelItem(0);
    EXPECT_EQ(IconOf(t), 2);
    EXPECT_TRUE(Gray(t));
    EXPECT_TRUE(t->font(0).bold());
    EXPECT_TRUE(Gray(l));
    EXPECT_TRUE(l->font(0).bold());

    velkor::nxxx::store_flag(Block().records[0].active, 1);
    // The timer does it within about a second; the tick is also called here
    // for the list so that both ways are seen.
    ASSERT_TRUE(Settle([&] { return !Gray(t); }));
    list.refresh_live();
    EXPECT_FALSE(t->font(0).bold());
    EXPECT_FALSE(Gray(l));
    EXPECT_FALSE(l->font(0).bold());

    velkor::nxxx::store_flag(Block().records[0].enabled, 0);
    tree.refresh_live();
    EXPECT_TRUE(Gray(t));
    EXPECT_FALSE(t->font(0).bold());
}

// Right click, and the keyboard's menu at the cursor: the tree selects the
// item first, the list keeps its selection; the menu handed back is shown.
TEST_F(ViewsWidgetsTest, ContextMenuSignal) {
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.connect_registry();
    list.connect_registry();
    AddChannels(*f, "DEV", {0, 1});
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 3 && tree.topLevelItemCount() == 1; }));
    tree.expandAll();
    tree.resize(300, 200);
    list.resize(500, 200);
    tree.show();
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));

    QMenu menu;
    menu.addAction("Properties");
    int asked = 0;
    std::string selectedWhenAsked;
    QObject::connect(&tree, &CTreeCtrlEx::context_menu, [&](QMenu** m) {
        ++asked;
        selectedWhenAsked = tree.selected_id();
        *m = &menu;
    });
    QObject::connect(&list, &CListCtrlEx::context_menu, [&](QMenu** m) {
        ++asked;
        selectedWhenAsked = list.selected_id();
        *m = nullptr;  // nothing to show
    });

    const auto at = [](QTreeWidget& w, QTreeWidgetItem* item) {
        return w.visualItemRect(item).center();
    };
    {
        const QPoint p = at(tree, tree.find_item("DEV;CH1|1"));
        QContextMenuEvent e(QContextMenuEvent::Mouse, p, tree.viewport()->mapToGlobal(p));
        QApplication::sendEvent(tree.viewport(), &e);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(selectedWhenAsked, "DEV;CH1|1");
        EXPECT_TRUE(Settle([&] { return menu.isVisible(); }));
        menu.hide();
    }
    {
        // Shift+F10: the position comes from the cursor.
        const QPoint p = at(tree, tree.find_item("DEV;CH0|0"));
        QCursor::setPos(tree.viewport()->mapToGlobal(p));
        QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(0, 0), tree.mapToGlobal(QPoint()));
        QApplication::sendEvent(&tree, &e);
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(selectedWhenAsked, "DEV;CH0|0");
        menu.hide();
    }
    {
        // Shift+F10 itself, through the window as the platform delivers keys,
        // the cursor over the device. (The Menu key becomes a context-menu
        // event in the platform plugin, which the offscreen one does not do.)
        const int before = asked;
        const QPoint p = at(tree, tree.find_item("DEV"));
        QCursor::setPos(tree.viewport()->mapToGlobal(p));
        tree.activateWindow();
        tree.setFocus();
        QTest::keyClick(tree.windowHandle(), Qt::Key_F10, Qt::ShiftModifier);
        EXPECT_EQ(asked, before + 1);
        EXPECT_EQ(selectedWhenAsked, "DEV");
        menu.hide();
    }
    {
        list.select_id("DEV");
        const QPoint p = list.visualItemRect(list.topLevelItem(2)).center();
        QContextMenuEvent e(QContextMenuEvent::Mouse, p, list.viewport()->mapToGlobal(p));
        QApplication::sendEvent(list.viewport(), &e);
        EXPECT_EQ(asked, 4);
        EXPECT_EQ(list.selected_id(), "DEV");  // not moved to the clicked row
    }
    {
        // Below the last row: no item, no signal.
        const QPoint p(10, list.viewport()->height() - 2);
        QContextMenuEvent e(QContextMenuEvent::Mouse, p, list.viewport()->mapToGlobal(p));
        QApplication::sendEvent(list.viewport(), &e);
        EXPECT_EQ(asked, 4);
    }
}

// The user's clicks emit selection_changed and activated; select_id (the main
// window keeping both views in step) emits nothing.
TEST_F(ViewsWidgetsTest, SelectionSignals) {
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.connect_registry();
    list.connect_registry();
    AddChannels(*f, "DEV", {0, 1});
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 3 && tree.topLevelItemCount() == 1; }));
    tree.expandAll();
    tree.show();
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    QSignalSpy treeChanged(&tree, &CDevicesTree::selection_changed);
    QSignalSpy listChanged(&list, &CDevicesList::selection_changed);
    QSignalSpy listActivated(&list, &CDevicesList::activated);

    tree.select_id("DEV;CH1|1");
    list.select_id("DEV;CH1|1");
    EXPECT_EQ(tree.selected_id(), "DEV;CH1|1");
    EXPECT_EQ(list.selected_id(), "DEV;CH1|1");
    EXPECT_EQ(treeChanged.count(), 0);
    EXPECT_EQ(listChanged.count(), 0);

    const QPoint p = list.visualItemRect(list.topLevelItem(1)).center();
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, p);
    ASSERT_EQ(listChanged.count(), 1);
    EXPECT_EQ(listChanged.at(0).at(0).toString(), "DEV;CH0|0");
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, p);
    ASSERT_EQ(listActivated.count(), 1);
    EXPECT_EQ(listActivated.at(0).at(0).toString(), "DEV;CH0|0");

    const QPoint q = tree.visualItemRect(tree.find_item("DEV")).center();
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, q);
    ASSERT_EQ(treeChanged.count(), 1);
    EXPECT_EQ(treeChanged.at(0).at(0).toString(), "DEV");
    tree.select_id("");
    EXPECT_EQ(tree.selected_id(), "");
}

// The columns share the list's width in proportion to their widest texts,
// on every resize while auto-fit is on.
TEST_F(ViewsWidgetsTest, ColumnsFitTheWidth) {
    auto f = std::make_shared<factory>();
    CDevicesList list(f);
    list.connect_registry();
    AddChannels(*f, "DEVICE WITH A LONG NAME", {0, 1, 2});
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 4; }));
    EXPECT_EQ(list.columnCount(), 8);
    EXPECT_TRUE(list.isHeaderHidden());
    list.resize(640, 200);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    const auto sum = [&] {
        int s = 0;
        for (int c = 0; c < list.columnCount(); ++c)
            s += list.columnWidth(c);
        return s;
    };
    const int w = list.viewport()->width();
    EXPECT_LE(sum(), w);
    EXPECT_GT(sum(), w - list.columnCount());
    EXPECT_GT(list.columnWidth(0), list.columnWidth(4));  // the names are widest

    list.set_auto_fit(false);
    const int before = sum();
    list.resize(900, 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(sum(), before);
    list.set_auto_fit(true);
    // A drag on a shown header holds the fitting until the button is let go.
    list.setHeaderHidden(false);
    QTest::mousePress(list.header()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(list.auto_fit());
    QTest::mouseRelease(list.header()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(list.auto_fit());
    list.setHeaderHidden(true);
    list.resize(901, 200);
    QCoreApplication::processEvents();
    EXPECT_GT(sum(), before);
}

TEST_F(ViewsWidgetsTest, ToolbarTextsInBothLanguages) {
    struct Case {
        language lang;
        std::vector<std::pair<int, QString>> tips;
    };
    const Case cases[] = {
        {language::neutral,
         {{141, "Save"},
          {142, "Editing the sensors database"},
          {143, "Detailed/short"},
          {32775, "Properties"},
          {145, "Update"},
          {57670, ""}}},
        {language::russian,
         {{141, "Сохранить"},
          {142, "Редактирование базы датчиков"},
          {143, "Подробно/кратко"},
          {32775, "Свойства"},
          {145, "Обновить"},
          {57670, ""}}},
    };
    for (const auto& c : cases) {
        devicemanager_test::LanguageScope scope(c.lang);
        CMainToolBar bar;
        for (const auto& [id, tip] : c.tips) {
            ASSERT_NE(bar.action(id), nullptr) << id;
            EXPECT_EQ(bar.action(id)->toolTip(), tip) << id;
            EXPECT_FALSE(bar.action(id)->icon().isNull()) << id;
        }
        EXPECT_EQ(bar.action(146), nullptr);
        // Buttons and separators in their places.
        const auto items = bar.actions();
        ASSERT_EQ(items.size(), 11);
        for (int i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i]->isSeparator(), i % 2 == 1) << i;
        EXPECT_EQ(items[0], bar.action(141));
        EXPECT_EQ(items[4], bar.action(143));
        EXPECT_TRUE(bar.action(143)->isCheckable());
    }

    CMainToolBar bar;
    QSignalSpy commands(&bar, &CMainToolBar::command);
    bar.action(145)->trigger();
    bar.action(32775)->trigger();
    ASSERT_EQ(commands.count(), 2);
    EXPECT_EQ(commands.at(0).at(0).toInt(), 145);
    EXPECT_EQ(commands.at(1).at(0).toInt(), 32775);
    bar.set_item_visible(0, false);
    bar.set_item_visible(1, false);
    EXPECT_FALSE(bar.actions()[0]->isVisible());
    EXPECT_FALSE(bar.actions()[1]->isVisible());
    EXPECT_TRUE(bar.actions()[2]->isVisible());
}

// The busy bar sits in the rightmost 150 pixels (DPI-scaled), once.
TEST_F(ViewsWidgetsTest, ToolbarProgress) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        CMainToolBar bar(nullptr, [dpi] { return DpiValues{dpi, dpi}; });
        bar.resize(600, 30);
        bar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
        EXPECT_FALSE(bar.progress_shown());
        bar.ShowProgress();
        ASSERT_TRUE(bar.progress_shown());
        QProgressBar* p = bar.findChild<QProgressBar*>("progress");
        ASSERT_EQ(p, bar.progress());
        EXPECT_EQ(p->minimum(), 0);
        EXPECT_EQ(p->maximum(), 0);  // busy, no value
        EXPECT_TRUE(p->isVisible());
        EXPECT_EQ(p->geometry().right(), bar.width() - 1);
        EXPECT_EQ(p->width(), DpiCache::Scale(150, dpi));
        bar.ShowProgress();
        EXPECT_EQ(bar.findChildren<QProgressBar*>().size(), 1);

        bar.resize(800, 30);
        QCoreApplication::processEvents();
        EXPECT_EQ(p->x(), 800 - DpiCache::Scale(150, dpi));
        EXPECT_EQ(p->y(), DpiCache::Scale(2, dpi));

        bar.HideProgress();
        EXPECT_FALSE(bar.progress_shown());
        EXPECT_TRUE(bar.findChildren<QProgressBar*>().isEmpty());
        bar.HideProgress();  // again: nothing to hide
    }
}

// Pictures of both views with a few devices and channels, for anyone to look at.
TEST_F(ViewsWidgetsTest, PicturesOfBothViews) {
    devicemanager_test::LanguageScope scope(language::russian);
    Publish(true, false);
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.connect_registry();
    list.connect_registry();
    OnAnotherThread([&] {
        AddChannels(*f, "E622 #1", {0, 1, 2, 3}, 0.1);
        AddChannels(*f, "E611 #2", {0, 1});
        f->add("KIVN119 СТЕНД 119", object::kind_nxxx_device, [](object* o) {
            o->nxxx_device()->set_record_index(0);
            return true;
        });
        f->add("N104", object::kind_n104, [](object*) { return true; });
    });
    ASSERT_TRUE(Settle([&] { return list.RowCount() == 10 && tree.topLevelItemCount() == 4; }));
    tree.sort_all();
    list.sort_all();
    tree.expandAll();
    tree.resize(320, 280);
    list.resize(760, 280);
    tree.show();
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    tree.select_id("E622 #1;CH2|2");
    list.select_id("E622 #1;CH2|2");
    const QString dir = DM_SCREENSHOT_DIR;
    QDir().mkpath(dir);
    EXPECT_TRUE(tree.grab().save(dir + "/devicemanager-tree.png"));
    EXPECT_TRUE(list.grab().save(dir + "/devicemanager-list.png"));
}

}  // namespace
