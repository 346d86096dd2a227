// The scriptable players (the Music app and Spotify): their clock, their
// queries, the command channels through their scripts and System Events
// menus, and the native identity check that asks a player to confirm what
// the other sources report of it.
#include <chrono>

#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/adapters/MediaTime.h"
#include "ControlDeckCore/adapters/MediaPlayerIds.h"
#include "ControlDeckCore/adapters/MediaScriptableClock.h"
#include "ControlDeckCore/media/Playhead.h"
#include "ControlDeckCore/media/ScriptablePlayers.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/script/ScriptHost.h"
#include "platform/text/Whitespace.h"

namespace veltrane::deck {
namespace {

using players::kMusic;
using players::kQQMusic;
using players::kSpotify;
using players::trimmed;

using media::Playhead;
using media::ScriptablePlayers;
using Snapshot = MacMediaAdapter::Snapshot;

// Used only as a row key of the like-menu table.
constexpr const char* kNetEase = "com.netease.163music";

// Where liking clicks in a player's menus: process names, menu-bar titles,
// then the items, each tried in this order.
struct LikeMenus {
    const char* bundleId;
    std::vector<std::string> processes;
    std::vector<std::string> menus;
    std::vector<std::string> like;
    // kQQMusic's unlike list ends with its three like labels, and kNetEase's two lists are
    // identical, so unliking can fall back to the same item that likes.
    std::vector<std::string> unlike;
};

// The table is built once, on the first call, and is read-only after that.
const std::vector<LikeMenus>& likeMenus() {
    static const std::vector<LikeMenus> table = {
        {kQQMusic,
         {"QQ音乐", "QQMusic", "QQMusicMac"},
         {"播放控制", "Controls", "Playback"},
         {"喜欢歌曲", "Love", "Like"},
         {"取消喜欢", "Unlove", "Unlike", "喜欢歌曲", "Love", "Like"}},
        {kNetEase,
         {"网易云音乐", "NeteaseMusic"},
         {"播放", "Controls", "Playback"},
         {"喜欢音乐", "Like", "Love"},
         {"喜欢音乐", "Like", "Love"}},
        {kSpotify,
         {"Spotify"},
         {"Playback", "Song"},
         {"Save to Your Library", "Save", "Like"},
         {"Remove from Your Library", "Remove", "Unlike"}},
    };
    return table;
}

// Turns a script outcome into the status isAutomationDenied expects: 0 with output, the timed-out
// status on timeout, and 1 for any other failure.
std::int32_t statusOf(const script::ScriptOutcome& outcome) {
    if (outcome.output) return 0;
    return outcome.timedOut ? ScriptablePlayers::kTimedOutStatus : 1;
}

// Whether reading `a` names the same track as `b`.
bool sameIdentity(const Snapshot& a, const Snapshot& b) {
    return Playhead::sameRecording(a.title, b.title, a.artist, b.artist, a.album, b.album, a.source, b.source,
                                   a.bundleId, b.bundleId);
}

}  // namespace

// The clock is built inside a task on queue_, so its creation is ordered with the refreshes that
// may already wake it; every hook holds the adapter only weakly.
void MacMediaAdapter::startScriptableClock() {
    // The clock belongs to queue_, where a refresh may already wake it.
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        MediaScriptableClock::Hooks hooks;
        // True when either player is running and has not been marked as denied for scripting.
        hooks.playerRuns = [weak] {
            auto adapter = weak.lock();
            if (!adapter) return false;
            const auto& running = adapter->environment_.bundleRunning;
            return (!adapter->musicScriptableDenied_ && running(kMusic)) ||
                   (!adapter->spotifyScriptableDenied_ && running(kSpotify));
        };
        hooks.query = [weak]() -> MediaScriptableClock::Candidates {
            auto adapter = weak.lock();
            return adapter ? adapter->queryScriptableCandidates() : MediaScriptableClock::Candidates{};
        };
        hooks.apply = [weak](const MediaScriptableClock::Candidates& candidates) {
            // Readings from the clock always force a new playhead anchor.
            if (auto adapter = weak.lock()) adapter->applyScriptableCandidates(candidates.first, candidates.second, true);
        };
        self->scriptableClock_ =
            std::make_shared<MediaScriptableClock>(self->queue_, self->playersAnnounced_, std::move(hooks));
        self->scriptableClock_->start();
    });
}

