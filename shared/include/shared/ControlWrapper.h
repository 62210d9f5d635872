// Base of the wrappers that hold one outside control each. A wrapper creates
// its control by class identifier at a site number of its owner. Numeric calls
// on a wrapper without a control return -101 and call nothing; text calls
// return an empty text.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "controls/ControlRegistry.h"

inline constexpr int kNoControlWindow = -101;

template <class Interface>
class CControlWrapper {
public:
    virtual ~CControlWrapper() = default;

    // True when the control exists afterwards.
    bool Create(const std::string& classId, int siteId) {
        siteId_ = siteId;
        auto made = velkor::controls::ControlRegistry::Instance().Create(classId);
        control_.reset();
        if (auto* typed = dynamic_cast<Interface*>(made.get())) {
            made.release();
            control_.reset(typed);
        }
        return HasWindow();
    }
    void DestroyWindow() { control_.reset(); }

    bool HasWindow() const { return control_ != nullptr; }
    int SiteId() const { return siteId_; }
    // The control itself, null without one.
    Interface* Control() const { return control_.get(); }

protected:
    template <class R, class F>
    R Numeric(R fallback, F&& call) {
        return control_ ? static_cast<R>(std::forward<F>(call)(*control_)) : fallback;
    }
    template <class F>
    std::string Text(F&& call) {
        return control_ ? std::forward<F>(call)(*control_) : std::string();
    }
    template <class F>
    void Invoke(F&& call) {
        if (control_)
            std::forward<F>(call)(*control_);
    }

private:
    std::unique_ptr<Interface> control_;
    int siteId_ = 0;
};
