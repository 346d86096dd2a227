#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "ControlDeckCore/lyrics/LyricsRecords.h"
#include "ControlDeckCore/shared/DeckClock.h"
#include "ControlDeckCore/shared/LockedValue.h"

namespace veltrane::dispatch {
class DispatchTimer;
class SerialQueue;
}  // namespace veltrane::dispatch

namespace veltrane::deck {

// The media adapter's lyric clock: it follows the current line of the
// published synchronised lyrics and hands each new line on. It runs only
// while there are lines to follow: a firing without them disarms it (62.5
// idle wake-ups a second are what a laptop pays for), and new lines arm it
// again. Used on the adapter queue only; held by the adapter, reached weakly.
class MediaLyricClock : public std::enable_shared_from_this<MediaLyricClock> {
public:
    using Lyrics = LockedValue<std::optional<lyrics::LyricsSnapshot>>;
    using Line = LockedValue<std::optional<std::string>>;
    // What one firing reads of the adapter: the time, the playhead then, and
    // whether the player plays.
    struct Reading {
        Date now;
        double playhead = 0;
        bool playing = false;
        // Held through the firing: the lyrics and the line live in it, and
        // its last other holder may let go meanwhile.
        std::shared_ptr<const void> owner;
    };
    struct Sources {
        std::function<std::optional<Reading>()> read;  // none: the adapter is gone
        Lyrics* lyrics = nullptr;  // written only through publish()
        Line* karaokeLine = nullptr;
        std::function<void(const lyrics::LyricClockTick&)> push;
    };

    MediaLyricClock(std::shared_ptr<dispatch::SerialQueue> queue, Sources sources);

    // Lets the clock run; before this, lines arm nothing.
    void enable();
    // Arms the clock when it is enabled and not running.
    void arm();
    // Every change of the published lyrics: lines to follow arm the clock.
    void publish(std::optional<lyrics::LyricsSnapshot> lyrics);
    // A new track: its first line is pushed whatever the play state.
    void forgetLine() { lastPushedIndex_ = std::numeric_limits<std::int64_t>::min(); }

private:
    void fired();

    std::shared_ptr<dispatch::SerialQueue> queue_;
    Sources sources_;
    bool enabled_ = false;
    std::shared_ptr<dispatch::DispatchTimer> timer_;
    std::int64_t lastPushedIndex_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace veltrane::deck
