// The media adapter's watcher process.

#include "ControlDeckCore/adapters/MediaWatcher.h"

#include <utility>

#include "platform/dispatch/SerialQueue.h"
#include "platform/process/StreamingChild.h"

namespace veltrane::deck {

MediaWatcher::MediaWatcher(std::shared_ptr<dispatch::SerialQueue> queue, double restartDelay, Hooks hooks)
    : queue_(std::move(queue)), restartDelay_(restartDelay), hooks_(std::move(hooks)) {}

MediaWatcher::~MediaWatcher() = default;

bool MediaWatcher::isRunning() const { return child_ && child_->isRunning(); }

void MediaWatcher::spawn() {
    if (isRunning()) return;
    // No watcher scripts ship on this system: the helper is the watcher.
    const auto helper = hooks_.helperURL();
    if (!helper) return;
    const std::uint64_t serial = ++serial_;
    // A line comes every 70 ms: while the adapter's queue is idle the reader
    // thread takes it and ingests the output there, as the queue's work, in
    // order (a hand-over would wake a second thread for each line); else the
    // output is queued. Dropping the watcher from here is allowed: the child
    // object then ends on its own reader thread.
    std::weak_ptr<MediaWatcher> weak = weak_from_this();
    std::shared_ptr<dispatch::SerialQueue> queue = queue_;
    process::StreamingChild::Handlers handlers;
    handlers.output = [weak, queue, serial](std::string bytes) {
        auto ingest = [weak, serial](const std::string& output) {
            auto self = weak.lock();
            if (self && self->serial_ == serial && self->child_) self->hooks_.output(output);
        };
        if (queue->runIfIdle([&] { ingest(bytes); }, dispatch::Duration::zero())) return;
        queue->async([ingest, bytes = std::move(bytes)] { ingest(bytes); });
    };
    handlers.ended = [weak, queue, serial] {
        queue->async([weak, serial] {
            if (auto self = weak.lock()) self->ended(serial);
        });
    };
    std::string error;
    auto child = process::StreamingChild::start(*helper, {"--watch"}, std::move(handlers), error);
    if (!child) return;  // the next refresh tries again
    child_ = std::move(child);
    buffer_.clear();
}

void MediaWatcher::ended(std::uint64_t serial) {
    if (serial != serial_ || !child_) return;
    child_.reset();
    buffer_.clear();
    queue_->asyncAfter(dispatch::seconds(restartDelay_), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->spawn();
    });
}

}  // namespace veltrane::deck
