// The Qt side of CAutoScaleXY: a widget's client area and its child widgets,
// each registered under a handle (a dialog control id, say). A widget that was
// deleted no longer answers, as a destroyed window does. A rectangle that a
// shrunk window turns inside out is shown empty but kept, so that growing the
// window again restores the control where the layout wants it.
#pragma once

#include <QPointer>
#include <QWidget>

#include <map>

#include "serviceapp/controls/AutoScaleXY.h"

class CAutoScaleWidgetWindow : public IScaleWindow {
public:
    explicit CAutoScaleWidgetWindow(QWidget& client);

    // `control` must be a child of the client widget; handle 0 is refused.
    void SetControl(ScaleHandle handle, QWidget* control);
    QWidget* Control(ScaleHandle handle) const;

    void GetClientSize(int& width, int& height) override;
    bool GetControlRect(ScaleHandle control, ScaleRect& rect) override;
    bool MoveControl(ScaleHandle control, const ScaleRect& rect) override;

private:
    QWidget& client_;
    struct Entry {
        QPointer<QWidget> widget;
        ScaleRect placed;  // the last rectangle the layout asked for
        QRect shown;       // what the widget got for it
    };
    std::map<ScaleHandle, Entry> controls_;
};
