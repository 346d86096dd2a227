#pragma once
// The X server's own screen saver kept from starting (the MIT-SCREEN-SAVER
// extension's suspend): held on a connection of its own, since the server
// ends a suspension when its client's connection closes. Released when
// destroyed.

#include <memory>

namespace veltrane::x11 {

class X11Connection;

class ScreenSaverSuspension {
public:
    // None without a display or without the extension there.
    static std::unique_ptr<ScreenSaverSuspension> take();
    ~ScreenSaverSuspension();
    ScreenSaverSuspension(const ScreenSaverSuspension&) = delete;
    ScreenSaverSuspension& operator=(const ScreenSaverSuspension&) = delete;

private:
    explicit ScreenSaverSuspension(std::unique_ptr<X11Connection> connection);
    std::unique_ptr<X11Connection> connection_;
};

}  // namespace veltrane::x11
