/*
 * A progress bar that paints a fixed caption centred over itself, in the parent's font when there
 * is a parent. Its range is never reversed, and its position is clamped into the range.
 */
#include "shared/ProgressCtrlEx.h"

#include <QPainter>

#include <algorithm>

CProgressCtrlEx::CProgressCtrlEx(QWidget* parent) : QProgressBar(parent) {
    // The bar's own text would expand %p, %v and %m; ours is painted as it is.
    setTextVisible(false);
    setRange(0, 100);
    setValue(0);
}

void CProgressCtrlEx::SetText(const QString& text) {
    text_ = text;
}

void CProgressCtrlEx::SetRange(int lower, int upper) {
    setRange(lower, std::max(lower, upper));
}

void CProgressCtrlEx::SetRange(int upper) {
    // The upper bound is clamped to 0..0xFFFF, so SetRange(-5) gives 0..0.
    SetRange(0, std::clamp(upper, 0, 0xFFFF));
}

void CProgressCtrlEx::SetPos(int pos) {
    setValue(std::clamp(pos, minimum(), maximum()));
}

void CProgressCtrlEx::paintEvent(QPaintEvent* event) {
    QProgressBar::paintEvent(event);
    if (text_.isEmpty())
        return;
    QPainter painter(this);
    painter.setFont(parentWidget() != nullptr ? parentWidget()->font() : font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
}
