#include "platform/mpris/MprisNowPlaying.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus/BusConnection.h"
#include "platform/mpris/ArtworkFile.h"
#include "platform/mpris/PlayerAnswer.h"

namespace veltrane::mpris {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// A listed player that did not answer is asked again after this, not at
// every reading (a hung one would cost each reading its whole deadline).
constexpr auto kRescanWait = std::chrono::seconds(1);
// The bus's word that a name has no owner: the one answer that says a
// player went.
constexpr const char* kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
// How long a player has for a call that is not waited for in full; one that
// takes longer is taken for hung and asked again later.
constexpr auto kPlayerAnswerTimeout = std::chrono::seconds(3);
// While waiting for replies the connection is looked at this often: a call
// made meanwhile on another thread may take our reply off the socket into
// the connection's queue.
constexpr auto kPumpSlice = std::chrono::milliseconds(10);
// How long a refused answer stands before the player is asked again.
constexpr auto kRefusedLifetime = std::chrono::seconds(5);
// A lost bus is tried again after these waits, doubling up to the longest.
constexpr auto kBusRetryFirst = std::chrono::milliseconds(250);
constexpr auto kBusRetryLongest = std::chrono::seconds(4);

std::uint64_t microseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // sd-bus reads 0 as its own default (25 s): never pass it.
    return static_cast<std::uint64_t>(std::max<long long>(left, 1000));
}

struct Player {
    std::string owner;  // the unique name its signals come from
    PlaybackStatus status = PlaybackStatus::stopped;
    bool statusKnown = false;
    std::uint64_t becamePlaying = 0;
    std::uint64_t active = 0;
    std::optional<std::int32_t> pid;
    bool rootRead = false;
    std::optional<std::string> identity;
    std::optional<std::string> desktopEntry;
    // Its status probe went unanswered: out of the choice until it answers,
    // and not waited for by a question of what plays.
    bool silent = false;
    // When its status was first asked for, over whichever link: a probe sent
    // again over a new link does not give it another whole answer time.
    std::optional<Clock::time_point> firstAsked;
};

// A reading with no dictionary, and why.
NowPlayingReading absent(std::string why) {
    NowPlayingReading reading;
    reading.absence = std::move(why);
    return reading;
}

// A reading whose dictionary is only on its way, and why.
NowPlayingReading onItsWay(std::string why) {
    NowPlayingReading reading = absent(std::move(why));
    reading.awaitingAnswer = true;
    return reading;
}

// When a lost bus is worth asking for again.
struct BusRetry {
    Clock::duration wait = kBusRetryFirst;
    Clock::time_point next{};

    void failed(Clock::time_point now) {
        next = now + wait;
        wait = std::min<Clock::duration>(wait * 2, kBusRetryLongest);
    }
    void succeeded() { *this = BusRetry{}; }
};

// The connection calls go out on, with its proxies. Replaced as a whole when
// the bus goes away; a call under way keeps the old one alive until it fails.
struct CallLink {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> bus;  // org.freedesktop.DBus
    // By well-known name, read side only; guarded by Impl::mutex.
    // Shared, so a scan dropping a player never frees a proxy another
    // thread is calling through.
    std::map<std::string, std::shared_ptr<sdbus::IProxy>> proxies;
};

// A player's reply to a call not waited for, filled by the call's callback
// while the reader hands the connection its messages. Its lock is taken
// inside the bus library's dispatch, so nothing is called on the bus under it.
struct Reply {
    std::mutex mutex;
    bool arrived = false;
    bool failed = false;  // an error, or no answer in time
    bool unanswered = false;  // no answer in time: it says nothing of the player
    // The answer, or none when it was over its budget or of another shape.
    std::optional<BusDict> properties;  // GetAll
    std::optional<BusValue> property;   // Get
    // When the call went out. The answer describes a moment between this
    // and its arrival, and it may be handed over a whole reading later:
    // its position is stamped with the sending, off by at most the
    // player's own answer time, never by how late we looked.
    Clock::time_point at;

    bool hasArrived() {
        std::lock_guard lock(mutex);
        return arrived;
    }
};

// A call on its way: it holds its proxy and the proxy's connection, so
// neither goes while the call may still be answered.
struct PendingCall {
    std::string name;   // the player's
    std::string owner;  // the unique name that held it when the call went out
    std::shared_ptr<CallLink> link;
    std::shared_ptr<sdbus::IProxy> proxy;
    std::shared_ptr<Reply> reply;
    sdbus::PendingAsyncCall call;
    Clock::time_point sentAt;

    ~PendingCall() {
        if (call.isPending()) call.cancel();
    }
    PendingCall() = default;
    PendingCall(PendingCall&&) = default;
    PendingCall& operator=(PendingCall&&) = default;
};

// The connection signals arrive on, with its matches (released first).
struct SignalLink {
    std::unique_ptr<sdbus::IConnection> connection;
    std::vector<sdbus::Slot> matches;
};

// What a player announced: the properties a PropertiesChanged carried, or
// the position a Seeked gave, as of when it was heard.
struct Announcement {
    BusDict changes;
    std::optional<std::int64_t> seekedTo;  // microseconds
    Clock::time_point at;
};

void put(BusDict& properties, const std::string& key, BusValue value) {
    for (auto& [name, old] : properties)
        if (name == key) {
            old = std::move(value);
            return;
        }
    properties.emplace_back(key, std::move(value));
}

// The playback rate the properties give, as a number.
double rateOf(const BusDict& properties) {
    const BusValue* rate = find(properties, "Rate");
    if (!rate) return 1.0;
    if (const auto* d = std::get_if<double>(&rate->value); d && std::isfinite(*d)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&rate->value)) return static_cast<double>(*i);
    return 1.0;
}

