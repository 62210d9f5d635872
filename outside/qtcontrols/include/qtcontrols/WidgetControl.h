// The suite's outside controls that draw: each owns one Qt widget, made with the
// control and handed to its host, which places it among its own children. The
// widget may die with its parent before the control does.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>

#include "controls/Control.h"

namespace velkor::controls {

// Class identifiers of the drawing controls.
inline constexpr char kGridControlClass[] = "KIVGRID.KivGridCtrl.1";
inline constexpr char kLevelScaleControlClass[] = "KIVHORSCALE.KivHorScaleCtrl.1";

class IWidgetControl : public IControl {
public:
    // The control's window; null once something else destroyed it.
    virtual QWidget* Widget() const = 0;
};

// Colour as the controls take it: 0x00BBGGRR, the top byte ignored.
QColor ColorFromRef(std::int32_t colorRef);

// Puts the suite's drawing controls into the registry unless a factory of their
// class is there already (a test's fake stays). Needs a QApplication when a
// control is created, not when this runs.
void RegisterWidgetControls();

}  // namespace velkor::controls
