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

namespace {

// A method or path from outside as it stands when it is plain (as every
// real one is), else quoted and cut: no byte of it can paint a terminal or
// forge a line, and no request writes kilobytes of log.
std::string shown(std::string_view text, std::string_view plainCharacters, std::size_t longest) {
    const bool plain = text.size() <= longest && text.find_first_not_of(plainCharacters) == std::string_view::npos;
    return plain ? std::string(text) : DeckLogger::quoted(text, longest);
}

constexpr std::string_view kMethodCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kPathCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._~%-";
constexpr std::size_t kLongestMethod = 32;

}  // namespace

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
    logger.info("request failed: " + shown(request.method, kMethodCharacters, kLongestMethod) + " " +
                shown(request.path, kPathCharacters, DeckLogger::kShownCharacters) + ": " + std::string(code));
}

}  // namespace veltrane::deck
