/*
 * Drives the host's now-playing state. Readings from the player-bus fetch, the watcher helper,
 * scriptable players and QQ Music polling all reach apply on the adapter's serial queue. There
 * they are sanitized, filtered against what is shown and merged with it, and a change notification
 * goes out only when something visible moved. Transport commands try a scriptable player first,
 * then the player bus, then a synthesized media key, and each one schedules a delayed refresh to
 * confirm it. Seek and like set short-lived optimistic overrides that win over disagreeing
 * readings until a reading agrees or the override expires. Queued work holds weak pointers, so it
 * does nothing once the adapter is gone.
 */
#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/adapters/MediaArtwork.h"
#include "ControlDeckCore/adapters/MediaLyricClock.h"
#include "ControlDeckCore/adapters/MediaPlayerIds.h"
#include "ControlDeckCore/adapters/MediaQQPoll.h"
#include "ControlDeckCore/adapters/MediaScriptableClock.h"
#include "ControlDeckCore/adapters/MediaTime.h"
#include "ControlDeckCore/adapters/MediaWatcher.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "ControlDeckCore/media/MediaRemoteClient.h"
#include "ControlDeckCore/media/Playhead.h"
#include "ControlDeckCore/media/ScriptablePlayers.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/script/ScriptHost.h"
#include "platform/system/ProgramFolder.h"
#include "platform/text/Whitespace.h"
#include "platform/x11/MediaKeys.h"

namespace veltrane::deck {
namespace {

using players::is;
using players::kMusic;
using players::kQQMusic;
using players::kSpotify;

using media::Playhead;
using Snapshot = MacMediaAdapter::Snapshot;

// Seconds after a seek during which readings that disagree with its target are replaced by the
// target.
constexpr double kSeekOverrideLifetime = 1.4;
// Seconds of difference below which a reading counts as agreeing with the seek, which ends the
// override.
constexpr double kSeekAgreement = 0.45;
// Seconds after an accepted like during which its value wins over readings.
constexpr double kLikeOverrideLifetime = 2.0;
// Seconds the interpolated playhead must move, compared with before a reading was applied, for
// that move alone to notify.
constexpr double kNotifiedMove = 0.02;

// How long a player may take to answer a command.
std::chrono::milliseconds commandTimeout() { return std::chrono::milliseconds(500); }

bool isQQ(const Snapshot& s) { return is(s.bundleId, kQQMusic); }

// True for nullopt and for text that is empty after trimming whitespace and newlines.
bool blank(const std::optional<std::string>& text) {
    return !text || text::trimmingWhitespaceAndNewlines(*text).empty();
}

// A reading's numbers that are not finite would end in the published state
// and make the whole state unwritable for tablets: they count as absent.
void sanitize(Snapshot& s, double now) {
    // A NaN elapsed becomes 0 and is also marked unknown, so the merge does not anchor the
    // playhead to it.
    if (!std::isfinite(s.duration)) s.duration = 0;
    if (!std::isfinite(s.elapsed)) {
        s.elapsed = 0;
        s.elapsedKnown = false;
    }
    if (!std::isfinite(s.playbackRate)) s.playbackRate = 0;
    // A capture time that is not finite, or whose magnitude exceeds 9.2e9, is replaced by the
    // current reference seconds.
    if (!std::isfinite(s.capturedAt) || std::fabs(s.capturedAt) > 9.2e9) s.capturedAt = now;
}

// The default helper location: an executable named mirabeck in the program's own folder. Returns
// nullopt when the folder cannot be found or the file is not executable.
std::optional<std::string> besideProgram() {
    const auto folder = sys::programFolder();
    if (!folder) return std::nullopt;
    const auto helper = *folder / "mirabeck";
    if (::access(helper.c_str(), X_OK) != 0) return std::nullopt;
    return helper.string();
}

// The refresh that confirms a command, `seconds` later.
void refreshAfter(const dispatch::SerialQueue& queue, std::weak_ptr<MacMediaAdapter> weak, double seconds) {
    // Holds only a weak pointer, so a pending confirmation refresh neither keeps the adapter alive
    // nor runs after it is destroyed.
    queue.asyncAfter(dispatch::seconds(seconds), [weak = std::move(weak)] {
        if (auto self = weak.lock()) self->refresh();
    });
}

}  // namespace

// The adapter is owned by a shared_ptr before any observer starts, because every queued task and
// hook reaches it through weak_from_this or this weak pointer.
std::shared_ptr<MacMediaAdapter> MacMediaAdapter::create(bool startObservers, Environment environment) {
    auto adapter = std::shared_ptr<MacMediaAdapter>(new MacMediaAdapter(startObservers, std::move(environment)));
    // Set before any other thread can see the adapter, and kept for its life.
    std::weak_ptr<MacMediaAdapter> weak = adapter;
    // The watcher asks for the helper location through the adapter and feeds each chunk of its
    // output to drainWatchBuffer.
    adapter->watcher_ = std::make_shared<MediaWatcher>(
        adapter->queue_, kWatchRestartDelay,
        MediaWatcher::Hooks{[weak]() -> std::optional<std::string> {
                                auto self = weak.lock();
                                return self ? self->helperURL() : std::nullopt;
                            },
                            [weak](const std::string& bytes) {
                                if (auto self = weak.lock()) self->drainWatchBuffer(bytes);
                            }});
    MediaLyricClock::Sources lyricSources;
    // The lyric clock reads the interpolated playhead when the position is known, and otherwise
    // the raw stored elapsed value.
    lyricSources.read = [weak]() -> std::optional<MediaLyricClock::Reading> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        const Date now = self->environment_.clock();
        const double playhead =
            self->elapsedKnown_.wrappedValue() ? self->interpolatedElapsed(now) : self->elapsed_.wrappedValue();
        return MediaLyricClock::Reading{now, playhead, self->isPlaying_.wrappedValue(), self};
    };
    lyricSources.lyrics = &adapter->lyrics_;
    lyricSources.karaokeLine = &adapter->karaokeLine_;
    // A tick is forwarded only when an onLyricClock callback is set; otherwise it is dropped.
    lyricSources.push = [weak](const lyrics::LyricClockTick& tick) {
        auto self = weak.lock();
        if (!self) return;
        if (auto callback = self->onLyricClock()) callback(tick);
    };
    adapter->lyricClock_ = std::make_shared<MediaLyricClock>(adapter->queue_, std::move(lyricSources));
    // Without observers nothing watches, polls or ticks, and state changes only through explicit
    // refresh, apply and command calls.
    if (startObservers) {
        // Now-playing notifications need no registration here: the player
        // backend listens to the bus itself.
        adapter->startObserving();
        adapter->startDistributedObservers();
        adapter->startNowPlayingWatch();
        adapter->startQQPoll();
        adapter->startLyricClock();
        adapter->startScriptableClock();
    }
    return adapter;
}

