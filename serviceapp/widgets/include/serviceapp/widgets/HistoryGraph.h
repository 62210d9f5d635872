// The history graph of the diagnostics windows: curves of equally spaced
// samples over a time axis, drawn with QPainter. Each curve is decimated to
// one min/max stroke per pixel column, so a day of samples per curve draws as
// fast as a few hundred points; a NaN sample breaks the line.
#pragma once

#include <QWidget>
#include <vector>

#include "serviceapp/widgets/Lattixctrl1.h"

class QPainter;

class CHistoryGraph final : public QWidget, public CLattixctrl1 {
    Q_OBJECT
public:
    explicit CHistoryGraph(QWidget* parent = nullptr);

    void SetProp8(std::int32_t curves) override;
    void SetProp18(std::int32_t curve) override;
    void SetProp20(std::int32_t shown) override;
    void SetProp2(std::uint32_t colour) override;
    std::int32_t Call31(const std::string& label) override;
    std::int32_t Call28(std::span<const float> values) override;
    std::int32_t Call28Take(std::vector<float>& values) override;
    std::int32_t GetProp7() const override;
    void SetProp7(std::int32_t points) override;
    void Call52(std::span<const double> times) override;
    void Call58() override;
    void SetProp48(std::int32_t style) override;

    // Draws the graph into `painter` over `size` (the widget's paint event,
    // and images in tests and benchmarks). With `decimate` false every point
    // is drawn, for comparison.
    void Render(QPainter& painter, QSize size, bool decimate = true) const;

    struct Curve {
        std::vector<float> values;
        std::string label;
        std::uint32_t colour = 0;
        bool shown = false;
    };
    const std::vector<Curve>& Curves() const { return curves_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Curve* Current();

    std::vector<Curve> curves_;
    std::vector<double> times_;
    std::int32_t current_ = 0;
    std::int32_t points_ = 0;
    std::int32_t timeStyle_ = 0;
};
