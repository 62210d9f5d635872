// The tag window's controller over a recording view and a bridge without a line.
#include "serviceapp/opc/OpcDlg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "buscore/records/DeviceTypeNames.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

namespace {

// Stores in plain containers what the controller asks of the view, so the tests can inspect the
// tree, rows, timers and close signal.
class RecordingView : public IOpcDlgView {
public:
    void SetTitle(const std::string& text) override { title = text; }
    void SetColumns(const std::vector<std::string>& headings, int) override { columns = headings; }
    void ClearTree() override { tree.clear(); }
    void AddTreeItem(int item, int parent, const std::string& text) override {
        tree[item] = {parent, text};
    }
    void ExpandTreeItem(int) override {}
    void ClearRows() override { rows.clear(); }
    // Each row gets seven cells, one per column; inserting in the middle shifts the later rows
    // down.
    void InsertRow(int row, const std::string& first) override {
        rows.insert(rows.begin() + row, std::vector<std::string>(7));
        rows[row][0] = first;
    }
    // at() throws for a row or column outside the grid instead of writing past it.
    void SetCell(int row, int column, const std::string& text) override {
        rows.at(row).at(column) = text;
    }
    // Timers are kept by id with their period; StopTimer erases them, so an empty map means none
    // is running.
    void StartTimer(int id, int ms) override { timers[id] = ms; }
    void StopTimer(int id) override { timers.erase(id); }
    void PostClosedToParent() override { ++closed; }

    // Returns the lowest item id with this text, since the map iterates in id order, or -1 when no
    // item has it.
    int Find(const std::string& text) const {
        for (const auto& [id, item] : tree) {
            if (item.second == text)
                return id;
        }
        return -1;
    }
    std::vector<std::string> Column(int column) const {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(r[column]);
        return out;
    }

    std::string title;
    std::vector<std::string> columns;
    // Item id mapped to its parent id and its text.
    std::map<int, std::pair<int, std::string>> tree;
    std::vector<std::vector<std::string>> rows;
    std::map<int, int> timers;
    int closed = 0;
};

// The second device's tag names a master of type 99 with serial 18, and has type 2 and size 1;
// T2's register is written in hexadecimal.
const char* kTags = R"(<Config>
<node fullName="COM_2c7" name="COM_2c7">
  <node fullName="COM_2c7.N109_10" name="N109_10" fullParentName="COM_2c7">
    <tag fullName="COM_2c7.N109_10.T1" name="T1" fullParentName="COM_2c7.N109_10" masterType="1000" masterSerial="711" address="5" register="100" type="6" size="2" lifeTime="30"/>
    <tag fullName="COM_2c7.N109_10.T2" name="T2" fullParentName="COM_2c7.N109_10" masterType="1000" masterSerial="711" address="5" register="0x102" type="6" size="2" lifeTime="30"/>
  </node>
  <node fullName="COM_2c7.N109_11" name="N109_11" fullParentName="COM_2c7">
    <tag fullName="COM_2c7.N109_11.T1" name="T1" fullParentName="COM_2c7.N109_11" masterType="99" masterSerial="18" address="7" register="100" type="2" size="1" lifeTime="30"/>
  </node>
</node>
</Config>)";

class OpcDlgTest : public ::testing::Test {
protected:
    // OnInitDialog's 800 by 500 is the initial size that OnSizing holds the window to in the last
    // test.
    void SetUp() override {
        velkor::testing::WriteFile(dir / "t.kopc", kTags);
        bridge.SetTagFile(dir / "t.kopc");
        bridge.LoadTags();
        bridge.StopPublishing();
        dlg.OnInitDialog(800, 500);
    }
    // The bridge registers its server as it is made: the runtime folder is
    // the test's before that.
    struct RuntimeDir {
        // Members are built in declaration order, so this runs after dir exists and before the
        // bridge; it is destroyed after the bridge, unsetting the variable last.
        explicit RuntimeDir(const std::string& path) {
            setenv("VELKOR_RUNTIME_DIR", path.c_str(), 1);
        }
        ~RuntimeDir() { unsetenv("VELKOR_RUNTIME_DIR"); }
    };

    velkor::testing::TempDir dir;
    RuntimeDir runtime{dir / "run"};
    // A manual virtual clock does not advance by itself, so the time column shows a fixed value.
    velkor::platform::VirtualClock clock{velkor::platform::VirtualClock::Mode::Manual};
    velkor::platform::ScopedClock scoped{clock};
    CModbusWork facade;
    COpcWork bridge{&facade};
    RecordingView view;
    COpcDlg dlg{view, &bridge};
};

TEST_F(OpcDlgTest, ShowsTheTreeUnderTheServerName) {
    EXPECT_EQ(view.title, "Работа с OPC-сервером");
    EXPECT_EQ(view.columns, (std::vector<std::string>{"Название", "Мастер", "Адрес", "Регистр",
                                                      "Значение", "Время", "Качество"}));
    EXPECT_EQ(view.timers[COpcDlg::kRefreshTimer], 1000);
    // Seven items: root, line, two devices and three tags, numbered 0 root, 1 line, 2 N109_10, 3
    // and 4 its tags, 5 N109_11, 6 its tag.
    ASSERT_EQ(view.tree.size(), 7u);
    EXPECT_EQ(view.tree[0], std::make_pair(-1, std::string("Kiv.NxxxOPC")));
    EXPECT_EQ(view.tree[1], std::make_pair(0, std::string("COM_2c7")));
    EXPECT_EQ(view.tree[2], std::make_pair(1, std::string("N109_10")));
    EXPECT_EQ(dlg.GetItemPath(0), "");
    EXPECT_EQ(dlg.GetItemPath(1), "COM_2c7");
    EXPECT_EQ(dlg.GetItemPath(3), "COM_2c7.N109_10.T1");
}

