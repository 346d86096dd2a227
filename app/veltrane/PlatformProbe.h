#pragma once
// Whether Qt's platform starts, asked of Qt itself: a child process (forked,
// before this process starts any thread or Qt) makes the QApplication a start
// would make, with the same arguments and environment, and reports how it
// went. Qt ends a process whose platform fails (with SIGABRT, or later for a
// platform that starts with no screen); the child takes that end, the caller
// hears the platform and Qt's own reason.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace veltrane::app {

struct PlatformProbe {
    enum class Outcome { starts, fails, stopped };
    Outcome outcome = Outcome::fails;
    std::string why;  // with `fails`: a sentence naming the platform and Qt's reason
    int stop = 0;     // with `stopped`: the signal that stopped the wait

    // How long the platform has to start: xcb waits without end for an X
    // server that takes the connection and never answers its setup, where a
    // running one answers within milliseconds.
    static constexpr std::chrono::seconds kDeadline{5};

    // Starts the platform `arguments` choose (the first is the program's
    // name; with only that, the environment chooses) in a child and waits up
    // to `deadline` for it to start with a screen. One of `stops` (blocked by
    // the caller), pending or arriving, ends the wait at once as `stopped`;
    // the child never outlives the wait, nor this process.
    static PlatformProbe run(const std::vector<std::string>& arguments, const sigset_t& stops,
                             std::chrono::milliseconds deadline);
};

}  // namespace veltrane::app
