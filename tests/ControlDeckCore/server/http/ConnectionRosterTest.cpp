#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ControlDeckCore/server/http/ConnectionRoster.h"

using namespace veltrane::deck;
using namespace std::chrono_literals;
using Phase = ConnectionRoster::Phase;

namespace {
struct Recorder {
    std::vector<int> dropped;
    ConnectionRoster::Cancel cancel(int name) {
        return [this, name] { dropped.push_back(name); };
    }
};
void run(const std::vector<ConnectionRoster::Cancel>& cancels) {
    for (const auto& c : cancels) c();
}
const ConnectionRoster::Clock::time_point t0{};
}  // namespace

TEST(ConnectionRoster, AtCapacityDropsTheOldestWaitingOnItsPeer) {
    ConnectionRoster roster(3);
    Recorder r;
    auto a = roster.admit(r.cancel(1), t0);
    auto b = roster.admit(r.cancel(2), t0 + 1s);
    auto c = roster.admit(r.cancel(3), t0 + 2s);
    ASSERT_TRUE(a.id && b.id && c.id);
    roster.setPhase(*a.id, Phase::handling);  // busy: never dropped

    auto d = roster.admit(r.cancel(4), t0 + 3s);
    ASSERT_TRUE(d.id.has_value());
    run(d.evicted);
    EXPECT_EQ(r.dropped, std::vector<int>{2});

    roster.setPhase(*c.id, Phase::writing);  // not reading its answer: waiting on its peer too
    auto e = roster.admit(r.cancel(5), t0 + 4s);
    run(e.evicted);
    EXPECT_EQ(r.dropped, (std::vector<int>{2, 3}));
    EXPECT_EQ(roster.size(), 3u);
}

// A refused connection still lingering has had its answer: it makes room
// before any connection still reading or writing, however much older they are.
TEST(ConnectionRoster, AtCapacityALingeringRefusalGoesFirst) {
    ConnectionRoster roster(4);
    Recorder r;
    auto reading = roster.admit(r.cancel(1), t0);
    auto writing = roster.admit(r.cancel(2), t0 + 1s);
    auto lingering = roster.admit(r.cancel(3), t0 + 2s);
    auto later = roster.admit(r.cancel(4), t0 + 3s);
    roster.setPhase(*writing.id, Phase::writing);
    roster.setPhase(*lingering.id, Phase::lingering);
    roster.setPhase(*later.id, Phase::lingering);

    for (int newcomer : {5, 6}) {
        auto admitted = roster.admit(r.cancel(newcomer), t0 + 4s);
        ASSERT_TRUE(admitted.id.has_value());
        run(admitted.evicted);
    }
    EXPECT_EQ(r.dropped, (std::vector<int>{3, 4})) << "the lingering ones, oldest first";
    run(roster.admit(r.cancel(7), t0 + 5s).evicted);
    EXPECT_EQ(r.dropped, (std::vector<int>{3, 4, 1})) << "then the oldest waiting on its peer";
    // Its own time bound ends a lingering connection, not the request deadline.
    auto lingers = roster.admit(r.cancel(8), t0 + 6s);
    run(lingers.evicted);
    roster.setPhase(*lingers.id, Phase::lingering);
    run(roster.expire(t0 + 1h, 30s));
    EXPECT_EQ(std::count(r.dropped.begin(), r.dropped.end(), 8), 0);
    (void)reading;
}

TEST(ConnectionRoster, RefusesWhenEveryConnectionIsBeingHandled) {
    ConnectionRoster roster(2);
    Recorder r;
    auto a = roster.admit(r.cancel(1), t0);
    auto b = roster.admit(r.cancel(2), t0);
    roster.setPhase(*a.id, Phase::handling);
    roster.setPhase(*b.id, Phase::handling);
    auto refused = roster.admit(r.cancel(3), t0);
    EXPECT_FALSE(refused.id.has_value());
    EXPECT_TRUE(refused.evicted.empty());
    roster.remove(*a.id);
    roster.remove(*a.id);  // twice is harmless
    EXPECT_TRUE(roster.admit(r.cancel(4), t0).id.has_value());
    EXPECT_TRUE(r.dropped.empty());
}