// A serial port is named as everywhere else, its number in decimal; a
// converter by its model and serial number in hexadecimal.
TEST(OpcDlgMasterText, APortByItsDecimalNumberAConverterByItsSerial) {
    // Type 1000 gives "COM" plus the serial in decimal; any other type gives the model name, " №"
    // and the serial in hexadecimal, so 0x1a gives "1a".
    EXPECT_EQ(COpcDlg::MasterText({1000, 21}), "COM21");
    EXPECT_EQ(COpcDlg::MasterText({8, 0x1a}), DeviceTypeNames::NameOr(8) + " №1a");
}

TEST_F(OpcDlgTest, AClickListsTheTagsBelowTheItem) {
    struct Case {
        int item;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {0, {"T1", "T2", "T1"}},  // the root: every tag in tree order
        {2, {"T1", "T2"}},        // one device
        {4, {"T2"}},              // one tag
        {COpcDlg::kNoItem, {}},   // nothing hit
    };
    for (const Case& c : cases) {
        dlg.OnTreeClick(c.item);
        EXPECT_EQ(view.Column(0), c.names) << c.item;
    }
    // Master type 99 with serial 18 shows as " №12": 18 is 0x12 and the type has no model name.
    // Before any pass, float tags show 0.000000, the type 2 tag 0, and every quality is UNCERTAIN.
    dlg.OnTreeClick(0);
    EXPECT_EQ(view.Column(1), (std::vector<std::string>{"COM711", "COM711", " №12"}))
        << "a type outside the catalogue has no model name";
    EXPECT_EQ(view.Column(2), (std::vector<std::string>{"5", "5", "7"}));
    EXPECT_EQ(view.Column(3), (std::vector<std::string>{"0x64", "0x102", "0x64"}));
    EXPECT_EQ(view.Column(4), (std::vector<std::string>{"0.000000", "0.000000", "0"}));
    EXPECT_EQ(view.Column(6), (std::vector<std::string>(3, "UNCERTAIN")));
}

TEST_F(OpcDlgTest, TheTimerRefreshesValuesAndClosingTellsTheMainWindow) {
    dlg.OnTreeClick(2);
    // The pass marks the tags bad at once, but the list only changes when the refresh timer fires.
    bridge.RunTagPass();  // the line is not there: bad
    EXPECT_EQ(view.Column(6), (std::vector<std::string>(2, "UNCERTAIN")));
    dlg.OnTimer(COpcDlg::kRefreshTimer);
    EXPECT_EQ(view.Column(6), (std::vector<std::string>(2, "BAD")));
    EXPECT_EQ(view.Column(5)[0], "14.11.2023 22:13:20");
    dlg.OnClose();
    EXPECT_EQ(view.closed, 1);
    // OnDestroy stops the refresh timer, which is why the recorded timers are empty.
    dlg.OnDestroy();
    EXPECT_TRUE(view.timers.empty());
}

// Each tree item keeps its record's full name: a click on a name holding a
// dot (served escaped) lists its tag, and a tag the server does not hold
// shows no time and says so.
TEST_F(OpcDlgTest, AClickFindsTheTagByItsKeyNotItsText) {
    // Names escape their dots; the tag "L.N.y" sits under "L.D\.1" although its full name does
    // not, and the server does not hold it.
    velkor::testing::WriteFile(dir / "dots.kopc", R"(<Config>
<node fullName="L" name="L">
  <node fullName="L.D\.1" name="D\.1" fullParentName="L">
    <tag fullName="L.D\.1.Темп\.вход" name="Темп\.вход" fullParentName="L.D\.1" masterType="1000" masterSerial="711" address="5" register="100" type="6" size="2"/>
    <tag fullName="L.N.y" name="y" fullParentName="L.D\.1" masterType="1000" masterSerial="711" address="5" register="102" type="6" size="2"/>
  </node>
</node>
</Config>)");
    bridge.SetTagFile(dir / "dots.kopc");
    bridge.LoadTags();
    bridge.StopPublishing();
    dlg.FillTree();
    // The C++ literal holds a single backslash, matching the escaped name as the tree shows it.
    const int leaf = view.Find("Темп\\.вход");
    ASSERT_GT(leaf, 0);
    EXPECT_EQ(dlg.GetItemPath(leaf), "L.D\\.1.Темп\\.вход");
    dlg.OnTreeClick(leaf);
    EXPECT_EQ(view.Column(0), (std::vector<std::string>{"Темп\\.вход"}));
    EXPECT_EQ(view.Column(6), (std::vector<std::string>{"UNCERTAIN"}));
    dlg.OnTreeClick(view.Find("D\\.1"));
    EXPECT_EQ(view.Column(0), (std::vector<std::string>{"Темп\\.вход", "y"}));
    EXPECT_EQ(view.Column(5)[1], "") << "no 01.01.1601";
    EXPECT_EQ(view.Column(6)[1], "не опубликован");
}

TEST_F(OpcDlgTest, TheWindowKeepsItsInitialSize) {
    // A rect smaller than the initial size is widened back to it: 10 + 800 = 810 and 20 + 500 =
    // 520. A larger rect is left unchanged.
    COpcDlg::Rect r{10, 20, 500, 300};
    dlg.OnSizing(r);
    EXPECT_EQ(r.right, 810);
    EXPECT_EQ(r.bottom, 520);
    r = {10, 20, 1000, 900};
    dlg.OnSizing(r);
    EXPECT_EQ(r.right, 1000);
    EXPECT_EQ(r.bottom, 900);
}

}  // namespace