// Whether two Metadata values name the same track.
bool sameTrack(const BusValue* before, const BusValue* after) {
    const BusDict* a = before ? before->dict() : nullptr;
    const BusDict* b = after ? after->dict() : nullptr;
    if (!a || !b) return a == b;
    for (const char* key : {"mpris:trackid", "xesam:title"}) {
        const BusValue* x = find(*a, key);
        const BusValue* y = find(*b, key);
        const std::string* xText = x ? x->text() : nullptr;
        const std::string* yText = y ? y->text() : nullptr;
        if ((xText == nullptr) != (yText == nullptr) || (xText && *xText != *yText)) return false;
    }
    return true;
}

// Positions are stamped on the monotonic clock, so the time since one never
// follows a step of the wall clock; a reading tells the stamp as a date on
// the wall clock as it reads now.
std::chrono::system_clock::time_point wallDate(Clock::time_point at) {
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - at);
}

// A player's last properties brought up to what it announced since. The
// position is not announced as it moves: a new play state or rate starts it
// afresh from where it was when heard, a seek from where it went, and a new
// track leaves it unknown until the player is asked.
void apply(BusDict& properties, Clock::time_point& positionAt, const Announcement& heard) {
    if (heard.seekedTo) {
        put(properties, "Position", BusValue{*heard.seekedTo});
        positionAt = heard.at;
        return;
    }
    const BusDict& changes = heard.changes;
    if (find(changes, "PlaybackStatus") || find(changes, "Rate")) {
        if (const BusValue* position = find(properties, "Position"))
            if (const auto* micros = std::get_if<std::int64_t>(&position->value)) {
                std::int64_t moved = *micros;
                if (PlayerProperties::status(properties) == PlaybackStatus::playing) {
                    const double seconds = std::chrono::duration<double>(heard.at - positionAt).count();
                    moved += static_cast<std::int64_t>(std::llround(rateOf(properties) * seconds * 1e6));
                }
                put(properties, "Position", BusValue{std::max<std::int64_t>(moved, 0)});
            }
        positionAt = heard.at;
    }
    if (const BusValue* metadata = find(changes, "Metadata");
        metadata && !sameTrack(find(properties, "Metadata"), metadata))
        std::erase_if(properties, [](const auto& entry) { return entry.first == "Position"; });
    for (const auto& [name, value] : changes) put(properties, name, value);
    if (find(changes, "Position")) positionAt = heard.at;
}

}  // namespace

struct MprisNowPlaying::Impl {
    std::string address;
    // Calls go out on one connection and wait for their reply in the calling
    // thread; signals arrive on another, with a thread of its own. A reply
    // then never has to pass through another thread, which on a watcher
    // asking 14 times a second costs more than the call itself.
    // A lost bus is a source with nothing to say: the call link is dropped
    // and opened again by a later call once the retry is due; the signal
    // thread opens its own connection again with the same backoff.
    std::mutex linkMutex;  // the call link and its retry; held while opening one
    std::shared_ptr<CallLink> link;
    BusRetry linkRetry;

    std::mutex signalMutex;  // the fields below, and the signal thread's waits
    std::condition_variable signalWake;
    sdbus::IConnection* signalConnection = nullptr;  // the one in its event loop
    bool stopping = false;
    std::thread signalThread;

    // Guards the player table and the callback; never held across a bus call.
    std::mutex mutex;
    std::map<std::string, Player> players;  // by well-known name
    // Whether a scan has listed the players yet: until then no answer says
    // that none plays.
    bool listed = false;
    bool stale = true;
    // When a listed player that did not answer (busy, or still starting) is
    // asked again: no signal may come to mark the list stale for it.
    std::optional<Clock::time_point> rescanAt;
    // Set by any player's signal: the now-playing player is asked again.
    bool announced = false;
    bool listening = false;
    std::uint64_t tick = 0;
    std::function<void()> changed;

    // Held by the one reader at a time (the emit queue). The fields below are
    // the reader's own, except those that name another guard.
    std::mutex readMutex;
    ArtworkFile artwork;
    struct Cached {
        std::string name;
        std::string owner;  // the unique name it was read from: it stands for no other
        // The answer with what its player announced since; none when refused.
        std::optional<BusDict> properties;
        Clock::time_point positionAt;
        NowPlayingReading reading;  // from `properties` as of `changes` == `readingOf`
        std::uint64_t changes = 0;
        std::uint64_t readingOf = 0;
        Clock::time_point at;  // when the answer came
        bool refused = false;  // the answer was over its budget, or of another shape
    };
    // The last reading and its player; guarded by `mutex`, since the signal
    // thread applies what the player announces to it, and drops it when the
    // link is lost.
    std::optional<Cached> cached;
    // The now-playing player's properties on their way; their reply is
    // handed over inside a read, so this is the reader's alone.
    std::optional<PendingCall> fetch;
    // What the fetch's player announced after it was sent, applied to its
    // answer in turn; guarded by `mutex`. A player announcing more than
    // kMaxHeard changes meanwhile has its answer dropped and is asked again.
    static constexpr std::size_t kMaxHeard = 64;
    std::string fetchOwner;
    std::vector<Announcement> heardSinceFetch;
    bool heardTooMuch = false;
    // Numbers each change of `cached`, so a reading made from it outside
    // the lock is kept only while it is still current; guarded by `mutex`.
    std::uint64_t revision = 0;
    // The player whose last fetch failed: its next answer is not waited for.
    std::string unanswering;
    // Status probes of listed players not heard from yet, by name; guarded
    // by `mutex`, and released outside it (a call is cancelled on the bus).
    std::map<std::string, PendingCall> probes;
    // Root-interface reads (identity, desktop entry) on their way, likewise.
    std::map<std::string, PendingCall> roots;

    // Commands: their own connection, one at a time.
    std::mutex commandMutex;
    std::unique_ptr<sdbus::IConnection> commands;

    // The now-playing player as a proxy on the command connection; none
    // when nothing plays or pauses.
    std::unique_ptr<sdbus::IProxy> commandTarget(Clock::time_point deadline) {
        const auto calls = callLink();
        if (!calls) return nullptr;
        survey(calls, deadline);
        const auto name = choose();
        if (!name) return nullptr;
        if (!commands) commands = dbus::BusConnection::openSession(address, deadline);
        return sdbus::createProxy(*commands, *name, kObjectPath);
    }

