/*
 * Draws small device pictures into transparent pixmaps. Each drawing function paints on a 64 x 64
 * grid and knows nothing of the output size; device_picture scales the painter so that grid fills
 * the pixmap, picks a drawing by id and tags the result with the device pixel ratio. The shared
 * helpers set the pen and brush themselves and leave them changed, so a step that needs its own
 * pen or brush sets it after the helper call. Within each drawing, later shapes cover earlier
 * ones, so parts meant to sit behind (cables, rails, necks) are painted first.
 */
#include "velkor/devicemanager/qt/device_pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QWidget>

#include <cmath>

#include "velkor/devicemanager/ui/dpi_cache.h"

namespace velkor::qt {

namespace {

// Everything is drawn on a 64 x 64 grid; the painter scales it.
const QColor kOutline(45, 50, 56);
// Dark fill of every Screen; the traces drawn on it afterwards rely on this contrast.
const QColor kScreen(26, 38, 46);
// Default colour of Trace, used when a caller passes none.
const QColor kTrace(110, 235, 130);

// A case with light from above: the colour, lighter at the top, darker below.
void Body(QPainter& p, const QRectF& r, const QColor& c, qreal radius = 5) {
    // The gradient runs from the rect's own top edge to its bottom edge, so the shading follows r
    // wherever it sits on the grid.
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, c.lighter(135));
    g.setColorAt(1, c.darker(115));
    p.setPen(QPen(kOutline, 1.5));
    p.setBrush(g);
    // The 1.5-wide pen is centred on the outline, so half of it lies outside r.
    p.drawRoundedRect(r, radius, radius);
}

// Light rim, dark glass; callers draw their traces after this so they land on top.
void Screen(QPainter& p, const QRectF& r) {
    p.setPen(QPen(QColor(200, 210, 215), 1.2));
    p.setBrush(kScreen);
    p.drawRoundedRect(r, 2, 2);
}

// A round metal part (knob, connector, screw head) seen from the front.
void Metal(QPainter& p, const QPointF& c, qreal r) {
    // The gradient centre sits a third of r up and left of c, and its radius of 1.4r reaches past
    // the far edge, so the highlight is upper left. For r = 5: centre at c - (1.67, 1.67), radius
    // 7.
    QRadialGradient g(c - QPointF(r / 3, r / 3), r * 1.4);
    g.setColorAt(0, QColor(250, 250, 250));
    g.setColorAt(1, QColor(130, 136, 142));
    p.setPen(QPen(kOutline, 1));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
}

void Connector(QPainter& p, const QPointF& c, qreal r) {
    Metal(p, c, r);
    // The hole is 0.4 of the radius and has no outline; the painter is left with no pen.
    p.setPen(Qt::NoPen);
    p.setBrush(kOutline);
    p.drawEllipse(c, r * 0.4, r * 0.4);
}

void Screw(QPainter& p, const QPointF& c, qreal r) {
    Metal(p, c, r);
    p.setPen(QPen(kOutline, 1));
    // The slot runs diagonally, 0.7r out along each axis from the centre.
    p.drawLine(c + QPointF(-r * 0.7, r * 0.7), c + QPointF(r * 0.7, -r * 0.7));
}

// No brush, so a path is only stroked, never filled, even where it nearly closes on itself.
void Trace(QPainter& p, const QPainterPath& path, const QColor& c = kTrace, qreal width = 1.6) {
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// 174: a grey box with a question mark.
void Unknown(QPainter& p) {
    Body(p, QRectF(8, 10, 48, 44), QColor(160, 164, 170), 7);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(235, 237, 240));
    p.drawRoundedRect(QRectF(14, 16, 36, 32), 4, 4);
    QPainterPath mark;
    mark.moveTo(25.5, 26);
    // The arc rect centres on (32, 25.5): it starts at 180 degrees (the left point, next to the
    // moveTo) and sweeps 250 degrees clockwise over the top, ending below right near (34.2, 31.6);
    // lineTo then draws the stem down to (32, 36.5).
    mark.arcTo(QRectF(25.5, 19, 13, 13), 180, -250);
    mark.lineTo(32, 36.5);
    p.setPen(QPen(QColor(70, 74, 84), 4.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(mark);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 74, 84));
    // The dot sits under the stem's end, at y 42.5.
    p.drawEllipse(QPointF(32, 42.5), 2.6, 2.6);
}

// 175: a portable analyser: a screen with a sine, two knobs, keys.
void PortableAnalyser(QPainter& p) {
    Body(p, QRectF(11, 4, 42, 56), QColor(70, 110, 165), 7);
    Screen(p, QRectF(16, 9, 32, 24));
    QPainterPath sine;
    // 29 samples from x 18 to 46; a period of 14 grid units gives two full waves around y 21 with
    // amplitude 8. The minus makes positive values go up on the screen.
    for (int i = 0; i <= 28; ++i) {
        const qreal x = 18 + i;
        const qreal y = 21 - 8 * std::sin(i * 2 * M_PI / 14);
        // The first sample uses moveTo so the curve begins at its own first point and not joined
        // from the path's current point.
        i == 0 ? sine.moveTo(x, y) : sine.lineTo(x, y);
    }
    Trace(p, sine);
    Metal(p, QPointF(23, 42), 5);
    Metal(p, QPointF(41, 42), 5);
    p.setPen(QPen(kOutline, 1.4));
    // Short pointer lines from each knob's centre show its setting.
    p.drawLine(QPointF(23, 42), QPointF(20, 38.5));
    p.drawLine(QPointF(41, 42), QPointF(44.5, 39));
    p.setBrush(QColor(225, 228, 232));
    p.setPen(QPen(kOutline, 1));
    // Three keys at x 17, 28 and 39, each 8 wide.
    for (int i = 0; i < 3; ++i)
        p.drawRoundedRect(QRectF(17 + i * 11, 51, 8, 4), 1.5, 1.5);
}

// 176: a desk analyser: a spectrum on its screen, a field of input sockets.
void MultichannelAnalyser(QPainter& p) {
    Body(p, QRectF(3, 14, 58, 38), QColor(60, 135, 95), 5);
    Screen(p, QRectF(7, 18, 28, 24));
    // Bar heights; bar i stands on y 40 at x 9 + 3.2i, 2.2 wide, so the last one ends at 33.6,
    // inside the screen's right edge at 35.
    const qreal bars[] = {6, 15, 10, 19, 13, 8, 16, 5};
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 8; ++i) {
        // Bars 1, 4 and 7 are yellow, the rest cyan.
        p.setBrush(i % 3 == 1 ? QColor(250, 210, 70) : QColor(90, 220, 235));
        p.drawRect(QRectF(9 + i * 3.2, 40 - bars[i], 2.2, bars[i]));
    }
    // A 4 x 3 grid of sockets at x 41, 48 and 55, rows 7.2 apart from y 21.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 3; ++column)
            Connector(p, QPointF(41 + column * 7, 21 + row * 7.2), 2.6);
    p.setPen(Qt::NoPen);
    p.setBrush(kOutline);
    // Two feet under the case.
    p.drawRect(QRectF(8, 52, 8, 3));
    p.drawRect(QRectF(48, 52, 8, 3));
    p.setBrush(QColor(250, 210, 70));
    p.drawEllipse(QPointF(10, 47), 1.6, 1.6);
}

