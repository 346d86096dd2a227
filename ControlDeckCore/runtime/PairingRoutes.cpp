// The pairing flow's routes, the device routes and the mirroring request.

#include "ControlDeckCore/runtime/PairingRoutes.h"

#include <memory>
#include <optional>

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/RequestBody.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "platform/dispatch/MainQueue.h"

namespace veltrane::deck {

namespace {

// The text of `key` when it holds text.
std::optional<std::string> textMember(const Json& object, std::string_view key) {
    const Json* value = JSON::member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

HTTPResponse PairingRoutes::health() const {
    // Every tablet looking for its host asks for it: written straight to
    // text, from the published values in place.
    const std::uint16_t bound = runtime_.port();
    return HTTPResponse::okWritten(
        [&](JSONWriter& writer) {
            runtime_.published_.read([&](const PublishedValues::Published& published) {
                writer.beginObject();
                writer.member("name", published.name);
                writer.member("pairing", published.pairingCode);
                writer.member("port", bound);
                writer.member("serverId", published.serverId);
                writer.endObject();
            });
        },
        256);
}

HTTPResponse PairingRoutes::info() {
    return HTTPResponse::ok(Json{{"name", runtime_.settings_.deviceName},
                                 {"serverId", runtime_.pairing_.serverId()},
                                 {"port", runtime_.port()},
                                 {"addresses", runtime_.adapters_.network->ipv4Addresses()},
                                 {"needsPairing", true}});
}

HTTPResponse PairingRoutes::request(const HTTPRequest& request) {
    runtime_.consumePairingRateLimit();
    const Json body = parseObjectBody(request.body);
    const std::string name = textMember(body, "deviceName").value_or("Tablet");
    const std::string kind = textMember(body, "deviceKind").value_or("unknown");
    const std::string asked =
        "pairing request from " + DeckLogger::quoted(name) + " (" + DeckLogger::quoted(kind) + ")";
    PairingRequest created;
    try {
        created = runtime_.pairing_.requestPairing(textMember(body, "code").value_or(""), name, kind);
    } catch (const DeckError& error) {
        runtime_.logger_.info(asked + " refused: " + error.code());
        throw;
    }
    runtime_.logger_.info(asked + (created.status == PairingRequest::kPending
                                       ? ": waiting for approval on this computer"
                                   : created.status == PairingRequest::kApproved ? ": approved automatically"
                                                                                 : ": " + created.status));
    if (created.status == PairingRequest::kPending) {
        std::weak_ptr<DeckRuntime> weak = runtime_.weak_from_this();
        dispatch::MainQueue::shared().async([weak, created] {
            auto self = weak.lock();
            if (!self) return;
            if (DeckRuntime::PairingCallback callback = self->onPairingRequest()) callback(created);
        });
    }
    runtime_.persistIdentity();
    return runtime_.pairingWaitPayload(created);
}

HTTPResponse PairingRoutes::wait(const HTTPRequest& http) {
    auto id = http.query.find("requestId");
    if (id == http.query.end()) throw DeckError::notFound();
    auto found = runtime_.pairing_.requests().find(id->second);
    if (found == runtime_.pairing_.requests().end()) throw DeckError::notFound();
    const PairingRequest request = found->second;  // collecting the token changes the stored one
    return runtime_.pairingWaitPayload(request);
}

HTTPResponse PairingRoutes::answer(const HTTPRequest& request, bool approve) {
    std::optional<Json> body = JSON::parse(request.body);
    if (!body || !body->is_object()) throw DeckError::malformedPayload();
    std::optional<std::string> id = textMember(*body, "id");
    if (!id) throw DeckError::malformedPayload();
    logAnswer(*id, approve);
    if (approve) {
        runtime_.pairing_.approve(*id);
        runtime_.persistIdentity();
        runtime_.broadcastState();
    } else {
        runtime_.pairing_.deny(*id);
    }
    return HTTPResponse::ok(Json{{"id", *id}, {"status", approve ? "approved" : "denied"}});
}

HTTPResponse PairingRoutes::session(const HTTPRequest& request) {
    const Json body = parseObjectBody(request.body);
    std::optional<std::string> deviceId = textMember(body, "deviceId");
    std::optional<std::string> deviceToken = textMember(body, "deviceToken");
    if (!deviceId || !deviceToken) throw DeckError::malformedPayload();
    PairingStore::NewSession session;
    try {
        session = runtime_.pairing_.createSession(*deviceId, *deviceToken);
    } catch (const DeckError& error) {
        runtime_.logger_.info("session refused for " + deviceLabel(*deviceId) + ": " + error.code());
        throw;
    }
    runtime_.logger_.info("session opened for " + deviceLabel(*deviceId));
    runtime_.persistIdentity();
    return HTTPResponse::ok(Json{{"session", session.session},
                                 {"expiresAt", iso8601::format(session.expiresAt)},
                                 {"deviceId", *deviceId},
                                 {"serverId", runtime_.pairing_.serverId()}});
}

HTTPResponse PairingRoutes::devices() {
    return HTTPResponse::ok(runtime_.pairing_.publicDevices(runtime_.connectedDeviceIds()));
}

HTTPResponse PairingRoutes::renameDevice(const HTTPRequest& request) {
    const std::string id = request.path.substr(DeckRuntime::kDevicesPrefix.size());
    const Json body = parseObjectBody(request.body);
    if (std::optional<std::string> name = textMember(body, "name")) {
        runtime_.pairing_.rename(id, *name);
        runtime_.persistIdentity();
    }
    return HTTPResponse::ok(Json{{"id", id}});
}

HTTPResponse PairingRoutes::revokeDevice(const HTTPRequest& request) {
    const std::string id = request.path.substr(DeckRuntime::kDevicesPrefix.size());
    revoke(id);
    runtime_.broadcastState();
    return HTTPResponse::ok(Json{{"id", id}, {"revoked", true}});
}

void PairingRoutes::forgetAll() {
    runtime_.pairing_.forgetAll();
    runtime_.persistIdentity();
    runtime_.roster_.closeAll(SocketRoster::kClosePolicy);
}

void PairingRoutes::revoke(const std::string& id) {
    runtime_.pairing_.revoke(id);
    runtime_.persistIdentity();
    runtime_.dropDeviceSockets(id);
}

void PairingRoutes::logAnswer(const std::string& requestId, bool approved) const {
    auto found = runtime_.pairing_.requests().find(requestId);
    if (found == runtime_.pairing_.requests().end()) return;
    runtime_.logger_.info("pairing request from " + DeckLogger::quoted(found->second.deviceName) +
                          (approved ? " approved" : " denied"));
}

std::string PairingRoutes::deviceLabel(const std::string& deviceId) const {
    auto device = runtime_.pairing_.devices().find(deviceId);
    return device == runtime_.pairing_.devices().end() ? "an unknown device" : DeckLogger::quoted(device->second.name);
}

HTTPResponse PairingRoutes::mirroring(const HTTPRequest& request, const AuthContext& auth) {
    VeltraneLink& link = runtime_.veltraneLink();
    if (std::optional<std::string> error = link.error()) throw DeckError::invalidState(*error);
    if (!link.ready()) {
        // The application starts the sender; the tablet asks again for its ticket.
        std::weak_ptr<DeckRuntime> weak = runtime_.weak_from_this();
        dispatch::MainQueue::shared().async([weak] {
            auto self = weak.lock();
            if (!self) return;
            if (DeckRuntime::MirroringCallback callback = self->onMirroringRequest()) callback();
        });
        return HTTPResponse::ok(Json{{"status", "starting"}});
    }
    const std::string ticket = link.issue(auth.deviceId, request.remoteHost, runtime_.pairing_.allDevices());
    return HTTPResponse::ok(Json{{"status", "ready"}, {"port", link.port()}, {"ticket", ticket}});
}

}  // namespace veltrane::deck
