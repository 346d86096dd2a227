/*
 * Tracks connections in four mutex-guarded shards, keyed by an id that encodes arrival order.
 * Atomics shared across the shards hold the slot count, the bytes held while reading, and the part
 * of those bytes that belongs to dropped entries. Work on one connection locks only its own shard,
 * while anything that must compare or drop across shards locks every shard in index order. Only
 * remove() runs callbacks itself, the resumes after its locks are released; the other methods
 * return cancels and resumes for the caller to run outside the roster.
 */
#include "ControlDeckCore/server/http/ConnectionRoster.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace veltrane::deck {

namespace {
using Dropped = std::vector<std::pair<ConnectionRoster::Id, ConnectionRoster::Cancel>>;

// In arrival order, whichever shards they came from.
std::vector<ConnectionRoster::Cancel> inArrivalOrder(Dropped dropped) {
    // Sorting by id merges the shards in arrival order. One id can appear twice, once for its
    // cancel and once for a parked entry's resume.
    std::sort(dropped.begin(), dropped.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ConnectionRoster::Cancel> cancels;
    cancels.reserve(dropped.size());
    for (auto& entry : dropped) cancels.push_back(std::move(entry.second));
    return cancels;
}
}  // namespace

std::size_t ConnectionRoster::shardOfThisThread() {
    static std::atomic<std::size_t> threads{0};
    // A thread gets its shard once, on its first call, round-robin by thread count: the fifth
    // thread lands in shard 0 again, since 4 % 4 is 0.
    thread_local const std::size_t shard = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

std::vector<std::unique_lock<std::mutex>> ConnectionRoster::lockAll() const {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(kShards);
    // Every caller takes the shards in the same order, so two threads locking all of them cannot
    // deadlock.
    for (const Shard& shard : shards_) locks.emplace_back(shard.mutex);  // always in index order
    return locks;
}

ConnectionRoster::Admission ConnectionRoster::admit(Cancel cancel, Clock::time_point now) {
    Admission admission;
    const std::size_t own = shardOfThisThread();
    Shard& shard = shards_[own];
    std::vector<std::unique_lock<std::mutex>> all;
    std::unique_lock<std::mutex> lock;
    if (claimSlot()) {
        lock = std::unique_lock(shard.mutex);
    } else {
        // Full: with every shard locked, a slot that came free meanwhile,
        // or else the oldest connection waiting on its peer makes room.
        all = lockAll();
        // The second claimSlot catches a slot freed between the first try and lockAll. This
        // thread's shard is among those in `all`, so the insert below is locked on either path. A
        // refused admission keeps no slot and gets no id.
        if (!claimSlot() && !evictOldestWaitingLocked(admission)) return admission;
    }
    // Example: sequence 5 on shard 3 gives (5 << 2) | 3 = 23, and 23 & 3 leads shardOf back to
    // shard 3. The sequence sits above the shard bits, so ids compare in arrival order.
    const Id id = (nextSequence_.fetch_add(1, std::memory_order_relaxed) << kShardBits) | own;
    shard.entries.emplace(id, Entry{std::move(cancel), now, Phase::reading, std::nullopt, 0, nullptr});
    admission.id = id;
    return admission;
}

bool ConnectionRoster::claimSlot() {
    // fetch_add returns the count before this claim. With capacity 2 and two slots taken it
    // returns 2, so the claim fails and the increment is undone.
    if (slots_.fetch_add(1, std::memory_order_relaxed) < capacity_) return true;
    slots_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

bool ConnectionRoster::evictOldestWaitingLocked(Admission& admission) {
    std::map<Id, Entry>* victimShard = nullptr;
    std::map<Id, Entry>::iterator victim;
    // The oldest entry in `phases`, across the shards.
    auto oldestIn = [&](std::initializer_list<Phase> phases) {
        for (Shard& shard : shards_) {
            // Each shard's map is in id order, so its first match is that shard's oldest, and the
            // shards' first matches are then compared.
            auto it = std::find_if(shard.entries.begin(), shard.entries.end(), [&](const auto& entry) {
                return std::find(phases.begin(), phases.end(), entry.second.phase) != phases.end();
            });
            if (it != shard.entries.end() && (!victimShard || it->first < victim->first)) {
                victimShard = &shard.entries;
                victim = it;
            }
        }
        return victimShard != nullptr;
    };
    // Reading and writing entries are searched only when none lingers; handling and dropped
    // entries are never chosen.
    if (!oldestIn({Phase::lingering}) && !oldestIn({Phase::reading, Phase::writing})) return false;
    // The dropped connection's slot passes to the newcomer.
    admission.evicted.push_back(std::move(victim->second.cancel));
    // Only a reading victim can still hold bytes, since leaving reading zeroes them. slots_ is
    // left unchanged because the newcomer takes the victim's slot.
    held_.fetch_sub(victim->second.held, std::memory_order_relaxed);
    victimShard->erase(victim);
    return true;
}

void ConnectionRoster::forgetLocked(const Entry& entry) {
    held_.fetch_sub(entry.held, std::memory_order_relaxed);
    // A dropped entry's bytes sit in both totals, so both are reduced.
    if (entry.phase == Phase::dropped) droppedHeld_.fetch_sub(entry.held, std::memory_order_relaxed);
    slots_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionRoster::setPhase(Id id, Phase phase) {
    Shard& shard = shardOf(id);
    std::lock_guard lock(shard.mutex);
    // Dropped is final, so a late phase change cannot revive a connection cancelled for the
    // budget.
    if (auto it = shard.entries.find(id); it != shard.entries.end() && it->second.phase != Phase::dropped) {
        it->second.phase = phase;
        if (phase != Phase::reading) held_.fetch_sub(std::exchange(it->second.held, 0), std::memory_order_relaxed);
    }
}

std::vector<ConnectionRoster::Cancel> ConnectionRoster::holding(Id id, std::size_t bytes) {
    {
        Shard& shard = shardOf(id);
        std::lock_guard lock(shard.mutex);
        auto it = shard.entries.find(id);
        if (it == shard.entries.end() || it->second.phase != Phase::reading) return {};
        const std::size_t before = std::exchange(it->second.held, bytes);
        // The total moves by the difference: 100 then 250 adds 150, and 250 then 40 subtracts 210.
        if (bytes >= before)
            held_.fetch_add(bytes - before, std::memory_order_relaxed);
        else
            held_.fetch_sub(before - bytes, std::memory_order_relaxed);
    }
    // Read without locking every shard, as a quick test before the full lock below.
    if (held_.load(std::memory_order_relaxed) <= readingBudget_) return {};

    // Over the budget: with every shard locked, the oldest reading entries
    // that hold bytes go, in arrival order across the shards.
    // A dropped connection's bytes are freed only when its own loop sees the
    // cancel; until then they count, but only the others are weighed here
    // (park() holds back the growth meanwhile).
    std::vector<Cancel> dropped;
    const auto locks = lockAll();
    std::array<std::map<Id, Entry>::iterator, kShards> next;
    for (std::size_t i = 0; i < kShards; ++i) next[i] = shards_[i].entries.begin();
    auto holdsBytes = [](const auto& entry) { return entry.second.phase == Phase::reading && entry.second.held > 0; };
    // Example: the budget is 1000, A (oldest) holds 600 and B holds 900, for a total of 1500.
    // Dropping A lifts droppedHeld to 600, 1500 - 600 = 900 fits, and B stays.
    while (held_.load(std::memory_order_relaxed) - droppedHeld_.load(std::memory_order_relaxed) > readingBudget_) {
        std::size_t oldest = kShards;
        for (std::size_t i = 0; i < kShards; ++i) {
            auto& entries = shards_[i].entries;
            // Each shard's cursor only moves forward, so the walk merges the shards by id and
            // looks at each entry once.
            next[i] = std::find_if(next[i], entries.end(), holdsBytes);
            if (next[i] != entries.end() && (oldest == kShards || next[i]->first < next[oldest]->first)) oldest = i;
        }
        // With no reading entry holding bytes left, the loop ends even while still over the
        // budget.
        if (oldest == kShards) break;
        Entry& entry = next[oldest]->second;
        dropped.push_back(std::move(entry.cancel));
        // The entry stays in its map with its bytes until remove() or expire() takes it out.
        entry.cancel = nullptr;
        // Parked, it reads no more: resumed, it finds its connection cancelled.
        if (entry.resume) dropped.push_back(std::exchange(entry.resume, nullptr));
        entry.phase = Phase::dropped;
        droppedHeld_.fetch_add(entry.held, std::memory_order_relaxed);
        ++next[oldest];
    }
    return dropped;
}

bool ConnectionRoster::park(Id id, std::function<void()> resume) {
    Shard& shard = shardOf(id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(id);
    if (it == shard.entries.end() || it->second.phase != Phase::reading) return false;
    // When parking is over, the caller is told to read on, so no connection waits with no freeing
    // pending.
    if (parkingOver()) return false;
    it->second.resume = std::move(resume);
    return true;
}

// Parked connections are resumed together once the dropped ones have freed
// all their bytes or enough of them: resuming them on every single removal
// would wake each of them once per dropped connection.
bool ConnectionRoster::parkingOver() const {
    // Example: the budget is 1000 and the total is 1300, of which 600 is dropped. Parked entries
    // wait until the total is back to 1000 or no dropped bytes remain.
    return droppedHeld_.load(std::memory_order_relaxed) == 0 ||
           held_.load(std::memory_order_relaxed) <= readingBudget_;
}

std::vector<std::function<void()>> ConnectionRoster::unparkAllLocked() {
    std::vector<std::function<void()>> resumes;
    for (Shard& shard : shards_)
        for (auto& [id, entry] : shard.entries)
            if (entry.resume) resumes.push_back(std::exchange(entry.resume, nullptr));
    return resumes;
}

void ConnectionRoster::progressed(Id id, Clock::time_point now) {
    Shard& shard = shardOf(id);
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.entries.find(id); it != shard.entries.end() && it->second.phase != Phase::dropped) {
        // Any progress makes the entry writing and restarts its deadline at `now`.
        it->second.phase = Phase::writing;
        it->second.lastProgress = now;
    }
}

void ConnectionRoster::remove(Id id) {
    Cancel dropped;  // destroyed after the lock is released
    bool freed = false;
    {
        Shard& shard = shardOf(id);
        std::lock_guard lock(shard.mutex);
        if (auto it = shard.entries.find(id); it != shard.entries.end()) {
            dropped = std::move(it->second.cancel);
            // Only removing a dropped entry that still held bytes can end a wait, so every other
            // removal skips the wake-up.
            freed = it->second.phase == Phase::dropped && it->second.held > 0;
            forgetLocked(it->second);
            shard.entries.erase(it);
        }
    }
    if (!freed || !parkingOver()) return;
    // Bytes came free: the parked connections read again (and park again
    // while the budget still waits on others).
    std::vector<std::function<void()>> resumes;
    {
        const auto locks = lockAll();
        resumes = unparkAllLocked();
    }
    // The resumes run after every lock is released.
    for (auto& resume : resumes) resume();
}

std::vector<ConnectionRoster::Cancel> ConnectionRoster::expire(Clock::time_point now, Clock::duration deadline) {
    Dropped expired;
    bool freed = false;
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (auto it = shard.entries.begin(); it != shard.entries.end();) {
            const Entry& entry = it->second;
            std::optional<Clock::time_point> since;
            // Lingering and handling entries get no start time, so they never expire here. A
            // writing entry that never reported progress has no lastProgress and does not expire
            // either.
            if (entry.phase == Phase::reading || entry.phase == Phase::dropped) since = entry.arrived;
            if (entry.phase == Phase::writing) since = entry.lastProgress;
            if (since && now - *since > deadline) {
                // Both the cancel and a parked resume are returned to be run.
                if (it->second.cancel) expired.emplace_back(it->first, std::move(it->second.cancel));
                if (it->second.resume) expired.emplace_back(it->first, std::exchange(it->second.resume, nullptr));
                freed = freed || (entry.phase == Phase::dropped && entry.held > 0);
                forgetLocked(it->second);
                it = shard.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto cancels = inArrivalOrder(std::move(expired));
    // The wake-up resumes are appended after the sorted cancels, not merged with them.
    if (freed && parkingOver()) {
        const auto locks = lockAll();
        for (auto& resume : unparkAllLocked()) cancels.push_back(std::move(resume));
    }
    return cancels;
}

std::vector<ConnectionRoster::Cancel> ConnectionRoster::removeAll() {
    Dropped all;
    // Every shard stays locked for the whole sweep, so the counters and maps are cleared together.
    const auto locks = lockAll();
    for (Shard& shard : shards_) {
        for (auto& [id, entry] : shard.entries) {
            if (entry.cancel) all.emplace_back(id, std::move(entry.cancel));
            if (entry.resume) all.emplace_back(id, std::exchange(entry.resume, nullptr));
            forgetLocked(entry);
        }
        shard.entries.clear();
    }
    return inArrivalOrder(std::move(all));
}

std::size_t ConnectionRoster::size() const {
    // Every shard is locked, so the total is one moment's sum and not shards counted at different
    // times.
    const auto locks = lockAll();
    std::size_t total = 0;
    for (const Shard& shard : shards_) total += shard.entries.size();
    return total;
}

}  // namespace veltrane::deck
