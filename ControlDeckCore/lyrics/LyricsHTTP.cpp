/*
 * Builds service URLs and runs GET requests through one process-wide HTTP session that sends fixed
 * User-Agent and Accept headers. getJSON decodes a size-capped body as JSON, and downloadData
 * returns the raw body. Both return nothing on a bad time-out or a failed request, and they pass
 * the caller's failure string to the session.
 */
#include <algorithm>
#include <cmath>

#include "ControlDeckCore/lyrics/LyricsWeb.h"
#include "platform/http/URLQuery.h"

namespace veltrane::lyrics {
namespace {

// Rounds up, so a tiny positive time-out never becomes zero: 0.0004 s gives ceil(0.4) = 1 ms.
std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

}  // namespace

const http::HTTPSession& LyricsLookup::session() {
    // Left alive at exit: lookups hanging on a service still use it then.
    static const auto* shared = new http::HTTPSession({{"User-Agent", kUserAgent}, {"Accept", kAccept}});
    return *shared;
}

std::string LyricsLookup::serviceURL(std::string_view origin, std::string_view path, const QueryItems& items) {
    std::string url(origin);
    url += path;
    if (!items.empty()) url += "?" + http::queryString(items);
    return url;
}

std::optional<Json> LyricsLookup::getJSON(const std::optional<std::string>& url, const OptionalText& referer,
                                          double timeout, std::string* failure) {
    // Written as !(timeout > 0) so that a NaN time-out is rejected along with zero and negative
    // ones.
    if (!url || !(timeout > 0)) return std::nullopt;
    http::GetRequest request;
    request.url = *url;
    if (referer) request.headers.push_back({"Referer", *referer});
    // The transfer returns on this thread, so waiting for the caller's
    // time-out beyond the request's own bound would wait for nothing.
    request.timeout = milliseconds(std::min(timeout, kRequestTimeout));
    request.maxBodyBytes = kMaxJSONBodyBytes;
    const auto response = session().get(request, failure);
    if (!response) return std::nullopt;
    return decodeJSONBody(response->body);
}

std::optional<std::string> LyricsLookup::downloadData(const std::string& url, double timeout, std::string* failure) {
    if (!(timeout > 0)) return std::nullopt;
    http::GetRequest request;
    request.url = url;
    // Caps the time-out at one hour: a time-out of 5000 s becomes 3600000 ms.
    request.timeout = milliseconds(std::min(timeout, 3600.0));
    request.maxBodyBytes = kMaxDownloadBytes;
    auto response = session().get(request, failure);
    // An empty body counts as no data, the same as a failed request.
    if (!response || response->body.empty()) return std::nullopt;
    return std::move(response->body);
}

}  // namespace veltrane::lyrics
