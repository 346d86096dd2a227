/*
 * Keeps the X server's screen saver suspended for as long as the object lives. take() opens a
 * connection of its own and checks for MIT-SCREEN-SAVER version 1.1 or later. It then sends the
 * suspend request and builds the object only when synced() reports success. The destructor sends
 * the matching resume on that same connection.
 */
#include "platform/x11/ScreenSaverSuspension.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/x11/X11Connection.h"

namespace veltrane::x11 {

ScreenSaverSuspension::ScreenSaverSuspension(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

std::unique_ptr<ScreenSaverSuspension> ScreenSaverSuspension::take() {
    auto connection = X11Connection::open();
    if (!connection) return nullptr;
    const bool present = connection->settingUp([](Display* display) {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        // Suspending came with version 1.1.
        return XScreenSaverQueryExtension(display, &eventBase, &errorBase) &&
               XScreenSaverQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 1));
    });
    if (!present) return nullptr;
    connection->trapErrors();
    XScreenSaverSuspend(connection->display(), True);
    // When the suspend is refused, the connection is dropped here and no object is built, so no
    // destructor ever sends a resume.
    if (!connection->synced()) return nullptr;
    return std::unique_ptr<ScreenSaverSuspension>(new ScreenSaverSuspension(std::move(connection)));
}

ScreenSaverSuspension::~ScreenSaverSuspension() {
    // A broken connection gets no resume request; requests on it could not reach the server.
    if (connection_->broken()) return;
    // XFlush pushes the resume out before the connection is destroyed along with the object.
    XScreenSaverSuspend(connection_->display(), False);
    XFlush(connection_->display());
}

}  // namespace veltrane::x11
