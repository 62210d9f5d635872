// What the device views show of the registry, without a toolkit: the list's
// texts by kind in both languages, records by id, the object order, the
// column-width rules and the draw state of channels and bus sensors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LanguageScope.h"
#include "ScriptedServer.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/devicemanager/nxxx/shared_block.h"
#include "velkor/devicemanager/ui/dpi_cache.h"
#include "velkor/devicemanager/views/rows.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/SharedMemory.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

using velkor::factory;
using velkor::object;
using velkor::strings::language;
namespace views = velkor::views;

// Every test gets its own shared-memory names, and KADC opens no device (the
// device rows then have no connection type to ask for).
class ViewsRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the prefix keeps test processes running side by side from sharing
        // segment names.
        setenv("VELKOR_SHM_PREFIX", ("dmviews" + std::to_string(getpid()) + "-").c_str(), 1);
        setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);
    }
    void TearDown() override {
        // The mapping is dropped before its name is unlinked, and the lock is released, so the
        // next test can take the lock and create the block anew.
        memory.reset();
        serverLock.Release();
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
        unsetenv("VELKOR_SHM_PREFIX");
        unsetenv("VELKOR_KADC_CONFIG");
    }

    // A channel with its values set, no data server behind it.
    static object* Channel(factory& f, const std::string& id, int index, bool enabled) {
        // The initializer fills in the channel only when channel_of finds one, and returns true
        // either way. The values give each list column a text the tests check, such as -3 shown as
        // 0 and 1.5e-7 as 1.5e-07.
        return f.add(id, object::kind_std_channel, [&](object* o) {
            if (auto* ch = velkor::std::channel_of(o)) {
                ch->index = index;
                ch->init_enabled(enabled);
                ch->set_sense(0.5);
                ch->set_unit("мВ");
                ch->set_amplify(10);
                ch->set_reference(-3);
                ch->set_shift(1.5e-7);
            }
            return true;
        });
    }

    // The bus-sensor server's block with the records given.
    struct Sensor {
        const char* name;
        bool enabled;
        bool active;
    };
    void Publish(const std::vector<Sensor>& sensors) {
        std::string error;
        // A live server's block: its lock is held.
        ASSERT_EQ(serverLock.Take(velkor::nxxx::server_lock_name, "test"),
                  velkor::ipc::InstanceLock::Result::kTaken);
        // The segment is sized for one shared_block, and the records are written straight into the
        // mapped memory.
        memory = velkor::ipc::SharedMemory::Create(velkor::ipc::SharedMemoryName("MyDataN000"),
                                                   sizeof(velkor::nxxx::shared_block), &error);
        ASSERT_NE(memory, nullptr) << error;
        auto* block = static_cast<velkor::nxxx::shared_block*>(memory->Data());
        // Record i here is what set_record_index(i) refers to in the tests; at most sizeof r.name
        // - 1 bytes are copied, leaving the field's last byte as it was.
        for (std::size_t i = 0; i < sensors.size(); ++i) {
            auto& r = block->records[i];
            std::strncpy(r.name, sensors[i].name, sizeof r.name - 1);
            // The ids 0x100, 0x101 and so on are copied bytewise into r.id, in the host's byte
            // order.
            const std::uint64_t id = 0x100 + i;
            std::memcpy(r.id, &id, sizeof id);
            r.enabled = sensors[i].enabled ? 1 : 0;
            r.active = sensors[i].active ? 1 : 0;
        }
    }

    // Held for the rest of a test once Publish has run, and released in TearDown.
    velkor::ipc::InstanceLock serverLock;
    std::unique_ptr<velkor::ipc::SharedMemory> memory;
};

