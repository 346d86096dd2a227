#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ControlDeckCore/media/MediaRemoteNowPlaying.h"
#include "ControlDeckCore/media/QQPlayerReading.h"
#include "ControlDeckCore/shared/DeckClock.h"

namespace veltrane::dispatch {
class DispatchTimer;
class SerialQueue;
}  // namespace veltrane::dispatch

namespace veltrane::deck {

// The media adapter's QQ Music poll: every 0.3 s, on a queue of its own
// ("deck.qq.ax"), whether QQ Music runs and what its window shows, reported
// to the adapter. Where players coming and going are announced it rests once
// QQ Music has been missing long enough for the adapter to have let it go,
// and the adapter wakes it. Held by the adapter; its ticks reach it weakly.
class MediaQQPoll : public std::enable_shared_from_this<MediaQQPoll> {
public:
    using Snapshot = media::MediaRemoteNowPlaying::Snapshot;
    struct Sources {
        // What runs, asked for at the first tick (the adapter opens its
        // backend then); the window and the automation host (none: none).
        std::function<std::shared_ptr<apps::RunningApps>()> apps;
        std::shared_ptr<accessibility::AccessibilityTree> windows;
        std::shared_ptr<script::ScriptHost> scripts;
        DeckClock clock;  // the readings' dates
        SteadyClock steadyClock;  // the script's pace and the permission's delay
        // One tick's outcome, on the poll's queue: whether QQ Music runs,
        // what it shows, and whether its window may be read.
        std::function<void(bool running, std::optional<Snapshot> snapshot, bool trusted)> report;
    };

    static constexpr double kGoneAfter = 2.5;  // the adapter lets QQ Music go then

    MediaQQPoll(bool mayRest, Sources sources);
    ~MediaQQPoll();

    void start();
    // QQ Music may have come: a resting poll goes again when it runs. On any
    // queue; `running` is asked there.
    void wake(const std::function<bool()>& running);

private:
    void arm(double firstDelay);
    // By value: the last tick may end the poll, and with it the timer's
    // handler that holds these.
    static void tick(std::weak_ptr<MediaQQPoll> weakPoll);

    const bool mayRest_;
    Sources sources_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
    // On queue_ only, set up by the first tick.
    std::unique_ptr<dispatch::DispatchTimer> timer_;
    std::shared_ptr<apps::RunningApps> apps_;
    std::unique_ptr<media::QQNowPlaying::Reader> reader_;
    std::function<double()> now_;    // the readings' clock
    std::function<double()> ticks_;  // monotonic seconds
    media::QQNowPlaying::AccessibilityPermission permission_;
    bool inFlight_ = false;
    int missedTicks_ = 0;
};

}  // namespace veltrane::deck