std::pair<std::optional<Snapshot>, std::optional<Snapshot>> MacMediaAdapter::queryScriptableCandidates() {
    // A player is asked when it may be scripted and runs (or its answers are
    // given).
    const auto available = [this](const std::atomic<bool>& denied, const char* bundleId) {
        // With nativeScriptableSnapshot set, a player that is not denied counts as available
        // whether or not it runs.
        return !denied && (nativeScriptableSnapshot || environment_.bundleRunning(bundleId));
    };
    const bool musicAvailable = available(musicScriptableDenied_, kMusic);
    const bool spotifyAvailable = available(spotifyScriptableDenied_, kSpotify);
    const auto selected = bundleId_.wrappedValue();
    // The selected player answering "playing" settles it: the other one is
    // not asked.
    if (selected == kMusic && musicAvailable) {
        // Case: kMusic is selected. When Music answers "playing", only Music is asked; otherwise
        // Spotify is asked too, if available.
        auto music = queryMusic();
        if (music && music->isPlaying) return {std::move(music), std::nullopt};
        return {std::move(music), spotifyAvailable ? querySpotify() : std::nullopt};
    }
    if (selected == kSpotify && spotifyAvailable) {
        // Case: kSpotify is selected. Music is asked as well only when Spotify is not playing or
        // gave no answer.
        auto spotify = querySpotify();
        if ((!spotify || !spotify->isPlaying) && musicAvailable) return {queryMusic(), std::move(spotify)};
        return {std::nullopt, std::move(spotify)};
    }
    // Neither player is selected, or the selected one is unavailable: each available player is
    // asked, Music first.
    auto music = musicAvailable ? queryMusic() : std::nullopt;
    return {std::move(music), spotifyAvailable ? querySpotify() : std::nullopt};
}

std::optional<Snapshot> MacMediaAdapter::queryMusic() {
    // Checks run in order: denial, then injected answers, then whether the app runs; only then
    // does a script run.
    if (musicScriptableDenied_) return std::nullopt;
    if (nativeScriptableSnapshot) return nativeScriptableSnapshot(kMusic);
    if (!environment_.bundleRunning(kMusic)) return std::nullopt;
    const auto& script = ScriptablePlayers::musicQueryScript();
    auto outcome = environment_.scripts->run(script, ScriptablePlayers::kMusicQueryTimeout);
    // The script answers empty when the track changed while it ran.
    if (outcome.output && trimmed(outcome.output).empty() && title_.wrappedValue())
        outcome = environment_.scripts->run(script, ScriptablePlayers::kMusicQueryTimeout);
    if (!outcome.output) {
        // Once set, the denial makes this method, the availability check and the clock's
        // playerRuns hook skip Music.
        if (ScriptablePlayers::isAutomationDenied(statusOf(outcome), outcome.error, {})) musicScriptableDenied_ = true;
        return std::nullopt;
    }
    return ScriptablePlayers::parseScriptable(trimmed(outcome.output), ScriptablePlayers::kMusicSource, kMusic, false,
                                              referenceSeconds(environment_.clock()));
}

std::optional<Snapshot> MacMediaAdapter::querySpotify() {
    if (spotifyScriptableDenied_) return std::nullopt;
    if (nativeScriptableSnapshot) return nativeScriptableSnapshot(kSpotify);
    if (!environment_.bundleRunning(kSpotify)) return std::nullopt;
    const auto outcome =
        environment_.scripts->run(ScriptablePlayers::spotifyQueryScript(), ScriptablePlayers::kSpotifyQueryTimeout);
    if (!outcome.output) {
        // Spotify has no blank-answer retry; a denial here stops its queries the same way.
        if (ScriptablePlayers::isAutomationDenied(statusOf(outcome), outcome.error, {}))
            spotifyScriptableDenied_ = true;
        return std::nullopt;
    }
    return ScriptablePlayers::parseScriptable(trimmed(outcome.output), ScriptablePlayers::kSpotifySource, kSpotify,
                                              true, referenceSeconds(environment_.clock()));
}

