#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ControlDeckCore/media/MediaRemoteNowPlaying.h"
#include "ControlDeckCore/media/QQNowPlaying.h"
#include "ControlDeckCore/shared/Callback.h"

namespace veltrane::media {
struct MediaRemoteLibrary;
}

namespace veltrane::deck {

// The media adapter's reads of the players that are no source of readings of
// their own: the player backend (opened once, by whichever queue asks first,
// and owned here so that its signal thread ends with the adapter) and QQ
// Music's play queue (the file's, or the stand-in a test gives). Any queue
// may use it; held by the adapter.
class MediaPlayerReads {
public:
    using Snapshot = media::MediaRemoteNowPlaying::Snapshot;
    using LibraryTrack = media::QQNowPlaying::LibraryTrack;
    using PlayQueue = std::function<std::vector<LibraryTrack>()>;

    // `playQueue` none: QQ Music's play-queue file.
    explicit MediaPlayerReads(PlayQueue playQueue);
    ~MediaPlayerReads();

    // The backend; null when no session bus can be reached.
    const std::shared_ptr<media::MediaRemoteLibrary>& backend();
    // What runs after each change the backend's players announce, on the
    // backend's signal thread.
    void onPlayersChanged(std::function<void()> changed) { *playersChanged_ = std::move(changed); }

    // A QQ Music reading completed from the play queue.
    Snapshot enrichQQ(const Snapshot& snapshot) const;
    // The play queue's tracks around `songMid`, the next one first.
    std::vector<LibraryTrack> qqNeighbours(const std::string& songMid) const;

private:
    PlayQueue playQueue_;
    std::shared_ptr<media::MediaRemoteLibrary> backend_;
    std::once_flag backendOnce_;
    // Outlives the backend's relay, which may still call it while the
    // backend closes.
    std::shared_ptr<Callback<void()>> playersChanged_ = std::make_shared<Callback<void()>>();
};

}  // namespace veltrane::deck
