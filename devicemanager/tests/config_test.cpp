// Configuration pages from the two areas: pages, groups, texts of every value
// type, edits written back, and areas whose counts and lengths cannot be trusted.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "buscore/config/ImageBuilder.h"
#include "buscore/records/DeviceTypeNames.h"
#include "velkor/devicemanager/nxxx/config.h"
#include "velkor/nxxxserver/NxxxServer.h"
#include "velkor/testing/TimeZone.h"

namespace {

using velkor::nxxx::device_config;
using velkor::nxxx::shared_block;
using B = ImageBuilder;
using param = device_config::page::param;

void Put(std::uint8_t* area, const std::vector<std::uint16_t>& words) {
    for (std::size_t i = 0; i < words.size() * 2 && i < velkor::nxxx::area_bytes; ++i)
        area[i] = static_cast<std::uint8_t>(i % 2 ? words[i / 2] >> 8 : words[i / 2]);
}

struct Block {
    Block() : b(std::make_unique<shared_block>()) { std::memset(b.get(), 0, sizeof *b); }
    void Load(const ConfigurationImage& values, const DescriptorImage& descriptors) {
        Put(b->values, values);
        Put(b->descriptors, descriptors);
        b->header.value_bytes = static_cast<std::int32_t>(values.size() * 2);
        b->header.descriptor_bytes = static_cast<std::int32_t>(descriptors.size() * 2);
    }
    void Load(const ImageBuilder& builder) { Load(builder.Configuration(), builder.Descriptors()); }
    device_config Parse() { return device_config(b.get()); }
    std::unique_ptr<shared_block> b;
};

std::shared_ptr<param> Find(const device_config& c, const std::string& name) {
    for (const auto& p : c.pages)
        for (const auto& q : p->params)
            if (q->name == name)
                return q;
    return nullptr;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto d = velkor::nxxxserver::ScriptedBackend::AllTypesDevice("KivN128", 7);
        block.Load(d.configuration, d.descriptors);
        cfg = block.Parse();
    }
    Block block;
    device_config cfg;
};

TEST_F(ConfigTest, PagesInValueOrderAndThreeGroups) {
    std::vector<std::pair<int, int>> seen;
    for (const auto& p : cfg.pages)
        seen.emplace_back(p->type, p->group);
    EXPECT_EQ(seen,
              (std::vector<std::pair<int, int>>{{396, 0}, {600, 0}, {601, 0}, {208, 2}, {328, 1}}));
    EXPECT_EQ(cfg.pages[1]->name, "Все типы");
    EXPECT_EQ(cfg.pages[1]->description, "Параметры всех типов");
}

TEST_F(ConfigTest, TextsOfEveryValueType) {
    velkor::testing::ScopedTimeZone utc("UTC");
    struct Case {
        const char* name;
        int type;
        std::string text;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"Текст", 1, "Датчик", {}},
        {"int16", 2, "-12", {}},
        {"int32", 3, "-100000", {}},
        {"uint16", 4, "65000", {}},
        {"uint32", 5, "4000000000", {}},
        {"float", 6, "1.5", {}},
        {"float из списка", 7, "2.5", {"0.5", "2.5", "10"}},
        {"int из списка", 8, "9600", {"4800", "9600", "19200"}},
        {"текст из списка", 9, "медленно", {"быстро", "медленно"}},
        {"режим", 10, "вкл", {"выкл", "вкл", "авто"}},
        {"время", 11, "01.01.1970 00:00:00", {}},
        {"слово", 12, "beef", {}},
        {"int64", 13, "-5000000000", {}},
        {"слово64", 14, "123456789abcdef", {}},
        {"адрес", 15, "127.0.0.1", {}},  // 0x7F000001: the first field in the highest byte
        {"MAC", 16, "00-1A-2B-3C-4D-5E", {}},
        {"тип", 17, DeviceTypeNames::NameOr(19), {}},
        {"точка", 18, "1 | 2", {}},
    };
    for (const auto& c : cases) {
        const auto p = Find(cfg, c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->type, c.type) << c.name;
        std::string text;
        std::vector<std::string> items{"old"};
        p->text(text, items);
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(items, c.items) << c.name;
    }
    // Built texts: an index for type 10, the text shown for the others.
    EXPECT_EQ(Find(cfg, "режим")->built_text, "1");
    EXPECT_EQ(Find(cfg, "точка")->built_text, "1 | 2");
    // Read-only parameters keep no built text.
    const auto value = Find(cfg, "Значение");
    ASSERT_NE(value, nullptr);
    EXPECT_FALSE(value->writable);
    EXPECT_EQ(value->built_text, "");
    EXPECT_EQ(value->text(), "3");
}

