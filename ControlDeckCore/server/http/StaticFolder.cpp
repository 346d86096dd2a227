/*
 * Serves files from the held folder's descriptor through HTTPServer::file, and logs each distinct
 * refusal text once, prefixed with the folder's shown path.
 */
#include "ControlDeckCore/server/http/StaticFolder.h"

#include <utility>

#include "ControlDeckCore/server/http/HTTPServer.h"

namespace veltrane::deck {

StaticFolder::StaticFolder(std::shared_ptr<const sys::TrustedFolder> folder, DeckLogger logger)
    : folder_(std::move(folder)), logger_(std::move(logger)) {}

std::optional<HTTPResponse> StaticFolder::file(std::string_view path) {
    std::string refused;
    std::optional<HTTPResponse> found = HTTPServer::file(folder_->descriptor(), path, &refused);
    if (refused.empty()) return found;
    std::string shown = folder_->shown().string();
    if (!shown.ends_with('/')) shown += '/';
    bool first = false;
    {
        std::lock_guard hold(lock_);
        // insert's second is true only for text not yet in said_, so repeated requests for the
        // same refused file log nothing more.
        first = said_.insert(refused).second;
    }
    if (first) logger_.info(shown + refused);
    return found;
}

}  // namespace veltrane::deck
