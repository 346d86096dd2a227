#include "app/veltrane/WindowNames.h"

#include <QtGui/qguiapplication_platform.h>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "platform/x11/WindowName.h"

namespace veltrane::app {

bool WindowNames::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        // Qt writes the names when it creates the native window and at each
        // title change, before the widget hears of either.
        case QEvent::WinIdChange:
        case QEvent::Show:
        case QEvent::WindowTitleChange:
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow()) rename(widget);
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

void WindowNames::rename(QWidget* window) {
    if (!window->testAttribute(Qt::WA_WState_Created)) return;
    const QWindow* handle = window->windowHandle();
    // An untitled window keeps the application's name Qt gives it.
    if (!handle || handle->title().isEmpty()) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display()) return;
    // Qt's own connection, so the names follow its requests in order.
    x11::setWindowName(x11->display(), window->winId(), handle->title().toStdString());
}

}  // namespace veltrane::app