TEST_F(ViewsRowsTest, ListTextsByKindInBothLanguages) {
    struct Case {
        language lang;
        std::vector<std::string> device;
        std::string no;
    };
    const Case cases[] = {
        {language::neutral,
         {"DEV", "Sensitivity, V/unit:", "Unit:", "Range", "ICP",
          "Gain constant of external amplifier:", "Reference value:", "Offset:"},
         "No"},
        {language::russian,
         {"DEV", "Чувствительность, В/ед.изм.:", "Единица измерения:", "Диапазон", "ICP",
          "КУ внешнего усилителя:", "Опорное значение:", "Смещение:"},
         "Нет"},
    };
    for (const auto& c : cases) {
        // Each case builds its own factory inside its language scope, so no text carries over from
        // one language to the other.
        devicemanager_test::LanguageScope scope(c.lang);
        factory f;
        auto lock = f.lock();
        // Adding the channel DEV;CH A|3 also makes its device, which find("DEV") then returns; the
        // channel is shown as CH A.
        object* ch = Channel(f, "DEV;CH A|3", 3, true);
        object* dev = f.find("DEV");
        ASSERT_NE(dev, nullptr);
        // After its name, the device row holds the captions of the channel columns.
        const auto d = views::list_texts(*dev);
        EXPECT_EQ(std::vector<std::string>(d.begin(), d.end()), c.device);
        // Without a data server the range is 0 and the mode 0; a negative
        // reference is shown as 0.
        const auto t = views::list_texts(*ch);
        // The columns, in order, are name, sensitivity, unit, range, ICP, gain, reference and
        // offset; the gain 10 and the offset 1.5e-07 come from Channel.
        const std::vector<std::string> channel = {"CH A", "0.5", "мВ", "0",
                                                  c.no,   "10",  "0",  "1.5e-07"};
        EXPECT_EQ(std::vector<std::string>(t.begin(), t.end()), channel);
    }
}

// A device whose name another device has shows what tells it apart, in the
// window's language, in the tree and in the list; a name of its own alone.
TEST_F(ViewsRowsTest, DevicesOfOneNameAreShownWithTypeAndSerial) {
    const struct {
        language lang;
        velkor::std::device_identity told;
        const char* shown;
    } cases[] = {
        {language::neutral, {8, 801, -1}, "ANALYSER (type 8, serial 801)"},
        {language::russian, {8, 801, -1}, "ANALYSER (тип 8, серийный номер 801)"},
        {language::neutral, {8, 5, 3}, "ANALYSER (type 8, serial 5, data-server device 3)"},
        {language::russian, {-1, -1, 2}, "ANALYSER (устройство сервера данных 2)"},
    };
    // The identity holds type, serial and data-server device; a field of -1 is left out of the
    // text, so {-1, -1, 2} shows only the device.
    for (const auto& c : cases) {
        devicemanager_test::LanguageScope scope(c.lang);
        factory f;
        auto lock = f.lock();
        object* dev = f.add("ANALYSER (key)", object::kind_std_device, [&](object* o) {
            auto* d = velkor::std::device_of(o);
            d->name = "ANALYSER";
            d->told_apart = c.told;
            return true;
        });
        EXPECT_EQ(views::make_tree_record(*dev).name, c.shown);
        EXPECT_EQ(views::list_texts(*dev)[0], c.shown);
        // Once told_apart is reset, the name is shown alone.
        velkor::std::device_of(dev)->told_apart.reset();
        EXPECT_EQ(views::make_tree_record(*dev).name, "ANALYSER") << "its name";
    }
}

// A placeholder over a data server that answers result codes for the channel
// -1 it would ask about: its row shows no code, only what it has.
TEST_F(ViewsRowsTest, APlaceholderRowShowsNoResultCode) {
    velkor::controls::ScopedControlFactory scripted(velkor::controls::kDataServerControlClass, [] {
        auto s = std::make_unique<velkor::testing::ScriptedServer>();
        // The scripted server answers -4 here, a result code the row must not show.
        s->absent_value = -4.f;
        return s;
    });
    velkor::server server;
    ASSERT_TRUE(server.Create(1000));
    factory f;
    auto lock = f.lock();
    // An id with nothing between ';' and '|' makes the placeholder, index 1 on the created server.
    object* placeholder = f.add("DEV;|1", object::kind_std_channel, [&](object* o) {
        if (auto* ch = velkor::std::channel_of(o)) {
            ch->server = &server;
            ch->index = 1;
        }
        return true;
    });
    ASSERT_NE(placeholder, nullptr);
    const auto t = views::list_texts(*placeholder);
    // Only the range 0 and No for ICP are shown; every other column, the name included, stays
    // empty.
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.end()),
              (std::vector<std::string>{"", "", "", "0", "No", "", "", ""}));
}

