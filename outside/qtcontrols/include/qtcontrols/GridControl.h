// The grid control's stand-in: a widget that plots the points it is given on
// a grid (curve and markers), painted with QPainter.
#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <vector>

#include "qtcontrols/IGridControl.h"

namespace velkor::controls {

class GridWidget;

class GridControl : public IGridControl {
public:
    // Longer arrays are cut to this many values.
    static constexpr std::size_t kMaxPoints = 65536;
    // Pixel sizes beyond this are taken as this.
    static constexpr std::int32_t kMaxPixels = 64;

    // What the widget paints.
    struct Look {
        QColor back{255, 255, 255};
        QColor marker{255, 0, 0};
        QColor axis{0, 0, 0};
        QColor plot{255, 255, 255};
        QColor curve{0, 0, 0};
        int lineWidth = 1;
        int markerSize = 6;
        QString xTitle;
        QString yTitle;
    };
    struct Range {
        double low = 0.0;
        double high = 1.0;
    };

    GridControl();
    ~GridControl() override;
    GridControl(const GridControl&) = delete;
    GridControl& operator=(const GridControl&) = delete;

    QWidget* Widget() const override;

    void SetBackColor(std::int32_t color) override;
    void SetMarkerColor(std::int32_t color) override;
    void SetAxisColor(std::int32_t color) override;
    void SetPlotColor(std::int32_t color) override;
    void SetCurveColor(std::int32_t color) override;
    void SetPointCount(std::int32_t count) override;
    void SetLineWidth(std::int32_t pixels) override;
    void SetYMinimum(double minimum) override;
    void SetYSpan(double span) override;
    void SetMarkerSize(std::int32_t pixels) override;
    std::int32_t SetYValues(std::span<const float> values) override;
    std::int32_t SetXValues(std::span<const float> values) override;
    std::int32_t SetXTitle(const std::string& title) override;
    std::int32_t SetYTitle(const std::string& title) override;

    // What is drawn: the points with finite coordinates among the first
    // `count`, and the ranges of the two axes (always finite, low < high).
    QList<QPointF> Points() const;
    Range XRange() const;
    Range YRange() const;
    const Look& Appearance() const { return look_; }

private:
    void Changed();

    QPointer<GridWidget> widget_;
    Look look_;
    std::vector<float> xs_;
    std::vector<float> ys_;
    std::int32_t count_ = 0;
    double yMinimum_ = 0.0;
    double ySpan_ = 0.0;
};

}  // namespace velkor::controls
