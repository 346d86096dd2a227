#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrane::deck {

// The HTTP connections a server holds, in the order they arrived, so that
// neither slow nor idle peers can pile up descriptors and buffers.
//
// A connection is either waiting on its peer (still sending its request, or
// not yet reading the answer), being handled (the request handler has it) or
// lingering (its request was refused: the answer is sent, from the phase's
// start on, and what the peer still sends is read and dropped). At capacity,
// a lingering connection is dropped for the newcomer first, the one that
// arrived first among them: its peer has its answer, or loses only that
// refusal's text if it was still on its way, where everyone else would lose
// a request. Without one, the
// connection that arrived first among those waiting on their peer goes;
// handled ones are never dropped, and when every connection is being handled
// the newcomer is refused. A connection still sending its request past the
// deadline is dropped as well, and so is one whose answer goes out in pieces
// (a file) when no piece has moved for the deadline.
//
// The bytes each connection holds while it reads its request count against a
// budget shared by all of them; past it, the connections reading the longest
// that hold any bytes are dropped until the rest fit. A dropped connection's
// bytes count until it is removed (its loop has freed them); meanwhile a
// connection that would go over the budget waits (parks) instead of reading
// on, so memory stays near the budget however fast the peers send, and no
// more connections go than the budget needs.
class ConnectionRoster {
public:
    using Clock = std::chrono::steady_clock;
    using Cancel = std::function<void()>;
    using Id = std::uint64_t;

    // `dropped`: cancelled for the budget, its bytes held until remove().
    // `lingering`: refused, its answer sent or on its way; its own time bound ends it, not the deadline.
    enum class Phase { reading, handling, writing, lingering, dropped };

    explicit ConnectionRoster(std::size_t capacity, std::size_t readingBudget = std::numeric_limits<std::size_t>::max())
        : capacity_(capacity), readingBudget_(readingBudget) {}

    struct Admission {
        std::optional<Id> id;        // absent: refused
        std::vector<Cancel> evicted;  // to run outside the roster, after admit()
    };
    // Registers a new connection in the reading phase; `cancel` drops it.
    Admission admit(Cancel cancel, Clock::time_point now);

    // Leaving the reading phase, a connection's bytes stop counting.
    void setPhase(Id id, Phase phase);
    // Connection `id`, still reading, now holds `bytes`. Returns the cancels
    // of the connections dropped to bring every reading connection's bytes
    // back within the budget, oldest first (`id` among them when it is the
    // oldest holding any), to run outside the roster.
    std::vector<Cancel> holding(Id id, std::size_t bytes);
    // Connection `id`, still reading, waits for dropped connections to free
    // their bytes when the budget is still exceeded by bytes not freed yet:
    // true when it was parked and `resume` will run (from whichever thread
    // frees them, or drops or expires this one) before it reads again.
    bool park(Id id, std::function<void()> resume);
    // The bytes reading connections hold together, with those of dropped
    // connections not removed yet.
    std::size_t heldWhileReading() const { return held_.load(std::memory_order_relaxed); }
    // Part of the answer reached the peer at `now`: it is writing, and its
    // deadline counts from here.
    void progressed(Id id, Clock::time_point now);
    // Forgets a connection (closed, or handed over). Unknown ids are ignored.
    void remove(Id id);

    // Removes and returns the connections still reading that arrived more
    // than `deadline` before `now`, and those writing whose last progress
    // came more than `deadline` before it.
    std::vector<Cancel> expire(Clock::time_point now, Clock::duration deadline);

    // Removes every connection and returns their cancels (the server is going away).
    std::vector<Cancel> removeAll();

    std::size_t size() const;

private:
    struct Entry {
        Cancel cancel;
        Clock::time_point arrived;
        Phase phase = Phase::reading;
        std::optional<Clock::time_point> lastProgress;  // only for answers that report it
        std::size_t held = 0;                           // bytes of its request, while reading
        std::function<void()> resume;                   // set while parked
    };
    // Each accepting thread keeps its connections in a shard of its own, so
    // that loops answering at once do not contend for one lock; only the
    // slot count and the arrival sequence are shared. An id is its arrival
    // sequence with its shard in the low bits, so ids still order arrivals.
    static constexpr unsigned kShardBits = 2;
    static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::map<Id, Entry> entries;
    };
    Shard& shardOf(Id id) { return shards_[id & (kShards - 1)]; }
    static std::size_t shardOfThisThread();
    // Takes one of the capacity's slots; false when none is free.
    bool claimSlot();
    // With every shard locked: drops the oldest lingering connection, or
    // else the oldest waiting on its peer, whose slot the newcomer takes;
    // false when all are being handled.
    bool evictOldestWaitingLocked(Admission& admission);
    // Takes an entry out of the slot count and the held bytes; its shard locked.
    void forgetLocked(const Entry& entry);
    // Whether parked entries may read on: no dropped bytes left unfreed, or
    // the total back within the budget.
    bool parkingOver() const;
    // Takes every parked entry's resume; every shard locked.
    std::vector<std::function<void()>> unparkAllLocked();
    std::vector<std::unique_lock<std::mutex>> lockAll() const;

    const std::size_t capacity_;
    const std::size_t readingBudget_;
    alignas(64) std::atomic<std::size_t> held_{0};  // the reading and dropped entries' held bytes
    std::atomic<std::size_t> droppedHeld_{0};        // the dropped entries' share of it
    std::array<Shard, kShards> shards_;
    alignas(64) std::atomic<std::size_t> slots_{0};  // entries, and admissions claiming one
    alignas(64) std::atomic<Id> nextSequence_{1};
};

}  // namespace veltrane::deck
