/*
 * Runs the process-wide lyrics service. fetch trims the title and derives cache keys, then either
 * answers from the cache, joins a lookup already waiting on one of those keys, or records the
 * caller and starts a lookup. That lookup passes through the serial launch queue onto the
 * concurrent lookup queue, and ends in finish, which caches a non-empty result and calls every
 * waiter outside the lock. current() returns the service set for the calling thread, or else the
 * installed one, creating it on first use. The static LyricsLookup entry points forward to
 * current().
 */
#include "ControlDeckCore/lyrics/LyricsService.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "ControlDeckCore/lyrics/LyricsServiceQueues.h"
#include "ControlDeckCore/lyrics/LyricsWeb.h"
#include "ControlDeckCore/media/MusicContentPolicy.h"
#include "ControlDeckCore/media/Playhead.h"
#include "platform/text/Whitespace.h"

namespace veltrane::lyrics {
namespace {

// An absent value and a blank one both give the empty string, so callers treat them alike.
std::string trimmedOptional(const OptionalText& s) {
    return s ? std::string(text::trimmingWhitespaceAndNewlines(*s)) : std::string();
}

// The duration rounded to 5 s (halves away from zero) as a decimal integer;
// empty when unknown, and when the rounded value leaves a 64-bit integer.
std::string durationField(double duration) {
    // Rejects durations of 1 s or less, NaN and infinities. For 213.4 s: 213.4 / 5 = 42.68, which
    // rounds to 43, giving "215".
    if (!(duration > 1.0) || !std::isfinite(duration)) return {};
    const double fives = std::round(duration / 5.0);
    // Checked before the cast because converting an out-of-range double to int64 is undefined.
    if (!(fives < 9223372036854775807.0 / 5.0)) return {};
    std::int64_t value = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(fives), std::int64_t{5}, &value)) return {};
    return std::to_string(value);
}

// Guards the installed pointer for both current() and install().
std::mutex& installedLock() {
    static std::mutex lock;
    return lock;
}

// Left alive at exit: lookups that still hang then hold it.
std::shared_ptr<LyricsService>& installed() {
    static auto* service = new std::shared_ptr<LyricsService>();
    return *service;
}

}  // namespace

// When set, current() returns this service for the thread instead of the installed one.
thread_local LyricsService* detail::threadService = nullptr;

// The three callables follow the struct's member order: the policy check, the current endpoints,
// then the Apple Music lookup.
LyricsSources LyricsSources::standard() {
    return {[] { return media::MusicContentPolicy::externalLookupsAllowed(); },
            [] { return LyricsEndpoints::current(); },
            [](std::string_view title, const OptionalText& artist, const OptionalText& album) {
                return LyricsLookup::appleMusicLyrics(title, artist, album);
            }};
}

std::shared_ptr<LyricsService> LyricsService::create(LyricsSources sources) {
    // Returned as a shared_ptr because fetch and current() call shared_from_this on the service.
    return std::shared_ptr<LyricsService>(new LyricsService(std::move(sources)));
}

std::shared_ptr<LyricsService> LyricsService::current() {
    // The thread's service takes precedence and must already be owned by a shared_ptr.
    if (detail::threadService) return detail::threadService->shared_from_this();
    std::lock_guard lock(installedLock());
    if (!installed()) installed() = create();
    return installed();
}

std::shared_ptr<LyricsService> LyricsService::install(std::shared_ptr<LyricsService> service) {
    std::lock_guard lock(installedLock());
    // Returns the service that was installed before, which may be null. Installing null makes the
    // next current() create a fresh service.
    std::swap(installed(), service);
    return service;
}

std::size_t LyricsService::lookupThreads() {
    return detail::lookupQueue().threadCount() + detail::raceQueue().threadCount();
}