// The capture moment is stored as a steady-clock value. Every missing environment hook below
// receives a host default.
MacMediaAdapter::MacMediaAdapter(bool startObservers, Environment environment)
    : environment_(std::move(environment)),
      reads_(environment_.qq.library),
      elapsedCapturedAt_(environment_.steadyClock()),
      queue_(dispatch::SerialQueue::create(mediaKey)),
      scriptableQ_(dispatch::SerialQueue::create(kScriptableQueueLabel)),
      observersEnabled_(startObservers) {
    // The backend is the adapter's own, so its signal thread ends with the
    // adapter rather than racing the bus library's statics at exit.
    if (!environment_.fetch)
        environment_.fetch = [this](media::MediaRemoteNowPlaying::FetchDone done) {
            // This captures this. The function lives in environment_, a member, so it cannot
            // outlive the adapter it calls into.
            media::fetchNowPlaying(reads_.backend(), std::move(done));
        };
    // This must be computed before bundleRunning is given its default on the next line. It is true
    // only when the caller supplied neither bundleRunning nor observePlayers.
    playersAnnounced_ = !environment_.bundleRunning && !environment_.observePlayers;
    if (!environment_.bundleRunning)
        environment_.bundleRunning = [this](const std::string& bundleId) {
            const auto& backend = reads_.backend();
            return backend && backend->apps.bundleRunning(bundleId);
        };
    if (!environment_.helperURL) environment_.helperURL = besideProgram;
    if (!environment_.scripts) environment_.scripts = std::make_shared<script::NoScriptHost>();
}

MacMediaAdapter::~MacMediaAdapter() = default;

// Runs work on the adapter's queue and waits for it to finish.
void MacMediaAdapter::sync(const std::function<void()>& work) const { queue_->sync(work); }

// Stores QQ Music's running flag and its own playback reading for apply to use. No notification is
// sent from here.
void MacMediaAdapter::setQQState(bool isRunning, std::optional<Snapshot> playbackStatus) {
    qqIsRunning_ = isRunning;
    qqPlaybackStatus_ = std::move(playbackStatus);
}

// True for the four named players. For any other player it is true only once a like state is
// known.
bool MacMediaAdapter::likeSupported() const {
    const auto id = bundleId_.wrappedValue();
    for (const char* player : {kMusic, kSpotify, kQQMusic, "com.netease.163music"})
        if (is(id, player)) return true;
    return liked_.wrappedValue().has_value();
}

