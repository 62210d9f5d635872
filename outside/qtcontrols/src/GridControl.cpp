/*
 * Implements the grid control as a plain object that holds colours, sizes, titles, coordinate
 * arrays and a vertical range, plus a private QWidget that reads that object back on every paint.
 * Each setter stores its input, clamped where needed, and calls Changed, which asks the widget to
 * repaint while it still exists. The paint pass asks the control for Points, XRange and YRange,
 * picks grid steps with Step and Lines, then draws the grid, labels, frame, titles, curve and
 * markers in that order, later ones on top. The control deletes the widget in its destructor
 * unless a parent has already destroyed it, which the QPointer detects.
 */
#include "qtcontrols/GridControl.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velkor::controls {

namespace {

// Clamps to 0..kMaxPixels: 1 << 30 becomes 64 and -7 becomes 0, and a 0 later turns the curve or
// the markers off.
int Pixels(std::int32_t value) {
    return std::clamp(value, 0, GridControl::kMaxPixels);
}

// A range with some room around the values; equal ends get room of their own.
GridControl::Range Around(double low, double high, double share) {
    // Also taken when the ends are equal, that is when all values are the same: the room is a
    // tenth of the value, or 1 around zero, so 2..2 becomes 1.8..2.2 and 0..0 becomes -1..1.
    if (!(high > low)) {
        const double pad = low == 0.0 ? 1.0 : std::abs(low) * 0.1;
        return {low - pad, high + pad};
    }
    // Otherwise each side grows by `share` of the length: 0..3 with 0.05 gives -0.15..3.15.
    const double pad = (high - low) * share;
    return {low - pad, high + pad};
}

// Grid lines at 1, 2 or 5 times a power of ten, about `wanted` of them.
double Step(const GridControl::Range& r, int wanted) {
    // Worked example: range -2..22 with 4 lines wanted gives raw 6 and power 1; 6 is above 1, 2
    // and 5, so the step is 10. A raw of zero makes the power 0 and the step 0, which Lines turns
    // into no lines.
    const double raw = (r.high - r.low) / std::max(wanted, 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * power)
            return m * power;
    return 10.0 * power;
}

// Where the grid lines of a range fall. Each is computed from its index, not
// by adding steps: near the limits of a double a step may be below the
// values' resolution, and a sum would never get past the end.
std::vector<double> Lines(const GridControl::Range& r, double step) {
    // Caps the loop at 101 lines, so a step far smaller than the range still lets the paint
    // finish.
    constexpr int kMostLines = 100;
    std::vector<double> lines;
    // A zero, negative, NaN or infinite step yields no lines.
    if (!(step > 0.0) || !std::isfinite(step))
        return lines;
    // First multiple of the step at or above low: for -2..22 with step 10, ceil(-0.2) is -0,
    // giving -0, 10 and 20 before 30 passes 22.
    const double first = std::ceil(r.low / step) * step;
    for (int i = 0; i <= kMostLines; ++i) {
        const double v = first + i * step;
        // Written as a negated <= so that a NaN value also ends the loop.
        if (!(v <= r.high))
            break;
        lines.push_back(v);
    }
    return lines;
}

// Values within 1e-12 of zero print as 0, so -0 and rounding leftovers near zero show as plain 0;
// others keep four significant digits.
QString Label(double v) {
    return QString::number(std::abs(v) < 1e-12 ? 0.0 : v, 'g', 4);
}

}  // namespace

