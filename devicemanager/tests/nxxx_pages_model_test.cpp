// The rules of the bus-sensor configuration and calibration pages without a
// display: editors by type, row labels and their marks, the texts the editors
// hand to parameters, calibration points as the server takes them, the table's
// rows and the curve.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "velkor/devicemanager/properties/nxxx_pages.h"

namespace {

namespace vp = velkor::properties;
using vp::config_page;
using vp::config_param;

// A calibration point held in a buffer of its own, as the value area holds it.
struct Point {
    // The first four bytes hold the measured value and the last four the reference, each a native
    // float; param->value points into this buffer, so Measured and Reference read whatever
    // set_text writes through the parameter.
    unsigned char bytes[8] = {};
    std::shared_ptr<config_param> param = std::make_shared<config_param>();

    // built_text and built_value record the starting text and bytes; the revert test expects
    // exactly these values back after an edit, e.g. 1.0 and 2.0 for the first point.
    Point(const std::string& name, float measured, float reference, bool writable = true) {
        std::memcpy(bytes, &measured, 4);
        std::memcpy(bytes + 4, &reference, 4);
        param->name = name;
        param->type = 18;
        param->value = bytes;
        param->value_bytes = 8;
        param->count = 1;
        param->writable = writable;
        param->built_text = vp::calibration_text(measured, reference);
        param->built_value.assign(bytes, bytes + 8);
    }
    // memcpy copies the four bytes into a real float, so no pointer cast is needed to read the
    // buffer.
    float Measured() const {
        float v;
        std::memcpy(&v, bytes, 4);
        return v;
    }
    float Reference() const {
        float v;
        std::memcpy(&v, bytes + 4, 4);
        return v;
    }
};

// Each row pairs a parameter type with the editor the page must build for it; types left out of
// the table are not checked.
TEST(NxxxPagesModel, EditorByType) {
    struct Case {
        int type;
        vp::editor_kind kind;
    };
    const Case cases[] = {
        {1, vp::editor_kind::edit},        {6, vp::editor_kind::edit},  {7, vp::editor_kind::list},
        {10, vp::editor_kind::list},       {11, vp::editor_kind::edit}, {14, vp::editor_kind::edit},
        {15, vp::editor_kind::ip_address}, {16, vp::editor_kind::edit}, {18, vp::editor_kind::edit},
    };
    // The type is streamed so a failure names the case that broke.
    for (const auto& c : cases)
        EXPECT_EQ(vp::editor_for(c.type), c.kind) << c.type;
}

// A successful edit both marks the label with a trailing "*" and makes the whole page count as
// modified; one unmodified parameter is not enough to clear that.
TEST(NxxxPagesModel, LabelsCarryTheModifiedMarkAndRevertDropsIt) {
    Point a("Точка 1", 1.0F, 2.0F);
    Point locked("Точка 2", 3.0F, 4.0F, false);
    config_page page;
    page.params = {a.param, locked.param};
    EXPECT_EQ(vp::row_label(*a.param), "Точка 1:");
    EXPECT_FALSE(vp::any_modified(page));

    EXPECT_TRUE(a.param->set_text(vp::calibration_text(5.0F, 6.0F)));
    EXPECT_EQ(vp::row_label(*a.param), "Точка 1:*");
    EXPECT_TRUE(vp::any_modified(page));
    // set_text returns false for a read-only point and leaves its bytes alone, so its measured
    // value stays 3.
    EXPECT_FALSE(locked.param->set_text(vp::calibration_text(7.0F, 8.0F)));
    EXPECT_EQ(locked.Measured(), 3.0F) << "a read-only point keeps its value";

    // revert_all returns whether it restored anything, so a second call on a clean page gives
    // false.
    EXPECT_TRUE(vp::revert_all(page));
    EXPECT_EQ(vp::row_label(*a.param), "Точка 1:");
    EXPECT_FALSE(vp::any_modified(page));
    EXPECT_EQ(a.Measured(), 1.0F);
    EXPECT_EQ(a.Reference(), 2.0F);
    EXPECT_FALSE(vp::revert_all(page)) << "nothing left to revert";
}

// With three items, index 3 is past the end and -1 is below it; both give nullopt rather than a
// text.
TEST(NxxxPagesModel, ListChoices) {
    const std::vector<std::string> items{"выкл", "вкл", "авто"};
    EXPECT_EQ(vp::list_choice_text(10, 0, items), "0") << "type 10 stores the index";
    EXPECT_EQ(vp::list_choice_text(10, 2, items), "2");
    EXPECT_EQ(vp::list_choice_text(9, 1, items), "вкл") << "other lists store the text";
    EXPECT_EQ(vp::list_choice_text(7, 3, items), std::nullopt);
    EXPECT_EQ(vp::list_choice_text(8, -1, items), std::nullopt);
    EXPECT_EQ(vp::list_index_of(items, "авто"), 2);
    EXPECT_EQ(vp::list_index_of(items, "нет"), -1);
}

// Only a dot decimal is read; surrounding spaces pass, but trailing characters ("1.5x"), a comma
// or an empty text refuse the whole value.
TEST(NxxxPagesModel, FloatsReadInTheCNotationOnly) {
    struct Case {
        const char* text;
        std::optional<float> value;
    };
    const Case cases[] = {
        {"1.5", 1.5F},      {" -2e3 ", -2000.0F},   {"0", 0.0F},           {"1,5", std::nullopt},
        {"", std::nullopt}, {"1.5x", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vp::read_float(c.text), c.value) << c.text;
}

// Every point starts at 9 and 9, so each accepted text must visibly change both floats.
TEST(NxxxPagesModel, APointsTextCarriesBothValuesExactly) {
    // Zero, tiny and negative values included: each must come back bit for
    // bit, and the texts the table shows read back as the same numbers.
    const std::pair<float, float> pairs[] = {
        {1.5F, 100.0F}, {2.0F, 0.0F}, {0.0F, 0.0F}, {-3.25F, -1e-30F}, {1e-40F, 7.0F}, {0.1F, 0.2F},
    };
    for (const auto& [m, r] : pairs) {
        Point p("p", 9.0F, 9.0F);
        ASSERT_TRUE(p.param->set_text(vp::calibration_text(m, r))) << m << " " << r;
        EXPECT_EQ(p.Measured(), m);
        EXPECT_EQ(p.Reference(), r);
        const auto texts = vp::point_of(*p.param);
        EXPECT_EQ(vp::read_float(texts.measured).value_or(-1), m) << texts.measured;
        EXPECT_EQ(vp::read_float(texts.reference).value_or(-1), r) << texts.reference;
    }
    // Values print in the shortest form that reads back the same: 100.0F gives "100", while
    // 1.2345678F keeps all eight digits; " | " separates the two.
    EXPECT_EQ(vp::calibration_text(1.5F, 100.0F), "1.5 | 100");
    EXPECT_EQ(vp::calibration_text(0.1F, 1.2345678F), "0.1 | 1.2345678");
    // The overload taking texts joins them as typed, so typed "1.5" and "100" give the same text
    // as the floats.
    EXPECT_EQ(vp::calibration_text("1.5", "100"), vp::calibration_text(1.5F, 100.0F));
    // What does not read goes on as typed, for the point to refuse and the
    // page to name; the point keeps its value.
    const std::pair<const char*, const char*> unread[] = {
        {"1,5", "100"}, {"1.5", ""}, {"nan", "1"}, {"1", "inf"}, {"1e40", "1"}};
    for (const auto& [m, r] : unread) {
        Point p("p", 9.0F, 8.0F);
        const std::string text = vp::calibration_text(m, r);
        // The refused text and a reason other than none stay on the parameter, so the page can
        // name what was typed.
        EXPECT_FALSE(p.param->set_text(text)) << text;
        EXPECT_EQ(p.param->refused_text, text);
        EXPECT_NE(p.param->refused, config_param::refusal::none) << text;
        EXPECT_EQ(p.Measured(), 9.0F);
        EXPECT_EQ(p.Reference(), 8.0F);
    }
    EXPECT_EQ(vp::calibration_text("1,5", "100"), "1,5 | 100");
}

// Editors come in pairs per table row: ids 1 and 2 go to row 0, 19 and 20 to row 9, and id 0 also
// lands on row 0.
TEST(NxxxPagesModel, TableRowOfAnEditor) {
    const std::pair<int, int> cases[] = {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {19, 9}, {20, 9}, {0, 0}};
    for (const auto& [id, row] : cases)
        EXPECT_EQ(vp::calibration_row(id), row) << id;
}

// The points are added out of order so the sort by measured value shows in both vectors.
TEST(NxxxPagesModel, TheCurveIsSortedByMeasuredValueAndFramesTheReferences) {
    Point a("a", 3.0F, 30.0F);
    Point b("b", 1.0F, 10.0F);
    Point c("c", 2.0F, 20.0F);
    config_page page;
    page.params = {a.param, b.param, c.param};
    auto curve = vp::curve_of(page);
    EXPECT_EQ(curve.measured, (std::vector<float>{1.0F, 2.0F, 3.0F}));
    EXPECT_EQ(curve.reference, (std::vector<float>{10.0F, 20.0F, 30.0F}));
    // References run 10 to 30, a range of 20: the bottom sits a tenth of the range below, 10 - 2 =
    // 8, and the span is 1.2 times the range, 24.
    EXPECT_DOUBLE_EQ(curve.y_minimum, 10.0 - 0.1 * 20.0);
    EXPECT_DOUBLE_EQ(curve.y_span, 1.2 * 20.0);
    // curve_of sorts its own copy; the page's parameters keep their order.
    EXPECT_EQ(page.params.front(), a.param) << "the page keeps its order";

    // A parameter without two values draws as 0, 0.
    auto other = std::make_shared<config_param>();
    other->name = "x";
    other->type = 3;
    page.params.push_back(other);
    curve = vp::curve_of(page);
    // The extra parameter's 0, 0 sorts first, widening the range to 30, so the bottom becomes 0 -
    // 0.1 * 30 = -3.
    EXPECT_EQ(curve.measured, (std::vector<float>{0.0F, 1.0F, 2.0F, 3.0F}));
    EXPECT_EQ(curve.reference, (std::vector<float>{0.0F, 10.0F, 20.0F, 30.0F}));
    EXPECT_DOUBLE_EQ(curve.y_minimum, -3.0);

    // An empty page yields an empty curve.
    EXPECT_TRUE(vp::curve_of(config_page{}).measured.empty());
}

// What was sent is checked against what the sensor holds afterwards, place by
// place: a value it kept, a value it did not take, and a configuration whose
// layout changed (nothing there can confirm the edit).
TEST(NxxxPagesModel, SentValuesAreCheckedAgainstTheConfigurationReadBack) {
    Point changed("Точка 1", 1.0F, 2.0F);
    Point kept("Точка 2", 3.0F, 4.0F);
    Point locked("Точка 3", 5.0F, 6.0F, false);
    auto page = std::make_shared<config_page>();
    page->name = "Калибровка";
    page->params = {changed.param, kept.param, locked.param};
    ASSERT_TRUE(changed.param->set_text(vp::calibration_text(7.0F, 8.0F)));

    // The first page is null and is skipped; the result records page index 1 and parameter index 0
    // so it can be checked in the same place later.
    const auto sent = vp::changed_values({nullptr, page});
    // kept was never edited and locked is not writable, so neither is sent.
    ASSERT_EQ(sent.size(), 1u) << "only the changed writable value goes";
    EXPECT_EQ(sent[0].page, 1u);
    EXPECT_EQ(sent[0].param, 0u);
    // The setting is named as the page name, a colon and the parameter name, the form the dialog's
    // error text uses.
    EXPECT_EQ(sent[0].setting, "Калибровка: Точка 1");

    Point took("Точка 1", 7.0F, 8.0F);
    Point refused("Точка 1", 1.0F, 2.0F);
    Point renamed("Другая", 7.0F, 8.0F);
    struct Case {
        const char* what;
        std::shared_ptr<config_param> at;  // what the place holds afterwards
        bool taken;
    };
    const Case cases[] = {
        {"taken", took.param, true},
        {"refused", refused.param, false},
        {"another setting there", renamed.param, false},
        {"gone", nullptr, false},
    };
    // Each case rebuilds the configuration with the same page layout, so only what sits at page 1,
    // parameter 0 decides the outcome.
    for (const auto& c : cases) {
        velkor::nxxx::device_config fresh;
        auto after = std::make_shared<config_page>();
        if (c.at)
            after->params = {c.at};
        fresh.pages = {nullptr, after};
        const auto missing = vp::values_not_taken(sent, fresh);
        // A place confirms the edit only when it still holds a parameter of the same name with the
        // sent value; a different name or an empty page counts as not taken.
        EXPECT_EQ(missing.empty(), c.taken) << c.what;
        // held carries the text the sensor still has, here the old value, which is what a refusal
        // message reports.
        if (!missing.empty() && c.at == refused.param) {
            EXPECT_EQ(missing[0].held, refused.param->text());
        }
    }
}

}  // namespace