void MacMediaAdapter::send(Command command, int fallbackKey) {
    // All the player work runs on the adapter's queue, so the caller never waits for a player to
    // answer.
    queue_->async([weak = weak_from_this(), command, fallbackKey] {
        auto self = weak.lock();
        if (!self) return;
        const auto id = self->bundleId_.wrappedValue();
        // A scriptable player that is running and accepts the transport command takes it, and the
        // confirming refresh follows 0.2 s later.
        if (const auto application = media::ScriptablePlayers::applicationName(id);
            application && self->environment_.bundleRunning(*id) && self->scriptableTransport(*application, command)) {
            refreshAfter(*self->queue_, weak, 0.2);
            return;
        }
        // Only the six transport commands map to player-bus methods. Any other command leaves
        // method empty and goes straight to the media-key fallback.
        std::optional<mpris::PlayerCommand> method;
        switch (command) {
            case Command::play: method = mpris::PlayerCommand::play; break;
            case Command::pause: method = mpris::PlayerCommand::pause; break;
            case Command::togglePlayPause: method = mpris::PlayerCommand::playPause; break;
            case Command::stop: method = mpris::PlayerCommand::stop; break;
            case Command::nextTrack: method = mpris::PlayerCommand::next; break;
            case Command::previousTrack: method = mpris::PlayerCommand::previous; break;
            default: break;  // no rating and no bare seek on the player bus
        }
        const auto& backend = self->reads_.backend();
        // Accepted only when there is a method, a backend exists, and the bus send succeeds within
        // commandTimeout's 500 ms.
        const bool accepted = method && backend && backend->service.send(*method, commandTimeout());
        if (!accepted) postMediaKey(fallbackKey);
        // The confirming refresh runs whether the command went to the bus or to the key fallback.
        refreshAfter(*self->queue_, weak, 0.25);
    });
}

void MacMediaAdapter::postMediaKey(int key) {
    // Fallback key codes 16, 17 and 18 post the play, next and previous media keys. Any other
    // value posts nothing.
    switch (key) {
        case 16: x11::postMediaKey(x11::MediaKey::play); break;
        case 17: x11::postMediaKey(x11::MediaKey::next); break;
        case 18: x11::postMediaKey(x11::MediaKey::previous); break;
        default: break;
    }
}

void MacMediaAdapter::seek(double to) {
    // Non-finite and negative targets become 0. With a known duration the target is also capped:
    // for a 200 s track, seek(250) becomes 200 and seek(-3) becomes 0.
    double target = std::isfinite(to) && to > 0 ? to : 0;
    if (const double length = duration_.wrappedValue(); length > 0 && target > length) target = length;
    queue_->async([weak = weak_from_this(), target] {
        auto self = weak.lock();
        if (!self) return;
        // The answers are not consulted: the optimistic position stands
        // until a reading agrees or it expires.
        const auto id = self->bundleId_.wrappedValue();
        // A running scriptable player gets a seek script, and the bus's setPosition is sent as
        // well. Neither result is checked.
        if (const auto application = media::ScriptablePlayers::applicationName(id);
            application && self->environment_.bundleRunning(*id))
            self->environment_.scripts->run(media::ScriptablePlayers::seekScript(*application, target),
                                            media::ScriptablePlayers::kCommandTimeout);
        if (const auto& backend = self->reads_.backend()) backend->service.setPosition(target, commandTimeout());
    });
    // Queued after the command task on the same serial queue, so the override is recorded once the
    // commands have been issued.
    optimisticSeek(target);
    refreshAfter(*queue_, weak_from_this(), 0.2);
}

// Shows the target at once and records it as the seek override, which apply weighs against later
// readings for kSeekOverrideLifetime.
void MacMediaAdapter::optimisticSeek(double target) {
    queue_->async([weak = weak_from_this(), target] {
        auto self = weak.lock();
        if (!self) return;
        const Date at = self->environment_.clock();
        self->seekOverride_ = Seek{target, referenceSeconds(at)};
        self->elapsed_.setWrappedValue(target);
        self->setElapsedCapturedAt(at);
        self->elapsedKnown_.setWrappedValue(true);
        self->changed();
    });
}

void MacMediaAdapter::optimisticLike(bool target) {
    queue_->async([weak = weak_from_this(), target] {
        auto self = weak.lock();
        if (!self) return;
        // Records the like override with its time so apply can prefer it for
        // kLikeOverrideLifetime.
        self->likedOverride_ = Like{target, referenceSeconds(self->environment_.clock())};
        self->liked_.setWrappedValue(target);
        self->changed();
    });
}