std::optional<Snapshot> MacMediaAdapter::scriptableNowPlaying() {
    // Asks the players as queryScriptableCandidates decides, then lets chooseActiveScriptable pick
    // between the answers given the shown player and play state.
    const auto [music, spotify] = queryScriptableCandidates();
    return ScriptablePlayers::chooseActiveScriptable(bundleId_.wrappedValue(), isPlaying_.wrappedValue(), music,
                                                     spotify);
}

void MacMediaAdapter::applyScriptableCandidates(const std::optional<Snapshot>& music,
                                                const std::optional<Snapshot>& spotify, bool forceAnchor) {
    const auto selected = bundleId_.wrappedValue();
    // With no choice there is nothing to apply. Otherwise a playing choice goes through unless it
    // only repeats the shown track without a position.
    auto choice = ScriptablePlayers::chooseActiveScriptable(selected, isPlaying_.wrappedValue(), music, spotify);
    if (!choice) return;
    if (choice->isPlaying) {
        // The shown track again without a position adds nothing.
        const std::string title = trimmed(choice->title);
        if (!title.empty() && title == title_.wrappedValue().value_or("") &&
            Playhead::artistKey(choice->artist) == Playhead::artistKey(artist_.wrappedValue()) && !choice->elapsedKnown)
            return;
    } else if (!choice->elapsedKnown || choice->bundleId != selected || (selected != kMusic && selected != kSpotify)) {
        // A pause counts only from the player already shown.
        return;
    }
    apply(std::move(choice), std::nullopt, forceAnchor, false);
}

bool MacMediaAdapter::scriptableTransport(const std::string& application, Command command) {
    const auto script = ScriptablePlayers::transportScript(application, command);
    // An application or command without a transport script fails without running anything.
    if (!script) return false;
    return environment_.scripts->run(*script, ScriptablePlayers::kCommandTimeout).output.has_value();
}

bool MacMediaAdapter::scriptableSetMusicLiked(bool liked) {
    const auto outcome =
        environment_.scripts->run(ScriptablePlayers::musicLikedScript(liked), ScriptablePlayers::kCommandTimeout);
    // Only the literal "ok", after trimming, counts as success.
    return outcome.output && trimmed(outcome.output) == "ok";
}

bool MacMediaAdapter::clickMenu(const std::vector<std::string>& processes, const std::vector<std::string>& menus,
                                const std::vector<std::string>& items) {
    // Every process, menu and item combination is tried in order until one answers "ok"; for
    // kQQMusic unliking this can mean 3 × 3 × 6 = 54 script runs, each bounded by kCommandTimeout.
    for (const auto& process : processes)
        for (const auto& menu : menus)
            for (const auto& item : items) {
                const auto outcome = environment_.scripts->run(ScriptablePlayers::clickMenuScript(process, menu, item),
                                                               ScriptablePlayers::kCommandTimeout);
                if (outcome.output && trimmed(outcome.output) == "ok") return true;
            }
    return false;
}

bool MacMediaAdapter::likeThroughPlayer(const std::optional<std::string>& bundleId, bool target) {
    // Music is liked by script and the rows of the table by menu clicks; a bundle id outside both,
    // or a player that is not running, gives false.
    if (!bundleId) return false;
    if (*bundleId == kMusic) return environment_.bundleRunning(kMusic) && scriptableSetMusicLiked(target);
    for (const auto& row : likeMenus())
        if (*bundleId == row.bundleId)
            return environment_.bundleRunning(row.bundleId) &&
                   clickMenu(row.processes, row.menus, target ? row.like : row.unlike);
    return false;
}

