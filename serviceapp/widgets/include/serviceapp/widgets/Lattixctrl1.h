// The history graph as the diagnostics windows drive it: property puts, gets
// and method calls numbered as the graph control's dispatch identifiers.
// Curve operations act on the current curve (SetProp18).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class CLattixctrl1 {
public:
    virtual ~CLattixctrl1() = default;

    // Number of curves; existing curves beyond it are dropped.
    virtual void SetProp8(std::int32_t curves) = 0;
    // Index of the current curve (0-based).
    virtual void SetProp18(std::int32_t curve) = 0;
    // 1 shows the current curve, 0 hides it.
    virtual void SetProp20(std::int32_t shown) = 0;
    // Colour of the current curve, 0x00BBGGRR.
    virtual void SetProp2(std::uint32_t colour) = 0;
    // Label of the current curve: a text with one "%.1f" for its newest value
    // ("%%" for a percent sign). The text is never given to printf.
    virtual std::int32_t Call31(const std::string& label) = 0;
    // Values of the current curve, oldest first; NaN is a gap. At most the
    // point count is taken; missing points are gaps.
    virtual std::int32_t Call28(std::span<const float> values) = 0;
    // The same without a copy: the curve takes the storage of `values` (of
    // exactly the point count) and hands its previous storage back in it, so
    // a caller that refills the vector every second allocates nothing.
    // Any other size is copied as Call28 does.
    virtual std::int32_t Call28Take(std::vector<float>& values) = 0;
    // Point count of every curve.
    virtual std::int32_t GetProp7() const = 0;
    virtual void SetProp7(std::int32_t points) = 0;
    // Time stamps (OLE automation dates) of the points.
    virtual void Call52(std::span<const double> times) = 0;
    // Fits the value axis to the data again.
    virtual void Call58() = 0;
    // Time axis style: 2 writes the stamps as times of day, anything else as
    // point numbers.
    virtual void SetProp48(std::int32_t style) = 0;
};
