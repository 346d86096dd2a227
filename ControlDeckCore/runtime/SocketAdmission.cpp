#include "ControlDeckCore/runtime/SocketAdmission.h"

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/StateWriter.h"

namespace veltrane::deck {

void SocketAdmission::enter(const std::shared_ptr<WebSocket>& socket, const std::optional<std::string>& token) {
    if (token) {
        try {
            AuthContext auth = runtime_.pairing_.authenticate(token);
            admit(socket, auth.deviceId);
            return;
        } catch (const std::exception&) {
            // A token that fails at the upgrade is no error: the socket starts
            // unauthenticated and may still say "hello".
        }
    }
    if (!runtime_.roster_.admitWaiting(socket)) return;
    // A socket that never authenticates would otherwise hold its descriptor
    // for ever.
    std::weak_ptr<DeckRuntime> weak = runtime_.weak_from_this();
    std::weak_ptr<WebSocket> weakSocket = socket;
    runtime_.queue_->asyncAfter(runtime_.roster_.limits().grace, [weak, weakSocket] {
        auto runtime = weak.lock();
        auto ws = weakSocket.lock();
        if (!runtime || !ws) return;
        runtime->onQueue([&] { runtime->roster_.expire(ws); });
    });
}

void SocketAdmission::admit(const std::shared_ptr<WebSocket>& socket, const std::string& deviceId) {
    const bool arrived = runtime_.roster_.admit(socket, deviceId);
    runtime_.polls_.resumeMedia();
    // Always answered with the state, whatever it was sent before.
    const StateMessage message = runtime_.stateWriter_.message();
    runtime_.roster_.sendState(socket.get(), message);
    // The same state tells the other sockets and the application that the
    // device is connected; this socket has it already.
    if (arrived) runtime_.statePushes_.send(message, {});
}

}  // namespace veltrane::deck