    // The call link, opened again when it was lost and the retry is due;
    // none while there is no bus.
    std::shared_ptr<CallLink> callLink() {
        std::lock_guard lock(linkMutex);
        if (link) return link;
        const auto now = Clock::now();
        if (now < linkRetry.next) return nullptr;
        try {
            auto opened = std::make_shared<CallLink>();
            opened->connection = dbus::BusConnection::openSession(address);
            opened->bus = sdbus::createProxy(*opened->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            link = std::move(opened);
            linkRetry.succeeded();
        } catch (const sdbus::Error&) {
            linkRetry.failed(now);
            return nullptr;
        }
        std::lock_guard table(mutex);
        stale = true;
        return link;
    }

    // Drops `lost` (or whatever link there is, with none named), so the next
    // call opens a new one; the players on it are forgotten.
    void dropLink(const std::shared_ptr<CallLink>& lost = nullptr) {
        {
            std::lock_guard lock(linkMutex);
            if (!link || (lost && link != lost)) return;
            link.reset();
        }
        std::lock_guard lock(mutex);
        stale = true;
        cached.reset();
    }

    std::shared_ptr<sdbus::IProxy> proxy(CallLink& calls, const std::string& name) {
        std::lock_guard lock(mutex);
        auto& slot = calls.proxies[name];
        if (!slot) slot = sdbus::createProxy(*calls.connection, name, kObjectPath);
        return slot;
    }

    // Sends a player Properties.GetAll(interface), or Get(interface,
    // property), without waiting; the answer lands in the call's reply.
    PendingCall ask(const std::shared_ptr<CallLink>& calls, const std::string& name, const char* interface,
                    const char* property = nullptr) {
        PendingCall pending;
        pending.name = name;
        pending.link = calls;
        pending.proxy = proxy(*calls, name);
        {
            std::lock_guard lock(mutex);
            if (auto player = players.find(name); player != players.end()) pending.owner = player->second.owner;
        }
        pending.reply = std::make_shared<Reply>();
        pending.sentAt = Clock::now();
        pending.reply->at = Clock::now();
        auto call = pending.proxy->createMethodCall(kPropertiesInterface, property ? "Get" : "GetAll");
        call << interface;
        if (property) call << property;
        const bool all = property == nullptr;
        pending.call = pending.proxy->callMethod(
            call,
            [reply = pending.reply, all](sdbus::MethodReply& message, const sdbus::Error* error) {
                std::optional<BusDict> properties;
                std::optional<BusValue> value;
                if (!error) {
                    PlayerAnswer answer(message);
                    if (all)
                        properties = answer.dict();
                    else
                        value = answer.variant();
                }
                std::lock_guard lock(reply->mutex);
                reply->arrived = true;
                reply->failed = error != nullptr;
                reply->unanswered = error && dbus::ranOutOfTime(*error);
                reply->properties = std::move(properties);
                reply->property = std::move(value);
            },
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(kPlayerAnswerTimeout).count()));
        return pending;
    }

