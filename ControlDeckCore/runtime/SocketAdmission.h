#pragma once

#include <memory>
#include <optional>
#include <string>

namespace veltrane::deck {

class DeckRuntime;
class WebSocket;

// Who gets into the runtime's socket roster, and what a socket is sent as
// it gets in. Part of the runtime: used on its queue only.
class SocketAdmission {
public:
    explicit SocketAdmission(DeckRuntime& runtime) : runtime_(runtime) {}

    // An upgraded socket: admitted with its session when `token` checks out,
    // else as one waiting for "hello", closed when its grace runs out.
    void enter(const std::shared_ptr<WebSocket>& socket, const std::optional<std::string>& token);
    // Enters a socket whose session checked out and sends it the state.
    void admit(const std::shared_ptr<WebSocket>& socket, const std::string& deviceId);

private:
    DeckRuntime& runtime_;
};

}  // namespace veltrane::deck
