// The media adapter's lyrics: the lookup of the current track's lyrics, and
// the lyric clock set going over the published cells.
#include <chrono>
#include <cmath>

#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/adapters/MediaLyricClock.h"
#include "ControlDeckCore/adapters/MediaPlayerIds.h"
#include "ControlDeckCore/media/Playhead.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/text/Whitespace.h"

namespace veltrane::deck {
namespace {

using players::trimmed;

using Snapshot = MacMediaAdapter::Snapshot;

// A track without usable lyrics is looked up again at most this often.
constexpr double kLyricsRetryInterval = 4.0;

bool isQQReading(const Snapshot& s) {
    return s.bundleId &&
           (*s.bundleId == lyrics::LyricsLookup::kQQMusicBundleId || s.bundleId->find("QQMusic") != std::string::npos);
}

// What the key and the lookup take of a reading.
struct LyricsIdentity {
    std::optional<std::string> songMid;
    double duration = 0;
    std::optional<std::string> bundleId;
};

}  // namespace

bool MacMediaAdapter::usableLyrics(const std::optional<lyrics::LyricsSnapshot>& snapshot) {
    if (!snapshot) return false;
    if (snapshot->synced && !snapshot->lines.empty()) return true;
    return !trimmed(snapshot->plain).empty();
}

namespace {

LyricsIdentity lyricsIdentity(const Snapshot& s, const std::optional<std::string>& rememberedSongMid,
                              double publishedDuration,
                              const std::function<std::optional<std::string>(const Snapshot&)>& scriptableId) {
    LyricsIdentity identity;
    identity.songMid = s.songMid;
    if (isQQReading(s) && !s.songMid) identity.songMid = rememberedSongMid;
    identity.duration = s.duration > 0 ? s.duration : publishedDuration;
    identity.bundleId = s.bundleId;
    if (!identity.bundleId) identity.bundleId = scriptableId(s);
    if (!identity.bundleId) identity.bundleId = s.source;
    return identity;
}

std::string trackKey(const Snapshot& s, const LyricsIdentity& identity) {
    if (identity.songMid && !identity.songMid->empty()) return "qq:" + *identity.songMid;
    std::string duration;
    if (identity.duration > 1.0)
        duration = std::to_string(static_cast<long long>(std::round(identity.duration / 5.0)) * 5);
    return s.title.value_or("") + "|" + media::Playhead::artistKey(s.artist) + "|" + trimmed(s.album) + "|" + duration +
           "|" + trimmed(identity.bundleId);
}

}  // namespace

std::string MacMediaAdapter::lyricsTrackKey(const Snapshot& snapshot,
                                            const std::optional<std::string>& rememberedSongMid,
                                            double publishedDuration) {
    return trackKey(snapshot, lyricsIdentity(snapshot, rememberedSongMid, publishedDuration,
                                             &MacMediaAdapter::scriptableIdentityBundleId));
}

void MacMediaAdapter::startLyricClock() {
    // The clock belongs to queue_, where the watcher may already be
    // publishing; its first firing disarms it when there is nothing to follow.
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        MediaLyricClock::Sources sources;
        sources.read = [weak]() -> std::optional<MediaLyricClock::Reading> {
            auto adapter = weak.lock();
            if (!adapter) return std::nullopt;
            const Date now = adapter->environment_.clock();
            const double playhead = adapter->elapsedKnown_.wrappedValue() ? adapter->interpolatedElapsed(now)
                                                                          : adapter->elapsed_.wrappedValue();
            return MediaLyricClock::Reading{now, playhead, adapter->isPlaying_.wrappedValue()};
        };
        sources.lyrics = &self->lyrics_;
        sources.karaokeLine = &self->karaokeLine_;
        sources.push = [weak](const lyrics::LyricClockTick& tick) {
            auto adapter = weak.lock();
            if (!adapter) return;
            if (auto callback = adapter->onLyricClock()) callback(tick);
        };
        self->lyricClock_ = std::make_shared<MediaLyricClock>(self->queue_, std::move(sources));
        self->lyricClock_->enable();
    });
}

void MacMediaAdapter::setLyrics(std::optional<lyrics::LyricsSnapshot> lyrics) {
    const bool lines = lyrics && lyrics->synced && !lyrics->lines.empty();
    lyrics_.setWrappedValue(std::move(lyrics));
    if (lines && lyricClock_) lyricClock_->arm();
}

void MacMediaAdapter::considerLyrics(const Snapshot& s) {
    const auto identity =
        lyricsIdentity(s, songMid_, duration_.wrappedValue(), &MacMediaAdapter::scriptableIdentityBundleId);
    const std::string key = trackKey(s, identity);
    const bool qq = isQQReading(s);
    const auto published = lyrics_.wrappedValue();

    if (qq) {
        const std::string title = trimmed(s.title);
        if (!title.empty() && title == trimmed(lyricsForTitle_) && usableLyrics(published)) {
            if (lyricsKey_ != key) lyricsKey_ = key;
            return;
        }
    }
    const Date nowDate = environment_.clock();
    if (lyricsKey_ == key) {
        if (usableLyrics(published)) return;
        // Date::min() is "never fetched": subtracting it would overflow.
        if (lyricsFetchedAt_ != Date::min() &&
            std::chrono::duration<double>(nowDate - lyricsFetchedAt_).count() < kLyricsRetryInterval)
            return;
    }
    if (!s.title || s.title->empty()) {
        lyricsKey_ = key;
        lyricsForTitle_.reset();
        setLyrics(std::nullopt);
        return;
    }

    const std::string& title = *s.title;
    const auto cached = lyrics::LyricsLookup::cachedLyrics(lyrics::LyricsLookup::cacheKeys(
        title, s.artist, s.album, identity.duration, identity.bundleId, identity.songMid));
    lyricsKey_ = key;
    lyricsFetchedAt_ = nowDate;
    setLyrics(cached);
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
            adapter->lyricsArrived(key, title, result);
            if (qq && songMid) adapter->prefetchQQNeighbours(*songMid);
        });
    };
    if (environment_.lyricsFetch)
        environment_.lyricsFetch(title, s.artist, s.album, identity.duration, identity.bundleId, identity.songMid,
                                 std::move(done));
    else
        lyrics::LyricsLookup::fetch(title, s.artist, s.album, identity.duration, identity.bundleId, identity.songMid,
                                    nullptr, std::move(done));
}

void MacMediaAdapter::lyricsArrived(const std::string& key, const std::string& title,
                                    const lyrics::OptionalSnapshot& result) {
    if (!lyricsKey_ || *lyricsKey_ != key) return;
    if (usableLyrics(result)) {
        setLyrics(result);
        lyricsForTitle_ = title;
        changed();
        return;
    }
    if (usableLyrics(lyrics_.wrappedValue())) return;
    setLyrics(lyrics::LyricsLookup::emptyResult());
    lyricsForTitle_.reset();
    changed();
}

}  // namespace veltrane::deck
