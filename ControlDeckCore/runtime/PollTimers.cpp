// The runtime's poll and media timers.

#include "ControlDeckCore/runtime/PollTimers.h"

#include <utility>

namespace veltrane::deck {

void PollTimers::start(dispatch::SerialQueue& runtimeQueue, std::function<void()> poll, std::function<void()> media,
                       std::function<void()> retry) {
    // Stops any timers of an earlier start before they are replaced, so no callback of the old set
    // keeps firing beside the new ones.
    cancel();
    // The poll timer is touched only by start() and cancel(), so it is set outside timersMutex_.
    pollTimer_ = dispatch::DispatchTimer::create(runtimeQueue, kPollInterval, {}, std::move(poll));
    pollTimer_->start();

    mediaQueue_ = dispatch::SerialQueue::create("deck.media");
    // Both timers are built before the lock is taken, so suspend and resume callers wait only for
    // the swap and the starts.
    auto mediaTimer = dispatch::DispatchTimer::create(*mediaQueue_, kMediaInterval, {}, std::move(media));
    // Its first firing finds whether saves failed before the start.
    auto retryTimer = dispatch::DispatchTimer::create(runtimeQueue, kRetryInterval, {}, std::move(retry));
    std::lock_guard lock(timersMutex_);
    mediaTimer_ = std::move(mediaTimer);
    mediaTimer_->start();
    retryTimer_ = std::move(retryTimer);
    retryTimer_->start();
}

void PollTimers::cancel() {
    if (pollTimer_) pollTimer_->cancel();
    std::lock_guard lock(timersMutex_);
    if (mediaTimer_) mediaTimer_->cancel();
    if (retryTimer_) retryTimer_->cancel();
}

void PollTimers::suspendMedia() {
    std::lock_guard lock(timersMutex_);
    // Does nothing before the first start, when no media timer exists yet.
    if (mediaTimer_) mediaTimer_->suspend();
}

void PollTimers::resumeMedia() {
    std::lock_guard lock(timersMutex_);
    if (mediaTimer_) mediaTimer_->resume(kMediaInterval);
}

void PollTimers::suspendRetries() {
    std::lock_guard lock(timersMutex_);
    if (retryTimer_) retryTimer_->suspend();
}

void PollTimers::resumeRetries() {
    std::lock_guard lock(timersMutex_);
    if (retryTimer_) retryTimer_->resume(kRetryInterval);
}

}  // namespace veltrane::deck
