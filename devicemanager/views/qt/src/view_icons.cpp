// Our own small icons for the views, drawn at the size asked for so that they
// stay sharp at any DPI. Each index has its own shape and colour: devices are
// boxes (by connection type), channels discs, bus-sensor channels diamonds.
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "velkor/devicemanager/views/devices_views.h"

namespace velkor::views {

namespace {

void device_box(QPainter& p, const QRectF& r, const QColor& fill, const QString& mark) {
    p.setPen(QPen(fill.darker(160), 1));
    p.setBrush(fill);
    const QRectF box =
        r.adjusted(r.width() * 0.08, r.height() * 0.2, -r.width() * 0.08, -r.height() * 0.2);
    p.drawRoundedRect(box, 2, 2);
    if (!mark.isEmpty()) {
        QFont f = p.font();
        f.setPixelSize(qMax(6, static_cast<int>(box.height() * 0.8)));
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(box, Qt::AlignCenter, mark);
    }
}

void disc(QPainter& p, const QRectF& r, const QColor& fill) {
    p.setPen(QPen(fill.darker(170), 1));
    p.setBrush(fill);
    const double d = qMin(r.width(), r.height()) * 0.7;
    p.drawEllipse(QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d));
}

}  // namespace

QIcon view_icon(int index, QSize size) {
    if (index < 0 || index >= icon_count || size.isEmpty())
        return {};
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    switch (index) {
        case 0:  // device on the first connection type
            device_box(p, r, QColor(40, 90, 200), QStringLiteral("1"));
            break;
        case 1:  // second connection type, bus-sensor device, recorder
            device_box(p, r, QColor(30, 140, 70), QStringLiteral("2"));
            break;
        case 2:  // third connection type, bus sensor with an active flag
            device_box(p, r, QColor(0, 140, 150), QStringLiteral("3"));
            break;
        case 3:  // enabled channel
            disc(p, r, QColor(60, 180, 60));
            break;
        case 4: {  // enabled channel with its ICP supply
            disc(p, r, QColor(240, 150, 20));
            QFont f = p.font();
            f.setPixelSize(qMax(6, static_cast<int>(qMin(r.width(), r.height()) * 0.5)));
            f.setBold(true);
            p.setFont(f);
            p.setPen(Qt::white);
            p.drawText(r, Qt::AlignCenter, QStringLiteral("I"));
            break;
        }
        case 5: {  // disabled channel
            disc(p, r, QColor(170, 170, 170));
            p.setPen(QPen(QColor(90, 90, 90), qMax(1.0, r.width() / 10)));
            const double d = qMin(r.width(), r.height()) * 0.22;
            p.drawLine(r.center() + QPointF(-d, -d), r.center() + QPointF(d, d));
            p.drawLine(r.center() + QPointF(-d, d), r.center() + QPointF(d, -d));
            break;
        }
        case 6: {  // bus-sensor channel
            QPainterPath path;
            const QPointF c = r.center();
            const double w = r.width() * 0.4, h = r.height() * 0.4;
            path.moveTo(c.x(), c.y() - h);
            path.lineTo(c.x() + w, c.y());
            path.lineTo(c.x(), c.y() + h);
            path.lineTo(c.x() - w, c.y());
            path.closeSubpath();
            p.setPen(QPen(QColor(90, 40, 130), 1));
            p.setBrush(QColor(150, 80, 200));
            p.drawPath(path);
            break;
        }
        case 7:  // blink phase on: lit
            p.setPen(QPen(QColor(180, 120, 0), 1));
            p.setBrush(QColor(255, 220, 40));
            p.drawEllipse(r.adjusted(r.width() * 0.1, r.height() * 0.15, -r.width() * 0.1,
                                     -r.height() * 0.15));
            break;
        case 8:  // blink phase off: dark ring
            p.setPen(QPen(QColor(60, 60, 60), qMax(1.0, r.width() / 9)));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(r.adjusted(r.width() * 0.15, r.height() * 0.2, -r.width() * 0.15,
                                     -r.height() * 0.2));
            break;
        case 9: {  // device that cannot be opened
            device_box(p, r, QColor(200, 40, 40), QString());
            p.setPen(QPen(Qt::white, qMax(1.0, r.width() / 9)));
            const QPointF c = r.center();
            const double d = qMin(r.width(), r.height()) * 0.2;
            p.drawLine(c + QPointF(-d, -d), c + QPointF(d, d));
            p.drawLine(c + QPointF(-d, d), c + QPointF(d, -d));
            break;
        }
    }
    p.end();
    return QIcon(pm);
}

}  // namespace velkor::views
