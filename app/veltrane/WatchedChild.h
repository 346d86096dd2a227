#pragma once
// A child process watched by the main loop: its output and its end each call
// back on the thread of a context object, and timers kept with it act only
// while it is watched. Main thread only.

#include <QObject>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"

class QSocketNotifier;
class QTimer;

namespace veltrane::app {

class WatchedChild {
public:
    // `outputReady` when the child wrote something or closed its output;
    // `exitSeen` when it ended (by its exit descriptor, or, on a kernel
    // without one, once its output closed). Both run with `context`'s thread
    // and never after this object is gone.
    WatchedChild(std::unique_ptr<process::ChildProcess> child, QObject* context, std::function<void()> outputReady,
                 std::function<void()> exitSeen);
    // Stops watching; the notifiers and timers, which may be what called
    // into the owner, go later.
    ~WatchedChild();
    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;

    process::ChildProcess& child() const { return *child_; }

    // What the child wrote since the last call. At the end of its output the
    // output is no longer watched, and a child whose end has no descriptor
    // is reported ended (after this call returns).
    std::string read();
    // Once the child has ended: what is still in its pipes, in the pieces
    // it was read in.
    std::vector<std::string> drain();

    // A single-shot timer in `slot`, replacing the one there.
    static constexpr std::size_t kTimerSlots = 2;
    void after(std::size_t slot, std::chrono::milliseconds delay, std::function<void()> action);
    void cancel(std::size_t slot);
    bool pending(std::size_t slot) const { return timers_[slot] != nullptr; }
    // When the timer in `slot` was set to go off, while one is there.
    std::optional<std::chrono::steady_clock::time_point> due(std::size_t slot) const {
        return timers_[slot] ? std::optional(due_[slot]) : std::nullopt;
    }

private:
    struct Watch;
    std::unique_ptr<process::ChildProcess> child_;
    QObject* context_;
    std::shared_ptr<Watch> watch_;
    QSocketNotifier* outputNotifier_ = nullptr;
    QSocketNotifier* exitNotifier_ = nullptr;
    std::array<QTimer*, kTimerSlots> timers_{};
    std::array<std::chrono::steady_clock::time_point, kTimerSlots> due_{};
};

}  // namespace veltrane::app