void LyricsService::fetch(std::string_view title, const OptionalText& artist, const OptionalText& album,
                          double duration, const OptionalText& bundleId, const OptionalText& songMid,
                          LyricsLoader loader, LyricsCompletion done) {
    // With no loader, a non-music player and external lookups disallowed, nothing could find
    // lyrics, so the caller is answered at once.
    const bool isMusic = LyricsLookup::isMusicAppForLyrics(bundleId);
    if (!loader && !isMusic && !externalLookupsAllowed()) return done(std::nullopt);
    const std::string trimmedTitle(text::trimmingWhitespaceAndNewlines(title));
    // The "Not Playing" placeholder title is treated as no track.
    if (trimmedTitle.empty() || trimmedTitle == "Not Playing") return done(std::nullopt);
    const auto keys = LyricsLookup::cacheKeys(trimmedTitle, artist, album, duration, bundleId, songMid);
    // When no identity is established, keys is empty. The cache check below then finds nothing,
    // while the fallback key still merges identical in-flight fetches.
    const std::vector<std::string> lookupKeys =
        keys.empty() ? std::vector{LyricsLookup::fallbackKey(trimmedTitle, artist, album, duration, bundleId)} : keys;

    std::unique_lock lock(cacheLock_);
    for (const auto& key : keys) {
        const auto it = cache_.find(key);
        if (it == cache_.end()) continue;
        const LyricsSnapshot& entry = it->second;
        // An entry counts as a hit if it is synced, is the "none" marker, sits under an upgraded
        // key, or has non-empty plain text. The callback runs after unlocking so that it can call
        // back into the service.
        if (entry.synced || entry.provider == "none" || upgraded_.count(key) ||
            (entry.plain && !entry.plain->empty())) {
            LyricsSnapshot hit = entry;
            lock.unlock();
            return done(hit);
        }
    }
    for (const auto& key : lookupKeys) {
        // Joining on any one key is enough, because finish collects callbacks from all of the
        // lookup's keys.
        if (const auto it = pending_.find(key); it != pending_.end()) {
            it->second.push_back(std::move(done));
            return;
        }
    }
    // Only the first key holds the caller. The other keys get empty lists so that later fetches
    // arriving through them also join this lookup.
    pending_[lookupKeys.front()] = {std::move(done)};
    for (std::size_t i = 1; i < lookupKeys.size(); ++i) pending_[lookupKeys[i]] = {};
    lock.unlock();

    dispatch::Task lookup = [self = shared_from_this(), title = trimmedTitle, artist, album, duration, bundleId,
                             songMid, loader = std::move(loader), isMusic, lookupKeys] {
        const detail::ServiceScope scope(*self);
        self->runLookup(title, artist, album, duration, bundleId, songMid, loader, isMusic, lookupKeys);
    };
    // Launches leave one at a time, in call order, through the serial launch queue before the
    // lookup runs on the concurrent lookup queue.
    detail::launchQueue().async(
        [lookup = std::move(lookup)]() mutable { detail::lookupQueue().async(std::move(lookup)); });
}

// Callbacks are copied and left in place, so each waiter gets this partial result now and the
// final one again from finish.
void LyricsService::publishPartial(const LyricsSnapshot& snapshot, const std::vector<std::string>& keys) {
    std::vector<LyricsCompletion> waiting;
    {
        std::lock_guard lock(cacheLock_);
        for (const auto& key : keys) {
            if (const auto it = pending_.find(key); it != pending_.end())
                waiting.insert(waiting.end(), it->second.begin(), it->second.end());
        }
    }
    for (const auto& done : waiting) done(snapshot);
}

void LyricsService::finish(const OptionalSnapshot& result, const std::vector<std::string>& keys) {
    // A missing result becomes the "none" snapshot. It is not cached, since it is neither synced
    // nor carries plain text, but waiters still receive it.
    const LyricsSnapshot final = result ? *result : LyricsLookup::emptyResult();
    std::vector<LyricsCompletion> waiting;
    {
        std::lock_guard lock(cacheLock_);
        if (final.synced || (final.plain && !final.plain->empty())) {
            // One entry makes room, whichever the table holds first.
            if (cache_.size() >= kCacheLimit) cache_.erase(cache_.begin());
            for (const auto& key : keys) {
                cache_[key] = final;
                upgraded_.insert(key);
            }
        }
        for (const auto& key : keys) {
            const auto it = pending_.find(key);
            if (it == pending_.end()) continue;
            // Callbacks are moved out and the pending entry erased, so the next fetch for these
            // keys starts a new lookup.
            for (auto& done : it->second) waiting.push_back(std::move(done));
            pending_.erase(it);
        }
    }
    // Callbacks run after the lock is released.
    for (const auto& done : waiting) done(final);
}

void LyricsService::prefetch(const std::vector<LibraryTrack>& tracks) {
    for (const auto& track : tracks) {
        // Passing the QQ Music id as the source establishes identity whenever the track has a
        // duration over 1 s or an album. Results only warm the cache, so the callback ignores
        // them.
        fetch(track.title, track.artist, track.album, track.duration, std::string(LyricsLookup::kQQMusicBundleId),
              track.songMid, nullptr, [](const OptionalSnapshot&) {});
    }
}