// Keeps no data of its own: everything it draws is read from the control at paint time, so a
// setter's change shows on the next repaint.
class GridWidget : public QWidget {
public:
    explicit GridWidget(const GridControl& control) : control_(control) {
        setMinimumSize(60, 40);
        // The first fill below covers the whole rect, so Qt need not erase the background before
        // painting.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const GridControl::Look& look = control_.Appearance();
        QPainter p(this);
        p.fillRect(rect(), look.back);
        const QFontMetrics fm(font());
        // Room at the top for the host to hide (it lays the control out with
        // its top and left margins outside its own area), labels to the left
        // and below.
        const int top = 18 + (look.yTitle.isEmpty() ? 0 : fm.height());
        // The left margin is the width of a wide sample label, so y labels of about four
        // significant digits fit, right-aligned against the plot.
        const int left = 6 + fm.horizontalAdvance(QStringLiteral("-0.0000"));
        const int bottom = fm.height() + 6 + (look.xTitle.isEmpty() ? 0 : fm.height());
        // Width and height are held at 1 or more so the area stays a valid rectangle when the
        // widget is smaller than its margins.
        const QRect area(left, top, std::max(width() - left - 8, 1),
                         std::max(height() - top - bottom, 1));
        p.fillRect(area, look.plot);

        const GridControl::Range xr = control_.XRange();
        const GridControl::Range yr = control_.YRange();
        // Linear maps from data to pixels; y grows upward, so py counts from the bottom. With area
        // left 50, width 500 and x range -0.15..3.15, x = 1.5 lands at 50 + 1.65 / 3.3 * 500 =
        // 300. Both ranges have low below high, so neither divides by zero.
        auto px = [&](double x) {
            return area.left() + (x - xr.low) / (xr.high - xr.low) * area.width();
        };
        auto py = [&](double y) {
            return area.bottom() - (y - yr.low) / (yr.high - yr.low) * area.height();
        };

        QColor gridColor = look.axis;
        gridColor.setAlpha(70);
        p.setPen(QPen(gridColor, 1, Qt::DotLine));
        // About one vertical line per 60 pixels and one horizontal line per 25, with at least 2
        // wanted.
        const double xs = Step(xr, std::max(area.width() / 60, 2));
        const double ys = Step(yr, std::max(area.height() / 25, 2));
        p.setFont(font());
        for (double x : Lines(xr, xs)) {
            // The dotted pen is set again on each pass because the label step switches to the
            // solid axis colour.
            p.setPen(QPen(gridColor, 1, Qt::DotLine));
            p.drawLine(QPointF(px(x), area.top()), QPointF(px(x), area.bottom()));
            p.setPen(look.axis);
            const QString text = Label(x);
            p.drawText(
                QPointF(px(x) - fm.horizontalAdvance(text) / 2.0, area.bottom() + fm.ascent() + 3),
                text);
        }
        for (double y : Lines(yr, ys)) {
            p.setPen(QPen(gridColor, 1, Qt::DotLine));
            p.drawLine(QPointF(area.left(), py(y)), QPointF(area.right(), py(y)));
            p.setPen(look.axis);
            const QString text = Label(y);
            p.drawText(
                QPointF(area.left() - 4 - fm.horizontalAdvance(text), py(y) + fm.ascent() / 2.0),
                text);
        }
        // The frame comes after the grid so its solid edge covers the dotted lines' ends.
        p.setPen(QPen(look.axis, 1));
        p.drawRect(area);
        if (!look.xTitle.isEmpty())
            p.drawText(QRect(area.left(), height() - fm.height() - 2, area.width(), fm.height()),
                       Qt::AlignCenter, look.xTitle);
        if (!look.yTitle.isEmpty())
            p.drawText(QRect(2, top - fm.height(), width() - 4, fm.height()), Qt::AlignLeft,
                       look.yTitle);

        // The clip is set only now, so labels and titles outside the plot area stay visible; a
        // margin of one marker size lets markers on edge points show whole while a curve leaving a
        // fixed y range is cut.
        const QList<QPointF> points = control_.Points();
        p.setClipRect(
            area.adjusted(-look.markerSize, -look.markerSize, look.markerSize, look.markerSize));
        p.setRenderHint(QPainter::Antialiasing);
        // A curve needs two points and a non-zero width. Points without finite coordinates are
        // already gone, so the path joins straight across them.
        if (points.size() > 1 && look.lineWidth > 0) {
            QPainterPath path(QPointF(px(points.front().x()), py(points.front().y())));
            for (qsizetype i = 1; i < points.size(); ++i)
                path.lineTo(px(points[i].x()), py(points[i].y()));
            p.strokePath(path, QPen(look.curve, look.lineWidth));
        }
        if (look.markerSize > 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(look.marker);
            // markerSize is taken as the diameter.
            const double r = look.markerSize / 2.0;
            for (const QPointF& pt : points)
                p.drawEllipse(QPointF(px(pt.x()), py(pt.y())), r, r);
        }
    }

private:
    const GridControl& control_;
};

// The widget starts without a parent; hosts place it through Widget().
GridControl::GridControl() : widget_(new GridWidget(*this)) {}

// The widget paints from this object, so it goes first.
GridControl::~GridControl() {
    // delete on a null pointer does nothing, so a widget already destroyed by its parent is
    // skipped.
    delete widget_.data();
}

QWidget* GridControl::Widget() const {
    return widget_.data();
}

