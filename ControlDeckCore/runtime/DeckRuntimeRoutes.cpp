// The request handler: which queue answers a request, and how a failure
// becomes an answer.

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/RequestLog.h"
#include "ControlDeckCore/runtime/RouteTable.h"
#include "ControlDeckCore/shared/DeckError.h"

namespace veltrane::deck {

namespace {

bool isIconPath(std::string_view path) {
    return path.starts_with(DeckRuntime::kAppsPrefix) && path.ends_with(DeckRuntime::kIconSuffix);
}

// Reads of the runtime's own records: no disk, no child process, no other
// program to wait for, so a connection's thread may answer them itself.
bool readsRecords(const HTTPRequest& request) {
    if (request.method != "GET") return false;
    static constexpr std::string_view kPaths[] = {"/api/layout", "/api/settings", "/api/devices", "/api/actions",
                                                  "/api/pairing/info"};
    return std::find(std::begin(kPaths), std::end(kPaths), request.path) != std::end(kPaths);
}

HTTPResponse stopping() { return HTTPResponse::text(503, "stopping"); }

}  // namespace

std::function<HTTPServer::Handler> DeckRuntime::requestHandler(std::weak_ptr<DeckRuntime> runtime) {
    return [runtime](const HTTPRequest& request) -> HTTPResponse {
        std::shared_ptr<DeckRuntime> self = runtime.lock();
        if (!self) return stopping();
        try {
            if (request.method == "GET" && isIconPath(request.path)) {
                const auto checkSession = [&] {
                    self->onQueue([&] { self->pairing_.authenticate(request.bearer()); });
                };
                return self->icons_.respond(request, checkSession, self->logger_);
            }
            return self->handle(request);
        } catch (const std::exception&) {
            // The runtime queue is shutting down under the request.
            return stopping();
        }
    };
}

std::function<HTTPServer::Placer> DeckRuntime::requestQueue(std::weak_ptr<DeckRuntime> runtime) {
    return [runtime](const HTTPRequest& request) -> HTTPServer::Placement {
        if (request.method == "GET" && isIconPath(request.path)) return {};
        std::shared_ptr<DeckRuntime> self = runtime.lock();
        if (!self) return {};
        // The sound server's commands wait off the runtime queue.
        if (VolumeCommands::handles(request)) return {};
        const bool brief = readsRecords(request) || (request.method == "GET" && request.path == "/api/state" &&
                                                     self->published_.stateIsBrief());
        return {self->queue_, brief};
    };
}

HTTPResponse DeckRuntime::handle(const HTTPRequest& request) {
    // Answered on the connection's thread, from what the queue publishes.
    if (request.method == "OPTIONS") return HTTPResponse{204, {}, {}};
    if (request.method == "GET" && request.path == "/api/health") return pairingRoutes_.health();
    if (!queue_->isCurrent() && VolumeCommands::handles(request)) return volumeCommands_.answer(request);
    return onQueue([&] { return respondTo(request, [&] { return RouteTable::route(*this, request); }); });
}

HTTPResponse DeckRuntime::respondTo(const HTTPRequest& request, const std::function<HTTPResponse()>& body) {
    try {
        return body();
    } catch (const DeckError& error) {
        logRequestFailure(logger_, request, error.code(), true);
        return HTTPResponse::err(error);
    } catch (const std::exception& error) {
        logRequestFailure(logger_, request, "invalid_state", false);
        logger_.info("handler error: " + DeckLogger::printable(error.what()));
        return HTTPResponse::err(DeckError::invalidState(kGenericFailure));
    }
}

std::vector<DeckRuntime::RouteName> DeckRuntime::routeNames() { return RouteTable::names(); }

}  // namespace veltrane::deck
