// Any bytes offered as a client's layout: decoding never crashes, failures
// are the malformed-payload error, and what is accepted is a sane layout that
// survives its own save and load and settles under sanitising.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ControlDeckCore/data/FileStore.h"
#include "ControlDeckCore/data/LayoutDocument.h"
#include "ControlDeckCore/shared/DeckError.h"
#include "fuzz/FuzzTarget.h"

using namespace veltrane::deck;

using veltrane::fuzzing::require;

namespace {

void checkShape(const LayoutDocument& layout, std::int64_t maxRow) {
    require(layout.version == 1);
    require(!layout.pages.empty());
    bool activeFound = false, connectionFound = false, systemSeen = false;
    for (const auto& page : layout.pages) {
        require(!page.id.empty());
        activeFound = activeFound || page.id == layout.activePageId;
        // System pages come last.
        if (page.id == "system") systemSeen = true;
        else require(!systemSeen);
        for (const auto& w : page.widgets) {
            require(LayoutDocument::isKnownWidgetType(w.type) && !w.id.empty());
            require(w.x >= 0 && w.x + w.w <= LayoutDocument::gridColumns);
            require(w.w >= LayoutDocument::minWidth && w.w <= LayoutDocument::maxWidth);
            require(w.h >= LayoutDocument::minHeight && w.h <= LayoutDocument::maxHeight);
            require(w.y >= 0 && w.y <= maxRow);
            connectionFound = connectionFound || w.type == "connection";
        }
    }
    require(activeFound && connectionFound);
}

}  // namespace

VELTRANE_FUZZ_TARGET(fuzz_layout_document) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    LayoutDocument layout;
    try {
        layout = LayoutDocument::parseRequest(bytes);
    } catch (const DeckError& e) {
        require(e.kind() == DeckError::Case::malformedPayload);
        require(LayoutDocument::recover(bytes) == LayoutDocument::makeDefault());
        return 0;
    }
    // The connection widget's insertion may push rows 3 past the clamp.
    checkShape(layout, LayoutDocument::maxTopRow + 3);

    auto text = FileStore::encode(layout.encode());
    require(text.has_value());
    auto reread = FileStore::decode(*text);
    require(reread.has_value());
    require(LayoutDocument::decode(*reread) == layout);

    // A second pass only clamps those rows; a third changes nothing.
    auto twice = layout.sanitized();
    checkShape(twice, LayoutDocument::maxTopRow);
    auto clamped = layout;
    for (auto& page : clamped.pages)
        for (auto& w : page.widgets) w.y = std::min(w.y, LayoutDocument::maxTopRow);
    require(twice == clamped);
    require(twice.sanitized() == twice);
    return 0;
}
