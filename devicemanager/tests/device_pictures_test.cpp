// The device pictures: every picture of the pages is a drawing of its own
// (no two alike), sharp at 96 and at 144 DPI, on a transparent ground. A sheet of them all at both
// sizes is saved as a PNG.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <cstdlib>

#include "QtTestApp.h"
#include "velkor/devicemanager/qt/device_pictures.h"

namespace {

using velkor::qt::device_picture;
using velkor::qt::first_device_picture;
using velkor::qt::last_device_picture;

// The share of pixels in which two pictures differ clearly.
double Difference(const QImage& a, const QImage& b) {
    int differ = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            if (std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                    std::abs(p.blue() - q.blue()) + std::abs(p.alpha() - q.alpha()) >
                96)
                ++differ;
        }
    return static_cast<double>(differ) / (a.width() * a.height());
}

TEST(DevicePictures, EachKindIsADrawingOfItsOwnAtBothDpiValues) {
    devicemanager_test::App();
    for (const auto& [size, ratio] : {std::pair{64, 1.0}, std::pair{96, 1.0}, std::pair{64, 1.5}}) {
        SCOPED_TRACE(testing::Message() << size << " x " << ratio);
        std::vector<QImage> images;
        for (int id = first_device_picture; id <= last_device_picture; ++id) {
            const QPixmap pixmap = device_picture(id, size, ratio);
            EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(size, size)) << id;
            const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
            // Drawn for the device pixels, not scaled up afterwards.
            EXPECT_EQ(image.size(), QSize(size, size) * ratio) << id;
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << id << ": a transparent ground";
            images.push_back(image);
        }
        for (std::size_t a = 0; a < images.size(); ++a)
            for (std::size_t b = a + 1; b < images.size(); ++b)
                EXPECT_GT(Difference(images[a], images[b]), 0.15)
                    << first_device_picture + static_cast<int>(a) << " and "
                    << first_device_picture + static_cast<int>(b) << " look alike";
    }
    // Another id is the picture of a device of no known kind.
    EXPECT_EQ(device_picture(3, 64, 1).toImage(), device_picture(174, 64, 1).toImage());
}

TEST(DevicePictures, SheetOfAllPictures) {
    devicemanager_test::App();
    const int count = last_device_picture - first_device_picture + 1;
    QImage sheet(count * 104 + 8, 176, QImage::Format_ARGB32);
    sheet.fill(QColor(240, 240, 240));
    QPainter p(&sheet);
    for (int i = 0; i < count; ++i) {
        const int id = first_device_picture + i;
        p.drawText(QRect(i * 104 + 8, 0, 96, 16), Qt::AlignCenter, QString::number(id));
        p.drawPixmap(i * 104 + 24, 20, device_picture(id, 64, 1));
        p.drawPixmap(i * 104 + 8, 76, device_picture(id, 96, 1));
    }
    p.end();
    QDir().mkpath(DM_SCREENSHOT_DIR);
    EXPECT_TRUE(sheet.save(DM_SCREENSHOT_DIR "/device-pictures.png"));
}

}  // namespace
