#pragma once
// Every titled window's X names, written again after Qt's own: Qt's xcb
// plugin appends the application's display name to _NET_WM_NAME (" — Veltrane"
// after each title but the main window's) and hands WM_NAME to Xlib as
// text of the C locale, so UTF-8 titles reach legacy readers as Latin-1
// garbage. Installed on the application; does nothing off X11.

#include <QObject>

class QWidget;

namespace veltrane::app {

class WindowNames : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static void rename(QWidget* window);
};

}  // namespace veltrane::app
