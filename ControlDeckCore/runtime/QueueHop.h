#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "ControlDeckCore/shared/DeckError.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {

// Runs `body` on `queue` from another thread and waits for it. A failure
// comes back as a value and is thrown again here as a copy, so no exception
// object is ever shared between two threads.
template <class F>
auto runAcross(dispatch::SerialQueue& queue, F& body) -> decltype(body()) {
    using R = decltype(body());
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct Outcome {
        std::optional<Value> value;
        std::optional<DeckError> deckError;
        std::string failure;
    };
    Outcome outcome = queue.sync([&] {
        Outcome result;
        try {
            if constexpr (std::is_void_v<R>) {
                body();
                result.value.emplace();
            } else {
                result.value.emplace(body());
            }
        } catch (const DeckError& error) {
            result.deckError = error;
        } catch (const std::exception& error) {
            result.failure = error.what();
        }
        return result;
    });
    if (outcome.deckError) throw *outcome.deckError;
    if (!outcome.value) throw std::runtime_error(outcome.failure);
    if constexpr (!std::is_void_v<R>) return std::move(*outcome.value);
}

// Runs `body` on `queue`: inline when already there, else across.
template <class F>
auto runOn(dispatch::SerialQueue& queue, F&& body) -> decltype(body()) {
    if (queue.isCurrent()) return body();
    return runAcross(queue, body);
}

}  // namespace veltrane::deck
