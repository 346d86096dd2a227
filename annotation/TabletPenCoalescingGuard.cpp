/*
 * Switches off Qt's merging of pointer and tablet events while a tablet-pen stroke lasts, then
 * restores the application's earlier settings. begin saves both attributes and installs this
 * object as an application-wide event filter. The filter calls end on a left mouse release, a
 * tablet release or the given window's deactivation, and the destructor calls it too. A second
 * call to end finds nothing left to undo, so every path may call it.
 */
#include "annotation/TabletPenCoalescingGuard.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPointingDevice>

namespace veltrane::annotation {

TabletPenCoalescingGuard::~TabletPenCoalescingGuard() { end(); }

bool TabletPenCoalescingGuard::isTabletPenEvent(const QPointerEvent& event) {
    const QPointingDevice* device = event.pointingDevice();
    return device != nullptr && device->name() == kTabletPenDeviceName;
}

void TabletPenCoalescingGuard::begin(const QPointerEvent& event, QObject* window) {
    // Undoing an earlier begin first means the attributes saved are the application's own, not the
    // switched-off ones from a stroke still open.
    end();
    if (window == nullptr || !isTabletPenEvent(event)) return;
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return;
    previousCoalescing_ = Compression{QCoreApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents),
                                      QCoreApplication::testAttribute(Qt::AA_CompressTabletEvents)};
    QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
    QCoreApplication::setAttribute(Qt::AA_CompressTabletEvents, false);
    app->installEventFilter(this);
    mouseUpMonitor_ = true;
    focusObserver_ = window;
}

void TabletPenCoalescingGuard::end() {
    if (mouseUpMonitor_) {
        if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
        mouseUpMonitor_ = false;
    }
    focusObserver_.clear();
    if (previousCoalescing_) {
        QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, previousCoalescing_->highFrequency);
        QCoreApplication::setAttribute(Qt::AA_CompressTabletEvents, previousCoalescing_->tablet);
        previousCoalescing_.reset();
    }
}

bool TabletPenCoalescingGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) end();
            break;
        case QEvent::TabletRelease: end(); break;
        case QEvent::WindowDeactivate:
            // Only the stroke's own window ends it; other objects losing activation pass through.
            if (watched == focusObserver_) end();
            break;
        default: break;
    }
    return false;  // the event goes on unchanged
}

}  // namespace veltrane::annotation
