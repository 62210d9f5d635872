// The device pictures of the common page and the set-up wizard (resources 174
// to 183): each kind of device drawn by the program as a small vector
// drawing, so that it is sharp at any DPI.
//
//   174 a device of no known kind     179 a USB ADC/DAC module
//   175 a portable analyser           180 a DIN-rail ADC/DAC module
//   176 a multichannel analyser       181 a seismic station
//   177 an ADC/DAC board              182 a controller / USB-CAN converter
//   178 a vibration / sound meter     183 an intelligent sensor
#pragma once

#include <QPixmap>

class QWidget;

namespace velkor::qt {

inline constexpr int first_device_picture = 174;
inline constexpr int last_device_picture = 183;
// The pictures' size at 96 DPI.
inline constexpr int device_picture_size = 64;

// Picture `id` (another id draws 174) `size` logical pixels square, drawn at
// `ratio` device pixels per logical pixel; the background is transparent.
QPixmap device_picture(int id, int size, qreal ratio);

// Picture `id` as `widget` shows it: 64 pixels at 96 DPI scaled by the DPI
// (DpiCache), at the widget's device pixel ratio.
QPixmap device_picture(int id, const QWidget& widget);

}  // namespace velkor::qt
