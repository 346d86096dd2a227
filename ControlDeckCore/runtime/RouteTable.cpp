// The REST route table: the first row whose method and path match answers.

#include "ControlDeckCore/runtime/RouteTable.h"

#include <string_view>
#include <utility>

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/shared/DeckError.h"

namespace veltrane::deck {

// One row of the table: the first row whose method and path match answers.
struct RouteTable::Row {
    // exact needs the request path to equal path; prefix needs it to start with path and end with
    // suffix.
    enum class Match { exact, prefix };
    // Session routes authenticate before anything else; gated ones then need
    // file transfer turned on.
    enum class Access { open, session, gated };
    using Handler = HTTPResponse (*)(DeckRuntime&, const HTTPRequest&, const AuthContext&);

    std::string_view method;  // empty: any method
    Match match;
    std::string_view path;    // the whole path, or its prefix
    std::string_view suffix;  // a prefix row's required ending, if any
    Access access;
    Handler handler;

    // The method is checked first, then the path. With an empty path and suffix, a prefix row
    // matches every path, since each path starts and ends with the empty string; the OPTIONS row
    // and the last GET row rely on that.
    bool matches(const HTTPRequest& request) const {
        if (!method.empty() && request.method != method) return false;
        if (match == Match::exact) return request.path == path;
        const std::string_view requested = request.path;
        return requested.starts_with(path) && requested.ends_with(suffix);
    }
};

const std::vector<RouteTable::Row>& RouteTable::rows() {
    using enum Row::Match;
    using enum Row::Access;
    using Request = const HTTPRequest&;
    using Auth = const AuthContext&;
    // Built once, on the first call, and shared by every later one. Order decides: the OPTIONS row
    // comes first, so any OPTIONS request gets the empty answer without authentication; the gated
    // inbox and outbox prefix rows take any method; and the closing GET row with an empty prefix
    // takes every GET that no earlier row matched, so a GET row placed after it could never be
    // reached.
    static const std::vector<Row> table = {
        {"OPTIONS", prefix, "", "", open,
         [](DeckRuntime&, Request, Auth) {
             // A 204 with no headers and no body, for any path.
             return HTTPResponse{204, {}, {}};
         }},
        {"GET", exact, "/api/health", "", open,
         [](DeckRuntime& self, Request, Auth) { return self.pairingRoutes_.health(); }},
        {"GET", exact, "/api/pairing/info", "", open,
         [](DeckRuntime& self, Request, Auth) { return self.pairingRoutes_.info(); }},
        {"POST", exact, "/api/pairing/begin", "", open,
         [](DeckRuntime&, Request, Auth) -> HTTPResponse { throw DeckError::unauthorized(); }},
        {"GET", exact, "/api/pairing/qr.png", "", open,
         [](DeckRuntime&, Request, Auth) -> HTTPResponse { throw DeckError::notFound(); }},
        {"POST", exact, "/api/pairing/request", "", open,
         [](DeckRuntime& self, Request request, Auth) { return self.pairingRoutes_.request(request); }},
        {"GET", exact, "/api/pairing/wait", "", open,
         [](DeckRuntime& self, Request request, Auth) { return self.pairingRoutes_.wait(request); }},
        {"POST", exact, "/api/pairing/approve", "", session,
         [](DeckRuntime& self, Request request, Auth) { return self.pairingRoutes_.answer(request, true); }},
        {"POST", exact, "/api/pairing/deny", "", session,
         [](DeckRuntime& self, Request request, Auth) { return self.pairingRoutes_.answer(request, false); }},
        {"POST", exact, "/api/session", "", open,
         [](DeckRuntime& self, Request request, Auth) { return self.pairingRoutes_.session(request); }},
        {"POST", exact, "/api/veltrane/mirroring", "", session,
         [](DeckRuntime& self, Request request, Auth auth) { return self.pairingRoutes_.mirroring(request, auth); }},
        {"POST", exact, "/api/command", "", session,
         [](DeckRuntime& self, Request request, Auth auth) { return self.dispatchCommand(request.body, auth); }},
        {"GET", exact, "/api/state", "", session,
         [](DeckRuntime& self, Request, Auth) { return self.stateWriter_.route(); }},
        {"GET", exact, "/api/layout", "", session,
         [](DeckRuntime& self, Request, Auth) { return self.layoutResponse(); }},
        {"PUT", exact, "/api/layout", "", session,
         [](DeckRuntime& self, Request request, Auth) {
             // The body becomes a layout document first; replaceLayout then takes it by value and
             // moves it into the runtime.
             return replaceLayout(self, LayoutDocument::parseRequest(request.body));
         }},
        {"POST", exact, "/api/layout/restore", "", session,
         [](DeckRuntime& self, Request, Auth) { return replaceLayout(self, LayoutDocument::makeDefault()); }},
        {"GET", exact, "/api/apps", "", session,
         [](DeckRuntime& self, Request, Auth) { return HTTPResponse::ok(self.appsPayload()); }},
        {"GET", exact, "/api/settings", "", session,
         [](DeckRuntime& self, Request, Auth) { return HTTPResponse::ok(self.settings_.publicDict()); }},
        {"PUT", exact, "/api/settings", "", session,
         [](DeckRuntime& self, Request request, Auth) {
             // The answer is read after the settings are applied, so it shows the values now held,
             // not the request body as sent.
             self.applySettings(request.body);
             return HTTPResponse::ok(self.settings_.publicDict());
         }},
        {"GET", exact, "/api/devices", "", session,
         [](DeckRuntime& self, Request, Auth) { return self.pairingRoutes_.devices(); }},
        {"GET", exact, "/api/actions", "", session,
         [](DeckRuntime& self, Request, Auth) { return HTTPResponse::ok(self.actionsPayload()); }},
        {"PUT", exact, "/api/actions", "", session,
         [](DeckRuntime& self, Request request, Auth) {
             // As with settings, the answer lists the actions as held after the replacement.
             self.replaceActions(request.body);
             return HTTPResponse::ok(self.actionsPayload());
         }},
        {"GET", exact, "/api/files", "", gated,
         [](DeckRuntime& self, Request, Auth) {
             // No Json value is built here: the response gets a callback that writes the file list
             // into its JSON writer.
             return HTTPResponse::okWritten([&self](JSONWriter& writer) { self.stateWriter_.writeFiles(writer); });
         }},
        {"DELETE", exact, "/api/files/records", "", session,
         [](DeckRuntime& self, Request request, Auth) { return clearRecords(self, request); }},
        {"POST", exact, "/api/files/inbox", "", gated,
         [](DeckRuntime& self, Request request, Auth) { return self.startInbox(request); }},
        {"POST", exact, "/api/files/reveal-inbox", "", gated,
         [](DeckRuntime& self, Request, Auth) { return revealInbox(self); }},
        {"GET", prefix, DeckRuntime::kAppsPrefix, DeckRuntime::kIconSuffix, session,
         [](DeckRuntime& self, Request request, Auth) { return self.icons_.render(request.path); }},
        {"DELETE", prefix, DeckRuntime::kFilesRecordsPrefix, "", session,
         [](DeckRuntime& self, Request request, Auth) { return clearRecords(self, request); }},
        {"", prefix, DeckRuntime::kFilesInboxPrefix, "", gated,
         [](DeckRuntime& self, Request request, Auth auth) { return self.handleInboxPath(request, auth); }},
        {"", prefix, DeckRuntime::kFilesOutboxPrefix, "", gated,
         [](DeckRuntime& self, Request request, Auth auth) { return self.handleOutboxPath(request, auth); }},
        {"GET", prefix, DeckRuntime::kScreenshotsPrefix, "", session,
         [](DeckRuntime& self, Request request, Auth) { return screenshot(self, request); }},
        {"DELETE", prefix, DeckRuntime::kScreenshotsPrefix, "", session,
         [](DeckRuntime& self, Request request, Auth) { return screenshot(self, request); }},
        {"PATCH", prefix, DeckRuntime::kDevicesPrefix, "", session,
         [](DeckRuntime& self, Request request, Auth) { return self.pairingRoutes_.renameDevice(request); }},
        {"DELETE", prefix, DeckRuntime::kDevicesPrefix, "", session,
         [](DeckRuntime& self, Request request, Auth) { return self.pairingRoutes_.revokeDevice(request); }},
        {"GET", prefix, "", "", open,
         [](DeckRuntime& self, Request request, Auth) { return self.serveStatic(request.path); }},
    };
    // Callers get a reference to the one static table, never a copy.
    return table;
}

// Rows are tried in table order, and the first match ends the search even when its handler throws.
// The session is checked before the file-transfer setting; open rows keep a default AuthContext.
HTTPResponse RouteTable::route(DeckRuntime& runtime, const HTTPRequest& request) {
    for (const Row& row : rows()) {
        if (!row.matches(request)) continue;
        AuthContext auth;
        if (row.access != Row::Access::open) auth = runtime.pairing_.authenticate(request.bearer());
        if (row.access == Row::Access::gated && !runtime.settings_.fileTransferEnabled)
            throw DeckError::featureDisabled("File transfer");
        return row.handler(runtime, request, auth);
    }
    // Reached only for methods other than GET and OPTIONS, since the OPTIONS row and the last GET
    // row match every path; a POST to an unknown path, for example, ends here.
    throw DeckError::notFound();
}

// The new layout is held in memory first, then saved, then pushed to the sockets, so the save and
// the broadcast both see the new value.
HTTPResponse RouteTable::replaceLayout(DeckRuntime& runtime, LayoutDocument layout) {
    runtime.layout_ = std::move(layout);
    runtime.store_.saveLayout(runtime.layout_);
    runtime.broadcastState();
    return runtime.layoutResponse();
}

// One entry per row, in the order route() tries them; a row with an empty method keeps it empty,
// meaning any method, and prefix rows carry their suffix.
std::vector<DeckRuntime::RouteName> RouteTable::names() {
    std::vector<DeckRuntime::RouteName> names;
    for (const Row& row : rows()) names.push_back({row.method, row.path, row.match == Row::Match::prefix, row.suffix});
    return names;
}

}  // namespace veltrane::deck