Snapshot MacMediaAdapter::overlayCompatibleHelperDetail(const Snapshot& native, const Snapshot& helper) {
    // The native reading's fields win; the helper only fills artwork, liked, the two ids (missing
    // or empty) and a blank album.
    Snapshot result = native;
    if (!result.artwork) result.artwork = helper.artwork;
    if (!result.liked) result.liked = helper.liked;
    if (!result.songMid || result.songMid->empty()) result.songMid = helper.songMid;
    if (!result.albumMid || result.albumMid->empty()) result.albumMid = helper.albumMid;
    if (trimmed(result.album).empty()) result.album = helper.album;
    return result;
}

void MacMediaAdapter::scheduleNativeIdentityReconcile(const Snapshot& candidate, const std::string& bundleId,
                                                      std::optional<double> rawElapsed, bool forceAnchor) {
    // The native query runs on scriptableQ_ and its answer comes back to queue_. A change of
    // trackResyncGeneration_ in between drops it.
    const std::int64_t generation = trackResyncGeneration_;
    scriptableQ_->async(
        [weak = weak_from_this(), queue = queue_, candidate, bundleId, rawElapsed, forceAnchor, generation] {
            std::optional<Snapshot> native;
            {
                // The strong hold lasts only for the query and is released before the answer is
                // queued.
                auto self = weak.lock();
                if (!self) return;
                // Any bundle id other than kMusic or kSpotify leaves native empty, so the finish
                // falls back to the candidate.
                if (bundleId == kMusic) native = self->queryMusic();
                if (bundleId == kSpotify) native = self->querySpotify();
            }
            queue->async([weak, candidate, native = std::move(native), rawElapsed, forceAnchor, generation] {
                auto self = weak.lock();
                if (!self || self->trackResyncGeneration_ != generation) return;
                self->finishNativeIdentityReconcile(candidate, native, rawElapsed, forceAnchor);
            });
        });
}

void MacMediaAdapter::finishNativeIdentityReconcile(const Snapshot& candidate, const std::optional<Snapshot>& native,
                                                    std::optional<double> rawElapsed, bool forceAnchor) {
    // A native answer with a title settles it: the same track gets the helper's details and the
    // raw elapsed value, and a different track replaces the candidate with no forced anchor.
    if (native && native->title && !native->title->empty()) {
        if (sameIdentity(*native, candidate))
            apply(overlayCompatibleHelperDetail(*native, candidate), rawElapsed, forceAnchor, false);
        else
            apply(native, std::nullopt, false, false);  // the player's own answer wins
        return;
    }
    // An unconfirmed play-state change of the shown track is ignored.
    if (sameIdentity(candidate, shown()) && candidate.isPlaying != isPlaying_.wrappedValue()) return;
    // With no usable native answer, the candidate is applied as reported.
    apply(candidate, rawElapsed, forceAnchor, false);
}

void MacMediaAdapter::reconcileEmptyHelperAgainstNative() {
    const std::int64_t generation = trackResyncGeneration_;
    // The shown player is noted now; if the selection changes before the answer returns, the
    // answer is dropped.
    const auto noted = bundleId_.wrappedValue();
    scriptableQ_->async([weak = weak_from_this(), queue = queue_, generation, noted] {
        std::pair<std::optional<Snapshot>, std::optional<Snapshot>> candidates;
        {
            auto self = weak.lock();
            if (!self) return;
            candidates = self->queryScriptableCandidates();
        }
        queue->async([weak, generation, noted, candidates = std::move(candidates)] {
            auto self = weak.lock();
            if (!self || self->trackResyncGeneration_ != generation) return;
            const auto selected = self->bundleId_.wrappedValue();
            if (selected != noted) return;
            const auto& [music, spotify] = candidates;
            // When neither player gives an active choice, the shown reading is cleared; otherwise
            // the answers are applied with a forced anchor.
            if (!ScriptablePlayers::chooseActiveScriptable(selected, self->isPlaying_.wrappedValue(), music, spotify))
                self->apply(std::nullopt, std::nullopt, false, true);
            else
                self->applyScriptableCandidates(music, spotify, true);
        });
    });
}

}  // namespace veltrane::deck
