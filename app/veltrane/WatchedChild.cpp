/*
 * Watches a child process from the main loop: a socket notifier on the child's output calls
 * outputReady, and another on an exit descriptor made from its pid calls exitSeen, both in
 * context's thread. The slots reach these callbacks only through a weak pointer to a shared Watch
 * whose live flag the destructor clears first, so a notification already queued does nothing. read
 * takes whatever output is there without waiting; drain empties what is left; after and cancel
 * keep one single-shot timer per slot and note when it is due.
 */
#include "app/veltrane/WatchedChild.h"

#include <QSocketNotifier>
#include <QTimer>

#include "platform/process/ExitDescriptor.h"

namespace veltrane::app {

namespace {

void dispose(QSocketNotifier*& notifier) {
    if (!notifier) return;
    // Disabled before deleteLater so it cannot fire again meanwhile; the pointer is nulled so a
    // second dispose does nothing.
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

void dispose(QTimer*& timer) {
    if (!timer) return;
    // Stopped before deleteLater so a pending timeout cannot fire; nulling lets after, cancel and
    // the destructor dispose the same slot safely.
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

}  // namespace

// What the notifiers' slots reach: gone with the watched child, so a signal
// already queued does nothing.
struct WatchedChild::Watch {
    std::function<void()> outputReady;
    std::function<void()> exitSeen;
    std::unique_ptr<process::ExitDescriptor> exit;
    bool live = true;
};

WatchedChild::WatchedChild(std::unique_ptr<process::ChildProcess> child, QObject* context,
                           std::function<void()> outputReady, std::function<void()> exitSeen)
    : child_(std::move(child)), context_(context), watch_(std::make_shared<Watch>()) {
    watch_->outputReady = std::move(outputReady);
    watch_->exitSeen = std::move(exitSeen);
    // When the descriptor is negative there is no exit notifier, and read then reports the end
    // through the closing of the output.
    watch_->exit = std::make_unique<process::ExitDescriptor>(child_->pid());
    std::weak_ptr<Watch> weak = watch_;
    // A child without an output descriptor gets no output notifier, so outputReady is never called
    // for it.
    if (const int fd = child_->outputDescriptor(); fd >= 0) {
        outputNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read);
        // With context_ as receiver the slot runs in its thread and is disconnected when context_
        // is destroyed.
        QObject::connect(outputNotifier_, &QSocketNotifier::activated, context_, [weak] {
            if (auto watch = weak.lock(); watch && watch->live) watch->outputReady();
        });
    }
    if (watch_->exit->fd() >= 0) {
        exitNotifier_ = new QSocketNotifier(watch_->exit->fd(), QSocketNotifier::Read);
        QObject::connect(exitNotifier_, &QSocketNotifier::activated, context_, [weak] {
            if (auto watch = weak.lock(); watch && watch->live) watch->exitSeen();
        });
    }
}

WatchedChild::~WatchedChild() {
    // Cleared before anything else, so any slot that runs from here on finds the watch dead.
    watch_->live = false;
    dispose(outputNotifier_);
    dispose(exitNotifier_);
    for (QTimer*& timer : timers_) dispose(timer);
}

std::string WatchedChild::read() {
    std::string bytes;
    // A zero wait returns at once; both streams go into one string in arrival order, the stream
    // tag unused.
    const bool open = child_->pump(std::chrono::milliseconds(0),
                                   [&bytes](process::ChildProcess::Stream, const char* data, std::size_t size) {
                                       bytes.append(data, size);
                                   });
    if (!open) {
        // A closed pipe stays readable, so the output notifier is dropped to stop it signalling
        // again and again.
        dispose(outputNotifier_);
        // Without an exit descriptor the end of output is the sign of the end.
        if (!exitNotifier_) {
            std::weak_ptr<Watch> weak = watch_;
            // Posted with zero delay, not called, so exitSeen runs only after the caller has
            // handled the bytes read now.
            QTimer::singleShot(0, context_, [weak] {
                if (auto watch = weak.lock(); watch && watch->live) watch->exitSeen();
            });
        }
    }
    return bytes;
}

std::vector<std::string> WatchedChild::drain() {
    std::vector<std::string> pieces;
    // Stops when the pipes close or a pump brings nothing, so draining never waits; each non-empty
    // pump becomes one piece.
    while (child_->pipesOpen()) {
        std::string bytes;
        child_->pump(std::chrono::milliseconds(0), [&bytes](process::ChildProcess::Stream, const char* data,
                                                            std::size_t size) { bytes.append(data, size); });
        if (bytes.empty()) break;
        pieces.push_back(std::move(bytes));
    }
    return pieces;
}

void WatchedChild::after(std::size_t slot, std::chrono::milliseconds delay, std::function<void()> action) {
    // A timer already in this slot is dropped, so arming a slot again replaces its action.
    dispose(timers_[slot]);
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    // The timer has no parent; dispose deletes it, and context_ as receiver runs the action in its
    // thread.
    QObject::connect(timer, &QTimer::timeout, context_, std::move(action));
    due_[slot] = std::chrono::steady_clock::now() + delay;
    timer->start(delay);
    timers_[slot] = timer;
}

// due_ keeps the cancelled timer's time.
void WatchedChild::cancel(std::size_t slot) { dispose(timers_[slot]); }

}  // namespace veltrane::app
