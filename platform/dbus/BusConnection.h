#pragma once
// Opens D-Bus connections (sdbus-c++ over sd-bus) that give up at a
// deadline. sd-bus waits up to 90 s for a bus to finish its handshake, and
// a bus daemon that is stopped or overloaded accepts connections and then
// says nothing: whatever waited for such a bus (a reading, a command, a
// stop) would wait that long. A bus that has not answered by the deadline
// counts as no bus.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sdbus {
class IConnection;
class Error;
}

namespace veltrane::dbus {

enum class Bus { system, session };

struct BusConnection {
    using Clock = std::chrono::steady_clock;

    // A bus on this computer finishes its handshake within milliseconds;
    // this leaves a one-shot reader most of its 2 s.
    static constexpr std::chrono::milliseconds kHandshakeTimeout{1000};
    // What a method call on an opened connection waits when its caller names
    // no time of its own (sd-bus's own default is 25 s).
    static constexpr std::chrono::milliseconds kCallTimeout{2000};

    // The address sd-bus would use for `bus`: DBUS_SYSTEM_BUS_ADDRESS or
    // the system socket; DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus.
    // None for a session bus with neither set.
    static std::optional<std::string> address(Bus bus);

    // A connection to `bus`, or to the session bus at `address`, whose
    // handshake (authentication and Hello) ended by `deadline` (by default a
    // handshake's time from the call). Its method calls wait kCallTimeout
    // unless given a time. Opens of one address take turns. Throws
    // sdbus::Error when the bus cannot be reached, refuses us, or has not
    // answered in time, and at once while an earlier open of the address
    // that its caller gave up on still waits for the bus.
    static std::unique_ptr<sdbus::IConnection> open(Bus bus, Clock::time_point deadline = handshakeDeadline());
    static std::unique_ptr<sdbus::IConnection> openSession(const std::string& address,
                                                           Clock::time_point deadline = handshakeDeadline());
    static Clock::time_point handshakeDeadline() { return Clock::now() + kHandshakeTimeout; }

    // Whether a bus at `address` authenticates us and answers Hello by
    // `deadline`, asked on a plain socket of our own. Unix sockets only; an
    // address with another transport is left to sd-bus (true).
    static bool answers(std::string_view address, Clock::time_point deadline);
};

// Whether `error` says that a call ran out of its time, rather than that it
// was answered with an error: no answer in time says nothing of the callee.
// sd-bus names a time-out by the way the call went (a waited-for call
// Error.Timeout, one not waited for Error.NoReply, an errno it has no name
// for System.Error.ETIMEDOUT), and our own bounds say Error.Timeout.
bool ranOutOfTime(const sdbus::Error& error);

}  // namespace veltrane::dbus
