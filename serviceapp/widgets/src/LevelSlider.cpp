/*
 * Wraps a horizontal QSlider in a margin-free widget and converts between double positions and the
 * slider's integer values. Every programmatic setter rounds through ToInt and runs under a
 * QSignalBlocker. Only moves made by the user reach the handler stored by OnPositionChanged, which
 * gets the new integer position as a double. The slider starts with the range 1 to 1000 and a tick
 * every 100.
 */
#include "serviceapp/widgets/LevelSlider.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Rounds to the nearest int and turns NaN or infinity into 0. The value is first clamped to half
// of INT_MAX in magnitude, so lround's result always fits in an int.
int ToInt(double v) {
    if (!std::isfinite(v))
        return 0;
    const double limit = std::numeric_limits<int>::max() / 2;
    return static_cast<int>(std::lround(std::clamp(v, -limit, limit)));
}

}  // namespace

CLevelSlider::CLevelSlider(QWidget* parent)
    : QWidget(parent), slider_(new QSlider(Qt::Horizontal)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(slider_);
    slider_->setRange(1, 1000);
    slider_->setTickPosition(QSlider::TicksBelow);
    slider_->setTickInterval(100);
    slider_->setFocusPolicy(Qt::StrongFocus);
    // Programmatic changes happen under a signal blocker, so every change that
    // reaches here comes from the user (mouse, wheel or keys).
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        // With no handler set, user moves are dropped.
        if (handler_)
            handler_(static_cast<double>(value));
    });
}

void CLevelSlider::SetRangeMin(double value) {
    const QSignalBlocker blocker(slider_);
    // Raising the minimum (or lowering the maximum in SetRangeMax) moves the knob into the new
    // range. The blocker keeps that move from reaching the handler as well.
    slider_->setMinimum(ToInt(value));
}

void CLevelSlider::SetRangeMax(double value) {
    const QSignalBlocker blocker(slider_);
    slider_->setMaximum(ToInt(value));
}

void CLevelSlider::SetPosition(double value) {
    const QSignalBlocker blocker(slider_);
    slider_->setValue(ToInt(value));
}

// Reads back the rounded integer, so a position set as 333.6 returns 334.
double CLevelSlider::GetPosition() const {
    return slider_->value();
}

void CLevelSlider::SetProp22(double step) {
    // Steps that round below 1 (0.4, 0 or negative ones) become 1. The page step is ten single
    // steps, so step 1 gives a page of 10.
    const int s = std::max(ToInt(step), 1);
    const QSignalBlocker blocker(slider_);
    slider_->setSingleStep(s);
    slider_->setPageStep(std::max(s * 10, 1));
}

void CLevelSlider::OnPositionChanged(std::function<void(double)> handler) {
    handler_ = std::move(handler);
}
