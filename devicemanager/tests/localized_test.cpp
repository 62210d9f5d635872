/*
 * Tests of the two-language string table. Each id is looked up as neutral and Russian text. A text
 * a language lacks must not be found. The units are checked as ids 900 to 915. The compiled table
 * is compared line by line with its tab-separated source file. The language is chosen from a
 * locale name and from LC_ALL. Categories stored in Russian are shown in the current language.
 * CLocalized loads text into its buffer in whatever language a LanguageScope has set.
 */
#include <gtest/gtest.h>
#include "LanguageScope.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "velkor/devicemanager/ui/localized.h"

namespace {

using devicemanager_test::LanguageScope;

namespace str = velkor::strings;
using str::language;

TEST(StringTable, TextsInBothLanguages) {
    struct Case {
        int id;
        const char* neutral;
        const char* russian;
    };
    namespace id = str::id;
    const Case cases[] = {
        {id::kivdevicemanager, "Kiv Device Manager", "Диспетчер устройств Kiv"},
        {id::menu_file, "&File", "&Файл"},
        {id::menu_actions, "&Actions", "&Действия"},
        {id::menu_view, "&View", "&Вид"},
        {id::menu_help, "&Help", "&Справка"},
        {id::save, "Save", "Сохранить"},
        {id::edit_sensors, "Editing the sensors database", "Редактирование базы датчиков"},
        {id::detailed_short, "Detailed/short", "Подробно/кратко"},
        {id::properties, "Properties", "Свойства"},
        {id::update, "Update", "Обновить"},
        {id::select, "Select", "Выбрать"},
        {id::enable, "Enable", "Задействовать"},
        {id::disenable, "Disenable", "Отключить"},
        {id::no, "No", "Нет"},
        {id::dp, "DP", "ПУ"},
        {id::icp, "ICP", "ICP"},
        {id::unnamed, "Unnamed", "Безымянный"},
        {id::amendment_file, "Amendment file", "Файл поправки"},
        {id::sensors_database, "Sensors database", "База датчиков"},
        {id::add, "+ Add", "+ Добавить"},
        {id::remove, "x Delete", "x Удалить"},
        {id::ok, "ОК", "ОК"},
        {id::cancel, "Cancel", "Отмена"},
        {id::name_caption, "Name:", "Название:"},
        {id::unit_caption, "Unit:", "Единица измерения:"},
        {id::sense_caption, "Sensitivity, V/unit:", "Чувствительность, В/ед.изм.:"},
        {id::amplify_caption, "Gain constant of external amplifier:", "КУ внешнего усилителя:"},
        {id::reference_caption, "Reference value:", "Опорное значение:"},
        {id::shift_caption, "Offset:", "Смещение:"},
        {id::setup_wizard, "Equipment setup wizard", "Мастер настройки оборудования"},
        {id::how_to_use, "How to use %s?", "Как использовать %s?"},
        {id::what, "What?", "ЧТО?"},
        {id::device_type, "Device type:", "Тип устройства:"},
        {id::version, "Version:", "Версия:"},
        {id::configure_device, "Configure the device", "Настроить устройство"},
        {id::replace_device, "Use device to replace the old",
         "Использовать устройство взамен старого"},
        {id::unit_mv, "mV", "мВ"},
        {id::unit_a, "А", "А"},  // the Cyrillic capital A in both
        {id::unit_kpa, "kPa", "кПа"},
        {id::unit_m_s2, "m/s^2", "м/с^2"},
    };
    for (const Case& c : cases) {
        // find's result converts to false when no text exists, and compares equal to the expected
        // text when one does.
        EXPECT_EQ(str::find(c.id, language::neutral), c.neutral) << c.id;
        EXPECT_EQ(str::find(c.id, language::russian), c.russian) << c.id;
    }
    // These ids are pinned to fixed numbers, so renumbering the source file fails here.
    EXPECT_EQ(str::id::kivdevicemanager, 102);
    EXPECT_EQ(str::id::ok, 32772);
    EXPECT_EQ(str::id::remove, 10002);
}

TEST(StringTable, TextsALanguageLacksAreNotFound) {
    // The Help button's tip is in neither table, the unit 909 only in the Russian one.
    EXPECT_FALSE(str::find(str::id::help_tip, language::neutral));
    EXPECT_FALSE(str::find(str::id::help_tip, language::russian));
    EXPECT_FALSE(str::find(str::id::unit_mpa, language::neutral));
    EXPECT_EQ(str::find(str::id::unit_mpa, language::russian), "МПа");
    // An id absent from the table is not found, just like a text a language lacks.
    EXPECT_FALSE(str::find(4242, language::neutral));
}

TEST(StringTable, UnitsAreSixteenInOrder) {
    // A nullptr entry marks a unit the neutral table must not have. For i = 9, id 909 is expected
    // missing in neutral and "МПа" in Russian.
    const char* neutral[] = {"g",   "mV",    "V",  "mA",   "А",   "N",     "kN",  "Pa",
                             "kPa", nullptr, "mm", "mm/s", "m/s", "m/s^2", "atm", "C"};
    const char* russian[] = {"g",   "мВ",  "В",  "мА",   "А",   "Н",     "кН",  "Па",
                             "кПа", "МПа", "мм", "мм/с", "м/с", "м/с^2", "атм", "C"};
    for (int i = 0; i < 16; ++i) {
        const auto n = str::find(900 + i, language::neutral);
        if (neutral[i] == nullptr) {
            EXPECT_FALSE(n) << i;
        } else {
            EXPECT_EQ(n, neutral[i]) << i;
        }
        EXPECT_EQ(str::find(900 + i, language::russian), russian[i]) << i;
    }
}

// The compiled table is exactly the source file: every line, no more, no less,
// and no id twice.
TEST(StringTable, GeneratedTableMatchesTheSourceFile) {
    // The build supplies the source file's path as DM_STRINGS_SOURCE. Empty lines and lines
    // starting with '#' are skipped.
    std::ifstream in(DM_STRINGS_SOURCE);
    ASSERT_TRUE(in) << DM_STRINGS_SOURCE;
    std::map<int, std::vector<std::string>> source;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, '\t');)
            fields.push_back(f);
        ASSERT_EQ(fields.size(), 4u) << line;
        // A non-numeric id makes stoi throw, which fails the test.
        const int id = std::stoi(fields[0]);
        ASSERT_TRUE(source.emplace(id, fields).second) << "duplicate " << id;
    }
    // Equal sizes, with every table id found in the source and seen once, mean both hold the same
    // ids.
    ASSERT_EQ(source.size(), str::table_size);
    std::set<int> seen;
    for (std::size_t i = 0; i < str::table_size; ++i) {
        const str::entry& e = str::table[i];
        ASSERT_TRUE(seen.insert(e.id).second) << e.id;
        const auto it = source.find(e.id);
        ASSERT_NE(it, source.end()) << e.id;
        EXPECT_EQ(it->second[1], e.name);
        auto text = [](const char* t) {
            return t == nullptr ? std::string("<none>") : std::string(t);
        };
        EXPECT_EQ(it->second[2], text(e.neutral)) << e.id;
        EXPECT_EQ(it->second[3], text(e.russian)) << e.id;
    }
}

