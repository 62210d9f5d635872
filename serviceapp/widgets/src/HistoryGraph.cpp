/*
 * Implements the history graph widget. The numbered property and call methods store curves, the
 * point count, time stamps and the axis style, and each asks Qt to repaint; Render draws
 * everything from that stored state. points_ fixes the length of times_ and of every curve given
 * values. current_, set by SetProp18, picks the curve later calls change, and those calls do
 * nothing, or return -1, while it is out of range. Render decimates the shown curves to pixel
 * columns, fits the value axis to their finite range, then draws the grid, time labels, curves and
 * legend.
 */
#include "serviceapp/widgets/HistoryGraph.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>

#include "serviceapp/widgets/GraphDecimation.h"
#include "serviceapp/widgets/LabelFormat.h"

namespace {

// Margins around the plot area in pixels: the left margin holds the value labels and the bottom
// margin the time labels.
constexpr int kLeft = 60;
constexpr int kRight = 8;
constexpr int kTop = 6;
constexpr int kBottom = 20;

// Colours are 0x00BBGGRR, so red is the low byte: 0x0000FF80 gives red 0x80, green 0xFF and blue
// 0.
QColor FromColourRef(std::uint32_t c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

// Scans from the newest value back, skipping NaN and infinity. An empty or all-gap curve gives
// NaN, which FormatLabel writes as "-".
float NewestFinite(const std::vector<float>& values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (std::isfinite(*it))
            return *it;
    return std::numeric_limits<float>::quiet_NaN();
}

// Time of day of an OLE automation date.
QString TimeOfDay(double oleDate) {
    if (!std::isfinite(oleDate))
        return QString();
    // The fraction of the date is the time of day, and fabs keeps it positive for negative dates.
    // For example, 0.75 gives 64800 s, which is 18:00:00. The % 86400 turns a fraction that rounds
    // up to a whole day into 00:00:00.
    const double fraction = std::fabs(oleDate - std::trunc(oleDate));
    const auto seconds = static_cast<int>(std::lround(fraction * 86400.0)) % 86400;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

CHistoryGraph::CHistoryGraph(QWidget* parent) : QWidget(parent) {
    // Render fills the whole widget before drawing, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(120, 60);
}

// SetProp18 stores any index, so every curve call checks the range here.
CHistoryGraph::Curve* CHistoryGraph::Current() {
    if (current_ < 0 || static_cast<std::size_t>(current_) >= curves_.size())
        return nullptr;
    return &curves_[static_cast<std::size_t>(current_)];
}

// A negative count becomes zero. Curves past the new count are dropped; new curves start hidden,
// with no values.
void CHistoryGraph::SetProp8(std::int32_t curves) {
    curves_.resize(static_cast<std::size_t>(std::max(curves, 0)));
    update();
}

// Stored unchecked; calls made while the index is out of range are ignored or return -1.
void CHistoryGraph::SetProp18(std::int32_t curve) {
    current_ = curve;
}

void CHistoryGraph::SetProp20(std::int32_t shown) {
    if (Curve* c = Current()) {
        c->shown = shown != 0;
        update();
    }
}

void CHistoryGraph::SetProp2(std::uint32_t colour) {
    if (Curve* c = Current()) {
        c->colour = colour;
        update();
    }
}

std::int32_t CHistoryGraph::Call31(const std::string& label) {
    Curve* c = Current();
    if (!c)
        return -1;
    c->label = label;
    update();
    return 0;
}

// Copies at most points_ values and pads with NaN, so the curve always holds exactly points_
// entries. With points_ 5, three values leave two trailing gaps, and eight values lose their last
// three.
std::int32_t CHistoryGraph::Call28(std::span<const float> values) {
    Curve* c = Current();
    if (!c)
        return -1;
    const auto n = static_cast<std::size_t>(points_);
    const std::size_t taken = std::min(n, values.size());
    c->values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(taken));
    c->values.resize(n, std::numeric_limits<float>::quiet_NaN());
    update();
    return 0;
}

// The swap hands the curve's previous storage back to the caller. A size mismatch takes the
// copying path, which leaves the caller's vector untouched.
std::int32_t CHistoryGraph::Call28Take(std::vector<float>& values) {
    Curve* c = Current();
    if (!c)
        return -1;
    if (values.size() != static_cast<std::size_t>(points_))
        return Call28(values);
    c->values.swap(values);
    update();
    return 0;
}

std::int32_t CHistoryGraph::GetProp7() const {
    return points_;
}

// Curves never given values stay empty, so Render skips them rather than drawing all gaps. Time
// stamps always pad to the new count.
void CHistoryGraph::SetProp7(std::int32_t points) {
    points_ = std::max(points, 0);
    const auto n = static_cast<std::size_t>(points_);
    for (Curve& c : curves_)
        if (!c.values.empty())
            c.values.resize(n, std::numeric_limits<float>::quiet_NaN());
    times_.resize(n, std::numeric_limits<double>::quiet_NaN());
    update();
}

// The same rule as Call28: at most points_ stamps are kept, and missing ones become NaN, which
// TimeOfDay shows as empty text.
void CHistoryGraph::Call52(std::span<const double> times) {
    const auto n = static_cast<std::size_t>(points_);
    const std::size_t taken = std::min(n, times.size());
    times_.assign(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(taken));
    times_.resize(n, std::numeric_limits<double>::quiet_NaN());
    update();
}

void CHistoryGraph::Call58() {
    update();  // the value axis follows the data at every paint
}

void CHistoryGraph::SetProp48(std::int32_t style) {
    timeStyle_ = style;
    update();
}

void CHistoryGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Render(painter, size());
}

void CHistoryGraph::Render(QPainter& painter, QSize size, bool decimate) const {
    // A disabled widget is drawn on light grey.
    painter.fillRect(QRect(QPoint(0, 0), size), isEnabled() ? Qt::white : QColor(0xF0, 0xF0, 0xF0));
    // The plot area is clamped to at least one pixel each way, so decimation always has a column
    // and the y mapping stays defined.
    const QRect plot(kLeft, kTop, std::max(size.width() - kLeft - kRight, 1),
                     std::max(size.height() - kTop - kBottom, 1));
    const int width = plot.width();

    // Decimated columns of the shown curves, and the value range over them.
    std::vector<std::pair<const Curve*, std::vector<serviceapp::GraphColumn>>> drawn;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    // Hidden and empty curves are kept out of the value range, the lines and the legend. The
    // column min and max cover the same finite samples as the full scan, so both modes give the
    // same axis.
    for (const Curve& c : curves_) {
        if (!c.shown || c.values.size() < 1)
            continue;
        std::vector<serviceapp::GraphColumn> columns;
        if (decimate) {
            columns = serviceapp::DecimateSeries(c.values, width);
            for (const auto& col : columns)
                if (serviceapp::HasFinite(col)) {
                    lo = std::min(lo, col.min);
                    hi = std::max(hi, col.max);
                }
        } else {
            for (float v : c.values)
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
        }
        drawn.emplace_back(&c, std::move(columns));
    }
    // If no finite sample exists, lo is still infinity and the axis becomes 0..1. A flat curve,
    // for example all 20, gets 19..21, so span is never zero.
    if (!(lo <= hi)) {
        lo = 0;
        hi = 1;
    }
    if (lo == hi) {
        lo -= 1;
        hi += 1;
    }
    const double span = static_cast<double>(hi) - lo;
    const double top = plot.top();
    const double height = plot.height() - 1;
    // Maps hi to the top row and lo to the bottom row. With lo 0, hi 10, top 6 and height 99, the
    // value 5 lands at y 55.5.
    auto yOf = [&](float v) { return top + (hi - static_cast<double>(v)) * height / span; };

    // Grid and value axis.
    painter.setPen(QColor(0xD8, 0xD8, 0xD8));
    // The decimals follow the span: a span of 100 gives 0, 10 gives 1, and 2 gives 2. The five
    // grid lines run from hi down to lo in quarters.
    const int decimals = span >= 50 ? 0 : span >= 5 ? 1 : 2;
    for (int k = 0; k <= 4; ++k) {
        const double v = hi - span * k / 4;
        const int y = static_cast<int>(std::lround(yOf(static_cast<float>(v))));
        painter.setPen(QColor(0xD8, 0xD8, 0xD8));
        painter.drawLine(plot.left(), y, plot.right(), y);
        painter.setPen(Qt::black);
        painter.drawText(QRect(0, y - 8, kLeft - 4, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::fromStdString(serviceapp::FixedText(v, decimals)));
    }
    painter.setPen(Qt::gray);
    painter.drawRect(plot.adjusted(0, 0, -1, -1));

    // Time axis: first, middle and last point.
    const int n = points_;
    // Only three time labels are drawn. With n 10 they mark points 0, 4 and 9, and point i sits at
    // column i * width / n.
    if (n > 0) {
        painter.setPen(Qt::black);
        const int marks[] = {0, (n - 1) / 2, n - 1};
        const Qt::Alignment aligns[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight};
        for (int k = 0; k < 3; ++k) {
            const int i = marks[k];
            // Time of day is shown only for style 2 with a stored stamp; otherwise the point
            // number is shown.
            const QString text = timeStyle_ == 2 && static_cast<std::size_t>(i) < times_.size()
                                     ? TimeOfDay(times_[static_cast<std::size_t>(i)])
                                     : QString::number(i);
            const int x = plot.left() +
                          static_cast<int>(static_cast<std::int64_t>(i) * width / std::max(n, 1));
            QRect box(x - 60, plot.bottom() + 2, 120, kBottom - 2);
            // The first and last boxes are pinned to the plot edges so their text stays above the
            // plot.
            if (k == 0)
                box.moveLeft(plot.left());
            if (k == 2)
                box.moveRight(plot.right());
            painter.drawText(box, aligns[k] | Qt::AlignTop, text);
        }
    }

    // Curves.
    painter.save();
    // The clip keeps strokes inside the plot. save and restore lift the clip again before the
    // legend is drawn.
    painter.setClipRect(plot);
    std::vector<QLineF> lines;
    QPolygonF run;
    for (const auto& [curve, columns] : drawn) {
        painter.setPen(QPen(FromColourRef(curve->colour), 1));
        // Undecimated mode draws polyline runs broken at each non-finite value, and runs of a
        // single point are skipped. The loop goes one step past the end to flush the last run.
        if (!decimate) {
            const auto& v = curve->values;
            const double step = static_cast<double>(width) / static_cast<double>(v.size());
            run.clear();
            for (std::size_t i = 0; i <= v.size(); ++i) {
                if (i == v.size() || !std::isfinite(v[i])) {
                    if (run.size() > 1)
                        painter.drawPolyline(run);
                    run.clear();
                    continue;
                }
                run.append(QPointF(plot.left() + i * step, yOf(v[i])));
            }
            continue;
        }
        // Each column with a finite sample gets one vertical min-to-max stroke at its pixel
        // centre. A join runs from the previous column's last sample to this column's first when
        // both are finite. All of a curve's lines go out in one drawLines call.
        lines.clear();
        const serviceapp::GraphColumn* previous = nullptr;
        for (const auto& col : columns) {
            const double x = plot.left() + col.column + 0.5;
            if (serviceapp::HasFinite(col))
                lines.emplace_back(x, yOf(col.min), x, yOf(col.max));
            if (previous && std::isfinite(previous->last) && std::isfinite(col.first))
                lines.emplace_back(plot.left() + previous->column + 0.5, yOf(previous->last), x,
                                   yOf(col.first));
            previous = &col;
        }
        painter.drawLines(lines.data(), static_cast<int>(lines.size()));
    }
    painter.restore();

    // Legend: each shown curve's label with its newest value, in columns as
    // wide as the longest label, over a light background.
    const QFontMetrics metrics = painter.fontMetrics();
    const int lineHeight = metrics.height();
    std::vector<std::pair<QString, QColor>> legend;
    int textWidth = 0;
    for (const auto& [curve, columns] : drawn) {
        legend.emplace_back(QString::fromStdString(
                                serviceapp::FormatLabel(curve->label, NewestFinite(curve->values))),
                            FromColourRef(curve->colour));
        textWidth = std::max(textWidth, metrics.horizontalAdvance(legend.back().first));
    }
    // Columns fit the widest label plus padding, capped to the plot width. When a row would pass
    // the plot bottom, a new column starts to the right, and the legend stops once a column would
    // pass the right edge.
    const int columnWidth = std::min(textWidth + 12, plot.width() - 8);
    int x = plot.left() + 4;
    int y = plot.top() + 2;
    for (const auto& [text, colour] : legend) {
        if (y + lineHeight > plot.bottom()) {
            y = plot.top() + 2;
            x += columnWidth;
            if (x + columnWidth > plot.right())
                break;
        }
        const QRect box(x, y, columnWidth, lineHeight);
        // The translucent white (alpha 200) keeps the curves behind the legend faintly visible.
        painter.fillRect(box, QColor(255, 255, 255, 200));
        painter.setPen(colour);
        painter.drawText(box.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += lineHeight;
    }
}