TEST_F(ViewsRowsTest, OtherKindsShowOnlyTheirName) {
    factory f;
    auto lock = f.lock();
    object* rec = f.add("N104 RECORDER", object::kind_n104, [](object*) { return true; });
    const auto t = views::list_texts(*rec);
    EXPECT_EQ(t[0], "N104 RECORDER");
    // For a recorder, every column after the first is empty.
    for (int c = 1; c < views::column_count; ++c)
        EXPECT_EQ(t[c], "") << c;
}

// Records name the object and its parent by id: a purge that frees the
// object before the UI thread takes the record leaves the record whole.
TEST_F(ViewsRowsTest, RecordsCarryIdsAndOutliveThePurge) {
    factory f;
    views::tree_record tr;
    views::list_record lr;
    views::tree_record top;
    {
        auto lock = f.lock();
        object* ch = Channel(f, "DEV;CH B|1", 1, false);
        tr = views::make_tree_record(*ch);
        lr = views::make_list_record(*ch);
        top = views::make_tree_record(*f.find("DEV"));
        // With the root no longer present, purge frees every object and leaves the factory empty
        // while the records are still held.
        f.root()->set_present(false);
        f.purge();
        EXPECT_EQ(f.size(), 0u);
    }
    // These are read after the lock is gone and the objects are freed, so the records hold their
    // own ids and texts.
    EXPECT_EQ(tr.id, "DEV;CH B|1");
    EXPECT_EQ(tr.parent_id, "DEV");
    EXPECT_EQ(tr.name, "CH B");
    EXPECT_EQ(tr.icon, 5);  // disabled
    EXPECT_EQ(tr.key.channel_index, 1);
    EXPECT_EQ(lr.id, tr.id);
    EXPECT_EQ(lr.parent_id, "DEV");
    EXPECT_EQ(lr.texts[0], "CH B");
    EXPECT_EQ(lr.icon, 5);
    // A device directly below the root has an empty parent id.
    EXPECT_EQ(top.parent_id, "");  // below the root
}

TEST_F(ViewsRowsTest, ObjectOrder) {
    const auto ch = [](const char* parent, int index) {
        return views::sort_key{object::kind_std_channel, parent, index};
    };
    struct Case {
        views::sort_key a, b;
        int expected;
    };
    // compare gives 1, -1 or 0. Only standard channels of one parent are ordered, by channel
    // index; every other pair (other parents, other kinds, bus-sensor channels) compares as 0.
    const Case cases[] = {
        {ch("D", 2), ch("D", 1), 1},
        {ch("D", 1), ch("D", 2), -1},
        {ch("D", 1), ch("D", 1), 0},
        {ch("D", 2), ch("E", 1), 0},                                       // other parents
        {views::sort_key{object::kind_std_device, "", -1}, ch("", 1), 0},  // other kinds
        {views::sort_key{object::kind_nxxx_channel, "X", 5},
         views::sort_key{object::kind_nxxx_channel, "X", 1}, 0},  // bus-sensor channels
    };
    for (const auto& c : cases)
        EXPECT_EQ(views::compare(c.a, c.b), c.expected) << c.a.channel_index << c.b.channel_index;

    // Over objects: channel indexes, not names.
    factory f;
    auto lock = f.lock();
    // The names and ids would put a first, but its channel index of 7 against 2 puts it after b.
    object* a = Channel(f, "D;A|0", 7, true);
    object* b = Channel(f, "D;B|1", 2, true);
    EXPECT_EQ(views::compare(a, b), 1);
    EXPECT_EQ(views::compare(b, a), -1);
    EXPECT_EQ(views::compare(a, f.find("D")), 0);
}

// Channels sorted under their device; devices keep their order; each row
// moves with its children.
TEST_F(ViewsRowsTest, FlatRowsSortUnderTheirParents) {
    const auto ch = [](const char* parent, int index) {
        return views::sort_key{object::kind_std_channel, parent, index};
    };
    const views::sort_key dev{object::kind_std_device, "", -1};
    // Indent 1 marks a device row and 2 a channel row below it; the result lists the old row
    // numbers in their new order.
    const std::vector<int> indents = {1, 2, 2, 2, 1, 2, 2};
    const std::vector<views::sort_key> keys = {dev, ch("B", 2), ch("B", 0), ch("B", 1),
                                               dev, ch("A", 1), ch("A", 0)};
    // Under the first device, rows 1, 2 and 3 hold channels 2, 0 and 1, so they come back as 2, 3,
    // 1; under the second, rows 5 and 6 hold channels 1 and 0, giving 6, 5; the devices stay at 0
    // and 4.
    EXPECT_EQ(views::sorted_row_order(indents, keys), (std::vector<int>{0, 2, 3, 1, 4, 6, 5}));
    EXPECT_TRUE(views::sorted_row_order({}, {}).empty());
}

