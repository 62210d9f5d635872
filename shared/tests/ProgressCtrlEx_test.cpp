/*
 * Checks CProgressCtrlEx against a plain QProgressBar. Its painted text must match a reference
 * image made by drawing the same text centred over a textless bar in the parent's font. Its
 * position must also clamp into the range set by either form of SetRange. Every test first calls
 * App so that widgets have an application to live in.
 */
#include <QApplication>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include "shared/ProgressCtrlEx.h"

namespace {

QApplication& App() {
    // argc and argv are static because QApplication keeps referring to them for as long as it
    // exists.
    static int argc = 1;
    static char name[] = "shared_progress_tests";
    static char* argv[] = {name, nullptr};
    // One application for the whole test program, whichever test made it.
    static QApplication* app = QApplication::instance() != nullptr
                                   ? static_cast<QApplication*>(QApplication::instance())
                                   : new QApplication(argc, argv);
    return *app;
}

// A plain bar with the text painted over it the way the control should.
QImage Reference(QWidget& parent, int pos, const QString& text) {
    // Given the same 0..100 range, position and 300x22 size as the control under test, so the two
    // images can differ only in how the text is drawn.
    QProgressBar bar(&parent);
    bar.setTextVisible(false);
    bar.setRange(0, 100);
    bar.setValue(pos);
    bar.setGeometry(0, 0, 300, 22);
    QImage image = bar.grab().toImage();
    if (!text.isEmpty()) {
        QPainter painter(&image);
        painter.setFont(parent.font());
        // Drawn with the bar's WindowText colour and the parent's font, which is what the control
        // is expected to use.
        painter.setPen(bar.palette().color(QPalette::WindowText));
        painter.drawText(QRect(0, 0, 300, 22), Qt::AlignCenter | Qt::TextSingleLine, text);
    }
    return image;
}

TEST(ProgressCtrlEx, PaintsItsTextCentredAsGiven) {
    App();
    QWidget parent;
    QFont font = parent.font();
    font.setPointSize(font.pointSize() + 3);  // the parent's font, not the bar's
    parent.setFont(font);
    // The second text holds %p, %m and %v, and the test expects them drawn literally. The empty
    // text must look exactly like the bare bar.
    for (const QString& text : {QString("42%"), QString("%p% из %m, %v"), QString()}) {
        CProgressCtrlEx bar(&parent);
        bar.setGeometry(0, 0, 300, 22);
        bar.SetText(text);
        bar.SetPos(42);
        EXPECT_EQ(bar.Text(), text);
        EXPECT_EQ(bar.grab().toImage(), Reference(parent, 42, text)) << text.toStdString();
    }
    // The text differs from the bar alone wherever it is not empty.
    EXPECT_NE(Reference(parent, 42, "42%"), Reference(parent, 42, ""));
}

TEST(ProgressCtrlEx, ClampsItsPositionToTheRange) {
    App();
    struct Case {
        int lower, upper, pos, expected;
    };
    // With lower 30 above upper 10, position 50 is expected to become 30.
    for (const Case& c : {Case{0, 100, 150, 100}, Case{0, 100, -5, 0}, Case{0, 100, 42, 42},
                          Case{10, 20, 5, 10}, Case{10, 20, 21, 20}, Case{30, 10, 50, 30}}) {
        CProgressCtrlEx bar;
        bar.SetRange(c.lower, c.upper);
        bar.SetPos(c.pos);
        EXPECT_EQ(bar.GetPos(), c.expected) << c.lower << ".." << c.upper << " " << c.pos;
    }
}

TEST(ProgressCtrlEx, UpperEndAloneStartsAtZeroInSixteenBits) {
    App();
    struct Case {
        int upper, pos, max, expected;
    };
    // An upper end of 100000 is capped at 65535, so position 70000 reads back as 65535. A negative
    // upper end gives the range 0..0, so position 5 becomes 0.
    for (const Case& c : {Case{1000, 500, 1000, 500}, Case{1000, 1500, 1000, 1000},
                          Case{100000, 70000, 65535, 65535}, Case{-3, 5, 0, 0}}) {
        CProgressCtrlEx bar;
        bar.SetRange(c.upper);
        bar.SetPos(c.pos);
        EXPECT_EQ(bar.minimum(), 0) << c.upper;
        EXPECT_EQ(bar.maximum(), c.max) << c.upper;
        EXPECT_EQ(bar.GetPos(), c.expected) << c.upper << " " << c.pos;
    }
}

}  // namespace
