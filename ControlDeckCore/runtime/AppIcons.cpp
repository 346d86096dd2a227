// Application icons, drawn off the runtime queue.

#include "ControlDeckCore/runtime/AppIcons.h"

#include <exception>
#include <optional>
#include <string_view>

#include "ControlDeckCore/runtime/RequestLog.h"
#include "ControlDeckCore/server/http/PercentEncoding.h"
#include "ControlDeckCore/shared/DeckError.h"

namespace veltrane::deck {

namespace {

// The icon id is cut from the path by length alone: for "/api/apps/x/icon" (16 characters), the
// 10-character prefix and 5-character suffix leave substr(10, 1), which is "x". A path of 15
// characters or fewer gives an empty id.
constexpr std::string_view kAppsPrefix = "/api/apps/";
constexpr std::string_view kIconSuffix = "/icon";

std::string iconIdFromPath(const std::string& path) {
    if (path.size() <= kAppsPrefix.size() + kIconSuffix.size()) return {};
    std::string raw = path.substr(kAppsPrefix.size(), path.size() - kAppsPrefix.size() - kIconSuffix.size());
    // Percent-decoding turns "a%20b" into "a b". When decoding fails, the raw text is used as it
    // stands.
    return removingPercentEncoding(raw).value_or(raw);
}

}  // namespace

HTTPResponse AppIcons::respond(const HTTPRequest& request, const std::function<void()>& checkSession,
                               const DeckLogger& logger) {
    try {
        checkSession();
    } catch (const DeckError& error) {
        return HTTPResponse::err(error);
    } catch (const std::exception& error) {
        return HTTPResponse::err(DeckError::invalidState(error.what()));
    }
    // Drawn off the runtime queue: only the session check holds it.
    try {
        return render(request.path);
    } catch (const DeckError& error) {
        return HTTPResponse::err(error);
    } catch (const std::exception& error) {
        // Exceptions other than DeckError are written to the log with their message. The client
        // gets only the generic failure text.
        logger.info("handler error: " + DeckLogger::printable(error.what()));
        return HTTPResponse::err(DeckError::invalidState(kGenericFailure));
    }
}

HTTPResponse AppIcons::render(const std::string& path) {
    // The lock is held only while iconPNG runs. An empty id is passed on unchanged.
    std::optional<PNGData> png = withApps([&](AppLaunching& apps) { return apps.iconPNG(iconIdFromPath(path)); });
    if (!png) throw DeckError::notFound();
    return HTTPResponse::bytes(200, std::move(*png), "image/png");
}

}  // namespace veltrane::deck