TEST_F(ViewsRowsTest, ColumnRules) {
    // 10 pixels a byte.
    const auto measure = [](std::string_view t) { return static_cast<int>(t.size()) * 10; };
    struct Case {
        int dpi;
        std::string text;
        int fitted;
    };
    // At 96 dpi a text gets 16 pixels more (abc goes from 30 to 46), and 24 more at 144 dpi (30 to
    // 54). An empty text fits to 0. 1000 pixels are taken, 1016 with padding, while 1010 are
    // refused at both DPIs.
    const Case cases[] = {
        {96, "", 0},
        {96, "abc", 46},
        {144, "abc", 54},
        {96, std::string(100, 'x'), 1016},  // 1000 px: still taken
        {96, std::string(101, 'x'), 0},     // 1010 px: refused
        {144, std::string(101, 'x'), 0},
    };
    for (const auto& c : cases) {
        DpiCache dpi([&] { return DpiValues{c.dpi, c.dpi}; });
        views::column_fitter fitter(measure, dpi);
        EXPECT_EQ(fitter.FitColumn(2, c.text), c.fitted) << c.dpi << " " << c.text.size();
        // width gives back what FitColumn fitted.
        EXPECT_EQ(fitter.width(2), c.fitted);
    }

    DpiCache dpi([] { return DpiValues{96, 96}; });
    views::column_fitter fitter(measure, dpi);
    // AddColumn returns the new column's index; a single space measures 10, and with 16 more makes
    // 26, while wide gives 40 + 16 = 56.
    EXPECT_EQ(fitter.AddColumn(" "), 0);
    EXPECT_EQ(fitter.width(0), 26);
    EXPECT_EQ(fitter.AddColumn("wide"), 1);
    EXPECT_EQ(fitter.width(1), 56);
    // Remembered only when wider.
    fitter.FitColumn(1, "abcdef");
    // abcdef widens column 1 to 60 + 16 = 76; ab would need only 36, so 76 stays.
    fitter.FitColumn(1, "ab");
    EXPECT_EQ(fitter.width(1), 76);
}

TEST_F(ViewsRowsTest, FillingARowStopsAtTheFirstRefusedText) {
    const auto measure = [](std::string_view t) { return static_cast<int>(t.size()) * 10; };
    DpiCache dpi([] { return DpiValues{96, 96}; });
    const std::string huge(120, 'w');
    struct Case {
        bool has_parent;
        std::vector<std::string> texts;
        std::vector<std::string> shown;
    };
    // FillRow stops at the first text it refuses, whether an empty one or one too wide like the
    // 1200-pixel huge, and returns the texts before it.
    const Case cases[] = {
        {true, {"ch", "1", "", "3"}, {"ch", "1"}},
        {true, {"ch", "1", huge, "3"}, {"ch", "1"}},
        {true, {"ch", "1", "2", "3"}, {"ch", "1", "2", "3"}},
        {false, {"dev", "1", "", huge}, {"dev", "1", "", huge}},  // a heading row is not fitted
    };
    for (const auto& c : cases) {
        views::column_fitter fitter(measure, dpi);
        EXPECT_EQ(fitter.FillRow(c.has_parent, c.texts), c.shown);
        // Column 0 is fitted in every case, the heading row included: the 3 bytes of dev give 30 +
        // 16 = 46.
        EXPECT_EQ(fitter.width(0), static_cast<int>(c.texts[0].size()) * 10 + 16);
        // Accepted texts widen their columns; refused and unfitted ones do not.
        EXPECT_EQ(fitter.width(1), c.has_parent ? 26 : 0);
        // Column 3 reaches 26 only when its 3 was shown in a channel row; a refused text before it
        // leaves the column at 0.
        EXPECT_EQ(fitter.width(3), c.has_parent && c.shown.size() == 4 ? 26 : 0);
    }
}

