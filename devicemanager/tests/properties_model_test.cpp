// The properties dialog's rules without a toolkit: the pages of each kind and
// the order their positions give, the records that move with their tabs, the
// "%s*" titles and OK, busy, the bus-sensor pages a name allows, and the
// failures an apply reports, with the reasons worded in both languages.
#include <gtest/gtest.h>

#include "LanguageScope.h"
#include "velkor/devicemanager/object.h"
#include "velkor/devicemanager/properties/tab_model.h"
#include "velkor/devicemanager/ui/string_ids.h"

namespace {

using namespace velkor::properties;
using velkor::object;
using K = page_kind;

TEST(PropertiesPages, EachKindGetsItsPagesInTabOrder) {
    struct Case {
        const char* what;
        int kind;
        device_features features;
        std::vector<page_kind> tabs;
    };
    const Case cases[] = {
        {"plain device", object::kind_std_device, {}, {K::common, K::frequency}},
        {"standalone recorder with port, Ethernet and sync",
         object::kind_std_device,
         {true, true, true, true},
         {K::common, K::standalone_recorder, K::dig_port, K::ip_address, K::sync, K::frequency}},
        {"Ethernet without a port appends",
         object::kind_std_device,
         {false, false, true, false},
         {K::common, K::frequency, K::ip_address}},
        {"port and sync",
         object::kind_std_device,
         {false, true, false, true},
         {K::common, K::frequency, K::dig_port, K::sync}},
        {"channel", object::kind_std_channel, {}, {K::channel}},
        {"bus-sensor device", object::kind_nxxx_device, {}, {K::common}},
        {"bus-sensor channel", object::kind_nxxx_channel, {}, {K::common}},
        {"N104 recorder", object::kind_n104, {}, {K::common, K::n104}},
        {"root", object::kind_root, {}, {}},
        {"reserved group", object::kind_nxxx_group, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tab_order(pages_to_insert(c.kind, c.features)), c.tabs) << c.what;
}

TEST(PropertiesPages, ModifiedAtInsertionAndIndexMessages) {
    EXPECT_TRUE(modified_at_insertion(K::common, object::kind_std_device));
    EXPECT_TRUE(modified_at_insertion(K::common, object::kind_n104));
    EXPECT_FALSE(modified_at_insertion(K::common, object::kind_nxxx_device));
    EXPECT_FALSE(modified_at_insertion(K::common, object::kind_nxxx_channel));
    EXPECT_FALSE(modified_at_insertion(K::nxxx, object::kind_nxxx_device));
    EXPECT_TRUE(modified_at_insertion(K::calibration, object::kind_nxxx_device));
    for (K k : {K::frequency, K::dig_port, K::ip_address, K::sync, K::channel, K::n104})
        EXPECT_TRUE(modified_at_insertion(k, object::kind_std_device));
    EXPECT_TRUE(receives_tab_index(K::nxxx));
    EXPECT_TRUE(receives_tab_index(K::calibration));
    EXPECT_FALSE(receives_tab_index(K::common));
    EXPECT_EQ(place_of(K::common).dialog_id, 2000);
    EXPECT_EQ(place_of(K::n104).dialog_id, 9000);
}

TEST(PropertiesPages, OkAppliesAndCancelRevertsTheFixedPagesInOneOrder) {
    const std::array<page_kind, 8> expected{
        K::common, K::frequency, K::dig_port, K::ip_address,
        K::sync,   K::channel,   K::n104,     K::standalone_recorder};
    EXPECT_EQ(apply_order(), expected);
}

TEST(PropertiesPages, TheModelPrefixKeepsOnlyThreePageTypes) {
    // 0x1111 masks to 273 (0x111), 0x818C to 396, 0x422A to 554.
    const std::vector<int> types{0x1111, 12, 0x818C, 40, 0x422A};
    struct Case {
        const char* name;
        std::vector<std::size_t> pages;
    };
    const Case cases[] = {
        {"Kiv M25 one", {0, 2, 4}},        {"KivM25 two", {0, 2, 4}},
        {"KivM25-three", {0, 1, 2, 3, 4}},  // the blank belongs to the prefix
        {"Kiv M25", {0, 1, 2, 3, 4}},      {"xKivM25 four", {0, 1, 2, 3, 4}},
        {"KivN128", {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> got;
        for (const auto& t : config_tabs(types, c.name))
            got.push_back(t.page);
        EXPECT_EQ(got, c.pages) << c.name;
    }
    const auto tabs = config_tabs(types, "KivN128");
    EXPECT_EQ(tabs[0].kind, K::calibration);
    EXPECT_EQ(tabs[1].kind, K::nxxx);
}

TEST(TabRecords, RecordsMoveWithTheirTabsOnInsertAndRemove) {
    tab_records r;
    EXPECT_EQ(r.insert(0, true, "Common"), 0);
    EXPECT_EQ(r.insert(1, true, "Frequency"), 1);
    EXPECT_EQ(r.insert(1, false, "Recorder"), 1);  // before Frequency
    EXPECT_EQ(r.insert(kAppend, false, "Last"), 3);
    EXPECT_EQ(r.insert(7, true, "Past the end"), 4);
    ASSERT_EQ(r.count(), 5);
    EXPECT_EQ(r.at(2).title, "Frequency");
    EXPECT_TRUE(r.at(2).modified);  // kept its own mark
    EXPECT_FALSE(r.at(1).modified);

    EXPECT_EQ(r.select(2), 0);
    r.insert(1, false, "Inserted");
    EXPECT_EQ(r.current(), 3) << "the current tab moves with its record";
    EXPECT_EQ(r.at(r.current()).title, "Frequency");
    r.remove(0);
    EXPECT_EQ(r.current(), 2);
    EXPECT_EQ(r.at(r.current()).title, "Frequency");
    r.remove(99);  // ignored
    EXPECT_EQ(r.count(), 5);
}

TEST(TabRecords, ModifiedMarksTitlesAndWhatReachesOk) {
    tab_records r;
    r.insert(0, false, "Common");
    r.insert(kAppend, false, "Page A");
    r.insert(kAppend, false, "Page B");
    r.select(0);

    // Another tab's report of the user's changes marks its title, not OK.
    auto e = r.report_changes(2, true);
    EXPECT_FALSE(e.report_to_dialog);
    EXPECT_TRUE(e.changed);
    EXPECT_EQ(r.shown(2), "Page B*");
    EXPECT_EQ(r.shown(1), "Page A");
    EXPECT_TRUE(r.at(2).modified);

    // The current tab always reports, even when its mark stays.
    e = r.set_modified(0, false);
    EXPECT_TRUE(e.report_to_dialog);
    EXPECT_FALSE(e.changed);

    // Its edits dropped: the mark goes.
    e = r.report_changes(2, false);
    EXPECT_TRUE(e.changed);
    EXPECT_EQ(r.shown(2), "Page B");

    // Out of range: nothing.
    e = r.report_changes(3, true);
    EXPECT_FALSE(e.report_to_dialog || e.changed);
    e = r.set_modified(3, true);
    EXPECT_FALSE(e.report_to_dialog || e.changed);
    EXPECT_FALSE(r.set_title(3, "x"));
    r.report_changes(2, true);
    EXPECT_TRUE(r.set_title(2, "Renamed"));
    EXPECT_EQ(r.shown(2), "Renamed*");
}

// The "*" is for what the user changed: a tab inserted with the mark that
// enables OK, or given it again when it becomes the current one, shows none.
TEST(TabRecords, OnlyTheUsersChangesMarkATitle) {
    tab_records r;
    for (const char* title : {"Common", "Sampling frequency", "Synchronization"})
        r.insert(kAppend, modified_at_insertion(K::frequency, object::kind_std_device), title);
    r.select(1);
    EXPECT_TRUE(r.set_modified(1, r.at(1).modified).report_to_dialog);
    for (int i = 0; i < r.count(); ++i) {
        EXPECT_TRUE(r.at(i).modified) << "OK stays enabled on device pages";
        EXPECT_EQ(r.shown(i), r.at(i).title);
    }
    EXPECT_TRUE(r.report_changes(1, true).changed);
    EXPECT_EQ(r.shown(1), "Sampling frequency*");
    EXPECT_FALSE(r.set_modified(1, true).changed);
    EXPECT_EQ(r.shown(1), "Sampling frequency*");
    EXPECT_EQ(r.shown(0), "Common");
}

TEST(DialogState, OkFollowsTheCurrentMarkAndABusyPageLocksTheDialog) {
    dialog_state s;
    s.on_modified(false);
    EXPECT_FALSE(s.ok_enabled);
    s.on_modified(true);
    EXPECT_TRUE(s.ok_enabled);
    s.on_page_busy(true);
    EXPECT_FALSE(s.ok_enabled);
    EXPECT_FALSE(s.cancel_enabled);
    EXPECT_FALSE(s.close_enabled);
    s.on_page_busy(false);
    EXPECT_TRUE(s.ok_enabled && s.cancel_enabled && s.close_enabled);

    tab_records r;
    r.set_allow_change(false);
    EXPECT_FALSE(r.allow_change());
}

TEST(ApplyResult, ListsEveryRefusedSetting) {
    apply_result a;
    EXPECT_TRUE(a.ok());
    apply_result b;
    b.fail("ADC rate", "refused by the device");
    b.fail("Output 3", "");
    a.merge(b);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.lines(), "ADC rate: refused by the device\nOutput 3");
}

// Why a device's setting did not take, from the code the data server or the
// driver library answered: who failed and why in the window's language, the
// driver's code kept in brackets for support. A device's refusal, a device
// that is gone, a data server that does not answer and another program
// holding the device's commands are four different messages; the driver
// codes are worded as the recorder page words them (one table).
TEST(RefusalText, EachCodeNamesWhoFailedAndWhyInBothLanguages) {
    using velkor::strings::language;
    const struct {
        int code;
        bool module_here;  // from KADC in this program, for a network module
        const char* english;
        const char* russian;
    } rows[] = {
        {13, false, "the device answered with an error (code 13)",
         "устройство ответило ошибкой (код 13)"},
        {3, false, "the device has no such value (code 3)",
         "у устройства нет такого значения (код 3)"},
        {6, false, "the device has no such function (code 6)",
         "у устройства нет такой функции (код 6)"},
        {0, false, "the device did not take it", "устройство не приняло значение"},
        {-4, false, "the device is gone: the data server no longer has it, so nothing was sent",
         "устройства больше нет: сервер данных его не обслуживает, поэтому ничего не отправлено"},
        {-2, false, "the data server did not answer", "сервер данных не ответил"},
        {-1, false, "the data server cannot be reached, so nothing was sent",
         "сервер данных недоступен, поэтому ничего не отправлено"},
        {-101, false, "the data server cannot be reached, so nothing was sent",
         "сервер данных недоступен, поэтому ничего не отправлено"},
        {17, false,
         "another program holds the device's commands: try again once that program has let the "
         "device go (code 17)",
         "командами устройства владеет другая программа: повторите, когда та программа "
         "освободит устройство (код 17)"},
        // A reading the control answers with the driver's code negated.
        {-17, false,
         "another program holds the device's commands: try again once that program has let the "
         "device go (code 17)",
         "командами устройства владеет другая программа: повторите, когда та программа "
         "освободит устройство (код 17)"},
        {0x800, false, "the device is not open here or the connection to it was lost (code 0x800)",
         "устройство не открыто или связь с ним потеряна (код 0x800)"},
        {0x801, false, "the module is being connected again and is not ready yet (code 0x801)",
         "модуль подключается заново и ещё не готов (код 0x801)"},
        {0x802, true,
         "another program serves the modules of its family and has not opened this one (code "
         "0x802)",
         "модули этого семейства обслуживает другая программа, и этот модуль она не открыла "
         "(код 0x802)"},
        {1, false, "no such device is configured (code 1)",
         "такое устройство не настроено (код 1)"},
        {7, false, "its driver library cannot be loaded (code 7)",
         "его библиотеку драйвера не удаётся загрузить (код 7)"},
        // The data server's driver did not hear from the device; a module's
        // driver in this program did not hear from the data server.
        {0x80202, false, "the device did not answer in time (code 0x80202)",
         "устройство не ответило в срок (код 0x80202)"},
        {0x80202, true, "the data server did not answer", "сервер данных не ответил"},
        {0x1234, false, "error 0x1234", "ошибка 0x1234"},
    };
    for (const auto& r : rows) {
        for (const language lang : {language::neutral, language::russian}) {
            devicemanager_test::LanguageScope scope(lang);
            EXPECT_EQ(refusal_text(r.code, r.module_here),
                      lang == language::neutral ? r.english : r.russian)
                << r.code << (r.module_here ? " (module here)" : "");
        }
    }
    // Cancel names what it could not put back in the same words.
    devicemanager_test::LanguageScope scope(language::neutral);
    EXPECT_EQ(unrestored_lines(
                  {{velkor::strings::id::setting_outputs, unrestored_setting::why::refused, 17}})
                  .lines(),
              "Digital port outputs: another program holds the device's commands: try again once "
              "that program has let the device go (code 17)");
}

}  // namespace
