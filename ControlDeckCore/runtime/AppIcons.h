#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "ControlDeckCore/adapters/AppLaunching.h"
#include "ControlDeckCore/server/http/HTTPRequest.h"
#include "ControlDeckCore/server/http/HTTPResponse.h"
#include "ControlDeckCore/shared/DeckLogger.h"

namespace veltrane::deck {

// The application adapter as the runtime shares it. The adapter is not safe
// for concurrent use, and icons are drawn outside the runtime queue: every
// call into it holds one lock.
class AppIcons {
public:
    explicit AppIcons(std::shared_ptr<AppLaunching> apps) : apps_(std::move(apps)) {}

    template <class F>
    auto withApps(F&& body) -> std::invoke_result_t<F&, AppLaunching&> {
        std::lock_guard lock(lock_);
        return body(*apps_);
    }
    // GET "/api/apps/<id>/icon" after `checkSession` (which runs on the
    // runtime queue and throws its refusal); the icon is drawn on the caller's
    // thread. Every failure becomes an error answer.
    HTTPResponse respond(const HTTPRequest& request, const std::function<void()>& checkSession,
                         const DeckLogger& logger);
    // The icon of the request path's application, or notFound.
    HTTPResponse render(const std::string& path);

private:
    std::shared_ptr<AppLaunching> apps_;
    std::mutex lock_;
};

}  // namespace veltrane::deck
