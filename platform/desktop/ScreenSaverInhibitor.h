#pragma once
// Keeps the session's screen saver, and the locker that follows it, from
// starting while held: the session's org.freedesktop.ScreenSaver service
// when one answers on the session bus, else the X server's own saver
// suspended. Desktops' savers and lockers read neither logind's idle
// inhibitors nor each other, so this is taken beside logind's lock.

#include <memory>
#include <string>

namespace veltrane::dbus {
class ScreenSaverInhibition;
}
namespace veltrane::x11 {
class ScreenSaverSuspension;
}

namespace veltrane::desktop {

class ScreenSaverInhibitor {
public:
    enum class Through { sessionService, xServer };

    // None when neither a session service nor an X server with the
    // MIT-SCREEN-SAVER extension is there.
    static std::unique_ptr<ScreenSaverInhibitor> take(const std::string& application, const std::string& reason);
    // Releases what was taken (UnInhibit, or the suspension ended).
    ~ScreenSaverInhibitor();
    ScreenSaverInhibitor(const ScreenSaverInhibitor&) = delete;
    ScreenSaverInhibitor& operator=(const ScreenSaverInhibitor&) = delete;

    Through through() const { return service_ ? Through::sessionService : Through::xServer; }

private:
    ScreenSaverInhibitor(std::unique_ptr<dbus::ScreenSaverInhibition> service,
                         std::unique_ptr<x11::ScreenSaverSuspension> suspension);
    std::unique_ptr<dbus::ScreenSaverInhibition> service_;
    std::unique_ptr<x11::ScreenSaverSuspension> suspension_;
};

}  // namespace veltrane::desktop
