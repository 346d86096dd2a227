#include "ControlDeckCore/runtime/StatePushes.h"

#include <utility>

namespace veltrane::deck {

void StatePushes::request(Push push) {
    Push& merged = pending_ ? *pending_ : pending_.emplace();
    merged.spread = merged.spread || push.spread;
    merged.forced = merged.forced || push.forced;
    merged.statistics = merged.statistics || push.statistics;
}

std::optional<StatePushes::Push> StatePushes::take() { return std::exchange(pending_, std::nullopt); }

}  // namespace veltrane::deck
