// Settings, layout, actions, applications, screenshots and static files.

#include <algorithm>
#include <array>
#include <cctype>

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/RequestBody.h"
#include "ControlDeckCore/runtime/RouteTable.h"
#include "ControlDeckCore/runtime/RuntimeFiles.h"
#include "ControlDeckCore/shared/DeckError.h"

namespace veltrane::deck {

namespace {

// The only values applySettings accepts for the theme; anything else leaves the current theme in
// place.
constexpr std::array<std::string_view, 3> kThemes{"system", "light", "dark"};

// 8-4-4-4-12 hexadecimal digits in either letter case.
bool isUUID(std::string_view text) {
    // 32 hex digits plus 4 dashes make 36 characters; a slash or any other character fails, so
    // nested paths are rejected too.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string upperCased(std::string text) {
    // The unsigned char cast keeps toupper defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

// Wraps the data as {"ok": true, "data": ...} with a JSON content type and no cache header.
HTTPResponse okWithoutCacheHeader(const Json& data) {
    return HTTPResponse{
        200, {{"Content-Type", "application/json; charset=utf-8"}}, JSON::text(Json{{"ok", true}, {"data", data}})};
}

HTTPResponse DeckRuntime::layoutResponse() {
    return onQueue([&] { return okWithoutCacheHeader(layout_.encode()); });
}

Json DeckRuntime::appsPayload() {
    // Listing also goes through the icons' lock; each icon URL percent-encodes the bundle id so it
    // stays one path segment before the icon suffix.
    std::vector<AppRecord> apps = icons_.withApps([](AppLaunching& launcher) { return launcher.listApplications(); });
    Json list = Json::array();
    for (const AppRecord& app : apps) {
        list.push_back(Json{{"bundleId", app.bundleId},
                            {"name", app.name},
                            {"path", app.path},
                            {"icon", "/api/apps/" + percentEncodedPath(app.bundleId) + "/icon"}});
    }
    return list;
}

void DeckRuntime::applySettings(const std::string& body) {
    // Only the theme is read from the body; settings are still saved and broadcast when the theme
    // is missing or unknown.
    onQueue([&] {
        const Json object = parseObjectBody(body);
        const Json* theme = JSON::member(object, "theme");
        if (theme != nullptr && theme->is_string()) {
            const std::string name = theme->get<std::string>();
            if (std::find(kThemes.begin(), kThemes.end(), name) != kThemes.end()) settings_.theme = name;
        }
        saveSettings(store_, settings_);
        broadcastState();
    });
}

Json DeckRuntime::actionsPayload() {
    return onQueue([&] {
        Json list = Json::array();
        for (const CustomActionDef& action : actions_) {
            Json payload = Json::object();
            // Each stored payload value is turned back into plain JSON through any().
            for (const auto& [key, value] : action.payload) payload[key] = value.any();
            list.push_back(Json{{"id", action.id},
                                {"title", action.title},
                                {"icon", action.icon},
                                {"commandType", action.commandType},
                                {"payload", std::move(payload)}});
        }
        return list;
    });
}

void DeckRuntime::replaceActions(const std::string& body) {
    onQueue([&] {
        // Parsing finishes before the assignment, so a bad body throws and leaves the current
        // actions and file untouched.
        actions_ = parseActionsBody(body);
        saveActions(store_, actions_);
        broadcastState();
    });
}

HTTPResponse RouteTable::screenshot(DeckRuntime& runtime, const HTTPRequest& request) {
    // Everything after the prefix is the id; a malformed id answers 404 rather than reaching the
    // store.
    const std::string id = request.path.substr(DeckRuntime::kScreenshotsPrefix.size());
    if (!isUUID(id)) throw DeckError::notFound();
    // Screenshots are written under upper-case ids; a tablet may send either case.
    const std::string stored = upperCased(id);
    // Any method other than GET is treated as a delete.
    if (request.method == "GET") {
        std::optional<std::string> png = runtime.store_.screenshot(stored);
        if (!png) throw DeckError::notFound();
        return HTTPResponse::bytes(200, std::move(*png), "image/png");
    }
    runtime.store_.deleteScreenshot(stored);
    // The remembered id is upper-cased too, so the last-screenshot fields are cleared whichever
    // case it was stored in.
    if (runtime.lastScreenshotId_ && upperCased(*runtime.lastScreenshotId_) == stored) {
        runtime.lastScreenshotId_.reset();
        runtime.lastScreenshotAt_.reset();
    }
    runtime.broadcastState();
    return HTTPResponse::ok(Json{{"deleted", true}});
}

HTTPResponse DeckRuntime::serveStatic(const std::string& path) {
    if (staticFolder_) {
        if (std::optional<HTTPResponse> file = staticFolder_->file(path)) return std::move(*file);
        // Client-side routes of the dashboard get its index.html.
        if (path.rfind("/api", 0) != 0) {
            if (std::optional<HTTPResponse> index = staticFolder_->file("/")) return std::move(*index);
        }
    }
    // Reached without a folder, or when the folder lacks both the file and its index.
    if (path == "/" || path == "/index.html") return HTTPServer::builtInPage();
    return HTTPResponse::text(404,
                              "Dashboard assets are missing. Build the dashboard and restart Veltrane Control Deck.");
}

}  // namespace veltrane::deck