TEST_F(ConfigTest, TimeAndModelTexts) {
    velkor::testing::ScopedTimeZone moscow("MSK-3");
    const auto time = Find(cfg, "время");
    EXPECT_EQ(time->text(), "01.01.1970 03:00:00");
    ASSERT_TRUE(time->set_text("01.01.1970 04:00:00"));
    std::int32_t seconds = 0;
    std::memcpy(&seconds, time->value, 4);
    EXPECT_EQ(seconds, 3600);

    const auto model = Find(cfg, "тип");
    const std::int32_t last = 63, past = 64;
    std::memcpy(model->value, &last, 4);
    EXPECT_EQ(model->text(), DeviceTypeNames::NameOr(63));
    std::memcpy(model->value, &past, 4);
    EXPECT_EQ(model->text(), "64");
}

TEST_F(ConfigTest, EditedTextsAreWrittenIntoTheValueArea) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;  // the text afterwards
    };
    const Case cases[] = {
        {"Текст", "Имя на все поле!", "Имя на все поле!"},  // 16 of 16: no NUL needed
        {"Текст", "", ""},
        {"int16", "-32768", "-32768"},
        {"int32", "77", "77"},
        {"uint16", "1", "1"},
        {"uint32", "4294967295", "4294967295"},
        {"float", "0.25", "0.25"},
        {"float из списка", "10", "10"},
        {"int из списка", "19200", "19200"},
        {"текст из списка", "быстро", "быстро"},
        {"режим", "2", "авто"},
        {"слово", "ffffffff", "ffffffff"},
        {"int64", "-1", "-1"},
        {"слово64", "ffffffffffffffff", "ffffffffffffffff"},
        {"адрес", "192.168.1.20", "192.168.1.20"},
        {"адрес", " 10.0.0.255 ", "10.0.0.255"},
        {"адрес", "16777343", "1.0.0.127"},  // the 32 bits as a number, as before
        {"точка", "3 | 4", "3 | 4"},
        {"точка", "{-1.5 | 1e-3}", "-1.5 | 0.001"},
        {"точка", "3;4", "3 | 4"},
        {"точка", "3 4", "3 | 4"},
        {"точка", "0.1 | 1.2345678", "0.1 | 1.2345678"},
    };
    for (const auto& c : cases) {
        const auto p = Find(cfg, c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_TRUE(p->set_text(c.text)) << c.name;
        EXPECT_TRUE(p->modified) << c.name;
        EXPECT_EQ(p->text(), c.shown) << c.name;
    }
    // Two floats, measured first; an address as a 32-bit number.
    const auto pair = Find(cfg, "точка");
    ASSERT_TRUE(pair->set_text("0.5 | 7"));
    float f[2] = {};
    std::memcpy(f, pair->value, 8);
    EXPECT_EQ(f[0], 0.5F);
    EXPECT_EQ(f[1], 7.0F);
    const auto address = Find(cfg, "адрес");
    ASSERT_TRUE(address->set_text("192.168.1.20"));
    EXPECT_EQ(std::vector(address->value, address->value + 4),
              (std::vector<std::uint8_t>{20, 1, 168, 192}));
}