TEST(ConnectionRoster, DeadlineDropsOnlyThoseStillReading) {
    ConnectionRoster roster(10);
    Recorder r;
    auto reading = roster.admit(r.cancel(1), t0);
    auto handled = roster.admit(r.cancel(2), t0);
    auto writing = roster.admit(r.cancel(3), t0);
    auto young = roster.admit(r.cancel(4), t0 + 20s);
    roster.setPhase(*handled.id, Phase::handling);
    roster.setPhase(*writing.id, Phase::writing);

    run(roster.expire(t0 + 30s, 30s));
    EXPECT_TRUE(r.dropped.empty()) << "exactly at the deadline is still in time";
    run(roster.expire(t0 + 31s, 30s));
    EXPECT_EQ(r.dropped, std::vector<int>{1});
    EXPECT_EQ(roster.size(), 3u);
    run(roster.expire(t0 + 51s, 30s));
    EXPECT_EQ(r.dropped, (std::vector<int>{1, 4}));
    (void)reading;
    (void)young;
}

TEST(ConnectionRoster, AFileAnswerIsDroppedOnlyOnceItStopsMoving) {
    ConnectionRoster roster(10);
    Recorder r;
    auto file = roster.admit(r.cancel(1), t0);
    auto plain = roster.admit(r.cancel(2), t0);
    roster.setPhase(*plain.id, Phase::writing);  // an ordinary answer reports no progress
    roster.progressed(*file.id, t0 + 10s);
    // Long past its arrival, but it moved within the deadline each time.
    for (auto at : {t0 + 35s, t0 + 60s}) {
        run(roster.expire(at, 30s));
        roster.progressed(*file.id, at);
    }
    run(roster.expire(t0 + 90s, 30s));
    EXPECT_TRUE(r.dropped.empty()) << "exactly at the deadline is still in time";
    run(roster.expire(t0 + 91s, 30s));
    EXPECT_EQ(r.dropped, std::vector<int>{1});
    EXPECT_EQ(roster.size(), 1u);
    // Progress reported for a connection already gone changes nothing.
    roster.progressed(*file.id, t0 + 92s);
    EXPECT_EQ(roster.size(), 1u);
}

TEST(ConnectionRoster, RemoveAllHandsBackEveryCancel) {
    ConnectionRoster roster(4);
    Recorder r;
    roster.admit(r.cancel(1), t0);
    auto handled = roster.admit(r.cancel(2), t0);
    roster.setPhase(*handled.id, Phase::handling);
    run(roster.removeAll());
    EXPECT_EQ(r.dropped, (std::vector<int>{1, 2}));
    EXPECT_EQ(roster.size(), 0u);
}

// Each accepting thread files its connections apart; the oldest connection
// waiting on its peer is still the one dropped, whichever thread took it in.
TEST(ConnectionRoster, AtCapacityDropsTheOldestWaitingWhicheverThreadAdmittedIt) {
    ConnectionRoster roster(3);
    Recorder r;
    auto onItsOwnThread = [&](int name, bool handled) {
        std::thread([&, name, handled] {
            auto admitted = roster.admit(r.cancel(name), t0);
            ASSERT_TRUE(admitted.id);
            if (handled) roster.setPhase(*admitted.id, Phase::handling);
        }).join();
    };
    onItsOwnThread(1, true);
    onItsOwnThread(2, false);
    onItsOwnThread(3, false);
    auto fourth = roster.admit(r.cancel(4), t0 + 1s);
    ASSERT_TRUE(fourth.id);
    run(fourth.evicted);
    EXPECT_EQ(r.dropped, (std::vector<int>{2}));
    EXPECT_EQ(roster.size(), 3u);
    // Gone in the order they came, across threads.
    r.dropped.clear();
    run(roster.removeAll());
    EXPECT_EQ(r.dropped, (std::vector<int>{1, 3, 4}));
}

// Threads taking connections in and letting them go at once never hold more
// than the capacity between them, and leave nothing behind.
TEST(ConnectionRoster, ThreadsAdmittingAtOnceStayWithinTheCapacity) {
    constexpr std::size_t kCapacity = 8;
    ConnectionRoster roster(kCapacity);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> largest{0};
    std::thread watcher([&] {
        while (!done) largest = std::max(largest.load(), roster.size());
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&roster, t] {
            std::vector<ConnectionRoster::Id> held;
            for (int i = 0; i < 2000; ++i) {
                auto admitted = roster.admit([] {}, t0);
                for (auto& cancel : admitted.evicted) cancel();
                if (admitted.id) {
                    if ((i + t) % 3 == 0) roster.setPhase(*admitted.id, Phase::handling);
                    held.push_back(*admitted.id);
                }
                if (held.size() > 3) {
                    roster.remove(held.front());
                    held.erase(held.begin());
                }
            }
            for (auto id : held) roster.remove(id);
        });
    for (auto& thread : threads) thread.join();
    done = true;
    watcher.join();
    EXPECT_LE(largest.load(), kCapacity);
    EXPECT_EQ(roster.size(), 0u);
    // Every slot came back: a full roster of new arrivals fits again.
    for (std::size_t i = 0; i < kCapacity; ++i) {
        auto admitted = roster.admit([] {}, t0);
        EXPECT_TRUE(admitted.id);
        EXPECT_TRUE(admitted.evicted.empty());
    }
}

