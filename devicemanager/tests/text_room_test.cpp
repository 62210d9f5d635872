// The Qt side of text room: dialog units follow the font, the check finds
// each kind of cut text (and nothing in a window where all shows whole), and
// fitting a window leaves nothing for the check to find.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>
#include "QtTestApp.h"

#include <functional>
#include <memory>

#include "velkor/devicemanager/qt/text_room.h"

namespace {

using velkor::qt::cut_texts;
using velkor::qt::dialog_units;
using velkor::qt::fit_texts;

// Each cut that cut_texts reports becomes "text: why", joined by " | "; an empty result means
// nothing was found cut, and the tests use that as the pass condition.
QString Whys(const QWidget& window) {
    QStringList out;
    for (const auto& cut : cut_texts(window))
        out << cut.text + ": " + cut.why;
    return out.join(" | ");
}

TEST(TextRoom, DialogUnitsGrowWithTheFont) {
    devicemanager_test::App();
    QFont small = QApplication::font();
    QFont large = small;
    large.setPointSizeF(small.pointSizeF() * 1.5);
    const dialog_units a(small), b(large);
    // x(4) equals base_x and y(8) equals base_y, so one horizontal unit is a quarter of base_x and
    // one vertical unit an eighth of base_y, base_y being the font's line height.
    EXPECT_EQ(a.x(4), a.base_x());
    EXPECT_EQ(a.y(8), a.base_y());
    EXPECT_EQ(a.base_y(), QFontMetrics(small).height());
    // With a font 1.5 times larger, sizes must grow by more than a quarter; the margin below 1.5
    // leaves room for rounding and for fonts that do not scale exactly.
    EXPECT_GT(b.x(300), a.x(300) * 5 / 4);
    EXPECT_GT(b.y(220), a.y(220) * 5 / 4);
    // Edges are converted, so neighbours stay neighbours.
    const QRect left = a.rect(10, 10, 105, 8), right = a.rect(115, 10, 50, 8);
    // QRect::right() is left + width - 1, so right() + 1 == left() means the rect ending at unit
    // 115 and the one starting there meet with no gap and no overlap.
    EXPECT_EQ(left.right() + 1, right.left());
}

TEST(TextRoom, EachKindOfCutTextIsFound) {
    devicemanager_test::App();
    const QString wide = QStringLiteral("Gain constant of external amplifier:");
    struct Case {
        const char* what;
        std::function<void(QWidget&)> build;
        const char* why;  // empty: nothing is cut
    };
    const Case cases[] = {
        {"all whole",
         [&](QWidget& w) {
             auto* label = new QLabel(wide, &w);
             // Placed at their size hints, the label and the check box have all the room their
             // texts need, so nothing may be reported.
             label->setGeometry(QRect(QPoint(10, 10), label->sizeHint()));
             auto* box = new QCheckBox("10", &w);
             box->setGeometry(QRect(QPoint(10, 40), box->sizeHint()));
         },
         ""},
        {"a label narrower than its text",
         [&](QWidget& w) { (new QLabel(wide, &w))->setGeometry(10, 10, 100, 20); },
         "for a text of"},
        {"a check box lower than its text",
         [&](QWidget& w) { (new QCheckBox("10", &w))->setGeometry(10, 10, 60, 6); },
         "for a text of"},
        {"a label cut by its group",
         [&](QWidget& w) {
             auto* group = new QGroupBox(&w);
             group->setGeometry(10, 10, 100, 60);
             auto* label = new QLabel("11", group);
             // The case expects the group's bottom edge to cut this label, placed at y 50 in a
             // group 60 high.
             label->setGeometry(QRect(QPoint(10, 50), label->sizeHint()));
         },
         "cut by"},
        {"a label under another",
         [&](QWidget& w) {
             auto* a = new QLabel("one", &w);
             a->setGeometry(QRect(QPoint(10, 10), a->sizeHint() + QSize(40, 0)));
             auto* b = new QLabel("two", &w);
             // b starts 20 pixels right of a and 2 lower, inside a's rect, which is 40 pixels
             // wider than a's hint.
             b->setGeometry(QRect(QPoint(30, 12), b->sizeHint()));
         },
         "overlaps"},
        {"tab titles that need scrolling",
         [&](QWidget& w) {
             auto* tabs = new QTabWidget(&w);
             for (int i = 0; i < 8; ++i)
                 tabs->addTab(new QWidget, QStringLiteral("Sampling frequency %1").arg(i));
             tabs->setGeometry(0, 0, 300, 200);
         },
         "the tabs need scrolling"},
        {"a column caption wider than its column",
         [&](QWidget& w) {
             auto* table = new QTableWidget(2, 2, &w);
             table->setHorizontalHeaderLabels({wide, "x"});
             table->setColumnWidth(0, 60);
             table->setGeometry(0, 0, 400, 200);
         },
         "column caption cut"},
        {"columns beyond the list's width",
         [&](QWidget& w) {
             auto* table = new QTableWidget(2, 3, &w);
             table->setHorizontalHeaderLabels({"a", "b", "c"});
             // Three columns of 200 add up to 600, more than the 400-pixel table.
             for (int c = 0; c < 3; ++c)
                 table->setColumnWidth(c, 200);
             table->setGeometry(0, 0, 400, 200);
         },
         "beyond the list's width"},
    };
    for (const Case& c : cases) {
        QWidget window;
        window.resize(500, 300);
        c.build(window);
        // Showing the window and running events lets tab bars and headers lay out before the check
        // reads them.
        window.show();
        QApplication::processEvents();
        const QString whys = Whys(window);
        // An empty why, whose first character is 0, expects no cuts at all; otherwise why must
        // occur somewhere in the joined text.
        if (*c.why == 0)
            EXPECT_TRUE(whys.isEmpty()) << c.what << ": " << whys.toStdString();
        else
            EXPECT_TRUE(whys.contains(c.why)) << c.what << ": " << whys.toStdString();
    }
}

// A form placed for shorter texts: fitted, it shows every text whole, its
// columns stay aligned, and the rectangle it covers grew.
TEST(TextRoom, AFittedFormShowsEveryTextWhole) {
    devicemanager_test::App();
    QWidget window;
    const dialog_units units(window.font());
    auto* group = new QGroupBox(QStringLiteral("Synchronization by digital port"), &window);
    group->setGeometry(units.rect(5, 5, 150, 60));
    QLabel* labels[2];
    QLineEdit* edits[2];
    const char* texts[2] = {"Name:", "Gain constant of external amplifier:"};
    for (int i = 0; i < 2; ++i) {
        labels[i] = new QLabel(texts[i], &window);
        // The labels are 50 units wide, too narrow for the long text, so the check must find a cut
        // before fitting.
        labels[i]->setGeometry(units.rect(10, 20 + 16 * i, 50, 8));
        edits[i] = new QLineEdit(&window);
        edits[i]->setGeometry(units.rect(65, 18 + 16 * i, 80, 12));
    }
    auto* box = new QCheckBox(QStringLiteral("Differential"), &window);
    box->setGeometry(units.rect(160, 20, 20, 10));
    window.resize(units.size(200, 80));
    window.show();
    QApplication::processEvents();
    ASSERT_FALSE(Whys(window).isEmpty());

    const QRect covered = fit_texts(window);
    // expandedTo never shrinks the window; it grows to the covered rectangle plus 10 pixels, so
    // nothing fitted lies outside it.
    window.resize(window.size().expandedTo(QSize(covered.right() + 10, covered.bottom() + 10)));
    QApplication::processEvents();
    EXPECT_TRUE(Whys(window).isEmpty()) << Whys(window).toStdString();
    EXPECT_EQ(edits[0]->x(), edits[1]->x()) << "the column of edits stays aligned";
    EXPECT_GT(edits[1]->x(), labels[1]->geometry().right());
    EXPECT_TRUE(group->geometry().contains(edits[1]->geometry()));
    // Before fitting, the controls run from unit 5 to the check box's end at 180, which is 175
    // units; a wider covered rect shows that the layout grew.
    EXPECT_GT(covered.width(), units.x(175));
}

}  // namespace