TEST_F(ViewsRowsTest, ProportionalColumnsTruncate) {
    const auto measure = [](std::string_view t) { return static_cast<int>(t.size()) * 10; };
    DpiCache dpi([] { return DpiValues{96, 96}; });
    views::column_fitter fitter(measure, dpi);
    EXPECT_TRUE(fitter.ProportionalColumns(300).empty());  // no columns yet
    fitter.AddColumn(std::string(8, 'x'));                 // 96
    fitter.AddColumn("");                                  // 16
    fitter.AddColumn("abc");                               // 46
    // The columns sum to 158, so at a width of 158 each keeps its width, and at 316 each doubles.
    EXPECT_EQ(fitter.ProportionalColumns(158), (std::vector<int>{96, 16, 46}));
    EXPECT_EQ(fitter.ProportionalColumns(316), (std::vector<int>{192, 32, 92}));
    // At 300 each share is truncated: 96·300/158 = 182.3 gives 182, 30.4 gives 30 and 87.3 gives
    // 87, 299 in all, one short of the width.
    EXPECT_EQ(fitter.ProportionalColumns(300), (std::vector<int>{182, 30, 87}));
}

TEST_F(ViewsRowsTest, FormatLikePrintfG) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {1e6, "1e+06"},
        {123456789, "1.23457e+08"},
        {1.5e-7, "1.5e-07"},
        {65535, "65535"},
        {100000, "100000"},
    };
    // %g keeps six significant digits and switches to an exponent once the exponent reaches 6 or
    // falls below -4: 100000 prints plainly, 1e6 as 1e+06, and 123456789 rounds to 1.23457e+08.
    for (const auto& [v, text] : cases)
        EXPECT_EQ(views::format_g(v), text) << v;
}

TEST_F(ViewsRowsTest, DrawStateOfChannelsAndBusSensors) {
    // Four records: 0 enabled only, 1 active only, 2 neither and 3 both; their ids run from 0x100
    // to 0x103.
    Publish({{"KivN119 один", true, false},
             {"kivn130 два", false, true},
             {"KivN128 три", false, false},
             {"KivN119 четыре", true, true}});
    factory f;
    auto lock = f.lock();
    // Each bus sensor is bound to the published record at the index given.
    const auto sensor = [&](const std::string& id, int record) {
        object* o = f.add(id, object::kind_nxxx_device, [record](object* x) {
            x->nxxx_device()->set_record_index(record);
            return true;
        });
        return o;
    };
    object* inactive = sensor("N119 A", 0);
    object* disabled = sensor("N130 B", 1);
    object* plain = sensor("N128 C", 2);  // no flags: always enabled and active
    object* fine = sensor("N119 D", 3);
    // This sensor channel reads record 0, the enabled but inactive one, and is drawn like that
    // sensor.
    object* sensorChannel = f.add("N119 A;X|0", object::kind_nxxx_channel, [](object* x) {
        x->nxxx_device()->set_record_index(0);
        return true;
    });
    object* on = Channel(f, "DEV;ON|0", 0, true);
    object* off = Channel(f, "DEV;OFF|1", 1, false);
    object* rec = f.add("REC", object::kind_n104, [](object*) { return true; });

    struct Case {
        const char* what;
        object* obj;
        bool gray, marked, live;
    };
    // Only the enabled but inactive sensor, and the channel reading its record, are marked; the
    // standard channels and the recorder are never live, and neither is the sensor without flags.
    const Case cases[] = {
        {"enabled, not active", inactive, true, true, true},
        {"disabled sensor", disabled, true, false, true},
        {"sensor without flags", plain, false, false, false},
        {"enabled and active", fine, false, false, true},
        {"channel of a sensor", sensorChannel, true, true, true},
        {"enabled channel", on, false, false, false},
        {"disabled channel", off, true, false, false},
        {"recorder", rec, false, false, false},
    };
    for (const auto& c : cases) {
        const auto s = views::draw_state_of(*c.obj);
        EXPECT_EQ(s.gray(), c.gray) << c.what;
        EXPECT_EQ(s.marked(), c.marked) << c.what;
        EXPECT_EQ(s.live, c.live) << c.what;
    }
    // Image index 2 goes with the enabled but inactive sensor, and 1 with the sensor without
    // flags.
    EXPECT_EQ(inactive->image_index(), 2);
    EXPECT_EQ(plain->image_index(), 1);
}

}  // namespace
