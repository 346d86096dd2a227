#pragma once

#include <optional>
#include <string>

#include "ControlDeckCore/media/MediaRemoteNowPlaying.h"

namespace veltrane::deck {

// What the media adapter's lyrics lookup takes of a reading, beside its
// title, artist and album: the QQ Music song (the remembered one for a QQ
// Music reading without its own), the length (the published one when the
// reading has none) and the player (its bundle, the scriptable player its
// source names, else the source).
struct LyricsIdentity {
    std::optional<std::string> songMid;
    double duration = 0;
    std::optional<std::string> bundleId;

    static LyricsIdentity of(const media::MediaRemoteNowPlaying::Snapshot& snapshot,
                             const std::optional<std::string>& rememberedSongMid, double publishedDuration);
};

// Whether the reading is QQ Music's, by its bundle.
bool isQQLyricsReading(const media::MediaRemoteNowPlaying::Snapshot& snapshot);

// The identity under which a reading's lyrics are remembered, given the
// remembered QQ Music song and the published duration.
std::string lyricsTrackKey(const media::MediaRemoteNowPlaying::Snapshot& snapshot,
                           const std::optional<std::string>& rememberedSongMid, double publishedDuration);
std::string lyricsTrackKey(const media::MediaRemoteNowPlaying::Snapshot& snapshot, const LyricsIdentity& identity);

}  // namespace veltrane::deck
