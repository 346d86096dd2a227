/*
 * Keeps the per-thread mark of which queue's work is running, names threads after queue labels,
 * and carries out the delayed and brief-hold paths of DispatchQueue that are not templates.
 */
#include "platform/dispatch/DispatchQueue.h"

#include <pthread.h>

#include "platform/dispatch/Scheduler.h"

namespace veltrane::dispatch {

namespace detail {
namespace {
thread_local const QueueCore* tlsCurrentCore = nullptr;
}
const QueueCore* currentCore() { return tlsCurrentCore; }
const QueueCore* setCurrentCore(const QueueCore* core) {
    const QueueCore* previous = tlsCurrentCore;
    tlsCurrentCore = core;
    return previous;
}
}  // namespace detail

// Drops one leading dotted part at a time while the label is over 15 bytes, then cuts the tail.
// "veltrane.playback.decoder" (25) becomes "playback.decoder" (16), then "decoder"; a label with
// no usable dot is just cut to 15.
std::string threadNameFor(std::string_view label) {
    constexpr std::size_t kMax = 15;
    while (label.size() > kMax) {
        auto dot = label.find('.');
        if (dot == std::string_view::npos || dot + 1 >= label.size()) break;
        label.remove_prefix(dot + 1);
    }
    return std::string(label.substr(0, kMax));
}

void nameThisThread(std::string_view label) {
    ::pthread_setname_np(::pthread_self(), threadNameFor(label).c_str());
}

void DispatchQueue::asyncAfter(Duration delay, Task task) const {
    const auto deadline = Clock::now() + delay;
    // enqueueAt leaves `task` untouched when it declines, so it can still be moved into the
    // scheduler's closure.
    if (core_->enqueueAt(deadline, task)) return;
    std::weak_ptr<detail::QueueCore> weak = core_;
    Scheduler::shared().schedule(deadline, [weak, task = std::move(task)]() mutable {
        if (auto core = weak.lock()) core->enqueue(std::move(task));
    });
}

namespace {
// A CPU spin-wait hint; on other architectures the loop just spins.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

bool DispatchQueue::waitOutBriefHold(Duration patience) const {
    const auto until = Clock::now() + patience;
    for (;;) {
        // Reading the clock costs more than a turn of the loop: only now and then.
        for (int turn = 0; turn < 32; ++turn) {
            if (core_->heldBriefly()) {
                relax();
                continue;
            }
            if (core_->tryEnterBriefly()) return true;
            // Taken by the queue's own work, or work waits: it goes first.
            if (!core_->heldBriefly()) return false;
        }
        // The clock is checked once per 32 turns, so the wait can run past `patience` by up to
        // that many turns.
        if (Clock::now() >= until) return false;
    }
}

std::string DispatchQueue::currentLabel() {
    const detail::QueueCore* core = detail::currentCore();
    return core ? core->label() : std::string();
}

}  // namespace veltrane::dispatch
