/*
 * Implements IScaleWindow over a Qt client widget, with handles mapped to child widgets through
 * QPointer so that a deleted widget makes lookups and moves fail. Each entry keeps the rectangle
 * last requested and the geometry Qt gave for it.
 */
#include "serviceapp/controls/AutoScaleWidgetWindow.h"

#include <algorithm>

CAutoScaleWidgetWindow::CAutoScaleWidgetWindow(QWidget& client) : client_(client) {}

void CAutoScaleWidgetWindow::SetControl(ScaleHandle handle, QWidget* control) {
    if (handle != 0)
        controls_[handle] = Entry{control, {}, QRect(0, 0, -1, -1)};
}

QWidget* CAutoScaleWidgetWindow::Control(ScaleHandle handle) const {
    const auto it = controls_.find(handle);
    return it == controls_.end() ? nullptr : it->second.widget.data();
}

void CAutoScaleWidgetWindow::GetClientSize(int& width, int& height) {
    width = client_.width();
    height = client_.height();
}

bool CAutoScaleWidgetWindow::GetControlRect(ScaleHandle control, ScaleRect& rect) {
    const auto it = controls_.find(control);
    if (it == controls_.end() || it->second.widget.isNull())
        return false;
    const QRect g = it->second.widget->geometry();
    // While the widget sits where the last move put it, the requested rectangle is returned, even
    // an inverted one.
    if (g == it->second.shown)
        rect = it->second.placed;
    else
        rect = {g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
    return true;
}

bool CAutoScaleWidgetWindow::MoveControl(ScaleHandle control, const ScaleRect& rect) {
    const auto it = controls_.find(control);
    if (it == controls_.end() || it->second.widget.isNull())
        return false;
    QWidget* w = it->second.widget.data();
    // Sizes clamp at zero: left 50, right 30 gives width 0.
    w->setGeometry(rect.left, rect.top, std::max(0, rect.right - rect.left),
                   std::max(0, rect.bottom - rect.top));
    it->second.placed = rect;
    it->second.shown = w->geometry();
    return true;
}
