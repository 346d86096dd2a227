// The media adapter's QQ Music poll.

#include "ControlDeckCore/adapters/MediaQQPoll.h"

#include <chrono>

#include "ControlDeckCore/adapters/MediaPlayerIds.h"
#include "ControlDeckCore/adapters/MediaTime.h"
#include "platform/accessibility/AtspiAccessibilityTree.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/SerialQueue.h"

namespace veltrane::deck {
namespace {

constexpr const char* kPollQueueLabel = "deck.qq.ax";
// Times in seconds: the first tick comes 0.15 s after start, then one every 0.3 s.
constexpr double kPollFirstDelay = 0.15;
constexpr double kPollInterval = 0.3;
constexpr double kPollLeeway = 0.05;

}  // namespace

MediaQQPoll::MediaQQPoll(bool mayRest, Sources sources)
    : mayRest_(mayRest), sources_(std::move(sources)), queue_(dispatch::SerialQueue::create(kPollQueueLabel)) {}

MediaQQPoll::~MediaQQPoll() = default;

void MediaQQPoll::start() {
    // This runs on the poll's queue, where timer_ lives. An existing timer means the poll already
    // runs, so a repeated start or wake arms no second one.
    queue_->async([weak = weak_from_this()] {
        auto poll = weak.lock();
        if (poll && !poll->timer_) poll->arm(kPollFirstDelay);
    });
}

void MediaQQPoll::arm(double firstDelay) {
    // Each arming starts the missed count from zero, so a woken poll waits the full span again
    // before it rests.
    missedTicks_ = 0;
    timer_ = dispatch::DispatchTimer::create(*queue_, dispatch::seconds(kPollInterval), dispatch::seconds(kPollLeeway),
                                             [weak = weak_from_this()] { MediaQQPoll::tick(weak); });
    timer_->start(dispatch::seconds(firstDelay));
}

void MediaQQPoll::wake(const std::function<bool()>& running) {
    if (mayRest_ && running()) start();
}

void MediaQQPoll::tick(std::weak_ptr<MediaQQPoll> weakPoll) {
    const auto poll = weakPoll.lock();
    // A tick that arrives while another is still in flight is dropped.
    if (!poll || poll->inFlight_) return;
    poll->inFlight_ = true;
    Sources& sources = poll->sources_;
    // The reader and its clocks are set up once, on the first tick that gets the running apps.
    if (!poll->reader_) {
        poll->apps_ = sources.apps();
        if (!poll->apps_) return;  // the adapter is gone
        // Missing windows fall back first to a running accessibility tree, then to a no-op tree;
        // missing scripts fall back to a no-op host.
        if (!sources.windows) sources.windows = accessibility::AtspiAccessibilityTree::ifRunning();
        if (!sources.windows) sources.windows = std::make_shared<accessibility::NoAccessibility>();
        if (!sources.scripts) sources.scripts = std::make_shared<script::NoScriptHost>();
        poll->now_ = [clock = sources.clock] { return referenceSeconds(clock()); };
        poll->ticks_ = [clock = sources.steadyClock] {
            return std::chrono::duration<double>(clock().time_since_epoch()).count();
        };
        poll->reader_ = std::make_unique<media::QQNowPlaying::Reader>(*poll->apps_, *sources.windows, *sources.scripts,
                                                                      poll->now_, poll->ticks_);
    }
    const bool running = poll->apps_->bundleRunning(players::kQQMusic);
    // Counts consecutive ticks without QQ Music; any tick that finds it running resets the count
    // to zero.
    poll->missedTicks_ = running ? 0 : poll->missedTicks_ + 1;
    // This tick's report clears the adapter's QQ Music state (gone for more
    // than kGoneAfter); nothing later would change it while none runs.
    if (poll->mayRest_ && poll->missedTicks_ * kPollInterval > kGoneAfter + kPollInterval) {
        poll->timer_->cancel();
        poll->timer_.reset();
    }
    // Asked on every tick, even without QQ Music running, and handed to the report.
    const bool trusted = poll->reader_->trusted();
    // The desktop asks no permission to read other windows: whatever the
    // step asks for (a prompt, the settings page) has nothing to show.
    if (running) poll->permission_.step(trusted, poll->ticks_());
    // A tick without QQ Music running reports no snapshot.
    std::optional<Snapshot> snapshot = running ? poll->reader_->snapshot() : std::nullopt;
    poll->inFlight_ = false;
    sources.report(running, std::move(snapshot), trusted);
}

}  // namespace veltrane::deck
