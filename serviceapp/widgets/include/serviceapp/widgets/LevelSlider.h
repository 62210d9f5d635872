// The level slider of the diagnostics windows: a horizontal knob over a range
// of whole numbers (1 to 1000 in the windows). It reports a position only when
// the user moves it, never when the program sets it.
#pragma once

#include <QWidget>

#include "serviceapp/widgets/HorizontalLevel.h"

class QSlider;

class CLevelSlider final : public QWidget, public CHorizontalLevel {
    Q_OBJECT
public:
    explicit CLevelSlider(QWidget* parent = nullptr);

    void SetRangeMin(double value) override;
    void SetRangeMax(double value) override;
    void SetPosition(double value) override;
    double GetPosition() const override;
    void SetProp22(double step) override;
    void OnPositionChanged(std::function<void(double)> handler) override;

    QSlider* Slider() const { return slider_; }

private:
    QSlider* slider_;
    std::function<void(double)> handler_;
};
