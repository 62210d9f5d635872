/*
 * Implements the level-scale control as a value, a range and an optional marker, plus a private
 * widget that paints a bar from FillFraction and MarkerFraction. Setters store their input,
 * refusing a range without length, and call Changed to schedule a repaint while the widget exists.
 */
#include "qtcontrols/LevelScaleControl.h"

#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkor::controls {

class LevelScaleWidget : public QWidget {
public:
    explicit LevelScaleWidget(const LevelScaleControl& control) : control_(control) {
        setMinimumSize(40, 10);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect all = rect();
        const bool on = isEnabled();
        p.fillRect(all, on ? QColor(250, 250, 250) : palette().color(QPalette::Window));
        // The bar keeps a 1-pixel border and leaves the lower quarter of the height for the ticks.
        const QRect bar = all.adjusted(1, 1, -1, -(all.height() / 4 + 1));
        const int length = bar.width();
        const int filled = static_cast<int>(std::lround(control_.FillFraction() * length));
        const double markerAt = control_.MarkerFraction();
        // With no usable marker the split point is the full length, so the whole fill is in the
        // normal colour.
        const int marker =
            markerAt < 0.0 ? length : static_cast<int>(std::lround(markerAt * length));

        const QColor normal = on ? QColor(0, 170, 60) : QColor(160, 160, 160);
        const QColor alarm = on ? QColor(220, 40, 20) : QColor(120, 120, 120);
        // Normal colour up to the marker, then alarm colour for the part of the fill past it.
        p.fillRect(QRect(bar.left(), bar.top(), std::min(filled, marker), bar.height()), normal);
        if (filled > marker)
            p.fillRect(QRect(bar.left() + marker, bar.top(), filled - marker, bar.height()), alarm);

        // Ticks at each tenth of the range below the bar, longer at the middle.
        p.setPen(palette().color(QPalette::WindowText));
        for (int i = 0; i <= 10; ++i) {
            // Stepping over length - 1 keeps the last tick inside the bar.
            const int x = bar.left() + (length - 1) * i / 10;
            const int tick = (i % 5 == 0) ? all.height() / 4 : all.height() / 8;
            p.drawLine(x, all.bottom(), x, all.bottom() - tick);
        }
        if (markerAt >= 0.0) {
            p.setPen(QPen(QColor(40, 40, 40), 2));
            p.drawLine(bar.left() + marker, all.top(), bar.left() + marker, all.bottom());
        }
    }

private:
    const LevelScaleControl& control_;
};

LevelScaleControl::LevelScaleControl()
    : widget_(new LevelScaleWidget(*this)), marker_(std::numeric_limits<double>::quiet_NaN()) {}

// The widget paints from this object, so it goes first.
LevelScaleControl::~LevelScaleControl() {
    delete widget_.data();
}

QWidget* LevelScaleControl::Widget() const {
    return widget_.data();
}

void LevelScaleControl::SetValue(double value) {
    // NaN stores the minimum of that moment, and a later range change does not move it; other
    // values, even beyond the range or infinite, are kept as given.
    value_ = std::isnan(value) ? minimum_ : value;
    Changed();
}

bool LevelScaleControl::SetMinimum(double minimum) {
    // Checked against the current maximum, so moving a range upward needs the maximum first: 0..1
    // to 5..10 takes SetMaximum(10) before SetMinimum(5).
    if (!std::isfinite(minimum) || !(maximum_ > minimum))
        return false;
    minimum_ = minimum;
    Changed();
    return true;
}

bool LevelScaleControl::SetMaximum(double maximum) {
    if (!std::isfinite(maximum) || !(maximum > minimum_))
        return false;
    maximum_ = maximum;
    Changed();
    return true;
}

void LevelScaleControl::SetMarker(double marker) {
    marker_ = marker;
    Changed();
}

double LevelScaleControl::FillFraction() const {
    // An infinite value gives plus or minus infinity, which the clamp turns into 1 or 0.
    const double share = (value_ - minimum_) / (maximum_ - minimum_);
    if (std::isnan(share))
        return 0.0;
    return std::clamp(share, 0.0, 1.0);
}

double LevelScaleControl::MarkerFraction() const {
    const double share = (marker_ - minimum_) / (maximum_ - minimum_);
    // Written so that NaN, meaning no marker, fails along with values outside 0..1.
    if (!(share >= 0.0 && share <= 1.0))
        return -1.0;
    return share;
}

void LevelScaleControl::Changed() {
    if (widget_)
        widget_->update();
}

}  // namespace velkor::controls
