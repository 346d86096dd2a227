#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "ControlDeckCore/media/MediaRemoteNowPlaying.h"

namespace veltrane::dispatch {
class DispatchTimer;
class SerialQueue;
}  // namespace veltrane::dispatch

namespace veltrane::deck {

// The media adapter's clock of the scriptable players (the Music app and
// Spotify): twelve times a second it asks them, off the adapter queue, what
// they play, one query at a time, and hands the answers back to the adapter
// queue. Where players coming and going are announced it rests while none
// runs, and the adapter wakes it. Used on the adapter queue only; held by
// the adapter, reached weakly.
class MediaScriptableClock : public std::enable_shared_from_this<MediaScriptableClock> {
public:
    using Snapshot = media::MediaRemoteNowPlaying::Snapshot;
    // The Music app's and Spotify's readings.
    using Candidates = std::pair<std::optional<Snapshot>, std::optional<Snapshot>>;
    struct Hooks {
        std::function<bool()> playerRuns;              // on the adapter queue
        std::function<Candidates()> query;             // blocking, on a query queue
        std::function<void(const Candidates&)> apply;  // on the adapter queue
    };

    MediaScriptableClock(std::shared_ptr<dispatch::SerialQueue> queue, bool mayRest, Hooks hooks);

    void start();
    // A player may have come: a resting clock goes again when one runs.
    void wake();

private:
    void fired();

    std::shared_ptr<dispatch::SerialQueue> queue_;
    const bool mayRest_;
    Hooks hooks_;
    std::shared_ptr<dispatch::DispatchTimer> timer_;
    bool resting_ = false;
    bool busy_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace veltrane::deck
