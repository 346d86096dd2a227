/*
 * Calls logind on the system bus: lockSession and setBrightness go through BusCall, which reports
 * only success or failure, while inhibit opens its own connection because it must read a file
 * descriptor out of the reply.
 */
#include "platform/dbus/Logind.h"

#include <sdbus-c++/sdbus-c++.h>

#include "platform/dbus/BusCall.h"
#include "platform/dbus/BusConnection.h"

namespace veltrane::dbus {

namespace {
constexpr const char* kService = "org.freedesktop.login1";
}

bool Logind::lockSession() {
    BusCall call{kService, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "LockSession"};
    return call.call(Bus::system, [](sdbus::MethodCall& m) { m << std::string(kSession); });
}

bool Logind::setBrightness(const std::string& subsystem, const std::string& name, std::uint32_t value) {
    // The session object path ends in kSession, so this addresses logind's "auto" session.
    BusCall call{kService, std::string("/org/freedesktop/login1/session/") + kSession,
                 "org.freedesktop.login1.Session", "SetBrightness"};
    return call.call(Bus::system, [&](sdbus::MethodCall& m) { m << subsystem << name << value; });
}

int Logind::inhibit(const std::string& what, const std::string& who, const std::string& why,
                    const std::string& mode) {
    try {
        auto connection = BusConnection::open(Bus::system);
        auto proxy = sdbus::createProxy(*connection, kService, "/org/freedesktop/login1");
        auto call = proxy->createMethodCall("org.freedesktop.login1.Manager", "Inhibit");
        call << what << who << why << mode;
        auto reply = proxy->callMethod(call, std::chrono::duration_cast<std::chrono::microseconds>(BusCall::kTimeout).count());
        sdbus::UnixFd descriptor;
        reply >> descriptor;
        // release hands the descriptor to the caller: the UnixFd no longer closes it, and the
        // inhibitor lock lasts until the caller closes it.
        return descriptor.release();
    } catch (const sdbus::Error&) {
        return -1;
    }
}

}  // namespace veltrane::dbus
