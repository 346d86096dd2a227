#pragma once
// The desktop's screen saver service on the session bus.

#include <cstdint>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}

namespace veltrane::dbus {

struct ScreenSaver {
    // org.freedesktop.ScreenSaver.Lock; false when no screen saver answers.
    static bool lock();
};

// An org.freedesktop.ScreenSaver.Inhibit held on a session-bus connection of
// its own: services drop the cookies of a connection that closes, so the
// connection stays open until the inhibition is released (destroyed), which
// calls UnInhibit.
class ScreenSaverInhibition {
public:
    // None when the session bus cannot be reached or no service answers.
    static std::unique_ptr<ScreenSaverInhibition> take(const std::string& application, const std::string& reason);
    ~ScreenSaverInhibition();
    ScreenSaverInhibition(const ScreenSaverInhibition&) = delete;
    ScreenSaverInhibition& operator=(const ScreenSaverInhibition&) = delete;

    std::uint32_t cookie() const { return cookie_; }

private:
    ScreenSaverInhibition(std::unique_ptr<sdbus::IConnection> connection, std::uint32_t cookie);
    std::unique_ptr<sdbus::IConnection> connection_;
    std::uint32_t cookie_;
};

}  // namespace veltrane::dbus
