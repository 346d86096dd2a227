#pragma once
// Pointer events sent straight to a widget, as the platform would deliver
// them: a mouse, or the tablet sender's pen with its pressure.

#include <QApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTabletEvent>

#include <memory>

#include "annotation/TabletPenCoalescingGuard.h"

namespace veltrane::testing {

// The virtual pen the tablet sender creates; a test owns it for its length.
inline std::unique_ptr<QPointingDevice> makeTabletPen() {
    return std::make_unique<QPointingDevice>(annotation::TabletPenCoalescingGuard::kTabletPenDeviceName.toString(),
                                             4242, QInputDevice::DeviceType::Stylus, QPointingDevice::PointerType::Pen,
                                             QInputDevice::Capability::Position | QInputDevice::Capability::Pressure, 1,
                                             2);
}

inline void sendMouse(QWidget* to, QEvent::Type type, QPointF at, Qt::MouseButtons held,
                      Qt::MouseButton button = Qt::LeftButton,
                      const QPointingDevice* device = QPointingDevice::primaryPointingDevice()) {
    QMouseEvent event(type, at, to->mapToGlobal(at), button, held, Qt::NoModifier, device);
    QApplication::sendEvent(to, &event);
}

inline void mouseDrag(QWidget* to, const std::vector<QPointF>& points) {
    sendMouse(to, QEvent::MouseButtonPress, points.front(), Qt::LeftButton);
    for (std::size_t i = 1; i < points.size(); ++i)
        sendMouse(to, QEvent::MouseMove, points[i], Qt::LeftButton, Qt::NoButton);
    sendMouse(to, QEvent::MouseButtonRelease, points.back(), Qt::NoButton);
}

inline void sendTablet(QWidget* to, const QPointingDevice* pen, QEvent::Type type, QPointF at, double pressure) {
    const Qt::MouseButton button = type == QEvent::TabletMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = type == QEvent::TabletRelease ? Qt::NoButton : Qt::LeftButton;
    QTabletEvent event(type, pen, at, to->mapToGlobal(at), pressure, 0, 0, 0, 0, 0, Qt::NoModifier, button, held);
    QApplication::sendEvent(to, &event);
}

}  // namespace veltrane::testing