void GridControl::SetBackColor(std::int32_t color) {
    look_.back = ColorFromRef(color);
    Changed();
}

void GridControl::SetMarkerColor(std::int32_t color) {
    look_.marker = ColorFromRef(color);
    Changed();
}

void GridControl::SetAxisColor(std::int32_t color) {
    look_.axis = ColorFromRef(color);
    Changed();
}

void GridControl::SetPlotColor(std::int32_t color) {
    look_.plot = ColorFromRef(color);
    Changed();
}

void GridControl::SetCurveColor(std::int32_t color) {
    look_.curve = ColorFromRef(color);
    Changed();
}

void GridControl::SetPointCount(std::int32_t count) {
    // A negative count is stored as 0, which Points turns into no points.
    count_ = std::max(count, 0);
    Changed();
}

void GridControl::SetLineWidth(std::int32_t pixels) {
    look_.lineWidth = Pixels(pixels);
    Changed();
}

// Stored as given, even NaN or infinite; YRange decides whether the minimum and span are usable.
void GridControl::SetYMinimum(double minimum) {
    yMinimum_ = minimum;
    Changed();
}

void GridControl::SetYSpan(double span) {
    ySpan_ = span;
    Changed();
}

void GridControl::SetMarkerSize(std::int32_t pixels) {
    look_.markerSize = Pixels(pixels);
    Changed();
}

std::int32_t GridControl::SetYValues(std::span<const float> values) {
    // Replaces the whole array with at most kMaxPoints values; that cap keeps the result within
    // int32.
    ys_.assign(values.begin(), values.begin() + std::min(values.size(), kMaxPoints));
    Changed();
    return static_cast<std::int32_t>(ys_.size());
}

std::int32_t GridControl::SetXValues(std::span<const float> values) {
    xs_.assign(values.begin(), values.begin() + std::min(values.size(), kMaxPoints));
    Changed();
    return static_cast<std::int32_t>(xs_.size());
}

std::int32_t GridControl::SetXTitle(const std::string& title) {
    // fromStdString reads the bytes as UTF-8, as the interface asks.
    look_.xTitle = QString::fromStdString(title);
    Changed();
    return 0;
}

std::int32_t GridControl::SetYTitle(const std::string& title) {
    look_.yTitle = QString::fromStdString(title);
    Changed();
    return 0;
}

QList<QPointF> GridControl::Points() const {
    QList<QPointF> points;
    // The points come from the shortest of the count and the two arrays: count 10 with 2 x and 3 y
    // values gives 2.
    const std::size_t n = std::min({static_cast<std::size_t>(count_), xs_.size(), ys_.size()});
    for (std::size_t i = 0; i < n; ++i) {
        // A point without finite coordinates has no place on the plot.
        if (std::isfinite(xs_[i]) && std::isfinite(ys_[i]))
            points.append(QPointF(xs_[i], ys_[i]));
    }
    return points;
}

GridControl::Range GridControl::XRange() const {
    // Fitted to the finite points with 5% room on each side; with none, the default 0..1.
    const QList<QPointF> points = Points();
    if (points.isEmpty())
        return {};
    const auto [lo, hi] =
        std::minmax_element(points.begin(), points.end(),
                            [](const QPointF& a, const QPointF& b) { return a.x() < b.x(); });
    return Around(lo->x(), hi->x(), 0.05);
}

GridControl::Range GridControl::YRange() const {
    // The given range is used only when it is finite and its top really lies above the minimum; a
    // span lost below the minimum's resolution, such as minimum 1e20 with span 1, leaves top equal
    // to the minimum and falls back to fitting.
    const double top = yMinimum_ + ySpan_;
    if (std::isfinite(yMinimum_) && std::isfinite(ySpan_) && ySpan_ > 0.0 && std::isfinite(top) &&
        top > yMinimum_)
        return {yMinimum_, top};
    const QList<QPointF> points = Points();
    if (points.isEmpty())
        return {};
    const auto [lo, hi] =
        std::minmax_element(points.begin(), points.end(),
                            [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
    // Fitted ranges get 10% room on each side: y values 4 and 6 give 3.8..6.2.
    return Around(lo->y(), hi->y(), 0.1);
}

// update only schedules a repaint, so a run of setter calls paints once; the QPointer check skips
// this once the widget is gone.
void GridControl::Changed() {
    if (widget_)
        widget_->update();
}

}  // namespace velkor::controls
