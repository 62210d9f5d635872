/*
 * Gives a created control window its parent, name, geometry, control id and visibility, and finds
 * a page's child by control id.
 */
#include "velkor/devicemanager/controls/WidgetControlWrapper.h"

#include "velkor/devicemanager/qt/anchored_dialog.h"

bool PlaceControlWindow(QWidget* window, const std::string& windowName, bool visible,
                        const QRect& rect, QWidget* parent, int id) {
    if (!window)
        return false;
    // Changing the parent hides a widget in Qt, so visibility is set last.
    window->setParent(parent);
    window->setObjectName(QString::fromStdString(windowName));
    window->setGeometry(rect);
    velkor::qt::set_control_id(window, id);
    window->setVisible(visible);
    return true;
}

QWidget* FindItem(QWidget& dialog, int id) {
    // findChildren searches all descendants, and the first match it returns wins if ids repeat.
    for (QWidget* child : dialog.findChildren<QWidget*>()) {
        if (velkor::qt::control_id(child) == id)
            return child;
    }
    return nullptr;
}