TEST_F(ConfigTest, TextsThatDoNotParseWriteNothing) {
    const char* const cases[][2] = {
        {"слово", "zz"},
        {"int16", "40000"},
        {"uint16", "-1"},
        {"int32", "12x"},
        {"float", ""},
        {"время", "32.13.1970 00:00:00"},
        {"MAC", "00-00-00-00-00-00"},  // MAC and model are never written
        {"тип", "5"},
    };
    for (const auto& c : cases) {
        const auto p = Find(cfg, c[0]);
        ASSERT_NE(p, nullptr) << c[0];
        const std::string before = p->text();
        EXPECT_FALSE(p->set_text(c[1])) << c[0];
        EXPECT_EQ(p->text(), before) << c[0];
        EXPECT_TRUE(p->modified) << c[0];  // the text differs all the same
        EXPECT_EQ(p->refused, param::refusal::unreadable) << c[0];
        EXPECT_EQ(p->refused_text, c[1]) << c[0];
    }
}

// A value a user types reaches the sensor only when its own descriptor allows
// it: a list parameter takes one of its items and nothing else.
TEST_F(ConfigTest, AListParameterTakesOnlyOneOfItsItems) {
    using R = param::refusal;
    struct Case {
        const char* name;
        const char* text;
        R refused;          // none: taken
        const char* shown;  // the text afterwards
    };
    const Case cases[] = {
        {"float из списка", "10", R::none, "10"},
        {"float из списка", " 0.5 ", R::none, "0.5"},
        {"float из списка", "3", R::off_list, "2.5"},
        {"float из списка", "0", R::off_list, "2.5"},
        {"float из списка", "2,5", R::unreadable, "2.5"},
        {"int из списка", "19200", R::none, "19200"},
        {"int из списка", "1234", R::off_list, "9600"},
        {"int из списка", "0", R::off_list, "9600"},
        {"int из списка", "-9600", R::off_list, "9600"},
        {"int из списка", "fast", R::unreadable, "9600"},
        {"текст из списка", "быстро", R::none, "быстро"},
        {"текст из списка", "Foo", R::off_list, "медленно"},
        {"текст из списка", "быстро ", R::off_list, "медленно"},
        {"текст из списка", "", R::off_list, "медленно"},
        {"режим", "0", R::none, "выкл"},
        {"режим", "2", R::none, "авто"},
        {"режим", "3", R::off_list, "вкл"},
        {"режим", "7", R::off_list, "вкл"},
        {"режим", "-1", R::off_list, "вкл"},
        {"режим", "авто", R::unreadable, "вкл"},  // the model takes the index
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        SetUp();  // the loaded values again
        const auto p = Find(cfg, c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->set_text(c.text), c.refused == R::none);
        EXPECT_EQ(p->text(), c.shown);
        EXPECT_EQ(p->refused, c.refused);
        EXPECT_EQ(p->refused_text, c.refused == R::none ? "" : c.text);
    }
    // A text it takes, or a revert, ends the refusal; a text equal to the
    // loaded one is no edit, so nothing is refused.
    const auto baud = Find(cfg, "int из списка");
    ASSERT_FALSE(baud->set_text("1234"));
    ASSERT_TRUE(baud->set_text("4800"));
    EXPECT_EQ(baud->refused, R::none);
    ASSERT_FALSE(baud->set_text("1234"));
    EXPECT_TRUE(baud->revert());
    EXPECT_EQ(baud->refused, R::none);
    EXPECT_EQ(baud->text(), "9600");
    const auto mac = Find(cfg, "MAC");
    EXPECT_TRUE(mac->set_text(mac->built_text)) << "the bytes read, put back";
    EXPECT_FALSE(mac->modified);
    EXPECT_EQ(mac->refused, R::none);
}

