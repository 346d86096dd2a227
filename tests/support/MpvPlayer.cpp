/*
 * Starts mpv through the shell with exec, so the child is mpv itself and gets the signals sent to
 * it, with all its output discarded. playerctl is asked the same way for its answer.
 */
#include "tests/support/MpvPlayer.h"

#include "platform/process/Shell.h"
#include "tests/support/Eventually.h"

namespace veltrane::testing {

std::unique_ptr<process::ChildProcess> startMpv(const std::string& files, const std::string& loop, std::string& error) {
    return process::ChildProcess::spawn(
        "/bin/sh",
        {"-c", "exec mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --vo=null --no-video " + loop +
                   " " + files + " >/dev/null 2>&1"},
        error);
}

std::string playerctl(const std::string& arguments) {
    // Trailing line breaks and spaces are trimmed together.
    std::string out = process::Shell::run("/bin/sh", {"-c", "playerctl -p mpv " + arguments}, 30).stdout;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool endsOn(process::ChildProcess& child, int signal) {
    child.sendSignal(signal);
    return eventually([&] { return !child.isRunning(); });
}

}  // namespace veltrane::testing
