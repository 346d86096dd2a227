// Log lines of the request paths.

#include "ControlDeckCore/runtime/RequestLog.h"

#include <algorithm>
#include <optional>

#include "ControlDeckCore/runtime/DeckCommand.h"

namespace veltrane::deck {

std::string commandTypeForLog(const Json& command) {
    const Json* type = command.is_object() ? JSON::member(command, "type") : nullptr;
    if (!type || !type->is_string()) return "with no type";
    const std::string text = type->get<std::string>();
    const auto& allowed = DeckCommand::allowlist();
    if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return text;
    constexpr std::size_t kShown = 40;
    return DeckLogger::quoted(text.size() > kShown ? text.substr(0, kShown) + "..." : text);
}

std::string bodyCommandTypeForLog(std::string_view body) {
    std::optional<Json> command = JSON::parse(body);
    return command ? commandTypeForLog(*command) : "that is not JSON";
}

void logRequestFailure(const DeckLogger& logger, const HTTPRequest& request, std::string_view code, bool refused) {
    // These two log their own refusals with the device's name.
    if (refused && request.method == "POST" &&
        (request.path == "/api/pairing/request" || request.path == "/api/session"))
        return;
    // A command refused for want of a session was never read as a command.
    if (request.method == "POST" && request.path == "/api/command" && code != "unpaired" && code != "revoked") {
        logger.info("command " + bodyCommandTypeForLog(request.body) + " failed: " + std::string(code));
        return;
    }
    const bool plain = request.path.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._~%-") == std::string::npos;
    logger.info("request failed: " + request.method + " " + (plain ? request.path : DeckLogger::quoted(request.path)) +
                ": " + std::string(code));
}

}  // namespace veltrane::deck
