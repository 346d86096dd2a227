/*
 * Runs delayed closures on one thread named "dispatch.timers". They are taken from a set ordered
 * by deadline, then by a sequence number, so equal deadlines run in the order they were scheduled.
 * schedule() wakes the thread only when the new entry comes first.
 */
#include "platform/dispatch/Scheduler.h"

namespace veltrane::dispatch {

Scheduler& Scheduler::shared() {
    // Never destroyed: queues and timers may still schedule during static
    // destruction, and the thread dies with the process.
    static Scheduler* instance = new Scheduler;
    return *instance;
}

Scheduler::Scheduler() : thread_([this] { loop(); }) {}

Scheduler::~Scheduler() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Scheduler::schedule(Clock::time_point deadline, Task fn) {
    bool earliest;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        auto it = pending_.emplace(std::make_pair(deadline, nextSeq_++), std::move(fn)).first;
        earliest = it == pending_.begin();
    }
    // A later entry does not change the wait the loop is already in, so it needs no wake-up.
    if (earliest) wake_.notify_one();
}

void Scheduler::loop() {
    nameThisThread("dispatch.timers");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = pending_.begin();
        if (Clock::now() < first->first.first) {
            // Waking early, for a new first entry or spuriously, just loops to look again.
            wake_.wait_until(lock, first->first.first);
            continue;
        }
        Task fn = std::move(first->second);
        pending_.erase(first);
        lock.unlock();
        // Run unlocked so that a closure may schedule more work.
        fn();
        fn = nullptr;  // release captures outside the lock
        lock.lock();
    }
}

}  // namespace veltrane::dispatch