void MacMediaAdapter::setLiked(std::optional<bool> requested) {
    // nullopt toggles, and an unknown state counts as not liked. With liked_ unknown,
    // setLiked(nullopt) therefore requests true.
    const bool target = requested.value_or(!liked_.wrappedValue().value_or(false));
    queue_->async([weak = weak_from_this(), target] {
        auto self = weak.lock();
        if (!self) return;
        const bool accepted = self->likeThroughPlayer(self->bundleId_.wrappedValue(), target);
        // The remote like command has no counterpart on the player bus (no
        // rating there), so it is never accepted. Only an accepted like is
        // shown: no reading would ever correct a guess.
        if (accepted) self->optimisticLike(target);
        // The confirming refresh runs whether or not the like was accepted.
        refreshAfter(*self->queue_, weak, 0.35);
    });
}

void MacMediaAdapter::refresh() {
    // Off the queue, a refresh tries to run as the queue's work without waiting; a zero timeout
    // means it runs only when the queue is idle. When the queue is busy it is queued instead.
    if (!queue_->isCurrent()) {
        auto later = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->refresh();
        };
        // While the watcher runs a refresh only hands a fetch to the backend:
        // with the adapter's queue idle it runs here, as the queue's work,
        // rather than waking the queue's thread every 1.5 s. Anything longer
        // (starting a watcher, asking the players) stays on the queue's
        // thread, so the caller never waits for it.
        const bool ran = queue_->runIfIdle(
            [&] {
                if (watcher_->isRunning())
                    refresh();
                else
                    queue_->async(later);
            },
            dispatch::Duration::zero());
        if (!ran) queue_->async(std::move(later));
        return;
    }
    // A player that came may set resting sources going.
    if (playersAnnounced_) {
        if (scriptableClock_) scriptableClock_->wake();
        if (qqPoll_) qqPoll_->wake([this] { return environment_.bundleRunning(kQQMusic); });
    }
    // Without a running watcher, the watcher is started and one reading is taken at once: from a
    // scriptable player if it gives one, otherwise through the helper.
    if (!watcher_->isRunning()) {
        startNowPlayingWatch();
        if (auto reading = scriptableNowPlaying())
            apply(std::move(reading), std::nullopt, false, false);
        else
            fetchViaHelper();
    }
    // The backend fetch runs on every refresh, whether or not the watcher runs.
    environment_.fetch([weak = weak_from_this()](std::optional<Snapshot> reading, bool nothingPlays) {
        auto self = weak.lock();
        if (!self) return;
        // A fetch with no reading that also does not report that nothing plays, such as a failed
        // lookup, changes nothing.
        if (!reading && !nothingPlays) return;
        // The merge is brief: with the adapter's queue idle it runs here as
        // the queue's work instead of waking the queue's thread.
        auto merge = [weak, reading = std::move(reading), nothingPlays]() mutable {
            auto adapter = weak.lock();
            if (!adapter) return;
            if (reading)
                adapter->apply(std::move(reading), std::nullopt, false, true);
            else if (nothingPlays)
                // No player plays or pauses: the empty reading, which no
                // watcher line of ours would ever give otherwise.
                adapter->handleEmptyReading();
        };
        if (!self->queue_->runIfIdle(merge, dispatch::Duration::zero())) self->queue_->async(std::move(merge));
    });
}

bool MacMediaAdapter::shouldApplyIngress(const Snapshot& snapshot) const {
    // A paused reading may replace a playing track only when it comes from the shown player. For
    // example, with Spotify shown playing, a paused reading from Music is dropped, and a paused
    // reading without a bundle id is dropped too.
    if (snapshot.isPlaying || !isPlaying_.wrappedValue()) return true;
    const auto shownBundle = bundleId_.wrappedValue();
    if (!shownBundle) return true;
    if (!snapshot.bundleId) return false;
    return *snapshot.bundleId == *shownBundle;
}

bool MacMediaAdapter::canQueryNative(const std::string& bundleId) const {
    // A player already marked as refusing scripts is never queried.
    if (bundleId == kMusic && musicScriptableDenied_) return false;
    if (bundleId == kSpotify && spotifyScriptableDenied_) return false;
    if (nativeScriptableSnapshot) return true;
    // Without a snapshot hook, a native query needs running observers and the player running.
    if (observersEnabled_) return environment_.bundleRunning(bundleId);
    return false;
}

Date MacMediaAdapter::elapsedCapturedAt() const {
    // The capture moment is stored on the steady clock and converted to and from wall dates with
    // both environment clocks.
    return wallDate(elapsedCapturedAt_.wrappedValue(), environment_.clock, environment_.steadyClock);
}