    // Hands what the call connection received to the replies, waiting for
    // more until `done` says so or `until`. The connection failing means
    // the bus is gone.
    void pump(const std::shared_ptr<CallLink>& calls, Clock::time_point until, const std::function<bool()>& done) {
        try {
            for (;;) {
                while (calls->connection->processPendingRequest()) {
                }
                if (done && done()) return;
                const auto now = Clock::now();
                if (now >= until) return;
                const auto poll = calls->connection->getEventLoopPollData();
                pollfd descriptor{poll.fd, poll.events, 0};
                const auto wait =
                    std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(until - now, kPumpSlice));
                ::poll(&descriptor, 1, static_cast<int>(wait.count()));
            }
        } catch (const sdbus::Error&) {
            dropLink(calls);
            throw;
        }
    }

    // Whether a probe is one a question of what plays waits for: a player
    // taken for silent has had its answer time, and asking it again holds
    // no reading up. Under `mutex`.
    bool awaited(const std::pair<const std::string, PendingCall>& probe) {
        const auto player = players.find(probe.first);
        return (player == players.end() || !player->second.silent) && !probe.second.reply->hasArrived();
    }

    bool probesAnswered() {
        std::lock_guard lock(mutex);
        return std::none_of(probes.begin(), probes.end(), [this](const auto& probe) { return awaited(probe); });
    }

    // Takes the status probes' answers that came; a player that gave none
    // (an error, no answer in time, or one over its budget) is asked again
    // after the rescan wait.
    void settleProbes() {
        std::vector<PendingCall> done;
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        for (auto it = probes.begin(); it != probes.end();) {
            Reply& reply = *it->second.reply;
            bool arrived = false;
            std::optional<BusValue> status;
            {
                std::lock_guard answer(reply.mutex);
                arrived = reply.arrived;
                status = reply.property;
            }
            // Scans drop the probes of a former owner, so any left is this player's.
            auto player = players.find(it->first);
            // A reply that can no longer come (its connection was closed) is given up.
            if (!arrived && now - it->second.sentAt < kPlayerAnswerTimeout + kRescanWait) {
                if (player != players.end() && player->second.firstAsked &&
                    now - *player->second.firstAsked >= kPlayerAnswerTimeout)
                    player->second.silent = true;
                ++it;
                continue;
            }
            if (status && player != players.end()) {
                observe(player->second, PlayerProperties::status(BusDict{{"PlaybackStatus", *status}}));
            } else {
                if (player != players.end()) player->second.silent = true;
                rescanAt = now + kRescanWait;
            }
            done.push_back(std::move(it->second));
            it = probes.erase(it);
        }
    }

    // Re-reads the list of players after a player came or went. The bus
    // itself failing ListNames means the link is lost; a bus slower than the
    // reading's deadline (a busy machine) is still there, and dropping the
    // link for it would make every later reading pay a new connection and a
    // full scan under that same deadline. Nor does a late answer say that
    // any player went: the table stands until a scan is answered, and only
    // the bus's word that a name has no owner takes a listed player out.
    void scan(const std::shared_ptr<CallLink>& calls, Clock::time_point deadline) {
        auto& bus = calls->bus;
        {
            // Cleared before asking, so a player that comes during the scan
            // marks the list stale again.
            std::lock_guard lock(mutex);
            if (!stale && !(rescanAt && Clock::now() >= *rescanAt)) return;
            stale = false;
            rescanAt.reset();
        }
        std::vector<std::string> names;
        try {
            auto list = bus->createMethodCall("org.freedesktop.DBus", "ListNames");
            auto reply = bus->callMethod(list, microseconds(deadline));
            reply >> names;
        } catch (const sdbus::Error& error) {
            if (dbus::ranOutOfTime(error)) {
                std::lock_guard lock(mutex);
                rescanAt = Clock::now() + kRescanWait;
                return;
            }
            dropLink(calls);
            std::lock_guard lock(mutex);
            stale = true;
            throw;
        }
        names.erase(std::remove_if(names.begin(), names.end(), [](const auto& n) { return !isPlayerBusName(n); }),
                    names.end());

        std::map<std::string, Player> found;
        bool unanswered = false;
        for (const auto& name : names) {
            Player player;
            {
                std::lock_guard lock(mutex);
                if (auto known = players.find(name); known != players.end()) player = known->second;
            }
            try {
                auto owner = bus->createMethodCall("org.freedesktop.DBus", "GetNameOwner");
                owner << name;
                std::string unique;
                auto ownerReply = bus->callMethod(owner, microseconds(deadline));
                ownerReply >> unique;
                if (unique != player.owner) {
                    player = Player{};
                    player.owner = unique;
                }
            } catch (const sdbus::Error& error) {
                if (error.getName() == kNameHasNoOwner) continue;  // gone since the list
                // No word in time: a player not seen to go keeps its entry,
                // a new one waits for the next scan.
                unanswered = true;
                if (player.owner.empty()) continue;
            }
            found.emplace(name, std::move(player));
        }

        // A player's status is asked for without waiting here: one that is
        // slow to answer, or never does, holds no reading up. It stays out
        // of the choice until it answers.
        std::vector<std::string> unknown;
        std::vector<std::shared_ptr<sdbus::IProxy>> droppedProxies;
        std::vector<PendingCall> droppedCalls;
        {
            std::lock_guard lock(mutex);
            if (unanswered) rescanAt = Clock::now() + kRescanWait;
            for (auto& [name, player] : found) {
                // What a signal or a probe told meanwhile is newer than the copy.
                if (auto known = players.find(name); known != players.end() && known->second.owner == player.owner)
                    player = known->second;
                if (player.active == 0) player.active = ++tick;
                if (player.status == PlaybackStatus::playing && player.becamePlaying == 0)
                    player.becamePlaying = ++tick;
            }
            for (auto it = calls->proxies.begin(); it != calls->proxies.end();) {
                if (found.count(it->first)) {
                    ++it;
                    continue;
                }
                droppedProxies.push_back(std::move(it->second));
                it = calls->proxies.erase(it);
            }
            // A call on a lost link is never answered, and one sent to a
            // name's former owner answers for another player: both go
            // before the players still to ask are counted, or a player
            // whose probe went would wait for it for good.
            for (auto* table : {&probes, &roots}) {
                for (auto it = table->begin(); it != table->end();) {
                    const auto player = found.find(it->first);
                    if (player != found.end() && it->second.link == calls && it->second.owner == player->second.owner) {
                        ++it;
                        continue;
                    }
                    droppedCalls.push_back(std::move(it->second));
                    it = table->erase(it);
                }
            }
            for (auto& [name, player] : found) {
                if (player.statusKnown || probes.count(name)) continue;
                unknown.push_back(name);
                if (!player.firstAsked) player.firstAsked = Clock::now();
            }
            players = std::move(found);
            listed = true;
        }
        try {
            for (const auto& name : unknown) {
                // Declared before the lock: a probe not kept is cancelled after it.
                auto probe = ask(calls, name, kPlayerInterface, "PlaybackStatus");
                std::lock_guard lock(mutex);
                probes.try_emplace(name, std::move(probe));
            }
        } catch (const sdbus::Error&) {
            // The players not asked are asked at the next scan.
            std::lock_guard lock(mutex);
            stale = true;
            throw;
        }
    }

    // The player table brought up to date for a question to be answered
    // by `deadline`: the answers that came since the last look, then a scan
    // when one is due.
    void survey(const std::shared_ptr<CallLink>& calls, Clock::time_point deadline) {
        const auto start = Clock::now();
        pump(calls, start, nullptr);
        settleProbes();
        settleRoots();
        scan(calls, deadline);
        if (mustAwaitProbes()) {
            // Half of the time at most: the rest is the chosen player's.
            pump(calls, start + (deadline - start) / 2, [this] { return probesAnswered(); });
            settleProbes();
        }
    }

    // Why "no player plays" cannot be said yet (the players are not listed,
    // or a listed one has not answered whether it plays); none when it can.
    const char* undecided() {
        std::lock_guard lock(mutex);
        if (!listed) return "the bus has not listed its players yet";
        const bool waiting = std::any_of(players.begin(), players.end(), [](const auto& entry) {
            return !entry.second.statusKnown && !entry.second.silent;
        });
        return waiting ? "a player has not said yet whether it plays" : nullptr;
    }

    bool mustAwaitProbes() {
        // Until some player's state is known, or without signals to tell of
        // a player's answer later, the players' first answers are awaited.
        std::lock_guard lock(mutex);
        if (std::none_of(probes.begin(), probes.end(), [this](const auto& probe) { return awaited(probe); }))
            return false;
        return !listening || std::none_of(players.begin(), players.end(),
                                          [](const auto& entry) { return entry.second.statusKnown; });
    }

    // Asks the now-playing player for its properties; what it announces from
    // now on is kept for the answer.
    void sendFetch(const std::shared_ptr<CallLink>& calls, const std::string& name, const std::string& owner) {
        {
            std::lock_guard lock(mutex);
            announced = false;
            fetchOwner = owner;
            heardSinceFetch.clear();
            heardTooMuch = false;
        }
        fetch = ask(calls, name, kPlayerInterface);
        askRoot(calls, name);
    }

    // Lets the fetch go, with what was kept for it.
    void dropFetch() {
        fetch.reset();
        std::lock_guard lock(mutex);
        fetchOwner.clear();
        heardSinceFetch.clear();
        heardTooMuch = false;
    }

    // Takes the fetch's answer, with what its player announced since it was
    // sent, as the player's last reading; the reading when the call failed.
    // A player that announced too much meanwhile to bring its answer up to
    // date keeps its last reading and is asked again.
    std::optional<NowPlayingReading> settleFetch(const std::string& name) {
        bool failed = false;
        std::optional<BusDict> properties;
        Clock::time_point at;
        {
            Reply& reply = *fetch->reply;
            std::lock_guard lock(reply.mutex);
            failed = reply.failed;
            properties = std::move(reply.properties);
            at = reply.at;
        }
        const std::string owner = fetch->owner;
        fetch.reset();
        std::lock_guard lock(mutex);
        const auto announcements = std::move(heardSinceFetch);
        heardSinceFetch.clear();
        const bool tooMuch = std::exchange(heardTooMuch, false);
        fetchOwner.clear();
        if (failed) {
            // Gone or hung: look again at the next read.
            unanswering = name;
            stale = true;
            cached.reset();
            return absent("the player's call failed or ran out of time");
        }
        unanswering.clear();
        if (properties && tooMuch) {
            announced = true;
            return std::nullopt;
        }
        // An answer over its budget reads as nothing playing, and stands
        // a while whatever the player announces: it would only send the
        // same again.
        Cached last;
        last.name = name;
        last.owner = owner;
        last.at = Clock::now();
        last.refused = !properties;
        last.reading = absent("the player's answer was over its budget or malformed");
        if (properties) {
            for (const auto& each : announcements) apply(*properties, at, each);
            if (auto player = players.find(name); player != players.end())
                observe(player->second, PlayerProperties::status(*properties));
            last.properties = std::move(properties);
            last.positionAt = at;
            last.changes = ++revision;  // its reading is made by the next look
        }
        cached = std::move(last);
        return std::nullopt;
    }

    // The last reading of `name` while `owner` holds it, brought up to what
    // the player announced since it was read; none when there is none.
    std::optional<NowPlayingReading> lastReading(const std::string& name, const std::string& owner) {
        BusDict properties;
        Clock::time_point positionAt;
        std::uint64_t changes = 0;
        {
            std::lock_guard lock(mutex);
            if (!cached || cached->name != name || cached->owner != owner) return std::nullopt;
            if (!cached->properties || cached->readingOf == cached->changes) return cached->reading;
            properties = *cached->properties;
            positionAt = cached->positionAt;
            changes = cached->changes;
        }
        // The cover is read outside the lock, which the signal thread takes.
        NowPlayingReading reading = absent("the player plays nothing");
        if (!PlayerProperties::playsNothing(properties)) {
            std::shared_ptr<const std::string> cover;
            if (auto path = PlayerProperties::artworkPath(properties)) cover = artwork.read(*path);
            reading = {PlayerProperties::info(properties, wallDate(positionAt), cover),
                       PlayerProperties::status(properties) == PlaybackStatus::playing};
        }
        std::lock_guard lock(mutex);
        if (cached && cached->changes == changes) {
            cached->reading = reading;
            cached->readingOf = changes;
        }
        return reading;
    }

    // What a player announced, applied to its last reading and kept for the
    // answer on its way; under `mutex`.
    void heard(const std::string& sender, Announcement announcement) {
        if (cached && cached->owner == sender && cached->properties) {
            apply(*cached->properties, cached->positionAt, announcement);
            cached->changes = ++revision;
        }
        if (fetchOwner.empty() || fetchOwner != sender) return;
        if (heardSinceFetch.size() < kMaxHeard)
            heardSinceFetch.push_back(std::move(announcement));
        else
            heardTooMuch = true;
    }

    // The unique name that holds a player's name, as last listed.
    std::string ownerOf(const std::string& name) {
        std::lock_guard lock(mutex);
        const auto player = players.find(name);
        return player == players.end() ? std::string() : player->second.owner;
    }

    // The now-playing player's name; none when nothing plays or pauses.
    std::optional<std::string> choose() {
        std::lock_guard lock(mutex);
        const std::pair<const std::string, Player>* best = nullptr;
        for (const auto& entry : players) {
            const Player& p = entry.second;
            if (p.status == PlaybackStatus::stopped) continue;
            if (!best) {
                best = &entry;
                continue;
            }
            const Player& b = best->second;
            const bool playing = p.status == PlaybackStatus::playing, bestPlaying = b.status == PlaybackStatus::playing;
            if (playing != bestPlaying) {
                if (playing) best = &entry;
            } else if (playing ? p.becamePlaying > b.becamePlaying : p.active > b.active) {
                best = &entry;
            }
        }
        if (!best) return std::nullopt;
        return best->first;
    }

    // A status seen by a read or a signal.
    void observe(Player& player, PlaybackStatus status) {
        player.silent = false;
        if (status == player.status && player.statusKnown) return;
        if (status == PlaybackStatus::playing) player.becamePlaying = ++tick;
        player.active = ++tick;
        player.status = status;
        player.statusKnown = true;
    }

    void observe(const std::string& name, PlaybackStatus status) {
        std::lock_guard lock(mutex);
        if (auto it = players.find(name); it != players.end()) observe(it->second, status);
    }

    // Asks a player for its identity and desktop entry unless they are
    // known or on their way.
    void askRoot(const std::shared_ptr<CallLink>& calls, const std::string& name) {
        {
            std::lock_guard lock(mutex);
            const auto player = players.find(name);
            if (player == players.end() || player->second.rootRead || roots.count(name)) return;
        }
        // Declared before the lock: a call not kept is cancelled after it.
        auto call = ask(calls, name, kRootInterface);
        std::lock_guard lock(mutex);
        roots.try_emplace(name, std::move(call));
    }

    // Takes the root reads' answers that came into their players' entries,
    // under `mutex`. Several readings may wait on one reply: it is read
    // once, here, and each of them takes the entry. An answer names the
    // player for as long as it runs (an error or an answer over its budget
    // names it nothing); a call that ran out of time, or whose reply can no
    // longer come, says nothing, and the player is asked again.
    void settleRoots(std::vector<PendingCall>& done) {
        const auto now = Clock::now();
        for (auto it = roots.begin(); it != roots.end();) {
            Reply& reply = *it->second.reply;
            std::optional<BusDict> root;
            bool unanswered = false;
            {
                std::lock_guard answer(reply.mutex);
                if (!reply.arrived && now - it->second.sentAt < kPlayerAnswerTimeout + kRescanWait) {
                    ++it;
                    continue;
                }
                unanswered = !reply.arrived || reply.unanswered;
                if (!reply.failed) root = std::move(reply.properties);
            }
            // Scans drop the calls of a former owner, so any left is this player's.
            if (auto player = players.find(it->first); player != players.end() && !unanswered) {
                Player& named = player->second;
                named.rootRead = true;
                if (const BusValue* value = root ? find(*root, "Identity") : nullptr; value && value->text())
                    named.identity = *value->text();
                if (const BusValue* value = root ? find(*root, "DesktopEntry") : nullptr; value && value->text())
                    named.desktopEntry = *value->text();
            }
            done.push_back(std::move(it->second));
            it = roots.erase(it);
        }
    }
    void settleRoots() {
        std::vector<PendingCall> done;  // released after the lock
        std::lock_guard lock(mutex);
        settleRoots(done);
    }

    // The application behind a player, from its entry once its identity and
    // desktop entry were read; none before. Under `mutex`.
    std::optional<RunningApplication> named(const std::string& name, std::int32_t pid) {
        const auto player = players.find(name);
        if (player == players.end() || !player->second.rootRead) return std::nullopt;
        return RunningApplication{playerBundleId(name, player->second.desktopEntry), player->second.identity, pid};
    }

    // A player's identity and desktop entry, read once (they do not change
    // while it runs). Their answer is awaited for a reading's time from
    // when they were asked for (with the player's first properties);
    // until it comes, the player is described by its bus name.
    RunningApplication describe(const std::string& name, std::int32_t pid) {
        try {
            const auto calls = callLink();
            if (calls) {
                askRoot(calls, name);
                std::shared_ptr<Reply> reply;
                Clock::time_point sentAt;
                {
                    std::lock_guard lock(mutex);
                    if (auto it = roots.find(name); it != roots.end() && it->second.link == calls) {
                        reply = it->second.reply;
                        sentAt = it->second.sentAt;
                    }
                }
                if (reply)
                    pump(calls, sentAt + std::chrono::milliseconds(350), [&reply] { return reply->hasArrived(); });
            }
        } catch (const sdbus::Error&) {
            // The link was lost: the entry says what is known.
        }
        std::vector<PendingCall> done;  // released after the lock
        std::lock_guard lock(mutex);
        settleRoots(done);
        if (auto known = named(name, pid)) return *known;
        return RunningApplication{playerBundleId(name, std::nullopt), std::nullopt, pid};
    }

    void onPropertiesChanged(sdbus::Message& message) {
        // What a player announces applies to its reading at once; one over
        // the answer budget still says that something changed.
        PlayerAnswer answer(message);
        const auto interface = answer.text();
        auto changes = interface ? answer.dict() : std::nullopt;
        const std::string sender = message.getSender();
        const auto at = Clock::now();
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            if (interface == kPlayerInterface) {
                auto it = std::find_if(players.begin(), players.end(),
                                       [&](const auto& entry) { return entry.second.owner == sender; });
                if (it == players.end()) {
                    stale = true;
                } else if (changes && find(*changes, "PlaybackStatus")) {
                    observe(it->second, PlayerProperties::status(*changes));
                }
                if (changes) heard(sender, Announcement{std::move(*changes), std::nullopt, at});
            }
            announced = true;
            notify = changed;
        }
        if (notify) notify();
    }

    void onSeeked(sdbus::Message& message) {
        std::int64_t position = 0;
        message >> position;
        const std::string sender = message.getSender();
        const auto at = Clock::now();
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            heard(sender, Announcement{{}, position, at});
            announced = true;
            notify = changed;
        }
        if (notify) notify();
    }

    void onOtherSignal(bool playersChanged) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            if (playersChanged) stale = true;
            announced = true;
            notify = changed;
        }
        if (notify) notify();
    }

    // A signal connection with its matches; none when the bus is not there.
    std::unique_ptr<SignalLink> openSignals() {
        auto opened = std::make_unique<SignalLink>();
        try {
            opened->connection = dbus::BusConnection::openSession(address);
            auto& connection = *opened->connection;
            const std::string path = std::string("path='") + kObjectPath + "'";
            opened->matches.push_back(connection.addMatch(
                "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'," + path,
                [this](sdbus::Message& message) {
                    try {
                        onPropertiesChanged(message);
                    } catch (const sdbus::Error&) {
                        onOtherSignal(false);
                    }
                }));
            opened->matches.push_back(
                connection.addMatch("type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked'," + path,
                                    [this](sdbus::Message& message) {
                                        try {
                                            onSeeked(message);
                                        } catch (const sdbus::Error&) {
                                            onOtherSignal(false);
                                        }
                                    }));
            opened->matches.push_back(
                connection.addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                    "member='NameOwnerChanged',arg0namespace='org.mpris.MediaPlayer2'",
                                    [this](sdbus::Message&) { onOtherSignal(true); }));
        } catch (const sdbus::Error&) {
            return nullptr;
        }
        return opened;
    }

    // Whether the table changed meanwhile: readers must look again.
    void announceRelisten(bool heard) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            listening = heard;
            stale = true;
            announced = true;
            cached.reset();
            notify = changed;
        }
        if (notify) notify();
    }

    // The signal thread: the event loop of each signal connection in turn.
    // sd-bus ends the loop by throwing when the bus goes away; that is a
    // lost bus, so the players are forgotten, readers are told, and a new
    // connection is tried with backoff until one opens or we stop.
    void listen(std::unique_ptr<SignalLink> current) {
        BusRetry retry;
        for (;;) {
            if (current) {
                {
                    std::lock_guard lock(signalMutex);
                    if (stopping) return;
                    signalConnection = current->connection.get();
                }
                retry.succeeded();
                try {
                    current->connection->enterEventLoop();
                } catch (const sdbus::Error&) {
                }
                {
                    std::lock_guard lock(signalMutex);
                    signalConnection = nullptr;
                    if (stopping) return;
                }
                current.reset();
                dropLink();
                announceRelisten(false);
            }
            {
                std::unique_lock lock(signalMutex);
                if (signalWake.wait_for(lock, retry.wait, [this] { return stopping; })) return;
            }
            retry.failed(Clock::now());
            current = openSignals();
            if (current) {
                // The call link may be waiting out its own backoff: the bus
                // is back, so the next call tries at once.
                {
                    std::lock_guard lock(linkMutex);
                    linkRetry.succeeded();
                }
                announceRelisten(true);
            }
        }
    }
};

