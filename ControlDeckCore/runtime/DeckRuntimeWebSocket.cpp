// The WebSocket channel: registering upgraded sockets, authenticating them
// at the upgrade or by "hello", and the messages they exchange.

#include "ControlDeckCore/runtime/DeckCommand.h"
#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/RequestLog.h"
#include "ControlDeckCore/shared/DeckError.h"

namespace veltrane::deck {

namespace {

Json errorObject(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
}

Json errorMessage(const std::string& code, const std::string& message) {
    return Json{{"type", "error"}, {"error", errorObject(code, message)}};
}

Json failedResult(const std::string& code, const std::string& message) {
    return Json{{"type", "command_result"}, {"ok", false}, {"error", errorObject(code, message)}};
}

}  // namespace

void DeckRuntime::handleWS(const HTTPRequest& request, std::shared_ptr<WebSocket> socket) {
    std::optional<std::string> token = request.bearer();
    if (!token) {
        auto session = request.query.find("session");
        if (session != request.query.end()) token = session->second;
    }
    std::weak_ptr<DeckRuntime> weak = weak_from_this();
    std::weak_ptr<WebSocket> weakSocket = socket;
    // The pairing store belongs to the runtime queue, so the token is checked
    // inside the queued registration. Messages are queued after it.
    queue_->async([weak, socket, token] {
        if (auto self = weak.lock()) self->onQueue([&] { self->admission_.enter(socket, token); });
    });
    socket->onText = [weak, weakSocket](const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakSocket, text] {
            auto runtime = weak.lock();
            auto ws = weakSocket.lock();
            if (runtime && ws) runtime->onQueue([&] { runtime->handleWSText(ws.get(), text); });
        });
    };
    auto removeEntry = [weak, weakSocket] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakSocket] {
            auto runtime = weak.lock();
            // A registered socket is kept alive by its entry, so a socket that
            // is gone has no entry left to remove.
            auto ws = weakSocket.lock();
            if (!runtime || !ws) return;
            runtime->onQueue([&] {
                // The device's last socket: it is no longer connected.
                if (runtime->roster_.remove(ws)) runtime->statePushes_.refresh();
            });
        });
    };
    socket->onClose = removeEntry;
    // A peer that left before the callback was in place would otherwise leave
    // its entry behind.
    if (socket->closed()) removeEntry();
}

void DeckRuntime::handleWSText(const WebSocket* id, const std::string& text) {
    WSClient* client = roster_.find(id);
    if (client == nullptr) return;
    std::shared_ptr<WebSocket> ws = client->ws;

    std::optional<Json> message = JSON::parse(text);
    if (!message || !message->is_object()) {
        ws->sendJSON(errorMessage("malformed_payload", "Invalid WebSocket frame."));
        return;
    }
    const Json* typeValue = JSON::member(*message, "type");
    const std::string type = typeValue && typeValue->is_string() ? typeValue->get<std::string>() : std::string();

    if (type == "hello") {
        const Json* session = JSON::member(*message, "session");
        const std::string token = session && session->is_string() ? session->get<std::string>() : std::string();
        try {
            AuthContext auth = pairing_.authenticate(token);
            admission_.admit(ws, auth.deviceId);
        } catch (const DeckError& error) {
            ws->sendJSON(errorMessage(error.code(), error.message()));
            ws->close(SocketRoster::kClosePolicy);
        } catch (const std::exception&) {
            ws->close(SocketRoster::kClosePolicy);
        }
        return;
    }
    if (type == "ping") {
        const Json* t = JSON::member(*message, "t");
        ws->sendJSON(Json{{"type", "pong"}, {"t", t ? *t : Json(nullptr)}});
        return;
    }
    if (!client->sessionAuthed) {
        ws->sendJSON(errorMessage("unpaired", "Authenticate first."));
        return;
    }
    if (type != "command") return;

    auto loseTrust = [&] {
        client->sessionAuthed = false;
        ws->close(SocketRoster::kClosePolicy);
    };
    const auto& devices = pairing_.devices();
    auto device = devices.find(client->deviceId);
    if (device == devices.end() || device->second.revoked) {
        loseTrust();
        return;
    }
    const Json* payload = JSON::member(*message, "payload");
    const Json commandObject = payload && payload->is_object() ? *payload : *message;
    std::optional<DeckCommand> command;
    answerWSCommand(id, commandObject, [&]() -> std::optional<Json> {
        command = DeckCommand::parse(commandObject);
        if (VolumeCommands::handles(*command)) return std::nullopt;
        return execute(*command);
    });
    if (!command || !VolumeCommands::handles(*command)) return;
    // The sound server's commands are answered once it has: the socket's
    // later messages, and every other tablet, do not wait for it.
    std::weak_ptr<WebSocket> weakSocket = ws;
    volumeCommands_.run(*command, [this, weakSocket, commandObject, command = *command](
                                      const VolumeCommands::Outcome& outcome) {
        std::shared_ptr<WebSocket> socket = weakSocket.lock();
        if (!socket) return;
        answerWSCommand(socket.get(), commandObject, [&]() -> std::optional<Json> {
            outcome.rethrow();
            return volumeCommands_.result(command);
        });
    });
}

void DeckRuntime::answerWSCommand(const WebSocket* id, const Json& commandObject,
                                  const std::function<std::optional<Json>()>& run) {
    WSClient* client = roster_.find(id);
    if (client == nullptr) return;
    std::shared_ptr<WebSocket> ws = client->ws;
    auto loseTrust = [&] {
        client->sessionAuthed = false;
        ws->close(SocketRoster::kClosePolicy);
    };
    std::optional<Json> result;
    try {
        result = run();
    } catch (const DeckError& error) {
        logger_.info("command " + commandTypeForLog(commandObject) + " failed: " + error.code() + " (WebSocket)");
        if (error.kind() == DeckError::Case::unauthorized || error.kind() == DeckError::Case::revoked) {
            loseTrust();
            return;
        }
        ws->sendJSON(failedResult(error.code(), error.message()));
        return;
    } catch (const std::exception& error) {
        logger_.info("command " + commandTypeForLog(commandObject) + " failed: invalid_state (WebSocket)");
        logger_.info("handler error: " + DeckLogger::printable(error.what()));
        ws->sendJSON(failedResult("invalid_state", error.what()));
        return;
    }
    if (!result) return;  // answered once it ends
    ws->sendJSON(Json{{"type", "command_result"}, {"ok", true}, {"data", std::move(*result)}});
    broadcastState();
}

void DeckRuntime::setWaitingSocketLimits(WaitingSocketLimits limits) {
    onQueue([&] { roster_.setLimits(limits); });
}

}  // namespace veltrane::deck
