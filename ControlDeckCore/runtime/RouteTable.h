#pragma once

#include <vector>

#include "ControlDeckCore/data/LayoutDocument.h"
#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/server/http/HTTPRequest.h"
#include "ControlDeckCore/server/http/HTTPResponse.h"

namespace veltrane::deck {

// The JSON envelope of an answer without "Cache-Control", as the layout and
// command answers carry it.
HTTPResponse okWithoutCacheHeader(const Json& data);

// The runtime's REST routes in the order they are tried, each with its
// access (open, session, session and file transfer on) and its body. Runs on
// the runtime queue.
class RouteTable {
public:
    // The first matching row's answer; throws its refusal, or notFound.
    static HTTPResponse route(DeckRuntime& runtime, const HTTPRequest& request);
    static std::vector<DeckRuntime::RouteName> names();

private:
    struct Row;
    static const std::vector<Row>& rows();

    static HTTPResponse replaceLayout(DeckRuntime& runtime, LayoutDocument layout);
    static HTTPResponse clearRecords(DeckRuntime& runtime, const HTTPRequest& request);
    static HTTPResponse revealInbox(DeckRuntime& runtime);
    static HTTPResponse screenshot(DeckRuntime& runtime, const HTTPRequest& request);
};

}  // namespace veltrane::deck
