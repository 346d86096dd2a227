// The media adapter's clock of the scriptable players.

#include "ControlDeckCore/adapters/MediaScriptableClock.h"

#include <chrono>

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {

namespace {

constexpr auto kScriptableClockInterval = std::chrono::milliseconds(80);
constexpr auto kScriptableClockLeeway = std::chrono::milliseconds(15);

// The clock's queries block for seconds; they run beside everything else.
dispatch::ConcurrentQueue& queryQueue() {
    static const auto queue = dispatch::ConcurrentQueue::create("deck.scriptable.query");
    return *queue;
}

}  // namespace

MediaScriptableClock::MediaScriptableClock(std::shared_ptr<dispatch::SerialQueue> queue, bool mayRest, Hooks hooks)
    : queue_(std::move(queue)), mayRest_(mayRest), hooks_(std::move(hooks)) {}

void MediaScriptableClock::start() {
    resting_ = false;
    timer_ = std::shared_ptr<dispatch::DispatchTimer>(dispatch::DispatchTimer::create(
        *queue_, kScriptableClockInterval, kScriptableClockLeeway, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->fired();
        }));
    timer_->start(kScriptableClockInterval);
}

void MediaScriptableClock::wake() {
    if (resting_ && hooks_.playerRuns()) start();
}

void MediaScriptableClock::fired() {
    if (busy_) return;
    if (!hooks_.playerRuns()) {
        // Twelve firings a second for players that are not there; the
        // refresh that follows a player's coming sets the clock going again.
        if (mayRest_ && timer_) {
            timer_->cancel();
            resting_ = true;
        }
        return;
    }
    busy_ = true;
    const std::uint64_t generation = ++generation_;
    queryQueue().async([weak = weak_from_this(), queue = queue_, generation] {
        Candidates candidates;
        if (auto self = weak.lock()) candidates = self->hooks_.query();
        queue->async([weak, generation, candidates = std::move(candidates)] {
            auto self = weak.lock();
            if (!self) return;
            self->busy_ = false;
            if (self->generation_ == generation) self->hooks_.apply(candidates);
        });
    });
}

}  // namespace veltrane::deck