// 177: an ADC/DAC board: a green board, a chip with pins, contact fingers.
void Board(QPainter& p) {
    // Gradient in grid coordinates matching the board's y range, 12 to 50.
    QLinearGradient g(0, 12, 0, 50);
    g.setColorAt(0, QColor(45, 150, 80));
    g.setColorAt(1, QColor(25, 105, 55));
    p.setPen(QPen(kOutline, 1.5));
    p.setBrush(g);
    p.drawRect(QRectF(4, 12, 56, 38));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 190, 90));
    // 11 fingers, 4.6 apart from x 8 to 56.8, hanging below the board's bottom edge.
    for (int i = 0; i < 11; ++i)
        p.drawRect(QRectF(8 + i * 4.6, 50, 2.8, 6));
    p.setBrush(QColor(210, 214, 218));
    // Pins are drawn before the chip so its outline covers their inner ends; the rows touch the
    // chip at y 22 and 40.
    for (int i = 0; i < 6; ++i) {
        p.drawRect(QRectF(20 + i * 4.4, 18, 2, 4));
        p.drawRect(QRectF(20 + i * 4.4, 40, 2, 4));
    }
    p.setBrush(QColor(35, 35, 40));
    p.setPen(QPen(QColor(15, 15, 18), 1));
    p.drawRoundedRect(QRectF(17, 22, 30, 18), 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 120, 130));
    // Pin-one marker.
    p.drawEllipse(QPointF(21, 26), 1.4, 1.4);
    // Traces from the chip to the fingers and two small parts.
    p.setPen(QPen(QColor(120, 200, 130), 1));
    // Four traces fan out from the lower pin row at y 44 to the fingers at y 50, spreading wider
    // than the pins: from x 21 to 12.5 up to x 40.8 to 53.9.
    for (int i = 0; i < 4; ++i)
        p.drawLine(QPointF(21 + i * 6.6, 44), QPointF(12.5 + i * 13.8, 50));
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(190, 140, 60));
    p.drawRect(QRectF(7, 17, 7, 4));
    p.drawRect(QRectF(51, 30, 5, 8));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(7.5, 46), 1.5, 1.5);
    p.drawEllipse(QPointF(56.5, 15.5), 1.5, 1.5);
}

