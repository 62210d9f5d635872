/*
 * Converts host colour values to QColor and puts the two drawing controls' factories into the
 * shared registry.
 */
#include "qtcontrols/WidgetControl.h"

#include <QColor>

#include <memory>

#include "controls/ControlRegistry.h"
#include "qtcontrols/GridControl.h"
#include "qtcontrols/LevelScaleControl.h"

namespace velkor::controls {

QColor ColorFromRef(std::int32_t colorRef) {
    // Taken as unsigned, so -1 is all ones and gives white; the low byte is red, then green, then
    // blue.
    const auto v = static_cast<std::uint32_t>(colorRef);
    return QColor(static_cast<int>(v & 0xFFu), static_cast<int>((v >> 8) & 0xFFu),
                  static_cast<int>((v >> 16) & 0xFFu));
}

namespace {
template <class T>
void RegisterIfAbsent(const char* classId) {
    auto& registry = ControlRegistry::Instance();
    // Each factory call builds a fresh control, which makes its widget and so needs a
    // QApplication.
    if (!registry.Factory(classId))
        registry.Register(classId, [] { return std::unique_ptr<IControl>(new T()); });
}
}  // namespace

void RegisterWidgetControls() {
    RegisterIfAbsent<GridControl>(kGridControlClass);
    RegisterIfAbsent<LevelScaleControl>(kLevelScaleControlClass);
}

}  // namespace velkor::controls
