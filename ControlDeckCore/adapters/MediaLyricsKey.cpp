// The identity of a reading for the media adapter's lyrics.

#include "ControlDeckCore/adapters/MediaLyricsKey.h"

#include <cmath>

#include "ControlDeckCore/adapters/MediaPlayerIds.h"
#include "ControlDeckCore/lyrics/LyricsService.h"
#include "ControlDeckCore/media/Playhead.h"
#include "ControlDeckCore/media/ScriptablePlayers.h"

namespace veltrane::deck {

using players::trimmed;
using Snapshot = media::MediaRemoteNowPlaying::Snapshot;

bool isQQLyricsReading(const Snapshot& s) {
    // Either the exact bundle the lyrics lookup names, or any bundle containing "QQMusic".
    return s.bundleId &&
           (*s.bundleId == lyrics::LyricsLookup::kQQMusicBundleId || s.bundleId->find("QQMusic") != std::string::npos);
}

LyricsIdentity LyricsIdentity::of(const Snapshot& s, const std::optional<std::string>& rememberedSongMid,
                                  double publishedDuration) {
    LyricsIdentity identity;
    identity.songMid = s.songMid;
    // The remembered song is used only for a QQ Music reading that has none of its own.
    if (isQQLyricsReading(s) && !s.songMid) identity.songMid = rememberedSongMid;
    // A reading without a positive length takes the published one.
    identity.duration = s.duration > 0 ? s.duration : publishedDuration;
    identity.bundleId = s.bundleId;
    // The player falls back in order: the reading's bundle, the scriptable player's bundle, then
    // the source.
    if (!identity.bundleId) identity.bundleId = media::ScriptablePlayers::scriptableIdentityBundleId(s);
    if (!identity.bundleId) identity.bundleId = s.source;
    return identity;
}

std::string lyricsTrackKey(const Snapshot& s, const LyricsIdentity& identity) {
    // A song id keys on its own, so the same song keeps one key whatever its title or length read.
    if (identity.songMid && !identity.songMid->empty()) return "qq:" + *identity.songMid;
    std::string duration;
    // The length is rounded to the nearest 5 s: 183.4 / 5 = 36.68, which rounds to 37, giving
    // "185". A length of 1 s or less leaves the field empty.
    if (identity.duration > 1.0)
        duration = std::to_string(static_cast<long long>(std::round(identity.duration / 5.0)) * 5);
    // Five fields joined by "|"; any missing field is empty text.
    return s.title.value_or("") + "|" + media::Playhead::artistKey(s.artist) + "|" + trimmed(s.album) + "|" + duration +
           "|" + trimmed(identity.bundleId);
}

std::string lyricsTrackKey(const Snapshot& s, const std::optional<std::string>& rememberedSongMid,
                           double publishedDuration) {
    return lyricsTrackKey(s, LyricsIdentity::of(s, rememberedSongMid, publishedDuration));
}

}  // namespace veltrane::deck