// Past the budget, the oldest reading connections that hold bytes go, as few
// as bring the total back within it; idle, handled and newer ones stay.
TEST(ConnectionRoster, OverTheReadingBudgetTheOldestHoldersGoFirst) {
    ConnectionRoster roster(10, /*readingBudget=*/1'000);
    Recorder r;
    auto idle = roster.admit(r.cancel(1), t0);
    auto first = roster.admit(r.cancel(2), t0 + 1s);
    auto handled = roster.admit(r.cancel(3), t0 + 2s);
    auto second = roster.admit(r.cancel(4), t0 + 3s);
    auto third = roster.admit(r.cancel(5), t0 + 4s);

    EXPECT_TRUE(roster.holding(*handled.id, 900).empty());
    roster.setPhase(*handled.id, Phase::handling);  // its request left the buffer
    EXPECT_TRUE(roster.holding(*first.id, 400).empty());
    EXPECT_TRUE(roster.holding(*second.id, 400).empty());
    EXPECT_EQ(roster.heldWhileReading(), 800u);
    EXPECT_TRUE(roster.holding(*handled.id, 900).empty()) << "only reading connections count";

    run(roster.holding(*third.id, 500));  // 1,300: the first alone is enough
    EXPECT_EQ(r.dropped, std::vector<int>{2});
    EXPECT_EQ(roster.heldWhileReading(), 1'300u) << "dropped, but its loop has not freed its bytes yet";
    roster.remove(*first.id);
    EXPECT_EQ(roster.heldWhileReading(), 900u);

    run(roster.holding(*third.id, 2'000));  // over the budget even alone: it goes last
    EXPECT_EQ(r.dropped, (std::vector<int>{2, 4, 5}));
    roster.remove(*second.id);
    roster.remove(*third.id);
    EXPECT_EQ(roster.heldWhileReading(), 0u);
    EXPECT_EQ(roster.size(), 2u) << "the idle and the handled connection stay";
    roster.remove(*idle.id);
    roster.remove(*handled.id);
    EXPECT_EQ(roster.size(), 0u);
}

// Bytes a dropped connection still holds (its loop has not seen the cancel
// yet) are real memory: no one else is dropped for them, but a connection
// that would grow past the budget waits (parks) until they are freed. A
// dropped connection is cancelled once: no later way out of the roster hands
// out its cancel again.
TEST(ConnectionRoster, GrowthWaitsForDroppedBytesToBeFreed) {
    ConnectionRoster roster(4, /*readingBudget=*/1'000);
    Recorder r;
    std::vector<int> resumed;
    auto resume = [&resumed](int name) { return [&resumed, name] { resumed.push_back(name); }; };
    auto a = roster.admit(r.cancel(1), t0);
    auto b = roster.admit(r.cancel(2), t0 + 1s);
    auto c = roster.admit(r.cancel(3), t0 + 2s);
    run(roster.holding(*a.id, 600));
    run(roster.holding(*b.id, 300));
    EXPECT_FALSE(roster.park(*b.id, resume(2))) << "within the budget";
    run(roster.holding(*c.id, 300));  // 1,200: a goes
    EXPECT_EQ(r.dropped, std::vector<int>{1});
    EXPECT_EQ(roster.heldWhileReading(), 1'200u) << "a's loop has not freed its bytes yet";

    run(roster.holding(*b.id, 400));  // 1,300 with a's bytes, 700 without: no one else goes
    EXPECT_EQ(r.dropped, std::vector<int>{1});
    EXPECT_TRUE(roster.park(*b.id, resume(2)));
    EXPECT_TRUE(roster.park(*c.id, resume(3)));
    EXPECT_FALSE(roster.park(*a.id, resume(1))) << "a dropped connection does not wait";

    run(roster.holding(*c.id, 700));  // 1,100 without a's bytes: b goes, and is woken to see it
    EXPECT_EQ(r.dropped, (std::vector<int>{1, 2}));
    EXPECT_EQ(resumed, std::vector<int>{2});

    roster.remove(*a.id);  // a's loop freed its bytes, b's are still to be freed
    EXPECT_EQ(roster.heldWhileReading(), 1'100u);
    EXPECT_EQ(resumed, std::vector<int>{2}) << "still over the budget: c waits on";

    // At capacity the newcomer's room comes from a connection still waiting
    // on its peer, never from one already dropped.
    ASSERT_TRUE(roster.admit(r.cancel(4), t0 + 3s).id);
    ASSERT_TRUE(roster.admit(r.cancel(5), t0 + 4s).id);
    auto f = roster.admit(r.cancel(6), t0 + 5s);
    ASSERT_TRUE(f.id);
    run(f.evicted);
    EXPECT_EQ(r.dropped, (std::vector<int>{1, 2, 3}));

    run(roster.expire(t0 + 100s, 10s));  // b's entry is forgotten, not cancelled again
    EXPECT_EQ(r.dropped, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(roster.size(), 0u);
    EXPECT_EQ(roster.heldWhileReading(), 0u);
    run(roster.removeAll());
    EXPECT_EQ(r.dropped.size(), 6u);
}

// The parked read on together once the dropped connections have freed all
// their bytes, or enough of them to be back within the budget.
TEST(ConnectionRoster, ParkedConnectionsReadOnOnceTheDroppedBytesAllowIt) {
    for (const bool lastFreed : {true, false}) {
        SCOPED_TRACE(lastFreed ? "every dropped byte freed" : "back within the budget");
        ConnectionRoster roster(8, /*readingBudget=*/1'000);
        Recorder r;
        std::vector<int> resumed;
        auto x = roster.admit(r.cancel(1), t0);
        auto w = roster.admit(r.cancel(2), t0 + 1s);
        auto y = roster.admit(r.cancel(3), t0 + 2s);
        auto z = roster.admit(r.cancel(4), t0 + 3s);
        run(roster.holding(*x.id, 500));
        run(roster.holding(*w.id, 200));
        run(roster.holding(*y.id, 400));  // 1,100: x goes
        if (lastFreed) run(roster.holding(*y.id, 900));  // 1,100 without x: w goes too
        EXPECT_EQ(r.dropped, lastFreed ? (std::vector<int>{1, 2}) : std::vector<int>{1});
        run(roster.holding(*z.id, 100));
        ASSERT_TRUE(roster.park(*y.id, [&resumed] { resumed.push_back(3); }));
        ASSERT_TRUE(roster.park(*z.id, [&resumed] { resumed.push_back(4); }));

        roster.remove(*x.id);
        if (lastFreed) {
            EXPECT_TRUE(resumed.empty()) << "w's bytes keep the total over the budget";
            roster.remove(*w.id);
        }
        EXPECT_EQ(resumed, (std::vector<int>{3, 4}));
        EXPECT_FALSE(roster.park(*y.id, [&resumed] { resumed.push_back(3); }));
    }
}

// Connections accepted on different loops sit in different shards; the
// budget still drops them in arrival order across all of them, and every
// way out of the roster gives their bytes back.
TEST(ConnectionRoster, TheBudgetFollowsArrivalAcrossShardsAndEveryExit) {
    ConnectionRoster roster(10, /*readingBudget=*/250);
    Recorder r;
    std::vector<ConnectionRoster::Id> ids;
    for (int name = 1; name <= 4; ++name) {
        std::thread([&] { ids.push_back(*roster.admit(r.cancel(name), t0 + name * 1s).id); }).join();
        const std::size_t before = r.dropped.size();
        run(roster.holding(ids.back(), 100));
        // As the server does once a dropped connection's loop has freed its bytes.
        for (std::size_t i = before; i < r.dropped.size(); ++i) roster.remove(ids[r.dropped[i] - 1]);
    }
    // The third holder pushed the first out, the fourth the second.
    EXPECT_EQ(r.dropped, (std::vector<int>{1, 2}));
    EXPECT_EQ(roster.heldWhileReading(), 200u);

    roster.remove(ids[2]);
    EXPECT_EQ(roster.heldWhileReading(), 100u);
    run(roster.expire(t0 + 100s, 10s));
    EXPECT_EQ(roster.heldWhileReading(), 0u);
    EXPECT_EQ(r.dropped, (std::vector<int>{1, 2, 4}));
}