void MacMediaAdapter::setElapsedCapturedAt(Date at) {
    elapsedCapturedAt_.setWrappedValue(steadyMoment(at, environment_.clock, environment_.steadyClock));
}

double MacMediaAdapter::interpolatedElapsed(Date at) const {
    double position = elapsed_.wrappedValue();
    const Date captured = elapsedCapturedAt();
    const bool playing = isPlaying_.wrappedValue();
    const double rate = playbackRate_.wrappedValue();
    const double duration = duration_.wrappedValue();
    // While playing, the position advances by the elapsed wall time times the rate, with a rate of
    // 0 or less counting as 1. For example, elapsed 10 captured 3 s ago becomes 13, and with a 12
    // s duration it is capped at 12.
    if (playing) position += std::chrono::duration<double>(at - captured).count() * (rate > 0 ? rate : 1.0);
    // Also turns a NaN position into 0.
    if (!(position >= 0)) position = 0;
    if (duration > 0 && position > duration) position = duration;
    return position;
}

// Carries only identity and play state. Timing comes from the separate fields.
Snapshot MacMediaAdapter::shown() const {
    Snapshot s;
    s.title = title_.wrappedValue();
    s.artist = artist_.wrappedValue();
    s.album = album_.wrappedValue();
    s.source = source_.wrappedValue();
    s.bundleId = bundleId_.wrappedValue();
    s.isPlaying = isPlaying_.wrappedValue();
    return s;
}

std::optional<std::string> MacMediaAdapter::scriptableIdentityBundleId(const Snapshot& s) {
    return media::ScriptablePlayers::scriptableIdentityBundleId(s);
}

