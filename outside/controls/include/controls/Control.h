// The suite's outside controls: components that a program creates by class
// identifier and then calls through the control's interface. A program may run
// without any of them; the wrappers that hold them cope with a control that
// could not be created.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velkor::controls {

class IControl {
public:
    virtual ~IControl() = default;
};

using ControlFactory = std::function<std::unique_ptr<IControl>()>;

// Class identifiers of the suite's controls.
inline constexpr char kPathControlClass[] = "KIVPATH.KivPathCtrl.1";
inline constexpr char kLogControlClass[] = "KIVLOG.KivLogCtrl.1";
inline constexpr char kDataServerControlClass[] = "KIVSRV.KivSrvCtrl.1";
inline constexpr char kUnitControlClass[] = "KIVUNIT.KivUnitCtrl.1";
inline constexpr char kUnitServerControlClass[] = "KIVUNITSRV.KivUnitSrvCtrl.1";
inline constexpr char kRecorderControlClass[] = "KIVANPRECORDER.KivAnpRecorderCtrl.1";

}  // namespace velkor::controls
