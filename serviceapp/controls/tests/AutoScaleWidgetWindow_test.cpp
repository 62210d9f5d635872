/*
 * Drives CAutoScaleXY over real widgets through CAutoScaleWidgetWindow, which maps handles 1 to 3
 * to three child widgets. The list is the only proportional control, so the area is its own
 * rectangle.
 */
#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include "QtTestApp.h"

#include "serviceapp/controls/AutoScaleWidgetWindow.h"

namespace {

using serviceapp_test::App;

TEST(AutoScaleWidgetWindow, ScalesTheWidgetsOfAResizedWindow) {
    App();
    QWidget client;
    client.resize(400, 300);
    auto* list = new QWidget(&client);
    auto* button = new QPushButton(&client);
    auto* status = new QWidget(&client);
    list->setGeometry(10, 10, 300, 200);
    button->setGeometry(320, 270, 70, 20);
    status->setGeometry(0, 280, 300, 20);
    CAutoScaleWidgetWindow window(client);
    window.SetControl(1, list);
    window.SetControl(2, button);
    window.SetControl(3, status);
    CAutoScaleXY layout;
    layout.Attach(window);
    ASSERT_TRUE(layout.Add(1, Proportional, EdgeLeft | EdgeTop | EdgeRight | EdgeBottom));
    ASSERT_TRUE(layout.Add(2, AnchorBottomRight, 0));
    ASSERT_TRUE(layout.Add(3, AnchorBottom, EdgeRight));
    layout.CaptureProportions();

    client.resize(600, 450);
    EXPECT_TRUE(layout.OnSize(600, 450));
    // The area grows by 200 and 150 to 500 by 350, and the list fills it because all four edges
    // snap. The button moves by the same delta, and the status bar moves down and stretches right.
    EXPECT_EQ(list->geometry(), QRect(10, 10, 500, 350));
    EXPECT_EQ(button->geometry(), QRect(520, 420, 70, 20));
    EXPECT_EQ(status->geometry(), QRect(0, 430, 500, 20));

    // Shrunk past the controls' own size and back: nothing is lost.
    EXPECT_TRUE(layout.OnSize(100, 50));
    // A delta of -300 shrinks the area's width to 0, so both the snapped list and the stretched
    // status bar end with no width.
    EXPECT_EQ(list->width(), 0);
    EXPECT_EQ(status->width(), 0);
    EXPECT_TRUE(layout.OnSize(400, 300));
    EXPECT_EQ(list->geometry(), QRect(10, 10, 300, 200));
    EXPECT_EQ(button->geometry(), QRect(320, 270, 70, 20));
    EXPECT_EQ(status->geometry(), QRect(0, 280, 300, 20));

    // A deleted widget no longer answers.
    delete button;
    // Handle 2 no longer answers once its widget is deleted, so the move fails and OnSize reports
    // false.
    EXPECT_FALSE(layout.OnSize(500, 300));
    EXPECT_EQ(window.Control(2), nullptr);
}

}  // namespace
