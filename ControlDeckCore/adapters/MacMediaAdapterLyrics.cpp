// The media adapter's lyrics: the lookup of the current track's lyrics, and
// the lyric clock set going over the published cells.
#include <chrono>

#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/adapters/MediaLyricClock.h"
#include "ControlDeckCore/adapters/MediaLyricsKey.h"
#include "ControlDeckCore/adapters/MediaPlayerIds.h"
#include "ControlDeckCore/adapters/MediaTime.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {
namespace {

using players::trimmed;

using Snapshot = MacMediaAdapter::Snapshot;

// A track without usable lyrics is looked up again at most this often.
constexpr double kLyricsRetryInterval = 4.0;

// The lookup the adapter's environment gives, else the lyrics service's.
void fetchLyrics(const decltype(MacMediaAdapter::Environment::lyricsFetch)& fetch, std::string_view title, const lyrics::OptionalText& artist,
                 const lyrics::OptionalText& album, double duration, const lyrics::OptionalText& bundleId,
                 const lyrics::OptionalText& songMid, lyrics::LyricsCompletion done) {
    if (fetch)
        fetch(title, artist, album, duration, bundleId, songMid, std::move(done));
    else
        lyrics::LyricsLookup::fetch(title, artist, album, duration, bundleId, songMid, nullptr, std::move(done));
}

}  // namespace

bool MacMediaAdapter::usableLyrics(const std::optional<lyrics::LyricsSnapshot>& snapshot) {
    if (!snapshot) return false;
    if (snapshot->synced && !snapshot->lines.empty()) return true;
    return !trimmed(snapshot->plain).empty();
}

void MacMediaAdapter::startLyricClock() {
    // The clock belongs to queue_, where the watcher may already be
    // publishing; its first firing disarms it when there is nothing to follow.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->lyricClock_->enable();
    });
}

void MacMediaAdapter::considerLyrics(const Snapshot& s) {
    const auto identity = LyricsIdentity::of(s, songMid_, duration_.wrappedValue());
    const std::string key = lyricsTrackKey(s, identity);
    const bool qq = isQQLyricsReading(s);
    const auto published = lyrics_.wrappedValue();

    if (qq) {
        const std::string title = trimmed(s.title);
        if (!title.empty() && title == trimmed(lyricsForTitle_) && usableLyrics(published)) {
            if (lyricsKey_ != key) lyricsKey_ = key;
            return;
        }
    }
    const SteadyTime now = environment_.steadyClock();
    if (lyricsKey_ == key) {
        if (usableLyrics(published)) return;
        if (secondsBetween(lyricsFetchedAt_, now) < kLyricsRetryInterval) return;
    }
    if (!s.title || s.title->empty()) {
        lyricsKey_ = key;
        lyricsForTitle_.reset();
        lyricClock_->publish(std::nullopt);
        return;
    }

    const std::string& title = *s.title;
    const auto cached = lyrics::LyricsLookup::cachedLyrics(lyrics::LyricsLookup::cacheKeys(
        title, s.artist, s.album, identity.duration, identity.bundleId, identity.songMid));
    lyricsKey_ = key;
    lyricsFetchedAt_ = now;
    lyricClock_->publish(cached);
    lyricsForTitle_ = usableLyrics(cached) ? std::optional<std::string>(title) : std::nullopt;

    if (identity.bundleId && (*identity.bundleId == "com.apple.Music" || *identity.bundleId == "Music"))
        prefetchMusicUpcoming();

    auto done = [weak = weak_from_this(), key, title, qq,
                 songMid = identity.songMid](const lyrics::OptionalSnapshot& result) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, key, title, qq, songMid, result] {
            auto adapter = weak.lock();
            if (!adapter) return;
            // The answer counts only while its track is on show.
            if (adapter->lyricsKey_ == key) {
                if (usableLyrics(result)) {
                    adapter->lyricClock_->publish(result);
                    adapter->lyricsForTitle_ = title;
                    adapter->changed();
                } else if (!usableLyrics(adapter->lyrics_.wrappedValue())) {
                    adapter->lyricClock_->publish(lyrics::LyricsLookup::emptyResult());
                    adapter->lyricsForTitle_.reset();
                    adapter->changed();
                }
            }
            // Warms the lyrics of QQ Music's next tracks.
            if (!qq || !songMid) return;
            for (const auto& track : adapter->reads_.qqNeighbours(*songMid))
                fetchLyrics(adapter->environment_.lyricsFetch, track.title, track.artist, track.album, track.duration,
                            std::string(players::kQQMusic), track.songMid, [](const lyrics::OptionalSnapshot&) {});
        });
    };
    fetchLyrics(environment_.lyricsFetch, title, s.artist, s.album, identity.duration, identity.bundleId,
                identity.songMid, std::move(done));
}

}  // namespace veltrane::deck
