#pragma once

#include <string>

#include "ControlDeckCore/server/http/HTTPRequest.h"
#include "ControlDeckCore/server/http/HTTPResponse.h"
#include "ControlDeckCore/server/pairing/PairingRecords.h"

namespace veltrane::deck {

class DeckRuntime;

// The routes through which a tablet finds the server, pairs, opens sessions,
// manages the paired devices and asks to mirror the screen, and the device
// steps they share with the application's calls. Part of the
// runtime: its routes run on the runtime queue, except the health check,
// which reads only what the runtime publishes.
class PairingRoutes {
public:
    explicit PairingRoutes(DeckRuntime& runtime) : runtime_(runtime) {}

    HTTPResponse health() const;
    HTTPResponse info();
    HTTPResponse request(const HTTPRequest& request);
    HTTPResponse wait(const HTTPRequest& request);
    HTTPResponse answer(const HTTPRequest& request, bool approve);
    HTTPResponse session(const HTTPRequest& request);
    HTTPResponse devices();
    HTTPResponse renameDevice(const HTTPRequest& request);
    HTTPResponse revokeDevice(const HTTPRequest& request);
    HTTPResponse mirroring(const HTTPRequest& request, const AuthContext& auth);

    // Device steps the routes share with the application's calls: forgetting
    // every device closes every socket; a revoked device loses its sockets.
    void forgetAll();
    void revoke(const std::string& id);

    // Log lines; none carries a token or a code.
    void logAnswer(const std::string& requestId, bool approved) const;

private:
    std::string deviceLabel(const std::string& deviceId) const;

    DeckRuntime& runtime_;
};

}  // namespace veltrane::deck