// 178: a hand-held vibration and sound meter with its microphone on top.
void Meter(QPainter& p) {
    // Microphone neck and head come before the body, which then covers the neck's lower end.
    p.setPen(QPen(kOutline, 1.2));
    p.setBrush(QColor(150, 155, 160));
    p.drawRect(QRectF(29, 9, 6, 8));
    // Centre of the gradient up-left of the head's centre (32, 7) gives a highlight.
    QRadialGradient mic(QPointF(30.5, 5.5), 7);
    mic.setColorAt(0, QColor(120, 125, 130));
    mic.setColorAt(1, QColor(30, 32, 36));
    p.setBrush(mic);
    p.drawEllipse(QPointF(32, 7), 5.5, 5.5);
    Body(p, QRectF(19, 16, 26, 45), QColor(235, 160, 40), 6);
    Screen(p, QRectF(23, 21, 18, 13));
    // A level shown as segments, green to red.
    const QColor steps[] = {QColor(90, 220, 110), QColor(90, 220, 110), QColor(90, 220, 110),
                            QColor(240, 210, 60), QColor(240, 80, 60)};
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 5; ++i) {
        p.setBrush(steps[i]);
        // Segment i has top 30 - 1.6i and height 2 + 1.6i, so every bottom is at y 32 and the
        // heights rise 2, 3.6, 5.2, 6.8, 8.4.
        p.drawRect(QRectF(25 + i * 3, 30 - i * 1.6, 2.2, 2 + i * 1.6));
    }
    p.setPen(QPen(kOutline, 1));
    p.setBrush(QColor(250, 245, 235));
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column)
            p.drawEllipse(QPointF(27 + column * 10, 40 + row * 7), 2.6, 2.6);
    p.setPen(QPen(QColor(180, 110, 20), 1.2));
    // Speaker grille lines at y 53, 55.2 and 57.4.
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(25, 53 + i * 2.2), QPointF(39, 53 + i * 2.2));
}

