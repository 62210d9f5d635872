#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>
#include "LanguageScope.h"
#include "QtTestApp.h"

#include <vector>

#include "velkor/devicemanager/qt/anchored_dialog.h"

namespace {

using devicemanager_test::App;
using devicemanager_test::LanguageScope;

namespace str = velkor::strings;

// A dialog laid out like the sensor editor, its geometry given for 96 DPI and
// scaled, with placeholder texts that the string table replaces.
class EditorLikeDialog : public CAnchoredDialog, public CLocalized {
public:
    explicit EditorLikeDialog(DpiCache& dpi) : CAnchoredDialog(10000) {
        auto sx = [&](int v) { return dpi.ScaleX(v); };
        auto sy = [&](int v) { return dpi.ScaleY(v); };
        width0 = sx(400);
        height0 = sy(300);
        resize(width0, height0);
        setWindowTitle("{SENSORS}");
        list = add(new QTreeWidget(this), 104, {sx(8), sy(8), width0 - sx(8), height0 - sy(40)});
        addButton = add(new QPushButton("{ADD}", this), 10001,
                        {sx(8), height0 - sy(32), sx(88), height0 - sy(8)});
        removeButton = add(new QPushButton("{DELETE}", this), 10002,
                           {sx(96), height0 - sy(32), sx(176), height0 - sy(8)});
        ok = add(new QPushButton("{OK}", this), 1,
                 {width0 - sx(176), height0 - sy(32), width0 - sx(96), height0 - sy(8)});
        cancel = add(new QPushButton("{CANCEL}", this), 2,
                     {width0 - sx(88), height0 - sy(32), width0 - sx(8), height0 - sy(8)});
        label = add(new QLabel("{AMPLIFY}", this), 7014, {sx(200), sy(8), sx(390), sy(24)});
        label->hide();  // shown or not, it is laid out
        for (int id : {104, 10001, 10002, 1, 2})
            Layout().Add(id, AnchorAuto);
    }

    bool OnInitDialog() override {
        CAnchoredDialog::OnInitDialog();
        velkor::qt::localize(*this, TemplateId(), *this);
        ++inits;
        return true;
    }

    QWidget* add(QWidget* w, int id, AnchorRect r) {
        velkor::qt::set_control_id(w, id);
        w->setGeometry(r.left, r.top, r.Width(), r.Height());
        placed.push_back({w, r});
        return w;
    }
    template <class T>
    T* add(T* w, int id, AnchorRect r) {
        add(static_cast<QWidget*>(w), id, r);
        return w;
    }

    struct Placed {
        QWidget* widget;
        AnchorRect start;
    };
    std::vector<Placed> placed;
    int width0 = 0, height0 = 0, inits = 0;
    QTreeWidget* list = nullptr;
    QPushButton *addButton = nullptr, *removeButton = nullptr, *ok = nullptr, *cancel = nullptr;
    QLabel* label = nullptr;
};

bool Overlap(const QRect& a, const QRect& b) {
    return a.intersects(b);
}

// Processes events until the condition holds, at most ten seconds (QTest's
// QTRY macros report to QTest, not to GoogleTest).
template <class F>
bool WaitFor(F condition) {
    for (int i = 0; i < 1000 && !condition(); ++i)
        QTest::qWait(10);
    return condition();
}

// At 96 and 144 DPI, in both languages: the texts come from the string table,
// and at a second, larger size every control keeps its distances to the edges
// it is anchored to and no two controls overlap.
TEST(AnchoredDialog, LayoutAtTwoSizesAndTwoDpisInBothLanguages) {
    App();
    struct Texts {
        str::language lang;
        const char *title, *add, *remove, *ok, *cancel, *label;
    };
    const Texts languages[] = {
        {str::language::neutral, "Sensors database", "+ Add", "x Delete", "ОК", "Cancel",
         "Gain constant of external amplifier:"},
        {str::language::russian, "База датчиков", "+ Добавить", "x Удалить", "ОК", "Отмена",
         "КУ внешнего усилителя:"},
    };
    for (int dpiValue : {96, 144}) {
        for (const Texts& t : languages) {
            SCOPED_TRACE(testing::Message() << dpiValue << " DPI, language " << int(t.lang));
            LanguageScope scope(t.lang);
            DpiCache dpi([dpiValue] { return DpiValues{dpiValue, dpiValue}; });
            EditorLikeDialog dialog(dpi);
            dialog.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            EXPECT_EQ(dialog.inits, 1);
            EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(t.title));
            EXPECT_EQ(dialog.addButton->text(), QString::fromUtf8(t.add));
            EXPECT_EQ(dialog.removeButton->text(), QString::fromUtf8(t.remove));
            EXPECT_EQ(dialog.ok->text(), QString::fromUtf8(t.ok));
            EXPECT_EQ(dialog.cancel->text(), QString::fromUtf8(t.cancel));
            EXPECT_EQ(dialog.label->text(), QString::fromUtf8(t.label));

            const int w0 = dialog.width(), h0 = dialog.height();
            const int w1 = dpi.ScaleX(640), h1 = dpi.ScaleY(480);
            dialog.resize(w1, h1);
            ASSERT_TRUE(WaitFor([&] {
                const QRect g = dialog.cancel->geometry();
                return g.right() + 1 + (w0 - dialog.placed[4].start.right) == w1 &&
                       g.bottom() + 1 + (h0 - dialog.placed[4].start.bottom) == h1;
            }));
            ASSERT_EQ(dialog.width(), w1);
            ASSERT_EQ(dialog.height(), h1);

            // The list stretches both ways; Add and Delete stay at the bottom
            // left, OK and Cancel go with the bottom right corner.
            const auto& p = dialog.placed;
            const QRect list = dialog.list->geometry();
            EXPECT_EQ(list.left(), p[0].start.left);
            EXPECT_EQ(list.top(), p[0].start.top);
            EXPECT_EQ(w1 - (list.right() + 1), w0 - p[0].start.right);
            EXPECT_EQ(h1 - (list.bottom() + 1), h0 - p[0].start.bottom);
            for (int i : {1, 2}) {
                const QRect g = p[static_cast<size_t>(i)].widget->geometry();
                EXPECT_EQ(g.left(), p[static_cast<size_t>(i)].start.left) << i;
                EXPECT_EQ(h1 - (g.bottom() + 1), h0 - p[static_cast<size_t>(i)].start.bottom) << i;
                EXPECT_EQ(g.width(), p[static_cast<size_t>(i)].start.Width()) << i;
            }
            for (int i : {3, 4}) {
                const QRect g = p[static_cast<size_t>(i)].widget->geometry();
                EXPECT_EQ(w1 - (g.right() + 1), w0 - p[static_cast<size_t>(i)].start.right) << i;
                EXPECT_EQ(h1 - (g.bottom() + 1), h0 - p[static_cast<size_t>(i)].start.bottom) << i;
                EXPECT_EQ(g.width(), p[static_cast<size_t>(i)].start.Width()) << i;
            }
            for (size_t i = 0; i < 5; ++i) {
                EXPECT_TRUE(dialog.rect().contains(p[i].widget->geometry())) << i;
                for (size_t j = i + 1; j < 5; ++j)
                    EXPECT_FALSE(Overlap(p[i].widget->geometry(), p[j].widget->geometry()))
                        << i << "/" << j;
            }
            // The label was never recorded: it stays.
            EXPECT_EQ(dialog.label->geometry().left(), p[5].start.left);
        }
    }
}

