#pragma once
// The hostile MPRIS player of the media tests (tests/helpers/mirabeck/player.py)
// on the session bus this process's environment names: one endless track,
// answers late, huge or never as its options say.

#include <memory>
#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"

namespace veltrane::testing {

class TestPlayer {
public:
    // org.mpris.MediaPlayer2.NAME with player.py's `options`, once it owns
    // its name; none, with `error`, when it did not come up.
    static std::unique_ptr<TestPlayer> start(const std::string& name, const std::vector<std::string>& options,
                                             std::string& error);
    // Ended with SIGTERM and awaited.
    ~TestPlayer();

    // CLOCK_MONOTONIC in seconds, as --started takes it: the player's track
    // is at position (now - started) from then on.
    static double monotonicSeconds();

    pid_t pid() const { return child_->pid(); }
    // One of player.py's --commands ("pause", "seek 12", ...); false when it
    // could not be written.
    bool tell(const std::string& command);

private:
    explicit TestPlayer(std::unique_ptr<process::ChildProcess> child) : child_(std::move(child)) {}
    std::unique_ptr<process::ChildProcess> child_;
};

}  // namespace veltrane::testing