// 179: a USB ADC/DAC module: terminal blocks on top, a cable with a USB plug.
void UsbModule(QPainter& p) {
    // The cable is drawn first so the body and plug cover its ends; it is stroked twice, wide and
    // dark then narrow and grey, for an outlined cable.
    QPainterPath cable;
    cable.moveTo(48, 38);
    cable.cubicTo(58, 38, 56, 48, 56, 50);
    p.setPen(QPen(kOutline, 3.4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(cable);
    p.setPen(QPen(QColor(70, 75, 80), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);
    Body(p, QRectF(4, 22, 46, 30), QColor(125, 85, 175), 4);
    p.setPen(QPen(kOutline, 1.2));
    p.setBrush(QColor(70, 170, 90));
    // Terminal block overlaps the body's top edge by one unit.
    p.drawRect(QRectF(7, 14, 40, 9));
    // Five screws 8 apart, x 11 to 43.
    for (int i = 0; i < 5; ++i)
        Screw(p, QPointF(11 + i * 8, 18.5), 2.6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 240, 120));
    p.drawEllipse(QPointF(11, 30), 1.8, 1.8);
    p.setBrush(QColor(250, 250, 250, 200));
    p.drawRoundedRect(QRectF(17, 36, 24, 9), 1.5, 1.5);
    // The lambda builds the zig-zag in place: from (19, 42) five teeth 4 units wide between y 38.5
    // and 42.5, ending at x 38.5 inside the label.
    Trace(
        p,
        [] {
            QPainterPath wave;
            wave.moveTo(19, 42);
            for (int i = 0; i < 5; ++i) {
                wave.lineTo(20.5 + i * 4, 38.5);
                wave.lineTo(22.5 + i * 4, 42.5);
            }
            return wave;
        }(),
        QColor(125, 85, 175), 1.2);
    // The plug.
    QLinearGradient metal(50, 0, 62, 0);
    metal.setColorAt(0, QColor(235, 238, 240));
    metal.setColorAt(1, QColor(150, 155, 160));
    p.setPen(QPen(kOutline, 1.2));
    p.setBrush(QColor(60, 64, 70));
    p.drawRoundedRect(QRectF(51, 49, 10, 7), 1.5, 1.5);
    p.setBrush(metal);
    p.drawRect(QRectF(52.5, 56, 7, 6));
    p.setBrush(kOutline);
    p.drawRect(QRectF(54.3, 57.8, 1.2, 1.6));
    p.drawRect(QRectF(56.5, 57.8, 1.2, 1.6));
}

// 180: a DIN-rail ADC/DAC module: screws above and below, LEDs, on a rail.
void RailModule(QPainter& p) {
    // Rail first, so the module body covers its middle.
    QLinearGradient rail(0, 27, 0, 37);
    rail.setColorAt(0, QColor(225, 228, 232));
    rail.setColorAt(1, QColor(150, 155, 160));
    p.setPen(QPen(kOutline, 1.2));
    p.setBrush(rail);
    p.drawRect(QRectF(2, 27, 60, 10));
    Body(p, QRectF(17, 3, 30, 58), QColor(190, 195, 200), 3);
    // One screw row above at y 10 and one below at y 54, x 23, 32 and 41.
    for (int i = 0; i < 3; ++i) {
        Screw(p, QPointF(23 + i * 9, 10), 3);
        Screw(p, QPointF(23 + i * 9, 54), 3);
    }
    p.setPen(QPen(kOutline, 1));
    p.setBrush(QColor(40, 90, 170));
    p.drawRect(QRectF(20, 17, 24, 22));
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(24, 23), QPointF(40, 23));
    p.drawLine(QPointF(24, 28), QPointF(36, 28));
    p.drawLine(QPointF(24, 33), QPointF(38, 33));
    const QColor leds[] = {QColor(70, 230, 90), QColor(70, 230, 90), QColor(245, 70, 50)};
    p.setPen(QPen(kOutline, 0.8));
    for (int i = 0; i < 3; ++i) {
        p.setBrush(leds[i]);
        p.drawEllipse(QPointF(24 + i * 8, 45), 2.2, 2.2);
    }
}

// 181: a seismic station: a box on the ground with a seismogram on its
// face, a sensor spike in the ground and a satellite antenna.
void SeismicStation(QPainter& p) {
    // Ground strip across the bottom, with a darker line for its surface.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(165, 120, 75));
    p.drawRect(QRectF(0, 50, 64, 14));
    p.setPen(QPen(QColor(110, 75, 40), 1.5));
    p.drawLine(QPointF(0, 50), QPointF(64, 50));
    // The spike.
    p.setPen(QPen(kOutline, 1));
    p.setBrush(QColor(200, 170, 60));
    // Spike triangle pointing down into the ground, tip at y 61.
    p.drawPolygon(QPolygonF({QPointF(17, 50), QPointF(23, 50), QPointF(20, 61)}));
    // Antenna mast and dome.
    p.setPen(QPen(kOutline, 2));
    p.drawLine(QPointF(48, 26), QPointF(48, 10));
    p.setBrush(QColor(240, 240, 235));
    p.setPen(QPen(kOutline, 1.2));
    // drawChord takes sixteenths of a degree: 0 to 180 * 16 is the upper half, the dome; the next
    // line closes its base at the ellipse's centre height, 9.5.
    p.drawChord(QRectF(42, 4, 12, 11), 0, 180 * 16);
    p.drawLine(QPointF(42, 9.5), QPointF(54, 9.5));
    // The box comes after the mast and covers its foot.
    Body(p, QRectF(6, 24, 52, 26), QColor(75, 105, 70), 4);
    Screen(p, QRectF(10, 28, 44, 17));
    QPainterPath trace;
    trace.moveTo(12, 36.5);
    // Small amplitudes, a burst at samples 4 to 7, then decay; odd samples go down and even ones
    // up, giving alternating spikes about y 36.5 from x 13.5 to 51.
    const qreal amplitude[] = {0.5, 0.8, 0.6, 0.7, 6, 7.5, 5, 6, 3.5, 4, 2, 2.5, 1.2, 1, 0.6, 0.5};
    for (int i = 0; i < 16; ++i)
        trace.lineTo(13.5 + i * 2.5, 36.5 + (i % 2 ? amplitude[i] : -amplitude[i]));
    Trace(p, trace, QColor(255, 110, 90), 1.3);
}

// 182: a controller or USB-CAN converter: a USB cable in, a bus line out.
void Converter(QPainter& p) {
    // Cable stub first, so the plug and body cover its ends.
    p.setPen(QPen(kOutline, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(9, 32), QPointF(18, 32));
    QLinearGradient metal(0, 27, 0, 37);
    metal.setColorAt(0, QColor(235, 238, 240));
    metal.setColorAt(1, QColor(150, 155, 160));
    p.setPen(QPen(kOutline, 1.2));
    p.setBrush(QColor(60, 64, 70));
    p.drawRoundedRect(QRectF(6, 27.5, 6, 9), 1.2, 1.2);
    p.setBrush(metal);
    p.drawRect(QRectF(1, 29, 5, 6));
    // Twisted pair to a terminal.
    QPainterPath a, b;
    a.moveTo(46, 29);
    b.moveTo(46, 35);
    // Two cubic pieces, 4 units each from x 46: a goes 29 to 35 to 29 and b the reverse, so the
    // pair crosses once per piece and ends at the terminal's edge, x 54.
    for (int i = 0; i < 2; ++i) {
        a.cubicTo(48 + i * 4, 29 + (i ? 6 : 0), 49 + i * 4, 35 - (i ? 6 : 0), 50 + i * 4,
                  35 - (i ? 6 : 0));
        b.cubicTo(48 + i * 4, 35 - (i ? 6 : 0), 49 + i * 4, 29 + (i ? 6 : 0), 50 + i * 4,
                  29 + (i ? 6 : 0));
    }
    Trace(p, a, QColor(230, 120, 30), 2);
    Trace(p, b, QColor(40, 90, 200), 2);
    p.setPen(QPen(kOutline, 1.2));
    p.setBrush(QColor(70, 170, 90));
    p.drawRect(QRectF(54, 22, 8, 20));
    Screw(p, QPointF(58, 27), 2.3);
    Screw(p, QPointF(58, 37), 2.3);
    // The body is drawn last of the case parts and covers the inner ends of the USB cable and the
    // twisted pair.
    Body(p, QRectF(16, 18, 32, 28), QColor(45, 115, 195), 5);
    // A two-way arrow: it carries both ways.
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Upper arrow points right, lower one left.
    p.drawLine(QPointF(22, 29), QPointF(42, 29));
    p.drawPolyline(QPolygonF({QPointF(38, 25.5), QPointF(42, 29), QPointF(38, 32.5)}));
    p.drawLine(QPointF(22, 37), QPointF(42, 37));
    p.drawPolyline(QPolygonF({QPointF(26, 33.5), QPointF(22, 37), QPointF(26, 40.5)}));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 240, 120));
    p.drawEllipse(QPointF(21, 22.5), 1.6, 1.6);
}