// A dialog that takes all its children with the left, right and top anchors.
class TakeAllDialog : public CAnchoredDialog {
public:
    TakeAllDialog() : CAnchoredDialog(14000) {
        resize(300, 200);
        field = new QLabel("x", this);
        field->setGeometry(10, 10, 280, 20);
        button = new QPushButton("y", this);
        velkor::qt::set_control_id(button, 1);
        button->setGeometry(10, 40, 100, 20);
    }
    void InitAnchors(unsigned options) override {
        Layout().SetTakeAllChildren(true, AnchorLeftRightTop);
        CAnchoredDialog::InitAnchors(options);
    }
    QLabel* field;
    QPushButton* button;
};

TEST(AnchoredDialog, TakesAllChildrenAndLaysOutBeforeAndAfterShow) {
    App();
    TakeAllDialog dialog;
    dialog.resize(320, 200);  // before the first show: only the start size
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.Layout().Count(), 2);
    EXPECT_EQ(dialog.field->geometry(), QRect(10, 10, 280, 20));
    dialog.resize(400, 260);
    ASSERT_TRUE(WaitFor([&] { return dialog.field->width() == 360; }));
    EXPECT_EQ(dialog.button->geometry(), QRect(10, 40, 180, 20));
    delete dialog.button;  // a deleted control is skipped
    dialog.resize(420, 260);
    EXPECT_TRUE(WaitFor([&] { return dialog.field->width() == 380; }));
}

// A page inside a dialog, both anchored: the page is resized while the dialog
// lays out (updates off through the dialog) and must draw again afterwards.
TEST(AnchoredDialog, AWindowResizedDuringItsParentsLayoutKeepsDrawing) {
    App();
    CAnchoredDialog outer(1);
    outer.resize(300, 200);
    auto* inner = new CAnchoredDialog(2, &outer);
    inner->setWindowFlags(Qt::Widget);
    velkor::qt::set_control_id(inner, 50);
    inner->setGeometry(10, 10, 280, 180);
    outer.Layout().Add(50, AnchorAuto);
    outer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&outer));
    outer.resize(400, 260);
    ASSERT_TRUE(WaitFor([&] { return inner->width() == 380; }));
    EXPECT_TRUE(inner->updatesEnabled());
    EXPECT_TRUE(outer.updatesEnabled());
}

TEST(AnchoredDialog, ScreenDpiFeedsTheDefaultSource) {
    App();
    velkor::qt::use_screen_dpi();
    DpiCache cache;
    const DpiValues screen = velkor::qt::screen_dpi();
    EXPECT_EQ(cache.DpiX(), screen.x > 0 ? screen.x : 96);
    DpiCache::SetDefaultSource({});
}

}  // namespace
