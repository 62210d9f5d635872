// Base of the wrappers of the suite's drawing controls that property pages
// place among their own children. A wrapper creates its control by class
// identifier and puts the control's window into the page; without a control
// every numeric call returns -101 and calls nothing.
#pragma once

#include <QRect>
#include <QWidget>

#include <string>

#include "qtcontrols/WidgetControl.h"
#include "shared/ControlWrapper.h"

template <class Interface>
class CWidgetControlWrapper : public CControlWrapper<Interface> {
public:
    ~CWidgetControlWrapper() override = default;

    // The control's window, null without one (or once its parent destroyed it).
    QWidget* Window() const {
        auto* control = this->Control();
        return control ? control->Widget() : nullptr;
    }

protected:
    // Creates the control of `classId` as a child of `parent` at `rect` with
    // control id `id`; true when the window exists afterwards.
    bool CreateWindow(const char* classId, const std::string& windowName, bool visible,
                      const QRect& rect, QWidget* parent, int id);
    // Creates the control in place of the child of `dialog` whose control id
    // is `id` (a placeholder laid out with the page): same parent, place,
    // size, id and visibility; the placeholder goes.
    bool ReplaceItem(const char* classId, QWidget& dialog, int id);
};

// Both wrappers' window set-up, shared by the template above.
bool PlaceControlWindow(QWidget* window, const std::string& windowName, bool visible,
                        const QRect& rect, QWidget* parent, int id);
QWidget* FindItem(QWidget& dialog, int id);

template <class Interface>
bool CWidgetControlWrapper<Interface>::CreateWindow(const char* classId,
                                                    const std::string& windowName, bool visible,
                                                    const QRect& rect, QWidget* parent, int id) {
    velkor::controls::RegisterWidgetControls();
    if (!CControlWrapper<Interface>::Create(classId, id))
        return false;
    if (!PlaceControlWindow(Window(), windowName, visible, rect, parent, id)) {
        this->DestroyWindow();
        return false;
    }
    return true;
}

template <class Interface>
bool CWidgetControlWrapper<Interface>::ReplaceItem(const char* classId, QWidget& dialog, int id) {
    QWidget* item = FindItem(dialog, id);
    if (!item)
        return false;
    QWidget* parent = item->parentWidget();
    const bool visible = !item->isHidden();
    const QRect rect = item->geometry();
    const std::string name = item->objectName().toStdString();
    if (!CreateWindow(classId, name, visible, rect, parent, id))
        return false;
    Window()->setEnabled(item->isEnabled());
    Window()->stackUnder(item);
    delete item;
    return true;
}
