#pragma once
// mpv as the real player of the host's media tests: its MPRIS plugin on the
// session bus this process's environment names, no audio or video output.

#include <memory>
#include <string>

#include "platform/process/ChildProcess.h"

namespace veltrane::testing {

// mpv playing `files` (each quoted for the shell, separated by spaces) with
// `loop` ("--loop-playlist=inf" or "--loop-file=inf"); none, with `error`,
// when it cannot start.
std::unique_ptr<process::ChildProcess> startMpv(const std::string& files, const std::string& loop, std::string& error);

// playerctl's answer about mpv (`arguments` as its command line after
// "-p mpv"), without the trailing line break.
std::string playerctl(const std::string& arguments);

// Sends `signal` to `child` and waits for it to end; false when it has not
// within the usual patience.
bool endsOn(process::ChildProcess& child, int signal);

}  // namespace veltrane::testing