MprisNowPlaying::MprisNowPlaying(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MprisNowPlaying::~MprisNowPlaying() {
    {
        std::lock_guard lock(impl_->signalMutex);
        impl_->stopping = true;
        if (impl_->signalConnection) impl_->signalConnection->leaveEventLoop();
    }
    impl_->signalWake.notify_all();
    if (impl_->signalThread.joinable()) {
        // Released by its own change callback, the thread cannot wait for
        // itself; it finds `stopping` and returns.
        if (impl_->signalThread.get_id() == std::this_thread::get_id())
            impl_->signalThread.detach();
        else
            impl_->signalThread.join();
    }
}

std::optional<std::string> MprisNowPlaying::sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return "unix:path=" + socket;
}

std::unique_ptr<MprisNowPlaying> MprisNowPlaying::connect() {
    const auto address = sessionBusAddress();
    if (!address) return nullptr;
    try {
        auto impl = std::make_unique<Impl>();
        impl->address = *address;
        auto calls = std::make_shared<CallLink>();
        // A bus that accepts and stays silent is no bus: the reader hears of
        // it within the handshake's time, not sd-bus's 90 s.
        calls->connection = dbus::BusConnection::openSession(*address);
        calls->bus = sdbus::createProxy(*calls->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        impl->link = std::move(calls);
        return std::unique_ptr<MprisNowPlaying>(new MprisNowPlaying(std::move(impl)));
    } catch (const sdbus::Error&) {
        return nullptr;
    }
}

NowPlayingReading MprisNowPlaying::read(Timeout timeout) {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    std::lock_guard reading(impl_->readMutex);
    try {
        const auto calls = impl_->callLink();
        if (!calls) return absent("no session bus");
        impl_->survey(calls, deadline);
        const auto name = impl_->choose();
        if (!name) {
            impl_->dropFetch();
            if (const char* undecided = impl_->undecided()) return onItsWay(undecided);
            return absent("no player plays or pauses");
        }
        const std::string owner = impl_->ownerOf(*name);
        auto& fetch = impl_->fetch;
        if (fetch && (fetch->name != *name || fetch->link != calls || fetch->owner != owner ||
                      Clock::now() - fetch->sentAt > kPlayerAnswerTimeout + kRescanWait))
            impl_->dropFetch();
        // An answer that came since the last reading is newer than it.
        if (fetch && fetch->reply->hasArrived()) {
            if (auto failed = impl_->settleFetch(*name)) return *failed;
        }
        bool due = true;
        {
            // While signals are heard, the last reading stands, with what
            // the player announced applied to it, until it grows old: like
            // the dictionary of a now-playing service, it holds the position
            // at its timestamp. An announcement has the player asked again,
            // for what it did not announce.
            std::lock_guard lock(impl_->mutex);
            const auto& cached = impl_->cached;
            if (cached && cached->name == *name && cached->owner == owner) {
                const auto age = Clock::now() - cached->at;
                if (cached->refused && age < kRefusedLifetime) return cached->reading;
                due = !impl_->listening || impl_->announced || age >= kReadingLifetime;
            }
        }
        if (!fetch && due) impl_->sendFetch(calls, *name, owner);
        if (fetch) {
            // The answer is awaited for the reading's time from when it was
            // asked for, so a slow player holds up one reading, not each;
            // while its last reading can stand in, only briefly; and not at
            // all after its last call failed.
            const bool standsIn = impl_->lastReading(*name, owner).has_value();
            auto until =
                std::min(deadline, fetch->sentAt + (standsIn ? std::chrono::milliseconds(kStandInWait) : timeout));
            if (impl_->unanswering == *name) until = start;
            impl_->pump(calls, until, [&fetch] { return fetch->reply->hasArrived(); });
            if (fetch->reply->hasArrived()) {
                if (auto failed = impl_->settleFetch(*name)) return *failed;
            }
        }
        // Taken after the wait: what the player announced meanwhile shows.
        if (auto last = impl_->lastReading(*name, owner)) return *last;
        if (impl_->unanswering == *name) return absent("the player did not answer its last call");
        // It plays or pauses: its dictionary is on the way, not missing.
        return onItsWay("the player has not answered yet");
    } catch (const sdbus::Error& error) {
        return absent("the bus failed: " + error.getName());
    }
}

std::optional<std::int32_t> MprisNowPlaying::nowPlayingPID(Timeout timeout) {
    const auto deadline = Clock::now() + timeout;
    try {
        // Without a bus no player runs: that is an answer, not a silence,
        // so readers show nothing rather than keep the last track.
        const auto calls = impl_->callLink();
        if (!calls) return 0;
        impl_->survey(calls, deadline);
        const auto name = impl_->choose();
        if (!name) {
            if (impl_->undecided()) return std::nullopt;
            return 0;
        }
        {
            // A connection's process never changes, and a new owner of the
            // name is a new entry (the scan its signal brings compares the
            // owner): while signals are heard, the pid asked for once stands.
            std::lock_guard lock(impl_->mutex);
            if (auto it = impl_->players.find(*name); impl_->listening && it != impl_->players.end() && it->second.pid)
                return *it->second.pid;
        }
        auto call = calls->bus->createMethodCall("org.freedesktop.DBus", "GetConnectionUnixProcessID");
        call << *name;
        std::uint32_t pid = 0;
        auto reply = calls->bus->callMethod(call, microseconds(deadline));
        reply >> pid;
        if (pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
        std::lock_guard lock(impl_->mutex);
        if (auto it = impl_->players.find(*name); it != impl_->players.end())
            it->second.pid = static_cast<std::int32_t>(pid);
        return static_cast<std::int32_t>(pid);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

std::optional<RunningApplication> MprisNowPlaying::runningApplication(std::int32_t pid) {
    std::string name;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& [busName, player] : impl_->players) {
            if (player.pid != pid) continue;
            if (auto known = impl_->named(busName, pid)) return known;
            name = busName;
            break;
        }
    }
    if (name.empty()) return std::nullopt;
    return impl_->describe(name, pid);
}

std::vector<RunningApplication> MprisNowPlaying::runningApplications() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(350);
    std::vector<std::pair<std::string, Player>> players;
    const auto calls = impl_->callLink();
    if (!calls) return {};
    try {
        impl_->survey(calls, deadline);
    } catch (const sdbus::Error&) {
        return {};
    }
    {
        std::lock_guard lock(impl_->mutex);
        players.assign(impl_->players.begin(), impl_->players.end());
    }
    std::vector<RunningApplication> apps;
    for (auto& [name, player] : players) {
        if (!player.statusKnown) continue;  // not heard from yet
        std::int32_t pid = player.pid.value_or(0);
        if (!player.pid) {
            try {
                auto call = calls->bus->createMethodCall("org.freedesktop.DBus", "GetConnectionUnixProcessID");
                call << name;
                std::uint32_t answer = 0;
                auto reply = calls->bus->callMethod(call, microseconds(deadline));
                reply >> answer;
                if (answer <= static_cast<std::uint32_t>(INT32_MAX)) pid = static_cast<std::int32_t>(answer);
                std::lock_guard lock(impl_->mutex);
                if (auto it = impl_->players.find(name); it != impl_->players.end()) it->second.pid = pid;
            } catch (const sdbus::Error&) {
            }
        }
        if (player.rootRead)
            apps.push_back({playerBundleId(name, player.desktopEntry), player.identity, pid});
        else
            apps.push_back(impl_->describe(name, pid));
    }
    return apps;
}

bool MprisNowPlaying::send(PlayerCommand command, Timeout timeout) {
    static constexpr const char* kMethods[] = {"Play", "Pause", "PlayPause", "Stop", "Next", "Previous"};
    const auto deadline = Clock::now() + timeout;
    std::lock_guard lock(impl_->commandMutex);
    try {
        auto player = impl_->commandTarget(deadline);
        if (!player) return false;
        auto call = player->createMethodCall(kPlayerInterface, kMethods[static_cast<int>(command)]);
        player->callMethod(call, microseconds(deadline));
        return true;
    } catch (const sdbus::Error&) {
        // Its bus may be gone: the next command opens a new connection.
        impl_->commands.reset();
        return false;
    }
}

bool MprisNowPlaying::setPosition(double seconds, Timeout timeout) {
    if (!std::isfinite(seconds)) return false;
    const auto deadline = Clock::now() + timeout;
    std::lock_guard lock(impl_->commandMutex);
    try {
        auto player = impl_->commandTarget(deadline);
        if (!player) return false;
        auto get = player->createMethodCall(kPropertiesInterface, "GetAll");
        get << kPlayerInterface;
        auto reply = player->callMethod(get, microseconds(deadline));
        // An answer over its budget is no answer.
        const auto properties = PlayerAnswer(reply).dict();
        if (!properties) return false;
        const auto target = static_cast<std::int64_t>(std::llround(std::max(seconds, 0.0) * 1e6));
        std::optional<sdbus::ObjectPath> trackId;
        if (const BusValue* metadata = find(*properties, "Metadata"); metadata && metadata->dict()) {
            if (const BusValue* id = find(*metadata->dict(), "mpris:trackid"); id && id->text() && !id->text()->empty())
                trackId = sdbus::ObjectPath(*id->text());
        }
        if (trackId) {
            auto call = player->createMethodCall(kPlayerInterface, "SetPosition");
            call << *trackId << target;
            player->callMethod(call, microseconds(deadline));
            return true;
        }
        std::int64_t position = 0;
        if (const BusValue* known = find(*properties, "Position"))
            if (const auto* micros = std::get_if<std::int64_t>(&known->value)) position = *micros;
        auto call = player->createMethodCall(kPlayerInterface, "Seek");
        call << static_cast<std::int64_t>(target - position);
        player->callMethod(call, microseconds(deadline));
        return true;
    } catch (const sdbus::Error&) {
        impl_->commands.reset();
        return false;
    }
}

void MprisNowPlaying::registerForNotifications(std::function<void()> changed) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->changed = std::move(changed);
    }
    // The first connection opens here, so signals are heard before the
    // caller's first reading; without a bus the thread keeps trying.
    auto first = impl_->openSignals();
    if (first) {
        std::lock_guard lock(impl_->mutex);
        impl_->listening = true;
    }
    Impl* impl = impl_.get();
    impl_->signalThread = std::thread([impl, first = std::move(first)]() mutable {
        pthread_setname_np(pthread_self(), "mpris.signals");
        impl->listen(std::move(first));
    });
}

}  // namespace veltrane::mpris
