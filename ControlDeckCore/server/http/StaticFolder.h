#pragma once
// The dashboard folder as it is served: held open as checked at the start,
// every request's file judged to its leaves, and each refusal said once.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ControlDeckCore/server/http/HTTPResponse.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "platform/system/TrustedFolder.h"

namespace veltrane::deck {

class StaticFolder {
public:
    StaticFolder(std::shared_ptr<const sys::TrustedFolder> folder, DeckLogger logger);

    // HTTPServer::file inside the folder. A folder or file below it that fails
    // the trust rule is answered as a missing one, and the first time one
    // `[deck] ` line names it and why: a dashboard asks for the same files at
    // every load.
    std::optional<HTTPResponse> file(std::string_view path);

private:
    const std::shared_ptr<const sys::TrustedFolder> folder_;
    const DeckLogger logger_;
    std::mutex lock_;
    std::set<std::string> said_;  // under lock_
};

}  // namespace veltrane::deck
