#include "serviceapp/widgets/HistoryGraph.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <limits>

#include "QtTestApp.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint32_t kRed = 0x0000FF;  // 0x00BBGGRR
constexpr std::uint32_t kGreen = 0x008000;

QImage Draw(const CHistoryGraph& graph, QSize size, bool decimate = true) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    graph.Render(painter, size, decimate);
    return image;
}

// Pixels of `colour` in plot column x (the plot starts 60 pixels in).
int CountInColumn(const QImage& image, int x, QColor colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        count += image.pixelColor(x, y) == colour ? 1 : 0;
    return count;
}

void SaveScreenshot(const QImage& image, const char* name) {
    const QString dir = QStringLiteral(SERVICEAPP_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    ASSERT_TRUE(image.save(dir + "/" + name));
}

class HistoryGraphTest : public ::testing::Test {
protected:
    // Curve `index` with `values`, shown, in `colour`.
    void SetCurve(int index, std::uint32_t colour, const std::vector<float>& values,
                  const std::string& label) {
        graph.SetProp18(index);
        graph.SetProp20(1);
        graph.SetProp2(colour);
        graph.Call31(label);
        graph.Call28(values);
    }

    QApplication& app = serviceapp_test::App();
    CHistoryGraph graph;
};

TEST_F(HistoryGraphTest, ANaNGapBreaksTheLineAndASingleSpikeStaysVisible) {
    const int n = 259'200;
    std::vector<float> values(n);
    for (int i = 0; i < n; ++i)
        values[i] = static_cast<float>(10.0 + std::sin(i / 5000.0));
    for (int i = n / 2; i < n / 2 + n / 10; ++i)
        values[i] = kNaN;   // a tenth of the day without answers
    values[n / 4] = 30.0f;  // one sample far above the rest
    graph.SetProp7(n);
    graph.SetProp8(1);
    SetCurve(0, kRed, values, "Ответов = %.1f");
    graph.SetProp48(2);

    const QSize size(1060, 300);  // a plot 992 pixels wide
    const QImage image = Draw(graph, size);
    SaveScreenshot(image, "history_graph_gap.png");
    const QColor red(0xFF, 0, 0);
    const int plotLeft = 60, plotWidth = 1060 - 60 - 8;
    auto columnOf = [&](int i) {
        return plotLeft + static_cast<int>(std::int64_t(i) * plotWidth / n);
    };
    EXPECT_GT(CountInColumn(image, columnOf(n / 8), red), 0);
    EXPECT_EQ(CountInColumn(image, columnOf(n / 2 + n / 20), red), 0);  // inside the gap
    EXPECT_GT(CountInColumn(image, columnOf(n - 1000), red), 0);
    // The spike reaches the top of the value axis, in its own pixel column.
    EXPECT_EQ(image.pixelColor(columnOf(n / 4), 7), red);
}

TEST_F(HistoryGraphTest, DecimatedAndFullDrawingsShowTheSameCurves) {
    const int n = 20'000;
    std::vector<float> a(n), b(n);
    for (int i = 0; i < n; ++i) {
        a[i] = static_cast<float>(i % 700);
        b[i] = i % 3000 < 100 ? kNaN : static_cast<float>(300 + (i * 7919) % 200);
    }
    graph.SetProp7(n);
    graph.SetProp8(2);
    SetCurve(0, kRed, a, "a");
    SetCurve(1, kGreen, b, "b");
    const QSize size(700, 260);
    const QImage fast = Draw(graph, size, true);
    const QImage full = Draw(graph, size, false);
    // Column by column, a curve that touches a column in one drawing touches it
    // in the other (anti-aliasing aside, the strokes cover the same range).
    int differ = 0;
    for (int x = 61; x < 700 - 9; ++x)
        for (QColor c : {QColor(0xFF, 0, 0), QColor(0, 0x80, 0)})
            differ += (CountInColumn(fast, x, c) > 0) != (CountInColumn(full, x, c) > 0) ? 1 : 0;
    EXPECT_LE(differ, 4);
}

TEST_F(HistoryGraphTest, CurvesFollowTheirPropertiesAndThePointCount) {
    graph.SetProp8(3);
    graph.SetProp7(4);
    graph.SetProp18(1);
    graph.SetProp20(1);
    graph.SetProp2(kGreen);
    EXPECT_EQ(graph.Call31("Ошибка CRC = %.1f"), 0);
    EXPECT_EQ(graph.Call28(std::vector<float>{1, 2, 3, 4, 5, 6}), 0);  // only 4 are taken
    EXPECT_EQ(graph.GetProp7(), 4);
    ASSERT_EQ(graph.Curves().size(), 3u);
    const auto& c = graph.Curves()[1];
    EXPECT_EQ(c.values, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(c.colour, kGreen);
    EXPECT_TRUE(c.shown);
    EXPECT_FALSE(graph.Curves()[0].shown);

    graph.SetProp7(6);  // longer: the new points are gaps
    EXPECT_EQ(c.values.size(), 6u);
    EXPECT_TRUE(std::isnan(graph.Curves()[1].values[5]));
    graph.Call28(std::vector<float>{9});  // shorter than the point count
    EXPECT_EQ(graph.Curves()[1].values[0], 9);
    EXPECT_TRUE(std::isnan(graph.Curves()[1].values[1]));

    // Handing over a whole series swaps storage: the caller gets the old one back.
    std::vector<float> whole{5, 6, 7, 8, 9, 10};
    EXPECT_EQ(graph.Call28Take(whole), 0);
    EXPECT_EQ(graph.Curves()[1].values, (std::vector<float>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(whole.size(), 6u);
    EXPECT_EQ(whole[0], 9);
    std::vector<float> shorter{1};
    graph.Call28Take(shorter);  // not the point count: copied and padded
    EXPECT_EQ(shorter, std::vector<float>{1});
    EXPECT_EQ(graph.Curves()[1].values.size(), 6u);

    graph.SetProp18(7);  // no such curve: ignored
    EXPECT_EQ(graph.Call28(std::vector<float>{1}), -1);
    graph.SetProp8(1);
    EXPECT_EQ(graph.Curves().size(), 1u);
    // An empty graph and a disabled one draw without curves.
    graph.setEnabled(false);
    const QImage image = Draw(graph, QSize(200, 100));
    EXPECT_EQ(image.pixelColor(100, 50), QColor(0xF0, 0xF0, 0xF0));
}

}  // namespace