TEST(StringTable, LanguageFollowsTheLocale) {
    struct Case {
        const char* locale;
        language expected;
    };
    // These cases expect Russian for locales beginning "ru" in either case, and neutral for
    // everything else, including "r", "uk_UA.UTF-8" and the empty string.
    const Case cases[] = {{"ru_RU.UTF-8", language::russian}, {"ru", language::russian},
                          {"RU_ru", language::russian},       {"en_US.UTF-8", language::neutral},
                          {"C", language::neutral},           {"", language::neutral},
                          {"uk_UA.UTF-8", language::neutral}, {"r", language::neutral}};
    for (const Case& c : cases)
        EXPECT_EQ(str::language_for_locale(c.locale), c.expected) << c.locale;

    const char* saved = std::getenv("LC_ALL");
    // The value is copied before setenv, because setenv may invalidate the pointer getenv
    // returned. LC_ALL is restored or removed afterwards, so later tests see the environment as it
    // was.
    const std::string keep = saved ? saved : "";
    setenv("LC_ALL", "ru_RU.UTF-8", 1);
    EXPECT_EQ(str::language_from_environment(), language::russian);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(str::language_from_environment(), language::neutral);
    if (saved)
        setenv("LC_ALL", keep.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

// Categories are kept in Russian and shown in the window's language.
TEST(StringTable, CategoriesAreShownInTheCurrentLanguage) {
    struct Case {
        const char* stored;
        const char* neutral;
    };
    // Texts that are not known categories, such as "E-622" or the empty string, are expected back
    // unchanged in both languages.
    const Case cases[] = {
        {"Анализатор", "Analyzer"},
        {"Модуль АЦП/ЦАП", "ADC/DAC module"},
        {"Виброметр/шумомер", "Vibrometer/sound level meter"},
        {"Осциллограф", "Oscilloscope"},
        {"Сейсмостанция", "Seismic station"},
        {"Не определен", "Undefined"},
        {"Контроллер", "Controller"},
        {"Интеллектуальный датчик", "Smart sensor"},
        {"Преобразователь USB - CAN", "USB - CAN converter"},
        // Not a category: shown as it is.
        {"E-622", "E-622"},
        {"", ""},
    };
    for (const Case& c : cases) {
        {
            LanguageScope scope(language::neutral);
            EXPECT_EQ(str::shown_category(c.stored), c.neutral);
        }
        // In Russian, the stored text is shown as it is.
        LanguageScope scope(language::russian);
        EXPECT_EQ(str::shown_category(c.stored), c.stored);
    }
}

TEST(Localized, LoadsIntoItsBufferInTheCurrentLanguage) {
    CLocalized texts;
    {
        LanguageScope scope(language::russian);
        // Text returns the string directly, while LoadString fills Buffer and reports whether the
        // id was found.
        EXPECT_EQ(texts.Text(str::id::cancel), "Отмена");
        EXPECT_TRUE(texts.LoadString(str::id::sensors_database));
        EXPECT_EQ(texts.Buffer(), "База датчиков");
    }
    {
        LanguageScope scope(language::neutral);
        EXPECT_EQ(texts.Text(str::id::cancel), "Cancel");
        EXPECT_FALSE(texts.LoadString(str::id::help_tip));
        // A failed load leaves the buffer empty rather than keeping the previously loaded "База
        // датчиков".
        EXPECT_EQ(texts.Buffer(), "");
    }
}

}  // namespace
