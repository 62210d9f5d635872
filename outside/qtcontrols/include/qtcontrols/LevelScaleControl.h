// The level-scale control's stand-in: a widget that paints a horizontal bar.
#pragma once

#include <QPointer>

#include "qtcontrols/ILevelScaleControl.h"

namespace velkor::controls {

class LevelScaleWidget;

class LevelScaleControl : public ILevelScaleControl {
public:
    LevelScaleControl();
    ~LevelScaleControl() override;
    LevelScaleControl(const LevelScaleControl&) = delete;
    LevelScaleControl& operator=(const LevelScaleControl&) = delete;

    QWidget* Widget() const override;

    void SetValue(double value) override;
    double GetValue() const override { return value_; }
    bool SetMinimum(double minimum) override;
    double GetMinimum() const override { return minimum_; }
    bool SetMaximum(double maximum) override;
    double GetMaximum() const override { return maximum_; }
    void SetMarker(double marker) override;
    double GetMarker() const override { return marker_; }

    // Share of the bar's length that the level fills, 0 to 1.
    double FillFraction() const;
    // Where the marker stands, 0 to 1; negative when there is none or it lies
    // outside the range.
    double MarkerFraction() const;

private:
    void Changed();

    QPointer<LevelScaleWidget> widget_;
    double value_ = 0.0;
    double minimum_ = 0.0;
    double maximum_ = 1.0;
    double marker_;
};

}  // namespace velkor::controls
