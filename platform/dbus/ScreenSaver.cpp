/*
 * Talks to org.freedesktop.ScreenSaver on the session bus: lock is a single BusCall, while an
 * inhibition takes a connection of its own, keeps it with the cookie Inhibit returned, and on
 * destruction sends UnInhibit over that same connection before the member closes it.
 */
#include "platform/dbus/ScreenSaver.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>

#include "platform/dbus/BusCall.h"
#include "platform/dbus/BusConnection.h"

namespace veltrane::dbus {

namespace {

constexpr const char* kSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";

// BusCall::kTimeout, 2000 ms, as the 2,000,000 microseconds callMethod takes.
std::uint64_t timeoutMicroseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(BusCall::kTimeout).count());
}

}  // namespace

bool ScreenSaver::lock() {
    // The service name also serves as the interface name.
    BusCall call{kSaverService, kSaverPath, kSaverService, "Lock"};
    return call.call(Bus::session, [](sdbus::MethodCall&) {});
}

ScreenSaverInhibition::ScreenSaverInhibition(std::unique_ptr<sdbus::IConnection> connection, std::uint32_t cookie)
    : connection_(std::move(connection)), cookie_(cookie) {}

std::unique_ptr<ScreenSaverInhibition> ScreenSaverInhibition::take(const std::string& application,
                                                                   const std::string& reason) {
    try {
        auto connection = BusConnection::open(Bus::session);
        auto proxy = sdbus::createProxy(*connection, kSaverService, kSaverPath);
        auto call = proxy->createMethodCall(kSaverService, "Inhibit");
        call << application << reason;
        auto reply = proxy->callMethod(call, timeoutMicroseconds());
        std::uint32_t cookie = 0;
        reply >> cookie;
        // The constructor is private, so the object is built with new here rather than
        // std::make_unique.
        return std::unique_ptr<ScreenSaverInhibition>(new ScreenSaverInhibition(std::move(connection), cookie));
    } catch (const sdbus::Error&) {
        return nullptr;
    }
}

ScreenSaverInhibition::~ScreenSaverInhibition() {
    // Errors are caught here because a destructor must not throw.
    try {
        // UnInhibit goes over the connection that took the cookie, as the cookie belongs to that
        // connection.
        auto proxy = sdbus::createProxy(*connection_, kSaverService, kSaverPath);
        auto call = proxy->createMethodCall(kSaverService, "UnInhibit");
        call << cookie_;
        proxy->callMethod(call, timeoutMicroseconds());
    } catch (const sdbus::Error& error) {
        // The connection closes next, which ends the inhibition with any
        // service that is still there.
        std::fprintf(stderr, "screen saver: UnInhibit failed: %s\n", error.getMessage().c_str());
    }
}

}  // namespace veltrane::dbus