void MacMediaAdapter::apply(std::optional<Snapshot> incoming, std::optional<double> rawElapsed, bool forceAnchor,
                            bool allowNativeReconcile) {
    // All state changes happen on the adapter's queue. A call from elsewhere is re-queued with its
    // arguments moved in.
    if (!queue_->isCurrent()) {
        queue_->async([weak = weak_from_this(), incoming = std::move(incoming), rawElapsed, forceAnchor,
                       allowNativeReconcile]() mutable {
            if (auto self = weak.lock()) self->apply(std::move(incoming), rawElapsed, forceAnchor, allowNativeReconcile);
        });
        return;
    }
    // What was shown.
    const Date nowDate = environment_.clock();
    const double nowSeconds = referenceSeconds(nowDate);
    const Snapshot before = shown();
    const bool wasPlaying = isPlaying_.wrappedValue();
    const bool wasKnown = elapsedKnown_.wrappedValue();
    const double prevDuration = duration_.wrappedValue();
    const auto prevArtwork = artworkPNG_.wrappedValue();
    const auto prevLiked = liked_.wrappedValue();
    // The extrapolated position before this reading is what the notification and the rollover
    // checks compare against.
    const double prevElapsed = interpolatedElapsed(nowDate);
    auto notify = [&] { notifyIfChanged(before, forceAnchor, prevElapsed, wasKnown, prevArtwork, prevLiked, nowDate); };

    if (!incoming) {
        // No reading means nothing plays. All fields, overrides and caches are cleared, and the
        // resync generation advances as it does for a new track.
        ++trackResyncGeneration_;
        title_.setWrappedValue(std::nullopt);
        artist_.setWrappedValue(std::nullopt);
        album_.setWrappedValue(std::nullopt);
        source_.setWrappedValue(std::nullopt);
        bundleId_.setWrappedValue(std::nullopt);
        artworkPNG_.setWrappedValue(nullptr);
        lyricClock_->publish(std::nullopt);
        liked_.setWrappedValue(std::nullopt);
        lyricsKey_.reset();
        lyricsForTitle_.reset();
        likedOverride_.reset();
        seekOverride_.reset();
        songMid_.reset();
        albumMid_.reset();
        artworkKey_.reset();
        isPlaying_.setWrappedValue(false);
        elapsedKnown_.setWrappedValue(false);
        duration_.setWrappedValue(0);
        elapsed_.setWrappedValue(0);
        playbackRate_.setWrappedValue(0);
        setElapsedCapturedAt(nowDate);
        notify();
        return;
    }
    Snapshot reading = std::move(*incoming);
    sanitize(reading, nowSeconds);

    // QQ Music readings count only while it runs, with its own transport
    // state overriding.
    if (isQQ(reading)) {
        // QQ Music readings are ignored while QQ Music is not marked as running. Otherwise they
        // are enriched and reconciled with QQ's own playback status and the raw elapsed value.
        if (!qqIsRunning_) return;
        reading = reads_.enrichQQ(reading);
        reading = Playhead::reconcilePlayback(reading, qqPlaybackStatus_, rawElapsed, nowSeconds);
    }

    if (!shouldApplyIngress(reading)) return;

    // QQ Music still names the shown track well into it: a reading of
    // another track at its very start is a stale source.
    if (qqIsRunning_ && qqPlaybackStatus_) {
        const Snapshot& q = *qqPlaybackStatus_;
        // When QQ Music still names the shown track, a reading of another track is dropped if it
        // sits under 1.2 s while the shown position is past 8 s. For example, shown at 95 s with a
        // different track reported at 0.3 s, the reading is ignored.
        if (Playhead::sameTrack(q.title, before.title, q.artist, before.artist) &&
            !Playhead::sameTrack(reading.title, before.title, reading.artist, before.artist) && reading.elapsed < 1.2 &&
            prevElapsed > 8.0)
            return;
    }

    // An untitled QQ Music reading carries only its play state.
    if (blank(reading.title) && isQQ(reading)) {
        // An untitled QQ reading can only update a shown QQ track.
        if (!is(before.bundleId, kQQMusic)) return;
        isPlaying_.setWrappedValue(reading.isPlaying);
        if (reading.isPlaying) {
            const double rate = playbackRate_.wrappedValue();
            // Playing raises the rate to at least 1: 0 becomes 1, 0.5 becomes 1, and 1.5 stays
            // 1.5.
            playbackRate_.setWrappedValue(std::max(rate == 0 ? 1.0 : rate, 1.0));
        } else {
            playbackRate_.setWrappedValue(0);
            // Pausing freezes the playhead at its interpolated position, captured now.
            elapsed_.setWrappedValue(prevElapsed);
            setElapsedCapturedAt(nowDate);
        }
        // Only a flip of the play state notifies.
        if (reading.isPlaying != wasPlaying) changed();
        return;
    }

    // For the same track, the richer of the two artist strings is kept.
    if (Playhead::sameTrack(reading.title, before.title, reading.artist, before.artist) ||
        (isQQ(reading) &&
         Playhead::sameTitleCompatibleArtists(reading.title, before.title, reading.artist, before.artist)))
        reading.artist = Playhead::richerArtist(before.artist, reading.artist);

    const bool same =
        Playhead::sameRecording(reading.title, before.title, reading.artist, before.artist, reading.album, before.album,
                                reading.source, before.source, reading.bundleId, before.bundleId);
    const bool compat = isQQ(reading) && Playhead::sameTitleCompatibleArtists(reading.title, before.title,
                                                                              reading.artist, before.artist);
    bool shownTrack = same || compat;
    // A fetch whose application lookup missed its deadline names no player:
    // the shown track keeps its own rather than flickering to none.
    if (shownTrack && !reading.source && !reading.bundleId) {
        reading.source = before.source;
        reading.bundleId = before.bundleId;
    }

    // The check against the player's own answer; a reading of the shown
    // track waits for it.
    auto nativeCheckHolds = [&] {
        const auto b = scriptableIdentityBundleId(reading);
        if (!b || !canQueryNative(*b)) return false;
        scheduleNativeIdentityReconcile(reading, *b, rawElapsed, forceAnchor);
        return shownTrack;
    };

    if (shownTrack && isQQ(reading) && reading.isPlaying) {
        // QQ Music keeps reporting a track that has reached its end.
        if (prevDuration > 5.0 && wasKnown && std::clamp(prevElapsed, 0.0, prevDuration) >= prevDuration - 0.4) {
            std::optional<media::QQNowPlaying::LibraryTrack> next;
            if (songMid_) {
                auto around = reads_.qqNeighbours(*songMid_);
                if (!around.empty()) next = std::move(around.front());
            }
            // When the library's neighbour is a different track, that track is taken as the new
            // one, starting at 0 and playing.
            if (next && !Playhead::sameTrack(next->title, reading.title, next->artist, reading.artist)) {
                reading.title = next->title;
                reading.artist = next->artist;
                reading.album = next->album;
                reading.songMid = next->songMid;
                reading.albumMid = next->albumMid;
                reading.duration = next->duration;
                reading.elapsed = 0;
                reading.elapsedKnown = true;
                reading.capturedAt = nowSeconds;
                reading.isPlaying = true;
                shownTrack = false;
            } else {
                // Without a usable neighbour the playhead stays at the end, with its position
                // unknown, until the hop arrives.
                reading.elapsed = prevDuration;
                reading.elapsedKnown = false;
                reading.capturedAt = nowSeconds;
                qqAwaitingHop_ = true;
            }
        }
        // A playing QQ reading of the shown track that was paused before waits for the native
        // check.
        if (shownTrack && allowNativeReconcile && !wasPlaying && nativeCheckHolds()) return;
    } else if (shownTrack) {
        // For other players, a play-state flip on the shown track waits for the native check.
        if (allowNativeReconcile && reading.isPlaying != wasPlaying && nativeCheckHolds()) return;
    }

    // A new track drops both overrides, the lyrics, the identifiers and the cover key, and
    // advances the resync generation.
    if (!shownTrack) {
        qqAwaitingHop_ = false;
        ++trackResyncGeneration_;
        lyricClock_->forgetLine();
        likedOverride_.reset();
        seekOverride_.reset();
        karaokeLine_.setWrappedValue(std::nullopt);
        lyricClock_->publish(std::nullopt);
        lyricsKey_.reset();
        lyricsForTitle_.reset();
        songMid_.reset();
        albumMid_.reset();
        artworkKey_.reset();
        if (!reading.artwork) {
            // The cover survives only for the same title and artist from the same non-QQ player,
            // or when neither reading names a player.
            const bool keep = Playhead::sameTrack(reading.title, before.title, reading.artist, before.artist) &&
                              ((!reading.bundleId && !before.bundleId) ||
                               (reading.bundleId && before.bundleId && *reading.bundleId == *before.bundleId &&
                                *reading.bundleId != kQQMusic));
            if (!keep) artworkPNG_.setWrappedValue(nullptr);
        }
        if (reading.duration <= 0) duration_.setWrappedValue(0);
        // The result is ignored: a new track is applied at once.
        if (allowNativeReconcile) nativeCheckHolds();  // a new track is applied at once all the same
    }

    // Music and Spotify report 0 for a moment around some changes.
    if (!forceAnchor && shownTrack && (is(reading.bundleId, kMusic) || is(reading.bundleId, kSpotify)) &&
        reading.elapsedKnown && reading.elapsed < 0.45 && wasKnown && prevElapsed > 1.0)
        reading.elapsedKnown = false;

    // A seek just sent wins over readings that do not agree with it yet. The
    // seek target moves on with the playhead: compared frozen, every correct
    // reading while playing would be pulled back to it.
    if (seekOverride_) {
        const double age = nowSeconds - seekOverride_->at;
        if (age < kSeekOverrideLifetime) {
            const double rate = reading.playbackRate > 0 ? reading.playbackRate : 1.0;
            double position = reading.elapsed;
            if (reading.isPlaying) position += (nowSeconds - reading.capturedAt) * rate;
            const double bound = reading.duration > 0 ? reading.duration : duration_.wrappedValue();
            position = std::max(position, 0.0);
            if (bound > 0) position = std::min(position, bound);
            // The target moves on with playback. For example, 0.5 s after a seek to 60 while
            // playing at rate 1, the target is 60.5. A reading at 58 differs by 2.5 s and is
            // replaced by 60.5; a reading at 60.4 agrees and ends the override.
            const double target = seekOverride_->position + (reading.isPlaying ? age * rate : 0.0);
            if (std::fabs(position - target) >= kSeekAgreement) {
                reading.elapsed = target;
                reading.capturedAt = nowSeconds;
                reading.elapsedKnown = true;
            } else {
                seekOverride_.reset();
            }
        } else {
            seekOverride_.reset();
        }
    }

    // Merge and publish.
    bool stale = false;
    bool mergeForce = forceAnchor;
    if (!shownTrack) {
        // For a new track, a known position that staleRolloverElapsed flags is published as 0 and
        // unknown. Any other known position forces the merge anchor.
        stale = reading.elapsedKnown && Playhead::staleRolloverElapsed(reading.elapsed, prevElapsed, prevDuration);
        mergeForce = forceAnchor || (reading.elapsedKnown && !stale);
    }
    // While waiting for QQ Music to move to the next track, a QQ reading without a position pins
    // the playhead at the previous duration.
    const bool hold = qqAwaitingHop_ && isQQ(reading) && !reading.elapsedKnown;
    Playhead::Current current;
    current.title = title_.wrappedValue();
    current.artist = artist_.wrappedValue();
    current.elapsed = elapsed_.wrappedValue();
    current.captured = referenceSeconds(elapsedCapturedAt());
    current.playing = isPlaying_.wrappedValue();
    current.rate = playbackRate_.wrappedValue();
    current.duration = duration_.wrappedValue();
    current.album = album_.wrappedValue();
    current.source = source_.wrappedValue();
    current.bundleId = bundleId_.wrappedValue();
    Snapshot merged = Playhead::merge(reading, current, nowSeconds, mergeForce);
    if (hold || stale) {
        merged.elapsed = hold ? prevDuration : 0;
        merged.capturedAt = nowSeconds;
        merged.elapsedKnown = false;
    }

    title_.setWrappedValue(merged.title);
    artist_.setWrappedValue(merged.artist);
    album_.setWrappedValue(merged.album);
    source_.setWrappedValue(merged.source);
    bundleId_.setWrappedValue(merged.bundleId);
    isPlaying_.setWrappedValue(merged.isPlaying);
    // A reading without a duration keeps the known duration.
    if (merged.duration > 0) duration_.setWrappedValue(merged.duration);
    elapsed_.setWrappedValue(merged.elapsed);
    setElapsedCapturedAt(fromReferenceSeconds(merged.capturedAt));
    // A known position is not lost to one reading without one.
    elapsedKnown_.setWrappedValue(shownTrack && !merged.elapsedKnown && wasKnown ? !qqAwaitingHop_
                                                                                 : merged.elapsedKnown);
    // A zero rate becomes 1 while playing and 0 while paused.
    playbackRate_.setWrappedValue(merged.playbackRate != 0 ? merged.playbackRate : (merged.isPlaying ? 1.0 : 0.0));
    // Empty identifiers never replace stored ones.
    if (merged.songMid && !merged.songMid->empty()) songMid_ = merged.songMid;
    if (merged.albumMid && !merged.albumMid->empty()) albumMid_ = merged.albumMid;

    considerLyrics(merged);

    // Inline artwork is used only when it is non-empty and within kMaxArtworkBytes. Otherwise QQ
    // players try their own cover and then the store cover, and Music and Spotify try the store
    // cover.
    if (merged.artwork && !merged.artwork->empty() && merged.artwork->size() <= kMaxArtworkBytes) {
        publishArtwork(artworkPNG_, merged.artwork);
    } else if (merged.bundleId &&
               (*merged.bundleId == kQQMusic || merged.bundleId->find("QQMusic") != std::string::npos)) {
        considerQQCover(merged);
        const auto artwork = artworkPNG_.wrappedValue();
        if (!artwork || artwork->empty()) considerStoreCover(merged);
    } else if (is(merged.bundleId, kMusic) || is(merged.bundleId, kSpotify)) {
        considerStoreCover(merged);
    }

    // Any reading that gets this far marks now-playing as available.
    available_.setWrappedValue(true);

    // A reading without a like state shows the override while it is live, and otherwise leaves
    // liked_ as it was.
    if (!merged.liked) {
        if (likedOverride_ && nowSeconds - likedOverride_->at < kLikeOverrideLifetime)
            liked_.setWrappedValue(likedOverride_->value);
    } else if (likedOverride_ && nowSeconds - likedOverride_->at < kLikeOverrideLifetime &&
               likedOverride_->value != *merged.liked) {
        // A live override that the reading contradicts still wins. For example, liked 1 s ago
        // while the reading says not liked, the shown state stays liked.
        liked_.setWrappedValue(likedOverride_->value);
    } else {
        // An agreeing reading, or one after the override expires, ends the override and is shown.
        likedOverride_.reset();
        liked_.setWrappedValue(merged.liked);
    }

    // The resync runs after the merged fields are stored, so it sees the new track.
    if (!shownTrack) resyncNewTrack(merged);

    // A single notification at the end covers every field changed above.
    notify();
}

void MacMediaAdapter::notifyIfChanged(const Snapshot& before, bool forceAnchor, double prevElapsed, bool wasKnown,
                                      const Artwork& prevArtwork, const std::optional<bool>& prevLiked, Date nowDate) {
    const bool known = elapsedKnown_.wrappedValue();
    // A forced anchor with a known position notifies even when nothing else changed. For a
    // playhead that is only moving, a notification needs the interpolated position to differ by
    // more than 0.02 s from the position extrapolated before the reading.
    const bool changed = title_.wrappedValue() != before.title || artist_.wrappedValue() != before.artist ||
                         album_.wrappedValue() != before.album || source_.wrappedValue() != before.source ||
                         (forceAnchor && known) || isPlaying_.wrappedValue() != before.isPlaying ||
                         !sameArtwork(artworkPNG_.wrappedValue(), prevArtwork) || known != wasKnown ||
                         std::fabs(interpolatedElapsed(nowDate) - prevElapsed) > kNotifiedMove ||
                         liked_.wrappedValue() != prevLiked;
    if (changed) this->changed();
}

}  // namespace veltrane::deck
