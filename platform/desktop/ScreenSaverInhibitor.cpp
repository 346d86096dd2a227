#include "platform/desktop/ScreenSaverInhibitor.h"

#include "platform/dbus/ScreenSaver.h"
#include "platform/x11/ScreenSaverSuspension.h"

namespace veltrane::desktop {

ScreenSaverInhibitor::ScreenSaverInhibitor(std::unique_ptr<dbus::ScreenSaverInhibition> service,
                                           std::unique_ptr<x11::ScreenSaverSuspension> suspension)
    : service_(std::move(service)), suspension_(std::move(suspension)) {}

ScreenSaverInhibitor::~ScreenSaverInhibitor() = default;

std::unique_ptr<ScreenSaverInhibitor> ScreenSaverInhibitor::take(const std::string& application,
                                                                 const std::string& reason) {
    // The session's service drives the saver the user sees; the server's own
    // saver is what is left on a desktop without one.
    if (auto service = dbus::ScreenSaverInhibition::take(application, reason))
        return std::unique_ptr<ScreenSaverInhibitor>(new ScreenSaverInhibitor(std::move(service), nullptr));
    if (auto suspension = x11::ScreenSaverSuspension::take())
        return std::unique_ptr<ScreenSaverInhibitor>(new ScreenSaverInhibitor(nullptr, std::move(suspension)));
    return nullptr;
}

}  // namespace veltrane::desktop
