/*
 * Merges the pushes asked for during nested queue work into one and, when the outermost body
 * returns, builds the state message once, hands the UI state to onStateChange and has the roster
 * broadcast it.
 */
#include "ControlDeckCore/runtime/StatePushes.h"

#include <utility>

#include "ControlDeckCore/runtime/DeckRuntime.h"
#include "ControlDeckCore/runtime/StateWriter.h"

namespace veltrane::deck {

void StatePushes::request(Push push) {
    if (pending_) {
        // Flags only add up: a push once asked as forced or with statistics stays so, whatever
        // later requests ask.
        push.spread = push.spread || pending_->spread;
        push.forced = push.forced || pending_->forced;
        push.statistics = push.statistics || pending_->statistics;
    }
    pending_ = push;
}

std::optional<StatePushes::Push> StatePushes::take() { return std::exchange(pending_, std::nullopt); }

void StatePushes::bodyReturned() {
    // A depth of 1 is the outermost body, so bodyReturned must run before that body's leave().
    if (workDepth_ != 1) return;
    // The state is built once for all that was asked.
    if (const std::optional<Push> push = take()) send(runtime_.stateWriter_.message(), *push);
}

void StatePushes::send(const StateMessage& message, Push push) {
    if (DeckRuntime::StateCallback callback = runtime_.onStateChange()) callback(runtime_.uiState());
    runtime_.roster_.broadcastState(message, push);
}

}  // namespace veltrane::deck