OptionalSnapshot LyricsService::cachedLyrics(const std::vector<std::string>& keys) const {
    std::lock_guard lock(cacheLock_);
    for (const auto& key : keys) {
        // Keys are tried in order, and the first cached one wins.
        if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    return std::nullopt;
}

LyricsService::Counts LyricsService::counts() const {
    std::lock_guard lock(cacheLock_);
    // The third field, waiting, is summed below as the total number of callbacks across all
    // pending keys.
    Counts counts{cache_.size(), pending_.size(), 0, upgraded_.size()};
    for (const auto& [key, waiting] : pending_) counts.waiting += waiting.size();
    return counts;
}

bool LyricsLookup::isMusicAppForLyrics(const OptionalText& bundleId) {
    if (!bundleId || bundleId->empty()) return false;
    // Two fixed Music ids match, along with the configured player's id.
    if (*bundleId == "com.apple.Music" || *bundleId == "Music") return true;
    return *bundleId == musicPlayerBundleId();
}

void LyricsLookup::fetch(std::string_view title, const OptionalText& artist, const OptionalText& album, double duration,
                         const OptionalText& bundleId, const OptionalText& songMid, LyricsLoader loader,
                         LyricsCompletion done) {
    LyricsService::current()->fetch(title, artist, album, duration, bundleId, songMid, std::move(loader),
                                    std::move(done));
}

std::vector<std::string> LyricsLookup::cacheKeys(std::string_view title, const OptionalText& artist,
                                                 const OptionalText& album, double duration,
                                                 const OptionalText& bundleId, const OptionalText& songMid) {
    // A song id alone is the key, e.g. "qq:abc", whatever the other fields say.
    if (songMid && !songMid->empty()) return {"qq:" + *songMid};
    // With no established identity there are no cache keys, and fetch falls back to fallbackKey
    // for deduplication only.
    if (!recordingIdentityEstablished(album, duration, bundleId)) return {};
    return {fallbackKey(title, artist, album, duration, bundleId)};
}

std::string LyricsLookup::fallbackKey(std::string_view title, const OptionalText& artist, const OptionalText& album,
                                      double duration, const OptionalText& bundleId) {
    // Joins the fields with "|": title "Song", album "LP", 213.4 s and source "com.x" give
    // "Song|<artist key>|LP|215|com.x". An absent field leaves an empty segment.
    std::string key(title);
    for (const std::string& field : {media::Playhead::artistKey(artist), trimmedOptional(album),
                                     durationField(duration), trimmedOptional(bundleId)}) {
        key += '|';
        key += field;
    }
    return key;
}

bool LyricsLookup::recordingIdentityEstablished(const OptionalText& album, double duration,
                                                const OptionalText& source) {
    // Needs a non-blank source, plus either a duration over 1 s or a non-blank album.
    return !trimmedOptional(source).empty() && (duration > 1.0 || !trimmedOptional(album).empty());
}

bool LyricsLookup::usable(const OptionalSnapshot& snapshot) {
    if (!snapshot) return false;
    // A synced snapshot needs at least one line. Otherwise the plain text must be non-blank after
    // trimming.
    if (snapshot->synced && !snapshot->lines.empty()) return true;
    return snapshot->plain && !text::trimmingWhitespaceAndNewlines(*snapshot->plain).empty();
}

// The "none" provider marks a finished lookup with nothing found. fetch treats that marker as a
// hit when it is cached.
LyricsSnapshot LyricsLookup::emptyResult() { return {"none", false, {}, std::nullopt}; }

void LyricsLookup::publishPartial(const LyricsSnapshot& snapshot, const std::vector<std::string>& keys) {
    // These static entry points forward to current(), so they reach the thread's service when one
    // is set and the installed one otherwise.
    LyricsService::current()->publishPartial(snapshot, keys);
}

void LyricsLookup::finish(const OptionalSnapshot& result, const std::vector<std::string>& keys) {
    LyricsService::current()->finish(result, keys);
}

void LyricsLookup::prefetch(const std::vector<LibraryTrack>& tracks) { LyricsService::current()->prefetch(tracks); }

OptionalSnapshot LyricsLookup::cachedLyrics(const std::vector<std::string>& keys) {
    return LyricsService::current()->cachedLyrics(keys);
}

OptionalSnapshot LyricsLookup::raceMusicLyrics(const std::string& title, const OptionalText& artist,
                                               const OptionalText& album, double duration) {
    return LyricsService::current()->raceMusicLyrics(title, artist, album, duration);
}

}  // namespace veltrane::lyrics
