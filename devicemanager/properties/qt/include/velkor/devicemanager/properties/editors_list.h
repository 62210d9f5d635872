// A list whose value cells hold editors (the bus-sensor pages' parameter list
// and calibration table): the editors follow their cells when the list
// scrolls, is laid out again or resized, and once more when the event loop is
// next free after rows were added.
#pragma once

#include <QRect>

#include "velkor/devicemanager/views/devices_views.h"

class CEditorsList : public CListCtrlEx {
public:
    using CListCtrlEx::CListCtrlEx;

protected:
    // Puts every editor into its cell.
    virtual void PlaceEditors() = 0;
    // Every row `pixels` high, or as high as an editor of the list's font
    // needs 2 pixels (scaled) below and above it when that is more: every
    // editor fits its cell and shows its text whole.
    void SetRowHeight(int pixels);
    // PlaceEditors once, when the user-interface thread is next free: rows
    // added and columns fitted one by one while a page fills place nothing.
    void SchedulePlace();
    // `editor` inside `cell`, `top` pixels below its top (unscaled); hidden
    // when the cell lies above the list's top row.
    void PlaceInCell(QWidget* editor, const QRect& cell, int top);

    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool placePending_ = false;
};
