/*
 * Drives a repeating timer from a shared State that the DispatchTimer holds and scheduled closures
 * reach only weakly, so destroying the timer drops its pending firings. Each firing arms the next
 * one. arm() prefers the target queue's own timed wait, through fireOnQueue, which runs the
 * handler in place. Otherwise it falls back to the shared Scheduler, through fire, which queues
 * the handler. The flags and the deadline are guarded by the state's mutex; the handler runs
 * outside it.
 */
#include "platform/dispatch/DispatchTimer.h"

#include <mutex>

#include "platform/dispatch/Scheduler.h"

namespace veltrane::dispatch {

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
    std::weak_ptr<detail::QueueCore> queue;
    Duration interval{};
    Duration leeway{};
    mutable std::mutex mutex;
    Task handler;
    bool started = false;
    bool cancelled = false;
    bool suspended = false;
    // Cleared by a firing that finds the timer suspended, which tells resume() that it must arm a
    // new chain.
    bool armed = false;  // a firing is scheduled
    Clock::time_point deadline;

    // Scheduler thread: hands one firing to the queue and arms the next.
    void fire() {
        auto core = queue.lock();
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            if (!core) {  // the queue is gone; nothing can ever run the handler
                cancelled = true;
                handler = nullptr;
                return;
            }
            if (suspended) {
                armed = false;
                return;
            }
            advance();
        }
        std::weak_ptr<State> weak = weak_from_this();
        core->enqueue([weak] {
            if (auto self = weak.lock()) self->runHandler();
        });
        arm();
    }

    // As work of the target queue, when its thread waits for the deadlines
    // itself: arms the next firing, then runs the handler in place.
    void fireOnQueue() {
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            if (suspended) {
                armed = false;
                return;
            }
            advance();
        }
        arm();
        runHandler();
    }

    // Needs mutex. Next firing: one interval on; missed firings are skipped,
    // not bunched.
    void advance() {
        auto now = Clock::now();
        deadline += interval;
        // Duration division counts whole intervals. With interval 10 ms, deadline 100 and now 135,
        // the deadline first becomes 110, then moves (135 − 110) / 10 + 1 = 3 intervals on, to
        // 140.
        if (deadline < now) deadline += interval * ((now - deadline) / interval + 1);
    }

    void runHandler() {
        Task copy;
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            // A copy is run so that cancel() can release the handler meanwhile, and the handler
            // may call suspend, resume or cancel without deadlocking on the mutex.
            copy = handler;
        }
        copy();
    }

    void arm() {
        Clock::time_point when;
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            when = deadline;
        }
        std::weak_ptr<State> weak = weak_from_this();
        if (auto core = queue.lock()) {
            Task onQueue = [weak] {
                if (auto self = weak.lock()) self->fireOnQueue();
            };
            // Queues without their own timed wait decline, leaving the scheduler thread to fire.
            if (core->enqueueAt(when, onQueue)) return;
        }
        Scheduler::shared().schedule(when, [weak] {
            if (auto self = weak.lock()) self->fire();
        });
    }
};

std::unique_ptr<DispatchTimer> DispatchTimer::create(const DispatchQueue& queue, Duration interval, Duration leeway,
                                                     Task handler) {
    auto state = std::make_shared<State>();
    state->queue = queue.weakCore();
    // A zero or negative interval becomes 1 ms, which keeps advance() from dividing by zero.
    state->interval = interval > Duration::zero() ? interval : std::chrono::milliseconds(1);
    state->leeway = leeway;
    state->handler = std::move(handler);
    return std::unique_ptr<DispatchTimer>(new DispatchTimer(std::move(state)));
}

DispatchTimer::DispatchTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::start(Duration initialDelay) {
    {
        std::lock_guard lock(state_->mutex);
        // A second start, or one after cancel, does nothing.
        if (state_->started || state_->cancelled) return;
        state_->started = true;
        state_->armed = true;
        state_->deadline = Clock::now() + initialDelay;
    }
    state_->arm();
}

void DispatchTimer::suspend() {
    std::lock_guard lock(state_->mutex);
    if (state_->started) state_->suspended = true;
}

void DispatchTimer::resume(Duration initialDelay) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled || !state_->suspended) return;
        state_->suspended = false;
        // A firing still scheduled carries on as before.
        if (state_->armed) return;
        // No firing is pending, so a new chain starts from now.
        state_->armed = true;
        state_->deadline = Clock::now() + initialDelay;
    }
    state_->arm();
}

void DispatchTimer::cancel() {
    Task released;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        released = std::move(state_->handler);
        // Reset explicitly, since a moved-from std::function is left in an unspecified state.
        state_->handler = nullptr;
    }
    // `released` dies here, outside the lock.
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

// Fixed at creation, so it is read without the lock.
Duration DispatchTimer::interval() const { return state_->interval; }

}  // namespace veltrane::dispatch
