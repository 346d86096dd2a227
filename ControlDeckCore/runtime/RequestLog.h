#pragma once

#include <string>
#include <string_view>

#include "ControlDeckCore/server/http/HTTPRequest.h"
#include "ControlDeckCore/shared/DeckLogger.h"
#include "ControlDeckCore/shared/JSON.h"

namespace veltrane::deck {

// What a request that failed unexpectedly is told.
inline constexpr const char* kGenericFailure = "The Mac could not complete that action.";

// Explanatory log lines of the request paths; none carries a token, a code
// or clipboard text.

// A command's "type" for a log line: an allowed name as it is, anything
// else quoted and cut short.
std::string commandTypeForLog(const Json& command);
std::string bodyCommandTypeForLog(std::string_view body);
// A failed request. `refused`: a DeckError answered it (else an unexpected
// error).
void logRequestFailure(const DeckLogger& logger, const HTTPRequest& request, std::string_view code, bool refused);

}  // namespace veltrane::deck
