#pragma once

// The media adapter's published cover: shared, not copied, since every merge
// compares it and covers run to hundreds of kilobytes.
#include <memory>
#include <optional>

#include "ControlDeckCore/adapters/MediaControlling.h"
#include "ControlDeckCore/shared/LockedValue.h"

namespace veltrane::deck {

using SharedArtwork = std::shared_ptr<const PNGData>;

inline bool sameArtwork(const SharedArtwork& a, const SharedArtwork& b) { return a == b || (a && b && *a == *b); }

// Publishes `bytes` (none: no cover), keeping the cell as it is when they are
// the same.
inline void publishArtwork(LockedValue<SharedArtwork>& cell, const std::optional<PNGData>& bytes) {
    const SharedArtwork current = cell.wrappedValue();
    if (!bytes) {
        if (current) cell.setWrappedValue(nullptr);
    } else if (!current || *current != *bytes) {
        cell.setWrappedValue(std::make_shared<const PNGData>(*bytes));
    }
}

}  // namespace veltrane::deck