// The limits are the sensor's own: items its descriptor lists, an item whose
// shown text drops digits, and a value the sensor already holds off its list.
TEST(ConfigListTest, ItemsComeFromTheSensorsOwnDescriptor) {
    ImageBuilder b;
    b.Structure(700, "RS-485", "Интерфейс")
        .Param(ParamType::FloatList, 1, true, "Частота", B::Bytes(3.0f),
               B::List::Floats({1.2345678f, 3.0f}))
        .Param(ParamType::Int32List, 1, true, "Скорость, бод", B::Bytes(std::int32_t(1234)),
               B::List::Integers({300, 600}))
        .Param(ParamType::NameIndex, 1, true, "Чётность", B::Bytes(std::uint32_t(0)),
               B::List::Names({"Нет"}));
    Block block;
    block.Load(b);
    const device_config cfg = block.Parse();

    // Chosen as the list shows it, the item's own value is written; a text
    // that drops digits is no item.
    const auto rate = Find(cfg, "Частота");
    ASSERT_EQ(rate->items(), (std::vector<std::string>{"1.2345678", "3"}));
    ASSERT_TRUE(rate->set_text("1.2345678"));
    float written = 0;
    std::memcpy(&written, rate->value, 4);
    EXPECT_EQ(written, 1.2345678f);
    EXPECT_FALSE(rate->set_text("1.23457"));
    EXPECT_FALSE(rate->set_text("1.2345"));

    // This sensor's list, not a table of usual rates: 9600 is not on it.
    const auto baud = Find(cfg, "Скорость, бод");
    EXPECT_EQ(baud->text(), "1234");
    EXPECT_FALSE(baud->set_text("9600"));
    // The value it holds is no item either, but it is its own: typed back,
    // it is what the sensor holds again, and no change.
    ASSERT_TRUE(baud->set_text("600"));
    EXPECT_TRUE(baud->set_text("1234"));
    EXPECT_FALSE(baud->modified);
    EXPECT_EQ(baud->text(), "1234");
    ASSERT_TRUE(baud->set_text("600"));
    // Leaving the page puts back what the sensor holds, item or not.
    EXPECT_TRUE(baud->revert());
    EXPECT_EQ(baud->text(), "1234");

    const auto parity = Find(cfg, "Чётность");
    EXPECT_TRUE(parity->set_text("0"));
    EXPECT_FALSE(parity->set_text("1"));
}

TEST_F(ConfigTest, RevertWritesTheBuiltTextBack) {
    const auto p = Find(cfg, "int32");
    EXPECT_FALSE(p->revert());  // not modified: nothing written
    ASSERT_TRUE(p->set_text("5"));
    EXPECT_TRUE(p->revert());
    EXPECT_FALSE(p->modified);
    EXPECT_EQ(p->text(), "-100000");
    const auto ro = Find(cfg, "Значение");
    EXPECT_FALSE(ro->set_text("9"));
    EXPECT_FALSE(ro->modified);
    EXPECT_EQ(ro->text(), "3");
}

