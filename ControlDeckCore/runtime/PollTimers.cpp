// The runtime's poll and media timers.

#include "ControlDeckCore/runtime/PollTimers.h"

#include <utility>

namespace veltrane::deck {

void PollTimers::start(dispatch::SerialQueue& runtimeQueue, std::function<void()> poll, std::function<void()> media) {
    cancel();
    pollTimer_ = dispatch::DispatchTimer::create(runtimeQueue, kPollInterval, {}, std::move(poll));
    pollTimer_->start();

    mediaQueue_ = dispatch::SerialQueue::create("deck.media");
    auto mediaTimer = dispatch::DispatchTimer::create(*mediaQueue_, kMediaInterval, {}, std::move(media));
    std::lock_guard lock(mediaTimerMutex_);
    mediaTimer_ = std::move(mediaTimer);
    mediaTimer_->start();
}

void PollTimers::cancel() {
    if (pollTimer_) pollTimer_->cancel();
    std::lock_guard lock(mediaTimerMutex_);
    if (mediaTimer_) mediaTimer_->cancel();
}

void PollTimers::suspendMedia() {
    std::lock_guard lock(mediaTimerMutex_);
    if (mediaTimer_) mediaTimer_->suspend();
}

void PollTimers::resumeMedia() {
    std::lock_guard lock(mediaTimerMutex_);
    if (mediaTimer_) mediaTimer_->resume(kMediaInterval);
}

}  // namespace veltrane::deck
