/*
 * Starts player.py through a shell that execs python3 with the player's errors dropped, then reads
 * the child's standard output until a "ready" line shows its bus name is taken. If 60 seconds pass
 * or pumping stops first, it kills the child instead. The object then owns the child: tell writes
 * one command line to its input pipe, and the destructor sends SIGTERM and polls until the child
 * has ended. monotonicSeconds reads the clock that the player's --started option is measured on.
 */
#include "tests/support/TestPlayer.h"

#include <signal.h>
#include <time.h>

#include <chrono>

#include "tests/support/Eventually.h"

namespace veltrane::testing {

std::unique_ptr<TestPlayer> TestPlayer::start(const std::string& name, const std::vector<std::string>& options,
                                              std::string& error) {
    // Its errors are dropped: nobody reads them once it has come up, and a
    // full pipe would stall it.
    std::vector<std::string> arguments{"-c", "exec /usr/bin/python3 \"$@\" 2>/dev/null", "sh", VELTRANE_TEST_PLAYER,
                                       name};
    // "sh" fills $0, so the script's "$@" is the player script, the name and then these options,
    // in that order.
    arguments.insert(arguments.end(), options.begin(), options.end());
    process::ChildProcess::Options spawning;
    spawning.inputPipe = true;  // for --commands
    auto child = process::ChildProcess::spawn("/bin/sh", arguments, spawning, error);
    if (!child) return nullptr;
    // It prints "ready" once its name is on the bus.
    std::string out;
    // The 60-second bound is fixed once, so each pump waits only for what is left of it; output
    // can arrive in pieces, so the whole buffer is searched again each round.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find("ready\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const bool open = left.count() > 0 && child->pump(left, [&](process::ChildProcess::Stream stream,
                                                                    const char* data, std::size_t size) {
            if (stream == process::ChildProcess::Stream::out) out.append(data, size);
        });
        // Out of time, or pump returned false: the child is killed rather than left running, and
        // null is returned with the reason in `error`.
        if (!open || std::chrono::steady_clock::now() >= until) {
            error = "the test player " + name + " did not come up";
            child->sendSignal(SIGKILL);
            return nullptr;
        }
    }
    return std::unique_ptr<TestPlayer>(new TestPlayer(std::move(child)));
}

TestPlayer::~TestPlayer() {
    child_->sendSignal(SIGTERM);
    // Polls until the child has ended; the result of the polling is not checked.
    eventually([&] { return !child_->isRunning(); });
}

// The line break is added here, so callers pass the bare command.
bool TestPlayer::tell(const std::string& command) { return child_->writeInput(command + "\n"); }

double TestPlayer::monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds become the fraction: tv_sec 5 and tv_nsec 250000000 give 5.25.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace veltrane::testing
