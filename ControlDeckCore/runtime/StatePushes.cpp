#include "ControlDeckCore/runtime/StatePushes.h"

#include <utility>

namespace veltrane::deck {

void StatePushes::request(Push push) {
    if (pending_) {
        push.spread = push.spread || pending_->spread;
        push.forced = push.forced || pending_->forced;
        push.statistics = push.statistics || pending_->statistics;
    }
    pending_ = push;
}

std::optional<StatePushes::Push> StatePushes::take() { return std::exchange(pending_, std::nullopt); }

}  // namespace veltrane::deck
