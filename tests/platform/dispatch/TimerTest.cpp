/*
 * Tests for DispatchTimer, which is created on a SerialQueue or ConcurrentQueue with two durations
 * and a handler, and does nothing until start() is called. It can then be suspended, resumed and
 * cancelled. The tests check that firings run only on the timer's queue and stop after a cancel
 * made from that queue. They also check that cancel frees the handler, that a timer whose queue is
 * gone never fires, and that a timer suspended from its own handler stays quiet until resumed.
 * Promises with long timeouts and eventually() make a slow machine fail only by timing out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/support/Eventually.h"

using namespace veltrane::dispatch;
using namespace std::chrono_literals;

TEST(DispatchTimer, RepeatsOnItsQueueUntilCancelled) {
    auto queue = SerialQueue::create("deck.poll");
    std::atomic<int> fired{0};
    std::atomic<bool> offQueue{false};
    std::promise<void> three;
    // The handler notes any firing that runs off its queue, and fulfils the promise on the third
    // firing; ++fired equals 3 only once, so set_value is never called twice.
    auto timer = DispatchTimer::create(*queue, 10ms, 5ms, [&] {
        if (!queue->isCurrent()) offQueue = true;
        if (++fired == 3) three.set_value();
    });
    timer->start();
    ASSERT_EQ(three.get_future().wait_for(10s), std::future_status::ready);
    // Cancelled from its own queue, no further firing may run.
    int atCancel = queue->sync([&] {
        timer->cancel();
        return fired.load();
    });
    // A long pause against the test's millisecond durations gives a wrong firing time to show; the
    // empty sync then drains anything already handed to the queue before the count is compared.
    std::this_thread::sleep_for(80ms);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), atCancel);
    EXPECT_FALSE(offQueue.load());
    EXPECT_TRUE(timer->isCancelled());
}

TEST(DispatchTimer, CancelReleasesTheHandlerAndItsCaptures) {
    auto queue = SerialQueue::create("deck.poll");
    auto captured = std::make_shared<int>(1);
    auto timer = DispatchTimer::create(*queue, 1h, 0ms, [captured] {});
    timer->start();
    // Two owners: the local pointer and the copy captured in the handler held by the started
    // timer; the one-hour duration keeps it from firing meanwhile.
    EXPECT_EQ(captured.use_count(), 2);
    timer->cancel();
    // Back to 1 means cancel destroyed the handler itself, so its captures are freed while the
    // timer object still exists.
    EXPECT_EQ(captured.use_count(), 1);
}

TEST(DispatchTimer, WeakOwnerGoneMeansNoCall) {
    auto queue = SerialQueue::create("deck.poll");
    std::atomic<int> calls{0};
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> weak = owner;
    auto timer = DispatchTimer::create(*queue, 5ms, 0ms, [weak, &calls] {
        if (auto strong = weak.lock()) ++calls;
    });
    // The owner is gone before start, so every firing finds the weak pointer expired and must not
    // count.
    owner.reset();
    timer->start();
    std::this_thread::sleep_for(60ms);
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST(DispatchTimer, StopsWhenItsQueueIsGone) {
    std::atomic<int> calls{0};
    std::unique_ptr<DispatchTimer> timer;
    {
        auto queue = SerialQueue::create("deck.poll");
        // The queue is destroyed at the end of this block while the timer outlives it; start must
        // then not fire, and the timer reports itself cancelled.
        timer = DispatchTimer::create(*queue, 5ms, 0ms, [&] { ++calls; });
    }
    timer->start();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(timer->isCancelled());
}

// Suspended from its own handler (as the runtime's media timer does when no
// tablet is there), on a serial queue and on a concurrent one (the shared
// scheduler's path), the timer stays quiet until resumed. On the scheduler's
// path a firing handed over before the suspend may still run.
TEST(DispatchTimer, SuspendedFromItsHandlerUntilResumed) {
    std::shared_ptr<DispatchQueue> queues[] = {SerialQueue::create("deck.media"),
                                               ConcurrentQueue::create("deck.pool")};
    for (const auto& queue : queues) {
        std::atomic<int> fired{0};
        std::atomic<bool> suspendNext{true};
        std::unique_ptr<DispatchTimer> timer;
        std::promise<void> resting;
        // The handler suspends its own timer on the first firing only, since exchange turns
        // suspendNext off once; timer is assigned before start, so the by-reference capture sees
        // it.
        timer = DispatchTimer::create(*queue, 100ms, 0ms, [&] {
            ++fired;
            if (suspendNext.exchange(false)) {
                timer->suspend();
                resting.set_value();
            }
        });
        timer->start(1ms);
        ASSERT_EQ(resting.get_future().wait_for(10s), std::future_status::ready) << queue->label();
        std::this_thread::sleep_for(350ms);
        const int settled = fired.load();
        // At most 2: the firing that suspended, plus one the concurrent queue may already have
        // been handed.
        EXPECT_LE(settled, 2) << queue->label();
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(fired.load(), settled) << queue->label() << ": fired while suspended";
        timer->resume(1ms);
        // Three more firings after resume show the timer repeats again, not just fires once.
        ASSERT_TRUE(veltrane::testing::eventually([&] { return fired.load() >= settled + 3; })) << queue->label();
        timer->cancel();
    }
}