// A value reaches the sensor whole, in a form its field holds, or nothing is
// written: no text cut, no number wrapped or rounded into another, no NaN or
// infinity, no bus address the line cannot reach.
TEST_F(ConfigTest, ValuesTheirFieldsCannotHoldAreRefused) {
    using R = param::refusal;
    struct Case {
        const char* name;
        std::string text;
        R refused;
    };
    const Case cases[] = {
        {"Текст", std::string(17, 'a'), R::too_long},
        {"Текст",
         [] {
             std::string t;
             for (int i = 0; i < 17; ++i)
                 t += "Я";
             return t;
         }(),
         R::too_long},
        {"Текст",
         [] {
             std::string t;
             for (int i = 0; i < 40; ++i)
                 t += "Я";
             return t;
         }(),
         R::too_long},
        {"Текст", "中文", R::unreadable},  // no byte for it in the field's code page
        {"Название канала", std::string(33, 'k'), R::too_long},
        {"текст из списка", std::string(17, 'a'), R::off_list},
        {"float", "nan", R::unreadable},
        {"float", "inf", R::unreadable},
        {"float", "-inf", R::unreadable},
        {"float", "infinity", R::unreadable},
        {"float", "1e40", R::unreadable},
        {"Коэффициент", "nan", R::unreadable},
        {"точка", "5", R::unreadable},
        {"точка", "nan | 1", R::unreadable},
        {"точка", "1 | inf", R::unreadable},
        {"точка", "1 2 3", R::unreadable},
        {"точка", "1 | 1e40", R::unreadable},
        {"точка", "", R::unreadable},
        {"адрес", "1.2.3", R::unreadable},
        {"адрес", "256.0.0.1", R::unreadable},
        {"адрес", "1.2.3.4.5", R::unreadable},
        {"адрес", "-1.2.3.4", R::unreadable},
        {"адрес", "1..2.3", R::unreadable},
        {"адрес", "4294967296", R::unreadable},
        {"время", "31.02.2024 00:00:00", R::unreadable},
        {"время", "15.06.2024 10:00:60", R::unreadable},
        {"время", "15.06.2024 10:60:00", R::unreadable},
        {"время", "15.06.2024 24:00:00", R::unreadable},
        {"время", "+15.06.2024 10:00:00", R::unreadable},
        {"время", "15.06.2024 10:00:00x", R::unreadable},
        {"время", "15.06.2024  10:00:00", R::unreadable},
        {"время", "15.06.24 10:00:00", R::unreadable},
        {"время", "15.06.2024 10:00:000", R::unreadable},
        {"время", "99999999999.06.2024 10:00:00", R::unreadable},
        {"int16", "-32769", R::unreadable},
        {"uint16", "65536", R::unreadable},
        {"uint32", "4294967296", R::unreadable},
        {"int64", "9223372036854775808", R::unreadable},
        {"слово", "100000000", R::unreadable},
        {"Адрес на шине", "300", R::off_bus},
        {"Адрес на шине", "0", R::off_bus},
        {"Адрес на шине", "64", R::off_bus},
        {"Адрес на шине", "4294967295", R::off_bus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        SetUp();
        const auto p = Find(cfg, c.name);
        ASSERT_NE(p, nullptr);
        const std::vector<std::uint8_t> before(p->value, p->value + p->value_bytes);
        EXPECT_FALSE(p->set_text(c.text));
        EXPECT_EQ(p->refused, c.refused);
        EXPECT_EQ(p->refused_text, c.text);
        EXPECT_EQ(std::vector(p->value, p->value + p->value_bytes), before);
    }
    // Texts that fill their fields, and the addresses the line reaches.
    const Case taken[] = {
        {"Название канала", std::string(32, 'k'), R::none},
        {"Название канала",
         [] {
             std::string t;
             for (int i = 0; i < 32; ++i)
                 t += "ж";
             return t;
         }(),
         R::none},
        {"Адрес на шине", "30", R::none},
        {"Адрес на шине", "63", R::none},
        {"float", "-0", R::none},
        {"время", "15.06.2024 10:00:59", R::none},
        {"время", "29.02.2024 23:59:59", R::none},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        SetUp();
        const auto p = Find(cfg, c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->set_text(c.text));
        EXPECT_EQ(p->text(), c.text);
    }
}

// A value the user did not change goes back exactly as it was read, whatever
// digits its text leaves out: typed back as shown, or reverted.
TEST(ConfigUntouchedTest, AValueTypedBackOrRevertedIsTheOneRead) {
    std::vector<std::uint8_t> text = B::Text("ab", 8);
    text[5] = 'z';  // bytes past the NUL are the sensor's too
    ImageBuilder b;
    b.Structure(700, "A", "")
        .Param(ParamType::Float, 1, true, "f", B::Bytes(0.1234567f))
        .Param(ParamType::FloatPair, 1, true, "p", B::Bytes(0.1f, 1e-7f))
        .Param(ParamType::Text, 8, true, "t", text)
        .Param(ParamType::Time, 1, true, "u", B::Bytes(std::int32_t(1'700'000'000)));
    Block block;
    block.Load(b);
    const device_config cfg = block.Parse();
    ASSERT_EQ(cfg.pages.size(), 1u);
    for (const auto& p : cfg.pages[0]->params) {
        SCOPED_TRACE(p->name + " shown as " + p->built_text);
        const std::vector<std::uint8_t> read(p->value, p->value + p->value_bytes);
        const std::string shown = p->text();
        ASSERT_TRUE(p->set_text(p->name == "p"   ? "1 | 2"
                                : p->name == "u" ? "01.01.2000 00:00:00"
                                                 : "9"));
        ASSERT_NE(std::vector(p->value, p->value + p->value_bytes), read);
        EXPECT_TRUE(p->set_text(shown));
        EXPECT_FALSE(p->modified);
        EXPECT_EQ(std::vector(p->value, p->value + p->value_bytes), read);
        ASSERT_TRUE(p->set_text(p->name == "p"   ? "1 | 2"
                                : p->name == "u" ? "01.01.2000 00:00:00"
                                                 : "9"));
        EXPECT_TRUE(p->revert());
        EXPECT_EQ(std::vector(p->value, p->value + p->value_bytes), read);
    }
    EXPECT_EQ(Find(cfg, "f")->text(), "0.1234567");
}

// A float shows every digit it needs and no more: its text reads back as the
// very same float, and two values or list items never show alike.
TEST(ConfigFloatTest, AFloatsTextReadsBackAsTheSameFloat) {
    const float values[] = {0.1234567f,   0.1234568f,  0.1f,  1e-45f,     3.4028235e38f,
                            100000000.0f, 16777216.0f, -2.5f, 1.0f / 3.0f};
    for (const float v : values) {
        ImageBuilder b;
        b.Structure(700, "A", "")
            .Param(ParamType::Float, 1, true, "f", B::Bytes(v))
            .Param(ParamType::FloatList, 1, true, "l", B::Bytes(v),
                   B::List::Floats({v, std::nextafter(v, 0.0f)}));
        Block block;
        block.Load(b);
        const device_config cfg = block.Parse();
        for (const char* name : {"f", "l"}) {
            const auto p = Find(cfg, name);
            ASSERT_NE(p, nullptr);
            const std::string shown = p->text();
            SCOPED_TRACE(std::string(name) + " shown as " + shown);
            float back = 0;
            const auto r = std::from_chars(shown.data(), shown.data() + shown.size(), back);
            ASSERT_EQ(r.ptr, shown.data() + shown.size());
            EXPECT_EQ(std::memcmp(&back, &v, 4), 0);
            EXPECT_LE(shown.size(), 15u);
        }
        const auto items = Find(cfg, "l")->items();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_NE(items[0], items[1]);
    }
    ImageBuilder b;
    b.Structure(700, "A", "")
        .Param(ParamType::Float, 1, true, "f", B::Bytes(0.1234567f))
        .Param(ParamType::Float, 1, true, "g", B::Bytes(0.1234568f));
    Block block;
    block.Load(b);
    const device_config cfg = block.Parse();
    EXPECT_EQ(Find(cfg, "f")->text(), "0.1234567");
    EXPECT_EQ(Find(cfg, "g")->text(), "0.1234568");
}

// An item is compared whole: one that fills its field is chosen, and a text
// cut to the field's width is no item.
TEST(ConfigListTest, TextItemsAreComparedWhole) {
    ImageBuilder b;
    b.Structure(700, "A", "")
        .Param(ParamType::TextList, 1, true, "один", B::Text("", 1), B::List::Names({"", "a"}))
        .Param(ParamType::TextList, 16, true, "полный", B::Text("коротко", 16),
               B::List::Names({"коротко", "Шестнадцать букв"}));
    Block block;
    block.Load(b);
    const device_config cfg = block.Parse();
    const auto one = Find(cfg, "один");
    ASSERT_NE(one, nullptr);
    EXPECT_FALSE(one->set_text("9999"));
    EXPECT_EQ(one->refused, param::refusal::off_list);
    EXPECT_EQ(one->value[0], 0);
    ASSERT_TRUE(one->set_text("a"));
    EXPECT_EQ(one->value[0], 'a');
    EXPECT_EQ(one->text(), "a");
    ASSERT_TRUE(one->set_text(""));
    EXPECT_EQ(one->value[0], 0);

    const auto full = Find(cfg, "полный");
    ASSERT_NE(full, nullptr);
    ASSERT_TRUE(full->set_text("Шестнадцать букв"));
    EXPECT_EQ(full->text(), "Шестнадцать букв");
    EXPECT_FALSE(full->set_text("Шестнадцать буквы"));
}

// A parameter of several values: the client judges the element it writes as
// the server judges the whole change, each element that changes; one the
// sensor already holds off its list is its own.
TEST(ConfigListTest, ClientAndServerJudgeAChangeAlike) {
    const auto image = [](std::int32_t first, std::int32_t second) {
        ImageBuilder b;
        auto bytes = B::Bytes(first);
        const auto more = B::Bytes(second);
        bytes.insert(bytes.end(), more.begin(), more.end());
        b.Structure(700, "A", "")
            .Param(ParamType::Int32List, 2, true, "пара", bytes, B::List::Integers({9600, 19200}));
        return b;
    };
    const ImageBuilder held = image(9600, 1234);
    const auto words = [](const std::uint8_t* bytes, std::size_t n) {
        ConfigurationImage out(n / 2);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        return out;
    };
    const struct {
        const char* text;
        bool taken;
    } cases[] = {{"19200", true}, {"9600", true}, {"4800", false}, {"1234", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Block block;
        block.Load(held);
        const device_config cfg = block.Parse();
        const auto p = Find(cfg, "пара");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->set_text(c.text), c.taken);
        // What the client would send had it written the element anyway.
        std::int32_t v = std::stoi(c.text);
        std::memcpy(p->value, &v, 4);
        const std::size_t n = held.Configuration().size() * 2;
        const std::string refused = velkor::nxxxserver::RefusedChange(
            held.Configuration(), words(block.b->values, n), held.Descriptors());
        EXPECT_EQ(refused.empty(), c.taken) << refused;
    }
    // The server judges a change of the second element too.
    EXPECT_FALSE(velkor::nxxxserver::RefusedChange(
                     held.Configuration(), image(9600, 1235).Configuration(), held.Descriptors())
                     .empty());
    EXPECT_TRUE(velkor::nxxxserver::RefusedChange(
                    held.Configuration(), image(9600, 19200).Configuration(), held.Descriptors())
                    .empty());
}

TEST(ConfigParseTest, StructureRules) {
    // Equal structures; a descriptor without a value counterpart is skipped; a
    // 68-byte descriptor gives a page without parameters; a count of 0 ends a list.
    ImageBuilder withExtra;
    withExtra.Structure(700, "A", "").Param(ParamType::Int32, 1, true, "a", B::Bytes(1));
    withExtra.Structure(701, "Пусто", "");
    withExtra.Structure(702, "C", "")
        .Param(ParamType::Int32, 1, true, "c1", B::Bytes(1))
        .Param(ParamType::Int32, 0, true, "end", B::Bytes(2))
        .Param(ParamType::Int32, 1, true, "c3", B::Bytes(3));
    ImageBuilder valuesOnly;
    valuesOnly.Structure(700, "A", "").Param(ParamType::Int32, 1, true, "a", B::Bytes(1));
    valuesOnly.Structure(701, "Пусто", "");
    valuesOnly.Structure(702, "C", "")
        .Param(ParamType::Int32, 1, true, "c1", B::Bytes(1))
        .Param(ParamType::Int32, 0, true, "end", B::Bytes(2))
        .Param(ParamType::Int32, 1, true, "c3", B::Bytes(3));
    // The descriptor image gets a structure the values do not have, first.
    ImageBuilder extra;
    extra.Structure(999, "X", "").Param(ParamType::Int32, 1, true, "x", B::Bytes(9));
    DescriptorImage desc = extra.Descriptors();
    const auto rest = withExtra.Descriptors();
    desc.insert(desc.end(), rest.begin(), rest.end());

    Block block;
    block.Load(valuesOnly.Configuration(), desc);
    const auto cfg = block.Parse();
    ASSERT_EQ(cfg.pages.size(), 3u);
    EXPECT_EQ(cfg.pages[0]->type, 700);
    EXPECT_EQ(cfg.pages[1]->params.size(), 0u);
    ASSERT_EQ(cfg.pages[2]->params.size(), 1u);
    EXPECT_EQ(cfg.pages[2]->params[0]->name, "c1");
}

TEST(ConfigParseTest, AThirdSeparatorEndsTheParse) {
    ImageBuilder b;
    b.Structure(700, "A", "").Param(ParamType::Int32, 1, true, "a", B::Bytes(1));
    b.Separator();
    b.Structure(701, "B", "").Param(ParamType::Int32, 1, true, "b", B::Bytes(1));
    b.Separator();
    b.Structure(702, "C", "").Param(ParamType::Int32, 1, true, "c", B::Bytes(1));
    b.Separator();
    b.Structure(703, "D", "").Param(ParamType::Int32, 1, true, "d", B::Bytes(1));
    Block block;
    block.Load(b);
    const auto cfg = block.Parse();
    ASSERT_EQ(cfg.pages.size(), 3u);
    EXPECT_EQ(cfg.pages[0]->group, 0);
    EXPECT_EQ(cfg.pages[1]->group, 2);
    EXPECT_EQ(cfg.pages[2]->group, 1);
}

// Areas another process wrote: every case parses without reading past what it
// was given (AddressSanitizer watches the heap block's neighbours) and gives
// what is still whole.
TEST(ConfigParseTest, UntrustedCountsAndLengths) {
    ImageBuilder good;
    good.Structure(700, "A", "").Param(ParamType::Int32, 1, true, "a", B::Bytes(5));
    good.Structure(701, "Длинное имя", "").Param(ParamType::Text, 8, true, "t", B::Text("abc", 8));

    struct Case {
        const char* what;
        std::function<void(shared_block&)> damage;
        std::size_t pages;
        std::size_t params;  // of the last page
    };
    const Case cases[] = {
        {"negative value count", [](shared_block& b) { b.header.value_bytes = -5; }, 0, 0},
        {"negative descriptor count", [](shared_block& b) { b.header.descriptor_bytes = -1; }, 0,
         0},
        {"counts past the areas",
         [](shared_block& b) {
             b.header.value_bytes = 1 << 30;
             b.header.descriptor_bytes = 17385;
         },
         2, 1},
        {"a structure longer than its area",
         [](shared_block& b) {
             // The second descriptor claims 2047 words: it is seen up to the count.
             const std::size_t second = (b.descriptors[0] | (b.descriptors[1] << 8)) & 0xFFE;
             b.descriptors[second] |= 0xFE;
             b.descriptors[second + 1] |= 0x0F;
         },
         2, 1},
        {"a parameter list past its structure",
         [](shared_block& b) {
             // The first entry becomes a type-10 list, whose count and items
             // the 48-byte entry does not hold.
             b.descriptors[68] = 10 | (1 << 5);
         },
         2, 1},
        {"a value past its structure",
         [](shared_block& b) {
             b.descriptors[69] = static_cast<std::uint8_t>((b.descriptors[69] & 0x80) | 0x7F);
         },
         2, 1},
        {"texts without NUL",
         [](shared_block& b) {
             std::memset(b.descriptors + 8, 'N', 60);
             std::memset(b.descriptors + 70, 'P', 46);
         },
         2, 1},
    };
    for (const auto& c : cases) {
        Block block;
        block.Load(good);
        c.damage(*block.b);
        const auto cfg = block.Parse();
        ASSERT_EQ(cfg.pages.size(), c.pages) << c.what;
        if (c.pages > 0) {
            EXPECT_EQ(cfg.pages.back()->params.size(), c.params) << c.what;
        }
        for (const auto& p : cfg.pages) {
            for (const auto& q : p->params)
                (void)q->text();
        }
    }
}

TEST(ConfigParseTest, AnIndexPastTheListShowsTheNumber) {
    ImageBuilder b;
    b.Structure(700, "A", "")
        .Param(ParamType::NameIndex, 1, true, "i", B::Bytes(std::uint32_t(7)),
               B::List::Names({"x", "y"}));
    Block block;
    block.Load(b);
    const auto cfg = block.Parse();
    const auto p = Find(cfg, "i");
    ASSERT_NE(p, nullptr);
    std::string text;
    std::vector<std::string> items;
    p->text(text, items);
    EXPECT_EQ(text, "7");
    EXPECT_EQ(items, (std::vector<std::string>{"x", "y"}));

    // A declared count larger than the items the entry holds refuses the entry.
    ImageBuilder lying;
    auto list = B::List::Names({"x"});
    list.declaredCount = 50;
    lying.Structure(700, "A", "")
        .Param(ParamType::NameIndex, 1, true, "i", B::Bytes(std::uint32_t(0)), list);
    Block other;
    other.Load(lying);
    const auto cut = other.Parse();
    ASSERT_EQ(cut.pages.size(), 1u);
    EXPECT_TRUE(cut.pages[0]->params.empty());
}

}  // namespace
