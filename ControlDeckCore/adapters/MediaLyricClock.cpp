// The media adapter's lyric clock.

#include "ControlDeckCore/adapters/MediaLyricClock.h"

#include <chrono>
#include <utility>

#include "ControlDeckCore/lyrics/LyricClock.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {

namespace {

// One firing every 16 ms is 62.5 a second; the 4 ms leeway gives the timer some slack on each
// firing.
constexpr auto kLyricClockInterval = std::chrono::milliseconds(16);
constexpr auto kLyricClockLeeway = std::chrono::milliseconds(4);

}  // namespace

MediaLyricClock::MediaLyricClock(std::shared_ptr<dispatch::SerialQueue> queue, Sources sources)
    : queue_(std::move(queue)), sources_(std::move(sources)) {}

void MediaLyricClock::enable() {
    enabled_ = true;
    arm();
}

void MediaLyricClock::arm() {
    // A disabled clock arms nothing, and neither does one that already runs, so repeated publishes
    // never start a second timer.
    if (!enabled_ || timer_) return;
    timer_ = std::shared_ptr<dispatch::DispatchTimer>(
        dispatch::DispatchTimer::create(*queue_, kLyricClockInterval, kLyricClockLeeway, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->fired();
        }));
    timer_->start(kLyricClockInterval);
}

void MediaLyricClock::publish(std::optional<lyrics::LyricsSnapshot> lyrics) {
    // Taken before `lyrics` is moved into the cell. Only synced lyrics with at least one line arm;
    // other lyrics leave a running timer to disarm itself at its next firing.
    const bool lines = lyrics && lyrics->synced && !lyrics->lines.empty();
    sources_.lyrics->setWrappedValue(std::move(lyrics));
    if (lines) arm();
}

void MediaLyricClock::fired() {
    // Without a reading this firing is skipped, but the timer stays armed.
    const std::optional<Reading> reading = sources_.read();
    if (!reading) return;
    // The line is looked up where the lyrics are kept: a firing copies one
    // line's text, not the whole lyrics, 62.5 times a second.
    struct Found {
        bool following = false;
        std::optional<lyrics::LyricClock::Line> line;
    };
    const Found found = sources_.lyrics->read([&](const std::optional<lyrics::LyricsSnapshot>& published) {
        if (!published || !published->synced || published->lines.empty()) return Found{};
        return Found{true, lyrics::LyricClock::line(published->lines, reading->playhead)};
    });
    if (!found.following) {
        // On the timer's own queue: no further firing runs.
        if (timer_) timer_->cancel();
        timer_.reset();
        return;
    }
    const auto& line = found.line;
    // -1 means no current line; its text is pushed as empty.
    const std::int64_t index = line ? static_cast<std::int64_t>(line->index) : -1;
    std::string text = line ? line->text : std::string();
    // While paused, a firing on the line last pushed pushes nothing, but every playing firing
    // pushes a tick. The minimum that forgetLine sets matches no index, so a new track's first
    // line is always pushed.
    if (!reading->playing && index == lastPushedIndex_) return;
    lastPushedIndex_ = index;
    // The line is written only when its text changes; empty text is published as none, which reads
    // back as "".
    if (text != sources_.karaokeLine->wrappedValue().value_or(""))
        sources_.karaokeLine->setWrappedValue(text.empty() ? std::nullopt : std::optional<std::string>(text));
    lyrics::LyricClockTick tick;
    tick.elapsed = reading->playhead;
    // The capture time is the reading's own `now`, in milliseconds since the Date clock's epoch,
    // so that it matches `elapsed`.
    tick.capturedAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(reading->now.time_since_epoch()).count();
    tick.playing = reading->playing;
    tick.index = index;
    tick.current = std::move(text);
    sources_.push(tick);
}

}  // namespace veltrane::deck
