/*
 * Both methods go through invoke, which opens a connection of its own under the default handshake
 * deadline, lets the caller's callback append the arguments, and turns any sdbus::Error into
 * false; the connection closes when invoke returns.
 */
#include "platform/dbus/BusCall.h"

#include <sdbus-c++/sdbus-c++.h>

#include "platform/dbus/BusConnection.h"

namespace veltrane::dbus {
namespace {

bool invoke(const BusCall& c, Bus bus, const std::function<void(sdbus::MethodCall&)>& arguments, bool wait) {
    try {
        auto connection = BusConnection::open(bus);
        auto proxy = sdbus::createProxy(*connection, c.destination, c.path);
        auto message = proxy->createMethodCall(c.interface, c.method);
        arguments(message);
        if (!wait) message.dontExpectReply();
        // The 2000 ms kTimeout is passed as 2,000,000 microseconds, the unit callMethod takes.
        proxy->callMethod(message, std::chrono::duration_cast<std::chrono::microseconds>(BusCall::kTimeout).count());
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

}  // namespace

bool BusCall::call(Bus bus, const std::function<void(sdbus::MethodCall&)>& arguments) const {
    return invoke(*this, bus, arguments, true);
}

bool BusCall::send(Bus bus, const std::function<void(sdbus::MethodCall&)>& arguments) const {
    return invoke(*this, bus, arguments, false);
}

}  // namespace veltrane::dbus