// 183: an intelligent sensor: a steel housing with its own chip and a cable,
// sending its readings.
void SmartSensor(QPainter& p) {
    // Cable from the sensor's top to the right edge, drawn first so the cap covers its start.
    QPainterPath cable;
    cable.moveTo(32, 9);
    cable.cubicTo(32, 1, 50, 2, 60, 6);
    p.setPen(QPen(kOutline, 3.4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(cable);
    // Hexagon nut and the body as a cylinder.
    QLinearGradient steel(20, 0, 44, 0);
    steel.setColorAt(0, QColor(150, 155, 162));
    steel.setColorAt(0.35, QColor(245, 247, 250));
    steel.setColorAt(1, QColor(120, 126, 134));
    p.setPen(QPen(kOutline, 1.4));
    p.setBrush(steel);
    p.drawRect(QRectF(19, 46, 26, 8));
    // Two lines split the nut into facets; the threaded stem hangs below it.
    p.drawLine(QPointF(27.5, 46), QPointF(27.5, 54));
    p.drawLine(QPointF(36.5, 46), QPointF(36.5, 54));
    p.drawRect(QRectF(27, 54, 10, 6));
    p.drawRoundedRect(QRectF(22, 8, 20, 38), 3, 3);
    // The top ellipse is drawn after the body so it caps the body's upper edge.
    p.drawEllipse(QRectF(22, 5, 20, 6));
    // The chip on its face.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 175, 70));
    for (int i = 0; i < 3; ++i) {
        p.drawRect(QRectF(25, 21 + i * 4, 2, 1.6));
        p.drawRect(QRectF(37, 21 + i * 4, 2, 1.6));
    }
    p.setBrush(QColor(35, 35, 40));
    p.drawRoundedRect(QRectF(27, 19, 10, 12), 1, 1);
    p.setBrush(QColor(110, 235, 130));
    p.drawEllipse(QPointF(32, 38), 1.6, 1.6);
    // Waves: it speaks for itself.
    p.setPen(QPen(QColor(40, 120, 220), 2, Qt::SolidLine, Qt::RoundCap));
    // Arcs of radius 5, 9.5 and 14 centred on (17, 25), left of the body; in sixteenths of a
    // degree they run from 140 to 220 degrees, so they open to the left.
    for (int i = 0; i < 3; ++i) {
        const qreal r = 5 + i * 4.5;
        p.drawArc(QRectF(17 - r, 25 - r, 2 * r, 2 * r), 140 * 16, 80 * 16);
    }
}

}  // namespace

// A non-positive size falls back to device_picture_size, a non-positive ratio to 1.
QPixmap device_picture(int id, int size, qreal ratio) {
    if (size <= 0)
        size = device_picture_size;
    if (ratio <= 0)
        ratio = 1;
    // Device pixels are size times ratio, rounded: size 32 at ratio 1.5 gives 48, and the scale 48
    // / 64 = 0.75 maps the grid onto them.
    const int pixels = static_cast<int>(std::lround(size * ratio));
    QPixmap pixmap(pixels, pixels);
    // Transparent fill, so what the drawing leaves unpainted shows what lies behind.
    pixmap.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is tagged and returned.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(pixels / 64.0, pixels / 64.0);
        // Ids 175 to 183 each pick a drawing; any other id, 174 included, draws Unknown.
        switch (id) {
            case 175:
                PortableAnalyser(p);
                break;
            case 176:
                MultichannelAnalyser(p);
                break;
            case 177:
                Board(p);
                break;
            case 178:
                Meter(p);
                break;
            case 179:
                UsbModule(p);
                break;
            case 180:
                RailModule(p);
                break;
            case 181:
                SeismicStation(p);
                break;
            case 182:
                Converter(p);
                break;
            case 183:
                SmartSensor(p);
                break;
            default:
                Unknown(p);
                break;
        }
    }
    // With the ratio set, the 48-pixel pixmap of the example is laid out as 32 logical pixels.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QPixmap device_picture(int id, const QWidget& widget) {
    // The logical size comes from DpiCache scaling, the ratio from the widget's own screen.
    DpiCache dpi;
    return device_picture(id, dpi.ScaleX(device_picture_size), widget.devicePixelRatioF());
}

}  // namespace velkor::qt
