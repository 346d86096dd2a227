// Server identity and the pairing flow as the application drives it.

#include "ControlDeckCore/runtime/DeckRuntime.h"

#include "ControlDeckCore/runtime/PersistedIdentity.h"
#include "ControlDeckCore/server/pairing/QRCodePNG.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/system/UUID.h"

#include <system_error>

namespace veltrane::deck {

namespace {

constexpr double kQRScale = 10;
constexpr const char* kTooManyAttempts = "Too many pairing attempts. Wait a moment and try again.";

}  // namespace

PairingOffer DeckRuntime::beginPairing() {
    return onQueue([&] {
        const PairingStore::CodeOffer code = pairing_.beginPairing();
        std::string base;
        const std::vector<std::string> urls = dashboardURLs();
        for (const std::string& url : urls) {
            if (url.rfind("http://127.0.0.1:", 0) != 0) {
                base = url;
                break;
            }
        }
        if (base.empty()) base = urls.front();
        const std::string text = base + "#/pair?code=" + code.code + "&sid=" + pairing_.serverId();
        persistIdentity();
        return PairingOffer{code.code, code.expires, text, QRCodePNG::make(text, kQRScale)};
    });
}

PairingRequest DeckRuntime::approvePairing(const std::string& id) {
    return onQueue([&] {
        pairingRoutes_.logAnswer(id, true);
        PairingRequest answered = pairing_.approve(id);
        persistIdentity();
        broadcastState();
        return answered;
    });
}

void DeckRuntime::denyPairing(const std::string& id) {
    onQueue([&] {
        pairingRoutes_.logAnswer(id, false);
        pairing_.deny(id);
    });
}

void DeckRuntime::forgetAllDevices() {
    onQueue([&] { pairingRoutes_.forgetAll(); });
}

void DeckRuntime::rotatePairingIdentity() {
    onQueue([&] {
        pairing_.setServerId(sys::uuidString());
        server_->updateAdvertisedIdentity(pairing_.serverId());
        pairingRoutes_.forgetAll();
        persistIdentity();
    });
}

void DeckRuntime::persistIdentity() {
    onQueue([&] {
        const std::vector<PairedDevice> devices = pairing_.allDevices();
        store_.write(FileStore::identityFile, PersistedIdentity{pairing_.serverId(), devices}.encode());
        persistGrants();
    });
}

void DeckRuntime::persistGrants() {
    onQueue([&] {
        VeltraneLink& link = veltraneLink();
        // Made again from the devices and tickets as they are then.
        auto again = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->persistGrants();
        };
        try {
            link.persist(pairing_.allDevices());
            store_.log()->saved(link.file().string());
        } catch (const std::system_error& error) {
            // The sender keeps the previous grants.
            store_.log()->saveFailed(link.file().string(), error.code().message(), true, again);
        } catch (const std::exception& error) {
            store_.log()->saveFailed(link.file().string(), error.what(), true, again);
        }
    });
}

void DeckRuntime::consumePairingRateLimit() {
    onQueue([&] {
        const auto now = std::chrono::steady_clock::now();
        while (!pairingRequestTimes_.empty() && now - pairingRequestTimes_.front() >= kPairingAttemptWindow)
            pairingRequestTimes_.pop_front();
        if (pairingRequestTimes_.size() >= kPairingAttemptsPerWindow) throw DeckError::invalidState(kTooManyAttempts);
        pairingRequestTimes_.push_back(now);
    });
}

HTTPResponse DeckRuntime::pairingWaitPayload(const PairingRequest& request) {
    return onQueue([&] {
        Json data{{"requestId", request.id}, {"status", request.status}, {"deviceName", request.deviceName}};
        if (request.status == PairingRequest::kApproved && request.deviceId) {
            data["deviceId"] = *request.deviceId;
            if (std::optional<std::string> token = pairing_.takeDeviceToken(request.id)) data["deviceToken"] = *token;
        }
        return HTTPResponse::ok(data);
    });
}

}  // namespace veltrane::deck
