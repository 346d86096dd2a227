#pragma once
// The platform's named status colours, as the window uses them.

#include <QColor>

namespace veltrane::app::SystemColors {

inline QColor green() { return QColor(0x34, 0xC7, 0x59); }
inline QColor red() { return QColor(0xFF, 0x3B, 0x30); }
inline QColor orange() { return QColor(0xFF, 0x95, 0x00); }

}  // namespace veltrane::app::SystemColors
