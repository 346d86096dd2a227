#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {

// The runtime's repeating timers: the poll on the runtime queue, the media
// refresh on its own queue "deck.media", so a slow now-playing read never
// holds the runtime queue, and the retry of failed saves on the runtime
// queue. start() and cancel() belong to the thread that starts and stops the
// runtime; the media and retry timers may be suspended and resumed from any
// queue.
class PollTimers {
public:
    static constexpr std::chrono::milliseconds kPollInterval{2500};
    static constexpr std::chrono::milliseconds kMediaInterval{1500};
    static constexpr std::chrono::milliseconds kRetryInterval{3000};

    // Replaces the timers of an earlier start.
    void start(dispatch::SerialQueue& runtimeQueue, std::function<void()> poll, std::function<void()> media,
               std::function<void()> retry);
    void cancel();
    // The media timer rests while no tablet is authenticated: it suspends
    // itself on finding none, and an authenticating tablet resumes it.
    void suspendMedia();
    void resumeMedia();
    // The retry timer rests while no save waits to be made again: it
    // suspends itself on finding none, and a save that fails resumes it.
    void suspendRetries();
    void resumeRetries();

private:
    std::shared_ptr<dispatch::SerialQueue> mediaQueue_;
    std::unique_ptr<dispatch::DispatchTimer> pollTimer_;
    std::unique_ptr<dispatch::DispatchTimer> mediaTimer_;  // under timersMutex_
    std::unique_ptr<dispatch::DispatchTimer> retryTimer_;  // under timersMutex_
    std::mutex timersMutex_;
};

}  // namespace veltrane::deck
