#include "ControlDeckCore/runtime/StatePushes.h"

#include <utility>

namespace veltrane::deck {

void StatePushes::request(bool spread, bool forced) {
    Push& push = pending_ ? *pending_ : pending_.emplace();
    push.spread = push.spread || spread;
    push.forced = push.forced || forced;
}

std::optional<StatePushes::Push> StatePushes::take() { return std::exchange(pending_, std::nullopt); }

}  // namespace veltrane::deck
