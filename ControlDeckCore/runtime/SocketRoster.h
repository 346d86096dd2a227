#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ControlDeckCore/runtime/StateFingerprint.h"
#include "ControlDeckCore/runtime/StatePushes.h"
#include "ControlDeckCore/server/http/WebSocket.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {

// The runtime's open WebSockets and what each has proved. It takes no lock:
// the runtime uses it on its own queue only.
class SocketRoster {
public:
    // One open WebSocket.
    struct WSClient {
        std::shared_ptr<WebSocket> ws;
        std::string deviceId;  // empty until the socket authenticates
        bool sessionAuthed = false;
        std::optional<std::string> pendingToken;
        // What the state it was sent last says, so the same state never
        // goes to it twice unasked.
        std::optional<StateFingerprint> lastState;
        std::uint64_t admitted = 0;  // order of authentication, to find a device's oldest
    };
    // Sockets that have not authenticated: each is closed after `grace`, and
    // past `maxWaiting` of them a new one is closed at once, so no host on
    // the network can hold sockets without a session.
    struct WaitingLimits {
        dispatch::Duration grace = std::chrono::seconds(60);
        std::size_t maxWaiting = 64;
    };

    static constexpr std::uint16_t kClosePolicy = 4001;  // WebSocket close code for lost trust
    // For a socket turned away while too many others wait to authenticate.
    static constexpr std::uint16_t kCloseTryAgainLater = 1013;
    // Authenticated sockets one device may hold. A tablet needs one or two
    // (one more while it reconnects); tools that watch the deck beside it a
    // few more. Past this a new socket closes the device's oldest, so a client
    // that leaks sockets on reconnect costs the host at most this many.
    static constexpr std::size_t kMaxSocketsPerDevice = 32;
    // The close of a device's oldest socket for a newer one: the newer one
    // carries on, so this one is not to be reopened.
    static constexpr std::uint16_t kCloseSuperseded = 4002;
    static constexpr std::string_view kSupersededReason = "Replaced by a newer socket of this device.";

    const WaitingLimits& limits() const { return limits_; }
    void setLimits(WaitingLimits limits) { limits_ = limits; }

    WSClient* find(const WebSocket* id);
    // Enters an authenticated socket; true when its device was not connected
    // before. Past kMaxSocketsPerDevice the device's oldest is closed.
    bool admit(const std::shared_ptr<WebSocket>& socket, std::string deviceId);
    // Enters a socket that has not authenticated; false (and the socket
    // closed) when too many already wait.
    bool admitWaiting(const std::shared_ptr<WebSocket>& socket);
    // Removes `socket`'s entry, if it is still that socket's; true when
    // that was its device's last authenticated socket.
    bool remove(const std::shared_ptr<WebSocket>& socket);
    // Closes `socket` when its grace ran out before it authenticated.
    void expire(const std::shared_ptr<WebSocket>& socket);
    void closeAll(std::uint16_t code);
    void dropDevice(const std::string& deviceId, std::uint16_t code);

    bool hasAuthenticated() const;
    std::set<std::string> connectedDeviceIds() const;
    // The same devices, sorted, viewed in place for one state write.
    std::vector<std::string_view> connectedSorted() const;
    // `spread`: the writes go over the network threads in small slices (see
    // WebSocket::broadcast); frequent small events mostly from here alone.
    void broadcastText(std::string_view message, bool spread) const;
    // The state message to one admitted socket, whatever it had.
    void sendState(const WebSocket* id, const StateMessage& message);
    // The state message to every authenticated socket, but, unless
    // `push.forced`, not to one whose last state's fingerprint covers it.
    void broadcastState(const StateMessage& message, StatePushes::Push push);

private:
    bool connected(const std::string& deviceId) const;
    // Closes `deviceId`'s oldest authenticated sockets past the bound.
    void keepDeviceBound(const std::string& deviceId);

    std::map<const WebSocket*, WSClient> clients_;
    WaitingLimits limits_;
    std::uint64_t nextAdmitted_ = 0;
};

}  // namespace veltrane::deck
