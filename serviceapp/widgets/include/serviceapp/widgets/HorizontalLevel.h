// The level slider as the diagnostics windows drive it: properties numbered as
// the slider control's dispatch identifiers, and its one event.
#pragma once

#include <functional>

class CHorizontalLevel {
public:
    virtual ~CHorizontalLevel() = default;

    virtual void SetRangeMin(double value) = 0;
    virtual void SetRangeMax(double value) = 0;
    // Moves the knob without firing the event.
    virtual void SetPosition(double value) = 0;
    virtual double GetPosition() const = 0;
    // Step of one key press.
    virtual void SetProp22(double step) = 0;
    // Event 1: fired with the new position only when the user moves the knob.
    virtual void OnPositionChanged(std::function<void(double)> handler) = 0;
};
