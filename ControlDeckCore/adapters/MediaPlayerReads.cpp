// The media adapter's player backend and QQ Music's play queue.

#include "ControlDeckCore/adapters/MediaPlayerReads.h"

#include "ControlDeckCore/media/MediaRemoteClient.h"
#include "ControlDeckCore/media/QQPlayQueue.h"

namespace veltrane::deck {

MediaPlayerReads::MediaPlayerReads(PlayQueue playQueue) : playQueue_(std::move(playQueue)) {}

MediaPlayerReads::~MediaPlayerReads() = default;

const std::shared_ptr<media::MediaRemoteLibrary>& MediaPlayerReads::backend() {
    // The player queries check for running players off the adapter queue.
    std::call_once(backendOnce_, [this] {
        backend_ = media::openMediaRemoteLibrary([relay = playersChanged_] {
            if (auto changed = relay->get()) (*changed)();
        });
    });
    return backend_;
}

MediaPlayerReads::Snapshot MediaPlayerReads::enrichQQ(const Snapshot& snapshot) const {
    if (playQueue_) return media::QQNowPlaying::enrich(snapshot, playQueue_());
    return media::QQNowPlaying::enrich(snapshot);
}

std::vector<MediaPlayerReads::LibraryTrack> MediaPlayerReads::qqNeighbours(const std::string& songMid) const {
    const auto tracks = playQueue_ ? playQueue_() : media::QQNowPlaying::loadLibrarySongs();
    return media::QQNowPlaying::neighboringTracks(songMid, tracks);
}

}  // namespace veltrane::deck
